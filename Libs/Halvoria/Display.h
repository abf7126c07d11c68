// Display: the panel's 1-bit frame buffer with its drawing operations and the
// update policy that sends only changed 16-column tiles.
//
// The picture is 8 pages of 8 rows (byte x + width * (y / 8), bit y % 8 with
// bit 0 the top row of its page), as the panel controller stores it. Drawing
// clips to the screen; colours are 0 set, 1 clear, 2 invert (any other value
// draws nothing). Text is drawn in fonts of the panel font layout: a 4-byte
// header (widest glyph, height, first character, count N), a jump table of N
// entries (glyph offset u16 big-endian from the end of the table, 0xFFFF no
// glyph; glyph size u8, 0 meaning advance x bytes per column; advance u8) and
// the glyph columns, each ceil(height / 8) bytes top to bottom. Fonts that
// content bundles deliver are untrusted: every read is checked against the
// size the font came with, and a font whose table does not fit draws nothing.
// Hardware layer; the update goes to the operation given at initialisation
// (SH1106_OnUpdate on the unit).
#pragma once

#include <cstddef>
#include <cstdint>

// Frame-buffer update operation: (picture, dirty[64], user) -> 0 accepted.
typedef int (*Display_UpdateFn)(const uint8_t *picture, const uint8_t dirty[64], void *user);

// A font's bytes and their size.
struct DisplayFont {
    const uint8_t *data;
    uint32_t size;
};

enum {
    Display_COLOR_SET = 0,
    Display_COLOR_CLEAR = 1,
    Display_COLOR_INVERT = 2,
};

enum {
    Display_ALIGN_LEFT = 0,
    Display_ALIGN_RIGHT = 1,
    Display_ALIGN_CENTER = 2,
    Display_ALIGN_CENTER_BOTH = 3,
};

constexpr int Display_TEXT_BUFFER = 2048;
constexpr int Display_PICTURE_BYTES = 1024;

struct Display {
    uint16_t width;   // 128
    uint16_t height;  // 64
    uint8_t picture[Display_PICTURE_BYTES];
    uint8_t lastSent[Display_PICTURE_BYTES];
    uint32_t updates;                    // accepted since initialisation or invalidation
    char text[Display_TEXT_BUFFER];      // converted form of the current string
    uint8_t lastByte;                    // conversion memory, kept across text calls
    Display_UpdateFn update;
    void *updateUser;
};

// The built-in fonts.
extern const DisplayFont g_Display_Monospaced_plain_8;
extern const DisplayFont g_Display_ArialMT_Plain_16;

// ---- life cycle ------------------------------------------------------------------

// Allocates a cleared frame buffer of width x height (at most 1024 bytes of
// picture). 0; -1 out of memory or a size that does not fit.
[[nodiscard]] int Display_Initialize(uint16_t width, uint16_t height, Display_UpdateFn update, void *user,
                                     Display **out);
void Display_Dispose(Display *display);

// ---- drawing ---------------------------------------------------------------------

void Display_Clear(Display *d);
void Display_SetPixel(Display *d, int x, int y, int color);
// 1 when the pixel is lit; 0 outside the picture.
int Display_GetPixel(const Display *d, int x, int y);
void Display_DrawHorizontalLine(Display *d, int x, int y, int length, int color);
void Display_DrawVerticalLine(Display *d, int x, int y, int length, int color);
void Display_DrawLine(Display *d, int x0, int y0, int x1, int y1, int color);
void Display_DrawRect(Display *d, int x, int y, int width, int height, int color);
void Display_FillRect(Display *d, int x, int y, int width, int height, int color);
void Display_DrawCircle(Display *d, int x, int y, int radius, int color);
void Display_FillCircle(Display *d, int x, int y, int radius, int color);
// Quadrant bits: 1 upper right, 2 upper left, 4 lower left, 8 lower right.
void Display_DrawCircleQuads(Display *d, int x, int y, int radius, int quads, int color);
void Display_DrawProgressBar(Display *d, int x, int y, int width, int height, int percent, int color);
// XBM rows of ceil(width / 8) bytes, least significant bit leftmost; set bits
// are drawn in the colour. bits holds at least height * ceil(width / 8) bytes.
void Display_DrawXbm(Display *d, int x, int y, int width, int height, const uint8_t *bits, int color);

// ---- text ------------------------------------------------------------------------

// The width of the text (UTF-8 converted to the font's single bytes) in the
// font; the widest line when it holds newlines; 0 for texts of 2048 bytes or
// more and for fonts that do not hold their table.
int Display_GetStringWidth(Display *d, const char *text, const DisplayFont *font);
// The width of length bytes as they stand, without conversion.
int Display_MeasureBytes(const DisplayFont *font, const char *text, size_t length);
// The font's line height (0 for an unusable font).
int Display_FontHeight(const DisplayFont *font);
void Display_DrawString(Display *d, int x, int y, const char *text, const DisplayFont *font, int alignment,
                        int color);
void Display_DrawStringMaxWidth(Display *d, int x, int y, int maxWidth, const char *text,
                                const DisplayFont *font, int alignment, int color);

// ---- update ----------------------------------------------------------------------

// Sends the changed tiles (all 64 when forced, for the first 4 updates and
// every 100th). 1 when nothing changed; otherwise the update operation's
// result (0 accepted; anything else keeps the changes pending); -1 without an
// update operation.
int Display_Update(Display *d, int force);
// The next 4 updates send the whole picture.
void Display_Invalidate(Display *d);

// Display: drawing into the 1-bit picture, text in checked fonts, and the
// tile-by-tile update policy.

#include "Libs/Halvoria/Display.h"

#include "Libs/Halvoria/DisplayFonts.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// Shapes, bitmaps and glyphs all end in Pixel, which clips, so callers may pass coordinates
// outside the picture. Text is first converted into the display's one text buffer, then measured
// and drawn through a FontView that OpenFont has filled; each conversion overwrites the one
// before. Drawing changes only memory: the update callback runs when Display_Update finds tiles
// that differ from the last picture sent, or when a full update is due.
const DisplayFont g_Display_Monospaced_plain_8 = {g_DisplayFont_Monospaced_plain_8,
                                                  g_DisplayFont_Monospaced_plain_8_Size};
const DisplayFont g_Display_ArialMT_Plain_16 = {g_DisplayFont_ArialMT_Plain_16, g_DisplayFont_ArialMT_Plain_16_Size};

namespace {

// A font's header and table, checked against its size once per call.
struct FontView {
    const uint8_t *data = nullptr;
    uint32_t size = 0;
    int height = 0;
    int first = 0;
    int count = 0;
    // Bytes per glyph column, eight pixels each: a height of 13 needs (13 + 7) / 8 = 2.
    int rows = 1;
    uint32_t glyphs = 0;  // offset of the glyph data
};

// Accepts a font only when its four header bytes and the whole jump table lie inside its size, so
// Entry can read the table without further checks. Glyph data is not covered here; DrawGlyph
// limits that itself.
bool OpenFont(const DisplayFont *font, FontView *v)
{
    if (!font || !font->data || font->size < 4)
        return false;
    v->data = font->data;
    v->size = font->size;
    v->height = font->data[1];
    v->first = font->data[2];
    v->count = font->data[3];
    v->rows = (v->height + 7) / 8;
    v->glyphs = 4u + 4u * (uint32_t)v->count;
    return v->glyphs <= v->size && v->height > 0;
}

// The jump-table entry of a code; false outside the font's range.
bool Entry(const FontView &v, uint8_t code, uint32_t *offset, uint32_t *bytes, int *advance)
{
    int i = (int)code - v.first;
    if (i < 0 || i >= v.count)
        return false;
    // An entry is four bytes: offset high, offset low, byte count, advance. A byte count of 0
    // stands for a full glyph, advance times rows, which also covers glyphs too large for one
    // byte.
    const uint8_t *e = v.data + 4 + 4 * i;
    *offset = (uint32_t)e[0] << 8 | e[1];
    *advance = e[3];
    *bytes = e[2] ? e[2] : (uint32_t)e[3] * (uint32_t)v.rows;
    return true;
}

// Gives the widest line, not the sum: a newline closes the current line, and the final max takes
// in the last one. Codes the font lacks add nothing, matching DrawLine, which skips them too.
int Width(const FontView &v, const char *text, size_t n)
{
    int widest = 0, w = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '\n') {
            widest = std::max(widest, w);
            w = 0;
            continue;
        }
        uint32_t off, bytes;
        int adv;
        if (Entry(v, (uint8_t)text[i], &off, &bytes, &adv))
            w += adv;
    }
    return std::max(widest, w);
}

// Copies and converts UTF-8 to the fonts' single bytes into the text buffer.
// -1 when the text does not fit.
int Convert(Display *d, const char *text)
{
    if (!text)
        return -1;
    // A text that fills the buffer is refused, which leaves room for the terminator; the output
    // cannot outgrow it, as each input byte yields at most one output byte.
    size_t n = strnlen(text, Display_TEXT_BUFFER);
    if (n >= (size_t)Display_TEXT_BUFFER)
        return -1;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t c = (uint8_t)text[i];
        if (c < 0x80) {
            d->lastByte = 0;
            d->text[o++] = (char)c;
            continue;
        }
        // A lead byte is only remembered, and the byte after it decides the output. C3 A9 becomes
        // A9 | C0 = E9, C2 B0 becomes B0, and E2 82 AC gives 80 once AC follows 82.
        uint8_t last = d->lastByte;
        d->lastByte = c;
        if (last == 0xC2)
            d->text[o++] = (char)c;
        else if (last == 0xC3)
            d->text[o++] = (char)(c | 0xC0);
        else if (last == 0x82 && c == 0xAC)
            d->text[o++] = (char)0x80;  // the euro sign
    }
    d->text[o] = 0;
    return (int)o;
}

void Pixel(Display *d, int x, int y, int color)
{
    if (x < 0 || y < 0 || x >= d->width || y >= d->height)
        return;
    // Each byte holds eight pixels stacked vertically, lowest bit on top. At width 128, the pixel
    // x = 5, y = 10 is bit 2 of byte 5 + 128 * 1 = 133.
    uint8_t &b = d->picture[x + d->width * (y / 8)];
    uint8_t bit = (uint8_t)(1u << (y & 7));
    switch (color) {
    case Display_COLOR_SET: b |= bit; break;
    case Display_COLOR_CLEAR: b &= (uint8_t)~bit; break;
    case Display_COLOR_INVERT: b ^= bit; break;
    default: break;
    }
}

// The midpoint steps of a circle of the radius: f(x, y) for each step of the
// first octant, from x = 1 until x reaches y.
template <typename F>
void CircleSteps(int radius, F f)
{
    // dp tells whether the next step stays on the row or moves y inward. Radius 3 starts at dp =
    // -2 and yields (1, 3), then (2, 2), where x meets y and the loop ends. The points on the axes
    // are never passed to f, so callers add them.
    int x = 0, y = radius, dp = 1 - radius;
    do {
        x++;
        if (dp < 0) {
            dp += 2 * x + 3;
        } else {
            y--;
            dp += 2 * x - 2 * y + 5;
        }
        f(x, y);
    } while (x < y);
}

void DrawGlyph(Display *d, const FontView &v, int x, int y, uint32_t offset, uint32_t bytes, int color)
{
    uint32_t start = v.glyphs + offset;
    if (start > v.size)
        return;
    // The byte count comes from the font's table, so it is cut to what is left of the data.
    bytes = std::min<uint32_t>(bytes, v.size - start);
    for (uint32_t i = 0; i < bytes; i++) {
        uint8_t g = v.data[start + i];
        if (!g)
            continue;
        // Glyph bytes run down a column before moving right. With rows = 2, byte 5 belongs to
        // column 5 / 2 = 2 and, as 5 % 2 = 1, to the eight pixels starting 8 below y.
        int col = x + (int)(i / (uint32_t)v.rows);
        if (col < 0 || col >= d->width)
            continue;
        int top = y + 8 * (int)(i % (uint32_t)v.rows);
        for (int k = 0; k < 8; k++)
            if (g & (1u << k))
                Pixel(d, col, top + k, color);
    }
}

// Draws one line without newlines. x is the left edge, right edge or middle depending on the
// alignment; Display_ALIGN_CENTER_BOTH also makes y the middle of the line's height.
void DrawLine(Display *d, int x, int y, const char *s, size_t n, const FontView &v, int alignment, int color)
{
    int w = Width(v, s, n);
    if (alignment == Display_ALIGN_RIGHT)
        x -= w;
    else if (alignment == Display_ALIGN_CENTER || alignment == Display_ALIGN_CENTER_BOTH)
        x -= w / 2;
    if (alignment == Display_ALIGN_CENTER_BOTH)
        y -= v.height / 2;
    if (x + w < 0 || x > d->width || y + v.height < 0)
        return;
    for (size_t i = 0; i < n; i++) {
        uint32_t off, bytes;
        int adv;
        if (!Entry(v, (uint8_t)s[i], &off, &bytes, &adv))
            continue;
        // Offset 0xFFFF marks a code without a picture, such as a blank; x still moves on by its
        // advance, as it does for glyphs left of the picture.
        if (off != 0xFFFF && y < d->height && x + adv > 0 && x < d->width)
            DrawGlyph(d, v, x, y, off, bytes, color);
        x += adv;
    }
}

}  // namespace

int Display_Initialize(uint16_t width, uint16_t height, Display_UpdateFn update, void *user, Display **out)
{
    // Whole pages of eight rows are required because Pixel addresses bytes by y / 8. A picture of
    // 128 by 64 takes 1024 bytes. On failure out is left untouched.
    if (!out || width == 0 || height == 0 || height % 8 != 0 || (uint32_t)width * height / 8 > Display_PICTURE_BYTES)
        return -1;
    auto *d = static_cast<Display *>(WAllocator_Alloc(sizeof(Display)));
    if (!d)
        return -1;
    // Zeroing also sets updates to 0, which makes the first updates full ones.
    memset(d, 0, sizeof(*d));
    d->width = width;
    d->height = height;
    d->update = update;
    d->updateUser = user;
    *out = d;
    return 0;
}

void Display_Dispose(Display *display) { WAllocator_Free(display); }

// Leaves lastSent alone, so the next update can still tell which tiles really changed.
void Display_Clear(Display *d)
{
    if (d)
        memset(d->picture, 0, sizeof d->picture);
}

void Display_SetPixel(Display *d, int x, int y, int color)
{
    if (d)
        Pixel(d, x, y, color);
}

int Display_GetPixel(const Display *d, int x, int y)
{
    if (!d || x < 0 || y < 0 || x >= d->width || y >= d->height)
        return 0;
    return (d->picture[x + d->width * (y / 8)] >> (y & 7)) & 1;
}

void Display_DrawHorizontalLine(Display *d, int x, int y, int length, int color)
{
    if (!d || y < 0 || y >= d->height)
        return;
    // The part left of the picture is taken off the length: x = -3 with length 10 becomes x = 0
    // with length 7. A length that ends up zero or negative draws nothing.
    if (x < 0) {
        length += x;
        x = 0;
    }
    if (x + length > d->width)
        length = d->width - x;
    for (int i = 0; i < length; i++)
        Pixel(d, x + i, y, color);
}

void Display_DrawVerticalLine(Display *d, int x, int y, int length, int color)
{
    if (!d || x < 0 || x >= d->width)
        return;
    if (y < 0) {
        length += y;
        y = 0;
    }
    if (y + length > d->height)
        length = d->height - y;
    for (int i = 0; i < length; i++)
        Pixel(d, x, y + i, color);
}

void Display_DrawLine(Display *d, int x0, int y0, int x1, int y1, int color)
{
    if (!d)
        return;
    // The loop below advances x by one per pixel, so a line taller than wide has its axes
    // exchanged to avoid gaps, and Pixel gets them exchanged back. The second swap makes x ascend.
    bool steep = std::abs(y1 - y0) > std::abs(x1 - x0);
    if (steep) {
        std::swap(x0, y0);
        std::swap(x1, y1);
    }
    if (x0 > x1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
    }
    int dx = x1 - x0, dy = std::abs(y1 - y0);
    // err holds the remainder in units of dx and starts at half so that steps are spread evenly.
    // From (0, 0) to (4, 2) the pixels are (0,0), (1,0), (2,1), (3,1), (4,2); both ends are
    // included.
    int err = dx / 2;
    int ystep = y0 < y1 ? 1 : -1;
    for (; x0 <= x1; x0++) {
        if (steep)
            Pixel(d, y0, x0, color);
        else
            Pixel(d, x0, y0, color);
        err -= dy;
        if (err < 0) {
            y0 += ystep;
            err += dx;
        }
    }
}

void Display_DrawRect(Display *d, int x, int y, int width, int height, int color)
{
    Display_DrawHorizontalLine(d, x, y, width, color);
    Display_DrawVerticalLine(d, x, y, height, color);
    Display_DrawVerticalLine(d, x + width - 1, y, height, color);
    Display_DrawHorizontalLine(d, x, y + height - 1, width, color);
}

void Display_FillRect(Display *d, int x, int y, int width, int height, int color)
{
    // Columns do not overlap, so each pixel is touched once and Display_COLOR_INVERT works here.
    for (int i = 0; i < width; i++)
        Display_DrawVerticalLine(d, x + i, y, height, color);
}

void Display_DrawCircle(Display *d, int x0, int y0, int radius, int color)
{
    if (!d)
        return;
    // Each step of one octant is mirrored into all eight; the four axis points follow separately.
    CircleSteps(radius, [&](int x, int y) {
        Pixel(d, x0 + x, y0 + y, color);
        Pixel(d, x0 - x, y0 + y, color);
        Pixel(d, x0 + x, y0 - y, color);
        Pixel(d, x0 - x, y0 - y, color);
        Pixel(d, x0 + y, y0 + x, color);
        Pixel(d, x0 - y, y0 + x, color);
        Pixel(d, x0 + y, y0 - x, color);
        Pixel(d, x0 - y, y0 - x, color);
    });
    Pixel(d, x0 + radius, y0, color);
    Pixel(d, x0, y0 + radius, color);
    Pixel(d, x0 - radius, y0, color);
    Pixel(d, x0, y0 - radius, color);
}

// Bits of quads choose the quarters: 1 upper right, 2 upper left, 4 lower left, 8 lower right.
void Display_DrawCircleQuads(Display *d, int x0, int y0, int radius, int quads, int color)
{
    if (!d)
        return;
    CircleSteps(radius, [&](int x, int y) {
        if (quads & 1) {
            Pixel(d, x0 + x, y0 - y, color);
            Pixel(d, x0 + y, y0 - x, color);
        }
        if (quads & 2) {
            Pixel(d, x0 - y, y0 - x, color);
            Pixel(d, x0 - x, y0 - y, color);
        }
        if (quads & 4) {
            Pixel(d, x0 - y, y0 + x, color);
            Pixel(d, x0 - x, y0 + y, color);
        }
        if (quads & 8) {
            Pixel(d, x0 + y, y0 + x, color);
            Pixel(d, x0 + x, y0 + y, color);
        }
    });
    // An axis point lies between two quarters and is drawn only when both are chosen. An arc with
    // 2 | 4 therefore has its leftmost point but not its top and bottom ones.
    if ((quads & 1) && (quads & 8))
        Pixel(d, x0 + radius, y0, color);
    if ((quads & 4) && (quads & 8))
        Pixel(d, x0, y0 + radius, color);
    if ((quads & 2) && (quads & 4))
        Pixel(d, x0 - radius, y0, color);
    if ((quads & 1) && (quads & 2))
        Pixel(d, x0, y0 - radius, color);
}

void Display_FillCircle(Display *d, int x0, int y0, int radius, int color)
{
    if (!d)
        return;
    CircleSteps(radius, [&](int x, int y) {
        Display_DrawHorizontalLine(d, x0 - x, y0 - y, 2 * x, color);
        Display_DrawHorizontalLine(d, x0 - x, y0 + y, 2 * x, color);
        Display_DrawHorizontalLine(d, x0 - y, y0 - x, 2 * y, color);
        Display_DrawHorizontalLine(d, x0 - y, y0 + x, 2 * y, color);
    });
    // The steps start at x = 1, so the row through the centre is still open.
    Display_DrawHorizontalLine(d, x0 - radius, y0, 2 * radius, color);
}

void Display_DrawProgressBar(Display *d, int x, int y, int width, int height, int percent, int color)
{
    percent = std::clamp(percent, 0, 100);
    int r = height / 2;
    int xr = x + r, yr = y + r;
    // Distance between the two arc centres, both included. Width 120 and height 10 give r = 5 and
    // inner = 111, and the lines run from x + 5 to x + 115, the right centre. They also supply the
    // top and bottom points the arcs leave out.
    int inner = width - 2 * r + 1;
    Display_DrawCircleQuads(d, xr, yr, r, 2 | 4, color);
    Display_DrawHorizontalLine(d, xr, y, inner, color);
    Display_DrawHorizontalLine(d, xr, y + height, inner, color);
    Display_DrawCircleQuads(d, x + width - r, yr, r, 1 | 8, color);
    // With inner = 111, 50 percent gives 5550 / 100 = 55 columns. At 0 the bar is empty and the
    // two end circles coincide, so a round mark remains visible.
    int bar = inner * percent / 100;
    Display_FillCircle(d, xr, yr, r - 2, color);
    Display_FillRect(d, xr + 1, y + 2, bar, height - 3, color);
    Display_FillCircle(d, xr + bar, yr, r - 2, color);
}

void Display_DrawXbm(Display *d, int x, int y, int width, int height, const uint8_t *bits, int color)
{
    if (!d || !bits || width <= 0 || height <= 0)
        return;
    // Rows are padded to whole bytes, lowest bit leftmost: a width of 10 uses 2 bytes per row.
    // Clear bits leave the picture as it was.
    int stride = (width + 7) / 8;
    for (int row = 0; row < height; row++)
        for (int col = 0; col < width; col++)
            if (bits[row * stride + col / 8] & (1u << (col & 7)))
                Pixel(d, x + col, y + row, color);
}

// Expects text already in the font's single-byte codes; UTF-8 has to go through
// Display_GetStringWidth instead.
int Display_MeasureBytes(const DisplayFont *font, const char *text, size_t length)
{
    FontView v;
    if (!text || !OpenFont(font, &v))
        return 0;
    return Width(v, text, length);
}

int Display_FontHeight(const DisplayFont *font)
{
    FontView v;
    return OpenFont(font, &v) ? v.height : 0;
}

int Display_GetStringWidth(Display *d, const char *text, const DisplayFont *font)
{
    if (!d)
        return 0;
    int n = Convert(d, text);
    if (n < 0)
        return 0;
    return Display_MeasureBytes(font, d->text, (size_t)n);
}

void Display_DrawString(Display *d, int x, int y, const char *text, const DisplayFont *font, int alignment,
                        int color)
{
    FontView v;
    if (!d || !OpenFont(font, &v))
        return;
    int n = Convert(d, text);
    if (n <= 0)
        return;
    // Lifts the block by half a line height per newline; DrawLine lifts each line by another half.
    // Two lines of height 16 rise by 8 + 8 and so centre their 32 pixels on y.
    if (alignment == Display_ALIGN_CENTER_BOTH)
        y -= v.height * (int)std::count(d->text, d->text + n, '\n') / 2;
    int line = 0;
    const char *s = d->text, *end = d->text + n;
    while (s < end) {
        const char *nl = std::find(s, end, '\n');
        // The line number grows only when something is drawn, so an empty line takes up no height.
        if (nl > s)
            DrawLine(d, x, y + line++ * v.height, s, (size_t)(nl - s), v, alignment, color);
        s = nl + 1;
    }
}

void Display_DrawStringMaxWidth(Display *d, int x, int y, int maxWidth, const char *text,
                                const DisplayFont *font, int alignment, int color)
{
    FontView v;
    if (!d || !OpenFont(font, &v))
        return;
    int n = Convert(d, text);
    if (n <= 0)
        return;
    const char *s = d->text;
    int line = 0, start = 0, lastBreak = -1, w = 0;
    for (int i = 0; i < n; i++) {
        uint32_t off, bytes;
        int adv = 0;
        if (Entry(v, (uint8_t)s[i], &off, &bytes, &adv))
            w += adv;
        if (s[i] == ' ' || s[i] == '-')
            lastBreak = i;
        // A line is closed as soon as its width reaches maxWidth. Requiring i > start keeps at
        // least one character per line, so even a tiny maxWidth makes progress.
        if (w >= maxWidth && i > start) {
            // Prefers the last break in this line, otherwise cuts before the current character.
            // With advances of 10 and maxWidth 50, "ab cdef" reaches 50 at "d": "ab" is drawn,
            // start moves to "c", and w is measured anew as 20 for "cd".
            int cut = lastBreak > start ? lastBreak : i;
            DrawLine(d, x, y + line++ * v.height, s + start, (size_t)(cut - start), v, alignment, color);
            start = lastBreak > start ? lastBreak + 1 : i;
            lastBreak = -1;
            w = Width(v, s + start, (size_t)(i + 1 - start));
        }
    }
    if (start < n)
        DrawLine(d, x, y + line * v.height, s + start, (size_t)(n - start), v, alignment, color);
}

int Display_Update(Display *d, int force)
{
    if (!d || !d->update)
        return -1;
    uint8_t dirty[64];
    // Everything is sent on request, for the first four successful updates and whenever the count
    // is a multiple of 100. The count moves only on success, so a failed full update is due again
    // on the next call.
    bool full = force == 1 || d->updates < 4 || d->updates % 100 == 0;
    bool any = full;
    int tilesPerPage = d->width / 16;
    for (int p = 0; p < 8; p++)
        for (int t = 0; t < 8; t++) {
            bool changed = false;
            if (p < d->height / 8 && t < tilesPerPage) {
                // A tile is 16 columns of one page, hence 16 consecutive bytes. Tile 2 of page 1
                // at width 128 starts at 128 + 32 = 160.
                int at = p * d->width + t * 16;
                changed = memcmp(d->picture + at, d->lastSent + at, 16) != 0;
            }
            dirty[p * 8 + t] = full || changed ? 1 : 0;
            any = any || changed;
        }
    // Returns 1 when there is nothing to send; the callback is not run and the count stays.
    if (!any)
        return 1;
    int r = d->update(d->picture, dirty, d->updateUser);
    // lastSent follows only after success, so tiles of a failed update still differ and are sent
    // again.
    if (r == 0) {
        d->updates++;
        memcpy(d->lastSent, d->picture, sizeof d->picture);
    }
    return r;
}

// Resetting the count makes the next four successful updates full, whatever lastSent holds.
void Display_Invalidate(Display *d)
{
    if (d)
        d->updates = 0;
}

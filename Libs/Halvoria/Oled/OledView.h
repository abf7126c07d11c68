// OledView: draws display pages, the homepage strip of pinned pages and the
// PIN screen into the panel's frame buffer (Libs/Halvoria/Display).
//
// A page is a JSON document that a content bundle delivered: untrusted, so
// every key has a default, unknown element types are skipped and inline
// icons are drawn only when their Base64 text decodes to exactly the size
// their "w" and "h" announce (at most 512 bytes). Fonts and point values come
// through a view context that the OLED service fills; nothing here reads a
// point itself. Hardware layer; no state of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <jansson.h>

struct Display;
struct DisplayFont;

// A point's value as a page shows it.
enum OledValueKind {
    OledValue_NONE = 0,
    OledValue_BOOL = 1,
    OledValue_TEXT = 2,
    OledValue_NUMBER = 3,
};

struct OledPointValue {
    int kind;          // OledValueKind
    int boolean;       // for OledValue_BOOL
    double number;     // for OledValue_NUMBER
    char text[132];    // for OledValue_TEXT
    char unit[64];     // the point's unit, "" when it has none
};

// Font name or none (the default font) -> font, or none.
typedef const DisplayFont *(*OledView_FontResolver)(const char *name, void *user);
// Point address -> 1 with the value filled, 0 when it cannot be resolved.
typedef int (*OledView_PointResolver)(const char *address, OledPointValue *out, void *user);

struct OledViewContext {
    OledView_FontResolver font;
    OledView_PointResolver point;
    void *user;
};

struct OledRect {
    int x, y, w, h;
};

constexpr int OledView_MAX_ICON = 512;

// ---- drawing ---------------------------------------------------------------------

// Clears the picture and draws the page scrolled by scroll pixels with the
// focusable element focus (-1 none) framed, and the scroll bar when the
// content is higher than the screen.
void OledView_RenderPage(Display *d, const json_t *page, int scroll, int focus, const OledViewContext *ctx);
// Clears the picture and draws the homepage strip of the given (already
// sorted) pages with entry selection framed.
void OledView_RenderHomepage(Display *d, const json_t *const *pages, int count, int selection, int unused,
                             const OledViewContext *ctx);
// Clears the picture and draws the PIN screen.
void OledView_RenderPinEntry(Display *d, const int *values, int entered, int slots, int wheel,
                             const OledViewContext *ctx);

// ---- geometry --------------------------------------------------------------------

int OledView_ContentHeight(const json_t *page, const OledViewContext *ctx);
int OledView_FocusableCount(const json_t *page);
// 1 with the extent of the n-th focusable element; 0 when it has none.
int OledView_ElementBounds(const json_t *page, int n, OledRect *out, const OledViewContext *ctx);
// The n-th focusable element's non-empty "link", else none.
const char *OledView_FocusedLink(const json_t *page, int n);

// ---- pieces (also for tests) --------------------------------------------------------

// The text a "Value" element shows, at most 63 characters.
void OledView_FormatValue(const json_t *element, const OledViewContext *ctx, char out[64]);
// Decodes an icon object ("w", "h", "xbm"); the number of bytes, or -1 when
// the icon is not exactly its announced size of 1..512 bytes.
int OledView_DecodeIcon(const json_t *icon, uint8_t out[OledView_MAX_ICON], int *w, int *h);
// Reads an integer key given as an integer, a real (truncated) or numeric text.
int OledView_Int(const json_t *object, const char *key, int fallback);

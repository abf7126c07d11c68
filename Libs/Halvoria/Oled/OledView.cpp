// OledView: page elements, value formatting, extents, focus, scroll bar, the
// homepage strip and the PIN wheel.

#include "Libs/Halvoria/Oled/OledView.h"

#include "Libs/Halvoria/Display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kScreenW = 128;
constexpr int kScreenH = 64;
// Bundle numbers are clamped to this, so that geometry arithmetic never
// overflows and a hostile radius or length cannot hold up the main loop
// (drawing work grows with it; the screen is 128 x 64).
constexpr int kLimit = 4096;

// A missing key, a value that is not text and a null object all give nullptr, so callers can chain
// lookups without testing each step. The text belongs to the JSON document and lives only as long
// as that value does.
const char *Str(const json_t *o, const char *key)
{
    const json_t *v = json_object_get(o, key);
    return json_is_string(v) ? json_string_value(v) : nullptr;
}

bool True(const json_t *o, const char *key) { return json_is_true(json_object_get(o, key)); }

// A missing or unknown colour name falls back to set pixels, so a bad value never drops the
// element.
int Color(const json_t *e)
{
    const char *c = Str(e, "color");
    if (c && strcmp(c, "black") == 0)
        return Display_COLOR_CLEAR;
    if (c && strcmp(c, "inverse") == 0)
        return Display_COLOR_INVERT;
    return Display_COLOR_SET;
}

int Align(const json_t *e)
{
    const char *a = Str(e, "align");
    if (a && strcmp(a, "right") == 0)
        return Display_ALIGN_RIGHT;
    if (a && strcmp(a, "center") == 0)
        return Display_ALIGN_CENTER;
    return Display_ALIGN_LEFT;
}

const DisplayFont *Font(const OledViewContext *ctx, const char *name)
{
    return ctx && ctx->font ? ctx->font(name, ctx->user) : nullptr;
}

// The resolver may still answer none for this default name; FontHeight and Measure then assume
// glyphs 6 pixels wide and 8 high, so layout works without any font.
const DisplayFont *ElementFont(const json_t *e, const OledViewContext *ctx)
{
    const char *name = Str(e, "font");
    return Font(ctx, name ? name : "Monospaced_plain_8");
}

int FontHeight(const DisplayFont *f) { return f ? Display_FontHeight(f) : 8; }

int Measure(const DisplayFont *f, const char *text)
{
    size_t n = strlen(text);
    return f ? Display_MeasureBytes(f, text, n) : (int)n * 6;
}

// A Button can take focus even without a link, so OledView_FocusedLink can answer none for an
// element that is focused.
bool Focusable(const json_t *e)
{
    const char *type = Str(e, "type");
    const char *link = Str(e, "link");
    return (type && strcmp(type, "Button") == 0) || (link && *link);
}

// Counts from 0 in array order. The decrement stands last in the condition so that only focusable
// elements use up n. OledView_FocusableCount applies the same two tests; change them together, or
// the focus index will point at a different element than the one counted.
const json_t *NthFocusable(const json_t *page, int n)
{
    const json_t *elements = json_object_get(page, "elements");
    if (!json_is_array(elements) || n < 0)
        return nullptr;
    size_t i;
    const json_t *e;
    json_array_foreach(elements, i, e)
    {
        if (json_is_object(e) && Focusable(e) && n-- == 0)
            return e;
    }
    return nullptr;
}

int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The bit buffer is only filled once decoding succeeds, so an icon that does not decode draws
// nothing at all.
void DrawIcon(Display *d, const json_t *icon, int x, int y, int color)
{
    uint8_t bits[OledView_MAX_ICON];
    int w = 0, h = 0;
    if (OledView_DecodeIcon(icon, bits, &w, &h) > 0)
        Display_DrawXbm(d, x, y, w, h, bits, color);
}

// Works in page coordinates, before scrolling; callers that draw must subtract the scroll offset
// themselves. Returns false, leaving r unset, for a missing type or an unlisted first letter.
bool Extent(const json_t *e, const OledViewContext *ctx, OledRect *r)
{
    const char *type = Str(e, "type");
    if (!type || !*type)
        return false;
    int x = OledView_Int(e, "x", 0), y = OledView_Int(e, "y", 0);
    // Only the first letter picks the case. A new element type that shares a letter with another
    // needs its own name test, as Led has beside Line.
    switch (type[0]) {
    case 'B':
    case 'R':
        *r = {x, y, OledView_Int(e, "width", 0), OledView_Int(e, "height", 0)};
        return true;
    // x and y are the centre here, not the corner: x 20 with radius 5 gives a left edge of 15 and
    // a width of 10.
    case 'C': {
        int rad = OledView_Int(e, "radius", 0);
        *r = {x - rad, y - rad, 2 * rad, 2 * rad};
        return true;
    }
    case 'I': {
        const json_t *icon = json_object_get(e, "icon");
        *r = {x, y, OledView_Int(icon, "w", 0), OledView_Int(icon, "h", 0)};
        return true;
    }
    case 'L':
        if (strcmp(type, "Led") == 0) {
            int rad = OledView_Int(e, "radius", 4);
            *r = {x - rad, y - rad, 2 * rad, 2 * rad};
        } else {
            // Both end points belong to the line, hence the + 1, and the ends may come in either
            // order: x 10 to x2 4 gives left 4 and width 7. A missing end coordinate falls back to
            // the start, leaving a one-pixel extent in that direction.
            int x2 = OledView_Int(e, "x2", x), y2 = OledView_Int(e, "y2", y);
            *r = {std::min(x, x2), std::min(y, y2), std::abs(x2 - x) + 1, std::abs(y2 - y) + 1};
        }
        return true;
    case 'T':
    case 'V': {
        char value[64];
        const char *text;
        // The live value has to be formatted first because its text sets the width, so the extent
        // of a Value element can change between two calls.
        if (type[0] == 'V') {
            OledView_FormatValue(e, ctx, value);
            text = value;
        } else {
            text = Str(e, "text");
            if (!text)
                text = "";
        }
        const DisplayFont *f = ElementFont(e, ctx);
        int w = Measure(f, text);
        int align = Align(e);
        // x is the anchor that the alignment refers to, so the box moves left from it. With x 100
        // and a width of 30 the left edge is 70 for right and 85 for center.
        if (align == Display_ALIGN_RIGHT)
            x -= w;
        else if (align == Display_ALIGN_CENTER)
            x -= w / 2;
        *r = {x, y, w, FontHeight(f)};
        return true;
    }
    default:
        return false;
    }
}

// Mathematical modulo (never negative).
int Mod(int a, int m) { return ((a % m) + m) % m; }

// Shortest signed way round the wheel, whose ring is 100 values of 256 steps. 25500 becomes -100,
// so the value 99 lies next to 0 instead of a whole turn away; exactly half a turn stays at
// +12800.
int WheelOffset(int t)
{
    t = Mod(t, 25600);
    return t > 12800 ? t - 25600 : t;
}

}  // namespace

// Fractions are cut towards zero, so -3.7 gives -3. Text must be a number to its last character:
// "12" is accepted, while "12px" and empty text give the fallback. The fallback itself is returned
// unclamped.
int OledView_Int(const json_t *object, const char *key, int fallback)
{
    const json_t *v = json_object_get(object, key);
    double r;
    if (json_is_integer(v)) {
        json_int_t i = json_integer_value(v);
        // Clamped while still in the wide JSON type; narrowing to int first could turn a huge
        // number into an arbitrary small one.
        return (int)std::clamp<json_int_t>(i, -kLimit, kLimit);
    }
    if (json_is_real(v))
        r = json_real_value(v);
    else if (json_is_string(v)) {
        const char *s = json_string_value(v);
        char *end = nullptr;
        r = strtod(s, &end);
        if (end == s || *end != 0)
            return fallback;
    } else
        return fallback;
    // strtod accepts "nan" and "inf", and converting either to int would be undefined, so they are
    // turned away before the clamp.
    if (!std::isfinite(r))
        return fallback;
    return (int)std::clamp(std::trunc(r), (double)-kLimit, (double)kLimit);
}

// w and h are written only on success, but out may already hold some decoded bytes when -1 is
// returned, so callers must not use it then.
int OledView_DecodeIcon(const json_t *icon, uint8_t out[OledView_MAX_ICON], int *w, int *h)
{
    if (!json_is_object(icon))
        return -1;
    int iw = OledView_Int(icon, "w", 0), ih = OledView_Int(icon, "h", 0);
    const char *text = Str(icon, "xbm");
    if (iw <= 0 || ih <= 0 || !text || !*text)
        return -1;
    // Each row is padded to whole bytes: 12 x 10 pixels need 2 bytes per row, 20 in total. The
    // upper bound checked next is what keeps the writes below inside out.
    long expected = (long)ih * ((iw + 7) / 8);
    if (expected < 1 || expected > OledView_MAX_ICON)
        return -1;
    long n = 0;
    uint32_t acc = 0;
    int bits = 0;
    // Decoding ends at the first '=', and whatever follows it is ignored. White space is skipped,
    // so wrapped Base64 text is accepted.
    for (const char *p = text; *p && *p != '='; p++) {
        if (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ')
            continue;
        int v = Base64Value(*p);
        if (v < 0)
            return -1;
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n >= expected)
                return -1;  // longer than announced
            out[n++] = (uint8_t)(acc >> bits);
            // Keeps just the bits not yet written. After two characters 12 bits are in, 8 go out
            // and 4 wait for the next character; bits still waiting at the end are dropped as
            // padding.
            acc &= (1u << bits) - 1;
        }
    }
    if (n != expected)
        return -1;
    *w = iw;
    *h = ih;
    return (int)n;
}

// Falls back to the placeholder, or "--", whenever there is no address, no resolver or no resolved
// value. Each path leaves out terminated within its 64 bytes.
void OledView_FormatValue(const json_t *e, const OledViewContext *ctx, char out[64])
{
    OledPointValue v;
    memset(&v, 0, sizeof v);
    v.kind = OledValue_NONE;
    const char *address = Str(e, "point");
    // The resolver may have changed v before answering 0, so the kind is set back to none.
    if (!(address && *address && ctx && ctx->point && ctx->point(address, &v, ctx->user)))
        v.kind = OledValue_NONE;
    // Termination is forced here so that the string reads below cannot run past the two arrays,
    // whatever the resolver filled in.
    v.text[sizeof v.text - 1] = 0;
    v.unit[sizeof v.unit - 1] = 0;
    switch (v.kind) {
    case OledValue_NUMBER: {
        int decimals = std::clamp(OledView_Int(e, "decimals", 0), 0, 20);
        const char *sign = True(e, "showSign") && !(v.number < 0) ? "+" : "";
        int n = snprintf(out, 64, "%s%.*f", sign, decimals, v.number);
        // n is the length snprintf wanted, which can exceed the buffer; above 63 the number was
        // already cut and no unit is added. Otherwise the unit follows without a space and is cut
        // to the room left: after 60 characters only 3 bytes of it fit.
        if (True(e, "showUnit") && v.unit[0] && n >= 1 && n <= 63) {
            size_t len = strnlen(v.unit, (size_t)(63 - n));
            memcpy(out + n, v.unit, len);
            out[n + (int)len] = 0;
        }
        return;
    }
    case OledValue_BOOL:
        snprintf(out, 64, "%s", v.boolean ? "true" : "false");
        return;
    case OledValue_TEXT:
        snprintf(out, 64, "%.63s", v.text);
        return;
    default: {
        const char *p = Str(e, "placeholder");
        snprintf(out, 64, "%s", p && *p ? p : "--");
        return;
    }
    }
}

int OledView_FocusableCount(const json_t *page)
{
    const json_t *elements = json_object_get(page, "elements");
    if (!json_is_array(elements))
        return 0;
    int n = 0;
    size_t i;
    const json_t *e;
    json_array_foreach(elements, i, e) n += json_is_object(e) && Focusable(e);
    return n;
}

// Answers 0 also for a focusable element whose type has no known extent: it keeps its place in the
// focus order but gets no frame. out may be null when only the answer matters.
int OledView_ElementBounds(const json_t *page, int n, OledRect *out, const OledViewContext *ctx)
{
    const json_t *e = NthFocusable(page, n);
    OledRect r;
    if (!e || !Extent(e, ctx, &r))
        return 0;
    if (out)
        *out = r;
    return 1;
}

const char *OledView_FocusedLink(const json_t *page, int n)
{
    const char *link = Str(NthFocusable(page, n), "link");
    return link && *link ? link : nullptr;
}

// The canvas height, 64 by default, is the starting point, and elements can only raise it: one at
// y 90 with height 8 makes the page 98 high. Value elements are measured with their current text.
int OledView_ContentHeight(const json_t *page, const OledViewContext *ctx)
{
    int h = OledView_Int(json_object_get(page, "canvas"), "height", kScreenH);
    const json_t *elements = json_object_get(page, "elements");
    if (!json_is_array(elements))
        return h;
    size_t i;
    const json_t *e;
    json_array_foreach(elements, i, e)
    {
        OledRect r;
        if (json_is_object(e) && Extent(e, ctx, &r))
            h = std::max(h, r.y + r.h);
    }
    return h;
}

// Elements are drawn in array order, so later ones paint over earlier ones. The focus frame and
// the scroll bar follow and lie on top. The scroll offset is used as given; keeping it in range is
// up to the caller.
void OledView_RenderPage(Display *d, const json_t *page, int scroll, int focus, const OledViewContext *ctx)
{
    if (!d)
        return;
    Display_Clear(d);
    const json_t *elements = json_object_get(page, "elements");
    if (json_is_array(elements)) {
        size_t i;
        const json_t *e;
        json_array_foreach(elements, i, e)
        {
            const char *type = Str(e, "type");
            if (!json_is_object(e) || !type)
                continue;
            // From here y is a screen coordinate with the scroll already taken off; anything read
            // again from the element, such as y2, needs its own subtraction.
            int x = OledView_Int(e, "x", 0), y = OledView_Int(e, "y", 0) - scroll;
            int color = Color(e);
            if (strcmp(type, "Text") == 0) {
                if (const char *t = Str(e, "text"))
                    Display_DrawString(d, x, y, t, ElementFont(e, ctx), Align(e), color);
            } else if (strcmp(type, "Value") == 0) {
                char text[64];
                OledView_FormatValue(e, ctx, text);
                Display_DrawString(d, x, y, text, ElementFont(e, ctx), Align(e), color);
            } else if (strcmp(type, "Button") == 0) {
                int w = OledView_Int(e, "width", 0), h = OledView_Int(e, "height", 0);
                Display_DrawRect(d, x, y, w, h, color);
                if (const char *t = Str(e, "text"))
                    Display_DrawString(d, x + w / 2, y + h / 2, t, ElementFont(e, ctx), Display_ALIGN_CENTER_BOTH,
                                       color);
            } else if (strcmp(type, "Icon") == 0) {
                DrawIcon(d, json_object_get(e, "icon"), x, y, color);
            } else if (strcmp(type, "Rectangle") == 0) {
                int w = OledView_Int(e, "width", 0), h = OledView_Int(e, "height", 0);
                if (True(e, "fill"))
                    Display_FillRect(d, x, y, w, h, color);
                else
                    Display_DrawRect(d, x, y, w, h, color);
            } else if (strcmp(type, "Circle") == 0) {
                int r = OledView_Int(e, "radius", 0);
                if (True(e, "fill"))
                    Display_FillCircle(d, x, y, r, color);
                else
                    Display_DrawCircle(d, x, y, r, color);
            } else if (strcmp(type, "Led") == 0) {
                int r = std::max(1, OledView_Int(e, "radius", 4));
                OledPointValue v;
                memset(&v, 0, sizeof v);
                const char *address = Str(e, "point");
                bool lit = false;
                // A Led stays an outline when its point is missing, cannot be resolved or holds
                // text; only a non-zero number or a true boolean fills it.
                if (address && *address && ctx && ctx->point && ctx->point(address, &v, ctx->user))
                    lit = (v.kind == OledValue_NUMBER && v.number != 0) || (v.kind == OledValue_BOOL && v.boolean);
                if (lit)
                    Display_FillCircle(d, x, y, r, color);
                else
                    Display_DrawCircle(d, x, y, r, color);
            } else if (strcmp(type, "Line") == 0) {
                // y2 defaults to the unscrolled start, so this has to be read again: using the
                // scrolled y would make a line without y2 slant as soon as the page scrolls.
                int y0 = OledView_Int(e, "y", 0);
                int x2 = OledView_Int(e, "x2", x), y2 = OledView_Int(e, "y2", y0);
                // Tested first so that a line whose ends coincide becomes a single pixel through
                // the horizontal case.
                if (y2 == y0)
                    Display_DrawHorizontalLine(d, std::min(x, x2), y, std::abs(x2 - x) + 1, color);
                else if (x2 == x)
                    Display_DrawVerticalLine(d, x, std::min(y, y2 - scroll), std::abs(y2 - y0) + 1, color);
                else
                    Display_DrawLine(d, x, y, x2, y2 - scroll, color);
            }
        }
    }
    OledRect r;
    // Bounds are in page coordinates, hence the subtraction. The frame sits one pixel outside the
    // element and inverts, so it shows on both lit and dark ground.
    if (focus >= 0 && OledView_ElementBounds(page, focus, &r, ctx))
        Display_DrawRect(d, r.x - 1, r.y - scroll - 1, r.w + 2, r.h + 2, Display_COLOR_INVERT);
    int H = OledView_ContentHeight(page, ctx);
    if (H > kScreenH) {
        for (int y = 0; y < kScreenH; y += 2)
            Display_SetPixel(d, 127, y, Display_COLOR_SET);
        // The thumb takes the same share of the 64 rows as the screen takes of the content, 64 *
        // 64 / H: a height of 128 gives 32 rows, and scroll 64 puts it at row 32, ending at the
        // bottom. Very tall pages keep a thumb of 4 rows, so the position is pulled back where
        // that would overrun the screen.
        int size = std::max(4, 4096 / H);
        int pos = std::max(0, scroll * kScreenH / H);
        if (pos + size > kScreenH)
            pos = kScreenH - size;
        Display_FillRect(d, 126, pos, 2, size, Display_COLOR_SET);
    }
}

void OledView_RenderHomepage(Display *d, const json_t *const *pages, int count, int selection, int,
                             const OledViewContext *ctx)
{
    if (!d)
        return;
    Display_Clear(d);
    const DisplayFont *f = Font(ctx, nullptr);
    if (count <= 0 || !pages) {
        Display_DrawString(d, 64, 28, "No pages", f, Display_ALIGN_CENTER, Display_COLOR_SET);
        return;
    }
    int fh = FontHeight(f);
    // A cell is as wide as the wider of icon and name, or 8 pixels when it has neither. Both loops
    // below must use this same width, or the scroll position would not match what is drawn.
    auto cellWidth = [&](const json_t *p) {
        const char *name = Str(p, "name");
        int w = std::max(OledView_Int(json_object_get(p, "icon"), "w", 0),
                         name ? Display_GetStringWidth(d, name, f) : 0);
        return w <= 0 ? 8 : w;
    };
    // First pass: measure the whole strip and find where the selected cell starts, since the
    // drawing position depends on both. The 6-pixel gap stands between cells only, not after the
    // last.
    int total = 0, selOffset = 0, selWidth = 8;
    for (int i = 0; i < count; i++) {
        int w = cellWidth(pages[i]);
        if (i == selection) {
            selOffset = total;
            selWidth = w;
        }
        total += w + (i + 1 < count ? 6 : 0);
    }
    int x;
    if (total <= 122) {
        x = (kScreenW - total) / 2;
    } else {
        // Centres the selected cell on x 64 but leaves no blank space at either end beyond a
        // 3-pixel margin. In a strip 200 wide, a 20-wide cell at offset 100 gives x -46 and
        // appears from 54 to 74; the last one, at offset 180, would give -126 and is held at -75,
        // so the strip ends at 125.
        int first = std::min(3, 64 - (selOffset + selWidth / 2));
        x = std::max(first, 125 - total);
    }
    for (int i = 0; i < count; i++) {
        const json_t *p = pages[i];
        int cw = cellWidth(p);
        const json_t *icon = json_object_get(p, "icon");
        bool hasIcon = json_is_object(icon);
        int iw = OledView_Int(icon, "w", 0), ih = OledView_Int(icon, "h", 0);
        // The announced icon height counts even when the icon does not decode, so its space stays
        // empty and the name keeps its place.
        int ch = ih + fh + (hasIcon ? 2 : 0);
        int top = std::max(0, (kScreenH - ch) / 2);
        DrawIcon(d, icon, x + (cw - iw) / 2, top, Display_COLOR_SET);
        if (const char *name = Str(p, "name"))
            Display_DrawString(d, x + cw / 2, top + ih + (hasIcon ? 2 : 0), name, f, Display_ALIGN_CENTER,
                               Display_COLOR_SET);
        if (i == selection)
            Display_DrawRect(d, x - 1, top - 1, cw + 2, ch + 2, Display_COLOR_INVERT);
        x += cw + 6;
    }
}

void OledView_RenderPinEntry(Display *d, const int *values, int entered, int slots, int wheel,
                             const OledViewContext *ctx)
{
    if (!d)
        return;
    Display_Clear(d);
    const DisplayFont *f = Font(ctx, nullptr);
    int fh = FontHeight(f);
    char text[8];
    // Slots are 24 wide with gaps of 4, and the gap after the last does not count, which is why
    // 132 stands here rather than 128: four slots start at (132 - 112) / 2 = 10.
    int x = std::max(0, (132 - 28 * slots) / 2);
    for (int i = 0; i < slots; i++, x += 28) {
        // The slot being entered is an empty box, since its value is still on the wheel; earlier
        // slots show their digits over a line and later ones the line alone. When entered equals
        // slots no box is drawn.
        if (i == entered) {
            Display_DrawRect(d, x, 0, 24, 13, Display_COLOR_SET);
            continue;
        }
        Display_DrawHorizontalLine(d, x, 12, 24, Display_COLOR_SET);
        if (i < entered && values) {
            snprintf(text, sizeof text, "%02d", Mod(values[i], 100));
            Display_DrawString(d, x + 12, (13 - fh) / 2 - 1, text, f, Display_ALIGN_CENTER, Display_COLOR_SET);
        }
    }
    // Rows of 5, 3 and 1 pixels form a small arrow pointing down at the wheel's centre.
    Display_DrawHorizontalLine(d, 62, 15, 5, Display_COLOR_SET);
    Display_DrawHorizontalLine(d, 63, 16, 3, Display_COLOR_SET);
    Display_SetPixel(d, 64, 17, Display_COLOR_SET);

    int fpos = Mod(wheel, 25600);
    // Nearest value to the wheel position, by adding half a step before dividing: 300 gives 1. The
    // final modulo closes the ring, as 25500 rounds to 100, which is 0.
    int g = ((fpos + 128) / 256) % 100;
    bool prevDrawn = false;
    int px = 0, py = 0;
    // Ticks stand at half values, so k counts in units of 128 steps and even k falls on a value
    // and gets the longer tick.
    for (int k = -6; k <= 6; k++) {
        int t = WheelOffset((2 * g + k) * 128 - fpos);
        // One value is 26 pixels wide, and higher values lie to the left because the offset is
        // subtracted. The square term bends the scale into an arc: a neighbour 256 steps away sits
        // at x 38 or 90 and 4 pixels lower than the centre.
        int tx = 64 - t * 26 / 256;
        int ty = fh + t * t / 16384 + 32;
        bool drawn = tx >= 1 && tx <= 127 && ty < 64;
        if (drawn) {
            Display_DrawVerticalLine(d, tx, ty, (k % 2 == 0) ? 6 : 3, Display_COLOR_SET);
            if (prevDrawn)
                Display_DrawLine(d, px, py, tx, ty, Display_COLOR_SET);
            px = tx;
            py = ty;
        }
        // Remembered so that the arc joins only neighbouring visible ticks; otherwise a line could
        // start from an old position after a skipped one.
        prevDrawn = drawn;
    }
    for (int k = -3; k <= 3; k++) {
        // Wraps before the offset is taken: with g 0 and k -1 the label is 99, and WheelOffset
        // turns 25344 into -256, placing it right of centre at x 90.
        int r = Mod(g + k, 100);
        int t = WheelOffset(r * 256 - fpos);
        int tx = 64 - t * 26 / 256;
        int ty = t * t / 16384 + 30;
        // Allows centres up to 10 pixels beyond the side edges, so a number sliding in or out is
        // drawn in part instead of popping up whole.
        if (tx >= -10 && tx <= 138 && ty <= 64) {
            snprintf(text, sizeof text, "%02d", r);
            Display_DrawString(d, tx, ty, text, f, Display_ALIGN_CENTER, Display_COLOR_SET);
        }
    }
    // Measured on "00" rather than the current value, so the frame keeps its size while the wheel
    // turns. Its top at 28 leaves 2 pixels above the centred label, which is drawn at 30.
    int w = f ? Display_GetStringWidth(d, "00", f) : 12;
    Display_DrawRect(d, 62 - w / 2, 28, w + 4, fh + 4, Display_COLOR_SET);
}

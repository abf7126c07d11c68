// Arbitrary bytes as the display content a bundle delivers. The first byte
// chooses the reader: even, the rest is a font's bytes, which measure and
// draw every character code at several positions and alignments (and wrap
// with a width limit); odd, the rest is a page document, which is rendered
// at several scroll offsets and focus numbers, measured, walked for its
// focusable elements and shown on the homepage, with its fonts resolved to a
// copy of the input itself. The sanitizers turn any read outside the font
// bytes or the icon buffers into a crash.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <jansson.h>

#include "Libs/Halvoria/Display.h"
#include "Libs/Halvoria/Oled/OledView.h"

namespace {

Display *s_Display = nullptr;
DisplayFont s_Font = {nullptr, 0};

const DisplayFont *Fonts(const char *name, void *)
{
    return name && strcmp(name, "Input") == 0 ? &s_Font : &g_Display_Monospaced_plain_8;
}

int Points(const char *address, OledPointValue *out, void *)
{
    memset(out, 0, sizeof(*out));
    switch (address[0] % 4) {
    case 0: return 0;
    case 1: out->kind = OledValue_BOOL; out->boolean = 1; return 1;
    case 2: out->kind = OledValue_TEXT; strcpy(out->text, "text"); return 1;
    default: out->kind = OledValue_NUMBER; out->number = -1e300; strcpy(out->unit, "unit"); return 1;
    }
}

void FontInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);  // exact size: a read past it is caught
    DisplayFont f = {bytes.data(), (uint32_t)bytes.size()};
    char text[257];
    for (int i = 0; i < 255; i++)
        text[i] = (char)(i + 1);
    text[255] = 0;
    const int xs[] = {-300, -3, 0, 61, 127, 200};
    for (int x : xs)
        for (int a = 0; a < 4; a++) {
            Display_DrawString(s_Display, x, x / 5, text, &f, a, a % 3);
            Display_DrawString(s_Display, x, -x / 3, "A\nB\n\nC", &f, a, 2);
        }
    Display_GetStringWidth(s_Display, text, &f);
    Display_MeasureBytes(&f, text, 255);
    Display_DrawStringMaxWidth(s_Display, 0, 0, 40, "a b-c dd eee ffff", &f, 0, 0);
}

void PageInput(const uint8_t *data, size_t size)
{
    json_t *page = json_loadb((const char *)data, size, JSON_DISABLE_EOF_CHECK, nullptr);
    if (!page)
        return;
    std::vector<uint8_t> bytes(data, data + size);
    s_Font = {bytes.data(), (uint32_t)bytes.size()};
    OledViewContext ctx = {Fonts, Points, nullptr};
    int count = OledView_FocusableCount(page);
    const int scrolls[] = {-100, 0, 30, 1000000};
    for (int s : scrolls)
        for (int focus = -1; focus <= count && focus < 8; focus++)
            OledView_RenderPage(s_Display, page, s, focus, &ctx);
    OledView_ContentHeight(page, &ctx);
    for (int n = 0; n < count && n < 64; n++) {
        OledRect r;
        OledView_ElementBounds(page, n, &r, &ctx);
        OledView_FocusedLink(page, n);
    }
    const json_t *pages[3] = {page, page, page};
    for (int sel = -1; sel < 4; sel++)
        OledView_RenderHomepage(s_Display, pages, 3, sel, 0, &ctx);
    const json_t *elements = json_object_get(page, "elements");
    size_t i;
    const json_t *e;
    json_array_foreach(elements, i, e)
    {
        char out[64];
        OledView_FormatValue(e, &ctx, out);
        uint8_t bits[OledView_MAX_ICON];
        int w, h;
        OledView_DecodeIcon(json_object_get(e, "icon"), bits, &w, &h);
    }
    s_Font = {nullptr, 0};
    json_decref(page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (!s_Display && Display_Initialize(128, 64, nullptr, nullptr, &s_Display) != 0)
        return 0;
    Display_Clear(s_Display);
    if (data[0] % 2 == 0)
        FontInput(data + 1, size - 1);
    else
        PageInput(data + 1, size - 1);
    return 0;
}

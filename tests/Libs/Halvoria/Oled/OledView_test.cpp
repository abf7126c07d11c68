// Page rendering and navigation: value texts, scroll bar and focus geometry,
// icons compared with python3-pil's XBM reader, untrusted icons refused, the
// page stack and press timing, and the PIN entry.

#include "Libs/Halvoria/Oled/OledView.h"

#include "Libs/Halvoria/Display.h"
#include "Libs/Halvoria/Oled/OledNav.h"
#include "Libs/Halvoria/Oled/OledPin.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Shared by the Points callback and the tests, so the fixture empties it before and after each
// test to keep values from carrying over.
std::map<std::string, OledPointValue> s_points;

// Gives the same font for whatever name is asked, so text sizes here do not depend on a font
// lookup.
const DisplayFont *Fonts(const char *, void *) { return &g_Display_Monospaced_plain_8; }
// Returns 0 for an unknown address and leaves out untouched, so the caller has to go by the
// result.
int Points(const char *address, OledPointValue *out, void *)
{
    auto it = s_points.find(address);
    if (it == s_points.end())
        return 0;
    *out = it->second;
    return 1;
}
const OledViewContext kCtx = {Fonts, Points, nullptr};

// The other fields start at zero, and snprintf cuts a unit that is too long for its field.
OledPointValue Number(double v, const char *unit = "")
{
    OledPointValue p{};
    p.kind = OledValue_NUMBER;
    p.number = v;
    snprintf(p.unit, sizeof p.unit, "%s", unit);
    return p;
}

// The caller owns the result and releases it with json_decref, unless it goes into Pages, which
// does so itself.
json_t *Json(const char *text)
{
    json_error_t e;
    json_t *j = json_loads(text, 0, &e);
    EXPECT_NE(nullptr, j) << e.text << " in " << text;
    return j;
}

// Both corners are included, so a rectangle from (126, 0) to (127, 31) covers 2 x 32 = 64 pixels.
int LitIn(const Display *d, int x0, int y0, int x1, int y1)
{
    int n = 0;
    for (int y = y0; y <= y1; y++)
        for (int x = x0; x <= x1; x++)
            n += Display_GetPixel(d, x, y);
    return n;
}

// The display has no update target, so the tests look at pixels in its buffer directly.
class OledViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_points.clear();
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(0, Display_Initialize(128, 64, nullptr, nullptr, &d));
    }
    void TearDown() override
    {
        Display_Dispose(d);
        s_points.clear();
        EXPECT_EQ(liveBefore, g_WAllocator_Test.live);
    }
    Display *d = nullptr;
    int64_t liveBefore = 0;
};

TEST_F(OledViewTest, ValueTexts)
{
    s_points["dev.t"] = Number(21.456, "degC");
    s_points["dev.n"] = Number(-3.5, "W");
    OledPointValue b{}, t{};
    b.kind = OledValue_BOOL;
    b.boolean = 1;
    t.kind = OledValue_TEXT;
    snprintf(t.text, sizeof t.text, "open");
    s_points["dev.b"] = b;
    s_points["dev.s"] = t;
    struct Case { const char *element; const char *text; };
    // Decimals may be a number or a string of digits. A fraction is cut, so 1.9 gives one decimal,
    // and a negative count acts as 0, so 21.456 becomes "21". The sign option adds a plus to a
    // positive number and leaves a negative one with its own minus. An empty placeholder falls
    // back to "--".
    const Case cases[] = {
        {R"({"point":"dev.t","decimals":2,"showSign":true,"showUnit":true})", "+21.46degC"},
        {R"({"point":"dev.t","decimals":"1"})", "21.5"},
        {R"({"point":"dev.t","decimals":-2})", "21"},
        {R"({"point":"dev.n","decimals":1.9,"showSign":true,"showUnit":true})", "-3.5W"},
        {R"({"point":"dev.b"})", "true"},
        {R"({"point":"dev.s","showUnit":true})", "open"},
        {R"({"point":"dev.missing"})", "--"},
        {R"({"point":"dev.missing","placeholder":"n/a"})", "n/a"},
        {R"({"placeholder":""})", "--"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        json_t *e = Json(c.element);
        char out[64];
        OledView_FormatValue(e, &kCtx, out);
        EXPECT_STREQ(c.text, out);
        json_decref(e);
    }
    json_t *e = Json(R"({"point":"dev.t"})");
    char out[64];
    // Without a context no point can be looked up, and the result is the same as for a missing
    // one.
    OledView_FormatValue(e, nullptr, out);  // no resolver
    EXPECT_STREQ("--", out);
    json_decref(e);
}

TEST_F(OledViewTest, ScrollBarFocusAndLed)
{
    json_t *flat = Json(R"({"id":"a","elements":[{"type":"Text","text":"hi","x":0,"y":0}]})");
    // The two numbers are the scroll offset and the focused element, where -1 means none is
    // focused. One line of text fits the panel, so the height is reported as the panel's 64 and
    // the scroll bar columns stay dark.
    OledView_RenderPage(d, flat, 0, -1, &kCtx);
    EXPECT_EQ(0, LitIn(d, 126, 0, 127, 63));
    EXPECT_EQ(64, OledView_ContentHeight(flat, &kCtx));
    json_decref(flat);

    // The thumb takes the visible share of the page: 64 of 128 rows gives 64 * 64 / 128 = 32 rows.
    // At the largest offset, 128 - 64 = 64, it fills rows 32 to 63.
    json_t *tall = Json(R"({"id":"b","canvas":{"height":128},"elements":[]})");
    OledView_RenderPage(d, tall, 0, -1, &kCtx);
    EXPECT_EQ(64, LitIn(d, 126, 0, 127, 31));  // 2 x 32 thumb at the top
    EXPECT_EQ(16, LitIn(d, 126, 32, 127, 63));  // the dotted track below it
    OledView_RenderPage(d, tall, 64, -1, &kCtx);
    EXPECT_EQ(64, LitIn(d, 126, 32, 127, 63));
    json_decref(tall);

    json_t *page = Json(R"({"id":"c","elements":[
        {"type":"Led","x":10,"y":10,"radius":0},
        {"type":"Led","x":30,"y":10,"point":"on"},
        {"type":"Button","x":50,"y":20,"width":20,"height":10,"text":"Go"},
        {"type":"Rectangle","x":0,"y":40,"width":5,"height":5,"link":"x"},
        {"type":"Line","x":0,"y":62,"x2":127,"y2":62,"color":"inverse"},
        {"type":"Nonsense","x":0,"y":0,"link":"y"}]})");
    s_points["on"] = Number(1);
    // The Button counts without a link, and the Rectangle and the unknown type count because they
    // have one. Indexes follow this list and not the element array, so 0 is the Button, 1 the
    // Rectangle and 2 the unknown type.
    EXPECT_EQ(3, OledView_FocusableCount(page));
    EXPECT_STREQ("x", OledView_FocusedLink(page, 1));
    // A button without a link can be focused but leads nowhere.
    EXPECT_EQ(nullptr, OledView_FocusedLink(page, 0));
    EXPECT_EQ(0, OledView_ElementBounds(page, 2, nullptr, &kCtx));  // unknown type: no extent
    OledView_RenderPage(d, page, 0, 0, &kCtx);
    EXPECT_EQ(4, LitIn(d, 8, 8, 12, 12));     // radius 0 drawn as radius 1
    // The centre stays dark because an unlit Led is only an outline. The one bound to point "on"
    // has the value 1 and is filled.
    EXPECT_EQ(0, Display_GetPixel(d, 10, 10));
    EXPECT_EQ(1, Display_GetPixel(d, 30, 10));  // lit: filled
    // Inverse drawing on a dark row lights it, so each of its 128 pixels counts.
    EXPECT_EQ(128, LitIn(d, 0, 62, 127, 62));
    // The focus frame one pixel outside the button, drawn inverted.
    EXPECT_EQ(1, Display_GetPixel(d, 49, 25));
    // The button covers columns 50 to 69, which puts the frame's sides at 49 and 70.
    EXPECT_EQ(1, Display_GetPixel(d, 70, 25));
    OledRect r;
    ASSERT_EQ(1, OledView_ElementBounds(page, 0, &r, &kCtx));
    EXPECT_EQ(50, r.x);
    EXPECT_EQ(10, r.h);
    json_decref(page);
}

TEST_F(OledViewTest, IconsMatchPilsXbmReader)
{
    if (!Test_PythonHas("PIL"))
        TEST_PEER_MISSING() << "python3-pil is missing";
    // The peer writes an XBM file of a 13 x 5 pattern, reads it back with PIL
    // and prints the Base64 of the file's bytes and the rows PIL decoded.
    int code = -1;
    // A width of 13 is not a multiple of 8, so each row takes 2 bytes with unused bits at the end,
    // and five rows make 10 bytes.
    std::string out = Test_RunPython(R"PY(
import base64, io
from PIL import Image
w, h = 13, 5
data = bytes((i * 37 + 11) & 0xFF for i in range(h * ((w + 7) // 8)))
xbm = "#define i_width %d\n#define i_height %d\nstatic char i_bits[] = {\n%s };\n" % (
    w, h, ", ".join("0x%02x" % b for b in data))
img = Image.open(io.BytesIO(xbm.encode())).convert("1")
print(base64.b64encode(data).decode())
for y in range(h):
    print("".join("1" if img.getpixel((x, y)) else "0" for x in range(w)))
)PY", "", &code);
    ASSERT_EQ(0, code) << out;
    std::istringstream in(out);
    std::string b64, row;
    std::getline(in, b64);
    // A newline and a space are put into the Base64 after its fourth character, so the decoder has
    // to skip white space. Placing the icon at x 3 also keeps its bytes off a multiple of 8.
    std::string doc = R"({"id":"i","elements":[{"type":"Icon","x":3,"y":2,"icon":{"w":13,"h":5,"xbm":")" +
                      b64.substr(0, 4) + "\\n " + b64.substr(4) + R"("}}]})";
    json_t *page = Json(doc.c_str());
    OledView_RenderPage(d, page, 0, -1, &kCtx);
    json_decref(page);
    // The peer prints one line of 0 and 1 per row after the Base64 line, so the stream is already
    // at row 0 here.
    for (int y = 0; y < 5; y++) {
        ASSERT_TRUE(std::getline(in, row));
        std::string mine;
        for (int x = 0; x < 13; x++)
            mine += Display_GetPixel(d, 3 + x, 2 + y) ? '1' : '0';
        EXPECT_EQ(row, mine) << "row " << y;
    }

    struct Bad { const char *name; const char *icon; };
    // The decoded data must be exactly the height times the width rounded up to whole bytes.
    // "AAA=" holds 2 bytes, too few for 8 x 3 and too many for 8 x 1. A 4096 x 2 icon would need
    // 1024 bytes, more than the buffer takes.
    const Bad bad[] = {
        {"one byte short", R"({"w":8,"h":3,"xbm":"AAA="})"},
        {"one byte long", R"({"w":8,"h":1,"xbm":"AAA="})"},
        {"foreign character", R"({"w":8,"h":2,"xbm":"//*/"})"},
        {"over 512 bytes", R"({"w":4096,"h":2,"xbm":"AAAA"})"},
        {"zero width", R"({"w":0,"h":2,"xbm":"AAAA"})"},
        {"no text", R"({"w":8,"h":2})"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        json_t *icon = Json(b.icon);
        uint8_t bits[OledView_MAX_ICON];
        int w = 0, h = 0;
        EXPECT_EQ(-1, OledView_DecodeIcon(icon, bits, &w, &h));
        json_decref(icon);
    }
    json_t *ok = Json(R"({"w":8,"h":2,"xbm":"//8="})");
    uint8_t bits[OledView_MAX_ICON];
    int w = 0, h = 0;
    // The result is the number of bytes decoded: 8 x 2 pixels take 2.
    EXPECT_EQ(2, OledView_DecodeIcon(ok, bits, &w, &h));
    json_decref(ok);
}

TEST_F(OledViewTest, HomepageAndPinScreen)
{
    // A null list with no entries is allowed and draws a message instead of icons.
    OledView_RenderHomepage(d, nullptr, 0, 0, 0, &kCtx);
    EXPECT_GT(LitIn(d, 40, 28, 88, 38), 0);  // "No pages"
    // With nothing entered yet the first slot is the current one. Only that slot gets a box, so
    // the top row is lit at x 10 and dark at x 38.
    OledView_RenderPinEntry(d, nullptr, 0, 4, 0, &kCtx);
    EXPECT_EQ(1, Display_GetPixel(d, 64, 17));  // the pointer
    EXPECT_EQ(1, Display_GetPixel(d, 10, 0));   // the box of the first slot at x 10
    EXPECT_EQ(1, Display_GetPixel(d, 38, 12));  // the others underlined
    EXPECT_EQ(0, Display_GetPixel(d, 38, 0));
}

// ---- navigation ---------------------------------------------------------------------

struct Pages {
    // Owns one reference per page, released in the destructor. A page erased earlier must be
    // released by hand first, as the removal test does.
    std::map<std::string, json_t *> docs;
    std::vector<std::string> home;
    ~Pages()
    {
        for (auto &p : docs)
            json_decref(p.second);
    }
};
// Returns a borrowed pointer. It uses find because the [] operator would add an empty entry for
// each unknown id.
json_t *Doc(void *u, const char *id)
{
    auto &m = static_cast<Pages *>(u)->docs;
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
}
// The callbacks are filled in by position, so their order must match the fields of OledNavPort.
// They capture nothing, which lets them convert to plain function pointers, and reach their pages
// through the user pointer that SetUp puts in place of the final null.
const OledNavPort kPort = {
    [](const char *id, void *u) { return Doc(u, id) ? 1 : 0; },
    [](const char *id, void *u) { return OledView_FocusableCount(Doc(u, id)); },
    [](const char *id, void *u) { json_t *p = Doc(u, id); return p ? OledView_ContentHeight(p, &kCtx) : 64; },
    [](const char *id, int n, OledRect *r, void *u) { return OledView_ElementBounds(Doc(u, id), n, r, &kCtx); },
    [](const char *id, int n, void *u) { return OledView_FocusedLink(Doc(u, id), n); },
    [](void *u) { return (int)static_cast<Pages *>(u)->home.size(); },
    [](int n, char *out, int size, void *u) {
        auto &h = static_cast<Pages *>(u)->home;
        // An index outside the list gives 0 and writes nothing.
        if (n < 0 || n >= (int)h.size())
            return 0;
        snprintf(out, (size_t)size, "%s", h[(size_t)n].c_str());
        return 1;
    },
    nullptr,
};

class OledNavTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The second button starts at row 100, below the 64 visible rows, so focusing it forces a
        // scroll. Its link names a page that is not in docs.
        pages.docs["menu"] = Json(R"({"id":"menu","elements":[
            {"type":"Button","x":0,"y":0,"width":40,"height":12,"link":"long"},
            {"type":"Button","x":0,"y":100,"width":40,"height":12,"link":"nowhere"}]})");
        pages.docs["long"] = Json(R"({"id":"long","canvas":{"height":100},"elements":[]})");
        pages.home = {"menu"};
        // The port is a local copy that ends with SetUp, so the navigation has to work from its
        // own copy in nav.port.
        OledNavPort port = kPort;
        port.user = &pages;
        OledNav_Initialize(&nav, &port);
    }
    // Plays a whole press with a tick every 10 ms, the last exactly at ms, so actions that fire
    // while the button is held happen before the release. The 100 ms added afterwards separate one
    // press from the next.
    void Press(uint64_t ms)
    {
        OledNav_OnButtonDown(&nav, t);
        for (uint64_t held = 10; held <= ms; held += 10)
            OledNav_OnButtonTick(&nav, t + held);
        t += ms;
        OledNav_OnButtonUp(&nav, t);
        t += 100;
    }
    Pages pages;
    OledNav nav;
    uint64_t t = 100000;
};

TEST_F(OledNavTest, PressLengthsSelectGoBackAndHome)
{
    Press(500);  // homepage: opens the selected entry
    ASSERT_STREQ("menu", OledNav_CurrentPageId(&nav));
    EXPECT_EQ(0, nav.focus);
    Press(500);  // follows the focused button's link
    ASSERT_STREQ("long", OledNav_CurrentPageId(&nav));
    // The page has no elements, so there is nothing to focus.
    EXPECT_EQ(-1, nav.focus);
    // Exactly 600 ms already counts as going back, while 599 ms below is still a short press.
    Press(600);
    EXPECT_STREQ("menu", OledNav_CurrentPageId(&nav));
    OledNav_Push(&nav, "long");
    Press(2000);  // back at 600, then home at 2000
    EXPECT_EQ(nullptr, OledNav_CurrentPageId(&nav));
    EXPECT_EQ(2, OledNav_ClassifyPress(1, 0));
    EXPECT_EQ(0, OledNav_ClassifyPress(0, 599));
}

TEST_F(OledNavTest, ScrollingFollowsFocusOrMovesEightPixels)
{
    OledNav_Push(&nav, "menu");
    // Five steps stop at the last of the two buttons. It ends at 100 + 12 = 112, so the scroll is
    // 112 - 64 = 48.
    OledNav_OnRotary(&nav, 5);
    EXPECT_EQ(1, nav.focus);
    EXPECT_EQ(48, nav.scroll);  // bottom of the second button is the last row
    Press(100);  // a link to a page that does not exist is not followed
    EXPECT_STREQ("menu", OledNav_CurrentPageId(&nav));
    OledNav_OnRotary(&nav, -1);
    EXPECT_EQ(0, nav.scroll);

    OledNav_Push(&nav, "long");
    OledNav_OnRotary(&nav, 1);
    EXPECT_EQ(8, nav.scroll);
    // Ten more steps would reach 8 + 80 = 88, and the offset is held at the end of the page.
    OledNav_OnRotary(&nav, 10);
    EXPECT_EQ(36, nav.scroll);  // content height 100 - 64
    OledNav_OnRotary(&nav, -10);
    EXPECT_EQ(0, nav.scroll);
}

TEST_F(OledNavTest, StackLimitAndRemoval)
{
    // Even turns push "long" and odd ones "menu". The stack takes 16 entries and refuses the
    // seventeenth, so the top is "menu" from turn 15.
    for (int i = 0; i < 17; i++)
        OledNav_Push(&nav, i % 2 ? "menu" : "long");
    EXPECT_EQ(16, nav.depth);
    OledNav_Push(&nav, "ghost");
    EXPECT_EQ(16, nav.depth);

    // "menu" (topmost at 15) is removed: the stack is cut just below it.
    json_decref(pages.docs["menu"]);
    // The page has to be gone from docs before the navigation is told, because its callbacks look
    // pages up there.
    pages.docs.erase("menu");
    OledNav_ReconcileAfterRemoval(&nav, "menu");
    // Cutting at index 15 leaves 15 entries, and index 14 is an even turn, so "long" is shown.
    EXPECT_EQ(15, nav.depth);
    EXPECT_STREQ("long", OledNav_CurrentPageId(&nav));

    // Passes the navigation its own port, so initializing must not clear the port before copying
    // it. Afterwards the homepage has one entry, and turning by 3 stays on it.
    OledNav_Initialize(&nav, &nav.port);
    OledNav_OnRotary(&nav, 3);
    EXPECT_EQ(0, nav.selection);
}

TEST(OledPinTest, PressesStoreRemoveCancelAndComplete)
{
    OledPin pin;
    OledPin_Initialize(&pin);
    OledPin_OnRotary(&pin, -3);
    // Values run from 0 to 99 and wrap round, so three steps back from 0 give 97.
    EXPECT_EQ(97, pin.value);
    // The release carries no time, so the length of a press is known only from the ticks. They
    // must run up to the full length before the button goes up.
    auto press = [&](uint64_t start, uint64_t ms) {
        OledPin_OnButtonDown(&pin, start);
        for (uint64_t h = 10; h <= ms; h += 10)
            OledPin_OnButtonTick(&pin, start + h);
        OledPin_OnButtonUp(&pin);
    };
    press(1000, 100);
    press(2000, 100);
    EXPECT_EQ(2, pin.entered);
    press(3000, 600);  // removes the last value
    EXPECT_EQ(1, pin.entered);
    press(4000, 100);
    // The entries stand at 1 after the removal, so this press makes three and the next one the
    // fourth, which completes the PIN.
    press(5000, 100);
    EXPECT_EQ(OledPin_ENTERING, OledPin_Status(&pin));
    press(6000, 100);
    EXPECT_EQ(OledPin_COMPLETE, OledPin_Status(&pin));
    // Storing a value leaves the wheel where it was, so each press without a turn stores 97 again.
    EXPECT_EQ(97, pin.values[3]);

    OledPin_Initialize(&pin);
    // The hold passes 600 ms with nothing entered to remove, and still ends as a cancel at 2000
    // ms.
    press(1000, 2000);
    EXPECT_EQ(OledPin_CANCELLED, OledPin_Status(&pin));
    // A null PIN reads as cancelled, so a caller without one sees an ended entry.
    EXPECT_EQ(OledPin_CANCELLED, OledPin_Status(nullptr));
}

}  // namespace

// Frame buffer: clipping, XOR drawing, circles and lines lit where the
// drawing rules put them, text conversion and layout, fonts that lie about
// their size, and the tile update policy.

#include "Libs/Halvoria/Display.h"

#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Draws through the Display calls into a 128 by 64 display and compares the set of pixels left lit
// with the set that should be. The fixture gives each test a new display and checks afterwards
// that the allocator's live count is back where it began. Display_Update reports to OnUpdate,
// which files a copy of the 64 tile flags in s_updates and answers with s_updateResult, so a test
// can both read what was sent and refuse it. Those two globals are shared by the tests and must be
// reset before each display is made.
struct UpdateCall {
    std::vector<uint8_t> dirty;
};
std::vector<UpdateCall> s_updates;
int s_updateResult = 0;

// The flags are copied because tests look at them after later updates have run. A refused call is
// recorded too, so the size of s_updates counts calls and not accepted updates.
int OnUpdate(const uint8_t *, const uint8_t dirty[64], void *)
{
    s_updates.push_back({std::vector<uint8_t>(dirty, dirty + 64)});
    return s_updateResult;
}

// Adds the flag values themselves, so the sum is the number of dirty tiles only while each flag is
// 0 or 1.
int DirtyCount(const UpdateCall &c)
{
    int n = 0;
    for (uint8_t f : c.dirty)
        n += f;
    return n;
}

using Points = std::set<std::pair<int, int>>;

// Being a set, the result does not depend on drawing order and holds a pixel once however often it
// was drawn.
Points Lit(const Display *d)
{
    Points p;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 128; x++)
            if (Display_GetPixel(d, x, y))
                p.insert({x, y});
    return p;
}

// A font of two characters 'A', 'B' (height 8), glyph data as given.
std::vector<uint8_t> TinyFont(std::vector<uint8_t> table, std::vector<uint8_t> glyphs)
{
    // The header is followed by four bytes for each character: two for the glyph offset, then the
    // glyph size and the advance. The 2 in the header must match the number of entries in table,
    // and offsets count from the start of glyphs.
    return Test_Cat(Test_Cat({3, 8, 'A', 2}, table), glyphs);
}

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_updates.clear();
        s_updateResult = 0;
        // Taken before the display exists, so that TearDown can demand the same count once it is
        // disposed.
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(0, Display_Initialize(128, 64, OnUpdate, nullptr, &d));
    }
    void TearDown() override
    {
        Display_Dispose(d);
        EXPECT_EQ(liveBefore, g_WAllocator_Test.live);
    }
    Display *d = nullptr;
    int64_t liveBefore = 0;
};

TEST_F(DisplayTest, ShapesLightTheirPixels)
{
    struct Case {
        const char *name;
        // The last argument of the drawing calls is the colour: 0 lights, 1 clears, 2 inverts, and
        // 3 leaves the buffer as it was. A lambda must capture nothing to fit this plain function
        // pointer, hence the display as a parameter.
        void (*draw)(Display *);
        Points expected;
    };
    // Clipping keeps the part that is on screen: x = -2 with length 4 covers -2 to 1 and leaves 0
    // and 1. The backwards line passes x = 1 at y = 0.5, and the tie goes to y = 0. XBM rows are
    // padded to whole bytes, lowest bit first: 0x81, 0x01 sets columns 0, 7 and 8, which become x
    // = 1, 8 and 9 when drawn at 1, and 0x02 in the second row is column 9, so x = 10.
    const Case cases[] = {
        {"diagonal line", [](Display *x) { Display_DrawLine(x, 0, 0, 3, 3, 0); }, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"line drawn backwards", [](Display *x) { Display_DrawLine(x, 2, 1, 0, 0, 0); }, {{0, 0}, {1, 0}, {2, 1}}},
        {"circle radius 1", [](Display *x) { Display_DrawCircle(x, 10, 10, 1, 0); },
         {{11, 10}, {9, 10}, {10, 11}, {10, 9}}},
        {"horizontal line clipped left", [](Display *x) { Display_DrawHorizontalLine(x, -2, 0, 4, 0); }, {{0, 0}, {1, 0}}},
        {"horizontal line clipped right", [](Display *x) { Display_DrawHorizontalLine(x, 126, 63, 5, 0); },
         {{126, 63}, {127, 63}}},
        {"vertical line clipped top", [](Display *x) { Display_DrawVerticalLine(x, 5, -3, 4, 0); }, {{5, 0}}},
        {"off screen", [](Display *x) { Display_DrawHorizontalLine(x, 0, 64, 10, 0); Display_SetPixel(x, -1, 0, 0); }, {}},
        {"unknown colour", [](Display *x) { Display_FillRect(x, 0, 0, 4, 4, 3); }, {}},
        {"xbm", [](Display *x) { const uint8_t b[] = {0x81, 0x01, 0x00, 0x02}; Display_DrawXbm(x, 1, 1, 10, 2, b, 0); },
         {{1, 1}, {8, 1}, {9, 1}, {10, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Display_Clear(d);
        c.draw(d);
        EXPECT_EQ(c.expected, Lit(d));
    }
    Display_Clear(d);
    Display_DrawCircle(d, 20, 20, 2, 0);
    EXPECT_EQ(12u, Lit(d).size());
    Display_Clear(d);
    // With radius 3, (17, 20) lies exactly on the rim and belongs to the disc. (23, 23) is the
    // corner of the bounding square, about 4.2 away, and must stay dark.
    Display_FillCircle(d, 20, 20, 3, 0);
    EXPECT_TRUE(Display_GetPixel(d, 20, 20));
    EXPECT_TRUE(Display_GetPixel(d, 17, 20));
    EXPECT_FALSE(Display_GetPixel(d, 23, 23));
}

TEST_F(DisplayTest, InverseRectangleKeepsCornersAndUndoesItself)
{
    Display_FillRect(d, 8, 8, 10, 6, 0);
    Points before = Lit(d);
    // The rectangle spans x 8 to 17 and y 8 to 13. Its four edges share the corners, so inverting
    // flips each corner twice and the other edge pixels once.
    Display_DrawRect(d, 8, 8, 10, 6, 2);
    EXPECT_TRUE(Display_GetPixel(d, 8, 8));     // corner drawn twice: unchanged
    EXPECT_TRUE(Display_GetPixel(d, 17, 13));
    EXPECT_FALSE(Display_GetPixel(d, 12, 8));   // edge inverted
    EXPECT_TRUE(Display_GetPixel(d, 12, 9));    // inside untouched
    Display_DrawRect(d, 8, 8, 10, 6, 2);
    EXPECT_EQ(before, Lit(d));
    Display_FillRect(d, 0, 0, 128, 64, 1);
    EXPECT_TRUE(Lit(d).empty());
}

TEST_F(DisplayTest, TextConversionAndLayout)
{
    const DisplayFont *f = &g_Display_Monospaced_plain_8;
    EXPECT_EQ(10, Display_FontHeight(f));
    // Each of these letters advances 5, so three give 15. With a line break the widest line
    // counts: "ab" gives 10, "c" only 5.
    EXPECT_EQ(15, Display_GetStringWidth(d, "abc", f));
    EXPECT_EQ(10, Display_GetStringWidth(d, "ab\nc", f));  // widest line
    // "Ä" (C3 84) becomes 0xC4, the euro sign (E2 82 AC) 0x80, a lone E2 is dropped.
    struct Case { const char *text; std::string bytes; };
    const Case cases[] = {{"\xC3\x84", "\xC4"}, {"\xE2\x82\xAC", "\x80"}, {"x\xE2y", "xy"}, {"\xC2\xB0", "\xB0"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        Display_Clear(d);
        Display_DrawString(d, 0, 0, c.text, f, 0, 0);
        Points converted = Lit(d);
        Display_Clear(d);
        d->lastByte = 0;
        Display_DrawString(d, 0, 0, c.bytes.c_str(), nullptr, 0, 0);  // no font: nothing
        EXPECT_TRUE(Lit(d).empty());
        // Draw the expected single bytes straight from the font's table.
        Display_Clear(d);
        std::string raw = c.bytes;
        for (char &ch : raw)
            if ((uint8_t)ch >= 0x80) {
                // the conversion passes bytes after C2 unchanged: C2 + byte
                std::string two = std::string("\xC2") + ch;
                if ((uint8_t)ch < 0xC0 && (uint8_t)ch != 0x80) {
                    Display_DrawString(d, 0, 0, two.c_str(), f, 0, 0);
                    EXPECT_EQ(converted, Lit(d));
                }
            }
        EXPECT_FALSE(converted.empty());
    }
    // A string this long is refused whole and not cut short: no pixel is lit and the width is 0.
    std::string big(2048, 'a');
    Display_Clear(d);
    Display_DrawString(d, 0, 0, big.c_str(), f, 0, 0);
    EXPECT_TRUE(Lit(d).empty());
    EXPECT_EQ(0, Display_GetStringWidth(d, big.c_str(), f));

    // "a", two newlines, "b": b one line below a.
    Display_Clear(d);
    Display_DrawString(d, 0, 0, "b", f, 0, 0);
    Points bAlone = Lit(d);
    Display_Clear(d);
    // The empty line between the newlines takes up no height, so b lands at y = 10 and not 20. The
    // a is then erased by drawing it again in colour 1, which leaves only b to compare.
    Display_DrawString(d, 0, 0, "a\n\nb", f, 0, 0);
    Display_DrawString(d, 0, 0, "a", f, 0, 1);  // clear the a again
    Points shifted;
    for (auto p : bAlone)
        shifted.insert({p.first, p.second + 10});
    EXPECT_EQ(shifted, Lit(d));

    // Right and centre alignment move the text by its width.
    Display_Clear(d);
    Display_DrawString(d, 20, 0, "ab", f, Display_ALIGN_RIGHT, 0);
    Points right = Lit(d);
    Display_Clear(d);
    Display_DrawString(d, 10, 0, "ab", f, Display_ALIGN_LEFT, 0);
    EXPECT_EQ(right, Lit(d));
    Display_Clear(d);
    Display_DrawString(d, 15, 5, "ab", f, Display_ALIGN_CENTER_BOTH, 0);
    EXPECT_EQ(right, Lit(d));
}

TEST_F(DisplayTest, FontsAreReadOnlyWithinTheirBytes)
{
    // 'A' has a 2-column glyph, 'B' none (0xFFFF), advance 3 each.
    std::vector<uint8_t> good = TinyFont({0, 0, 2, 3, 0xFF, 0xFF, 0, 3}, {0xFF, 0x01});
    DisplayFont gf = {good.data(), (uint32_t)good.size()};
    EXPECT_EQ(6, Display_GetStringWidth(d, "AB", &gf));
    EXPECT_EQ(3, Display_GetStringWidth(d, "AZ", &gf));  // Z outside the range adds nothing
    Display_DrawString(d, 0, 0, "BA", &gf, 0, 0);
    // B only moves the pen. The 9 pixels are A's two columns, 8 from 0xFF and 1 from 0x01.
    EXPECT_EQ(9u, Lit(d).size());

    struct Case { const char *name; std::vector<uint8_t> bytes; };
    // Each entry makes one claim its bytes can't back: 200 characters with a single table entry,
    // an offset or a size beyond the one glyph byte, or a header cut off after two bytes.
    const Case cases[] = {
        {"table longer than the font", {3, 8, 'A', 200, 0, 0, 2, 3}},
        {"glyph offset past the end", TinyFont({0xFF, 0x00, 2, 3, 0xFF, 0xFF, 0, 3}, {0xFF})},
        {"glyph size past the end", TinyFont({0, 0, 250, 3, 0xFF, 0xFF, 0, 3}, {0xFF})},
        {"size 0 from the advance", TinyFont({0, 0, 0, 255, 0xFF, 0xFF, 0, 3}, {0xFF})},
        {"header only", {3, 8}},
        {"height 0", {3, 0, 'A', 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap copy, so that a read past it is caught.
        std::vector<uint8_t> copy(c.bytes);
        DisplayFont f = {copy.data(), (uint32_t)copy.size()};
        Display_Clear(d);
        // The string looks up both table entries. No result is compared, since what matters is
        // that drawing and measuring stay inside the copy.
        Display_DrawString(d, 0, 0, "AAB", &f, 0, 0);
        Display_GetStringWidth(d, "AAB", &f);
    }
}

TEST_F(DisplayTest, UpdatePolicySendsChangedTilesAndEveryHundredthInFull)
{
    // A new display sends all 64 tiles four times, although nothing has been drawn.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(0, Display_Update(d, 0));
    ASSERT_EQ(4u, s_updates.size());
    for (auto &u : s_updates)
        EXPECT_EQ(64, DirtyCount(u));
    EXPECT_EQ(1, Display_Update(d, 0));  // nothing changed: nothing sent
    EXPECT_EQ(4u, s_updates.size());

    // A tile is 16 pixels wide and 8 high, eight to a page. (17, 9) is column 17 / 16 = 1 on page
    // 9 / 8 = 1, so flag 1 * 8 + 1 = 9. In the same way (127, 63) gives 7 * 8 + 7 = 63.
    Display_SetPixel(d, 17, 9, 0);  // page 1, tile 1
    ASSERT_EQ(0, Display_Update(d, 0));
    EXPECT_EQ(1, DirtyCount(s_updates.back()));
    EXPECT_EQ(1, s_updates.back().dirty[9]);

    s_updateResult = 1;  // refused: the change stays pending
    Display_SetPixel(d, 127, 63, 0);
    EXPECT_EQ(1, Display_Update(d, 0));
    s_updateResult = 0;
    ASSERT_EQ(0, Display_Update(d, 0));
    EXPECT_EQ(1, s_updates.back().dirty[63]);
    // Four full updates, one for tile 9 and one for tile 63. The refused call is not counted.
    EXPECT_EQ(6u, d->updates);

    while (d->updates < 100) {
        // Inverting one pixel guarantees a change in exactly one tile on each pass, whatever the
        // pixel was before.
        Display_SetPixel(d, 0, 0, 2);
        ASSERT_EQ(0, Display_Update(d, 0));
        ASSERT_EQ(1, DirtyCount(s_updates.back()));
    }
    Display_SetPixel(d, 0, 0, 2);
    ASSERT_EQ(0, Display_Update(d, 0));  // the 101st
    EXPECT_EQ(64, DirtyCount(s_updates.back()));

    // Invalidating starts the run of four full updates again, after which an unchanged buffer is
    // once more not sent.
    Display_Invalidate(d);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(0, Display_Update(d, 0));
        EXPECT_EQ(64, DirtyCount(s_updates.back()));
    }
    EXPECT_EQ(1, Display_Update(d, 0));
    // A second argument of 1 sends everything even though nothing has changed.
    ASSERT_EQ(0, Display_Update(d, 1));
    EXPECT_EQ(64, DirtyCount(s_updates.back()));
}

}  // namespace

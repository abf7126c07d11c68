// OLED service: bundle pages and fonts, the homepage, the setup-code screen,
// sleep and wake, the PIN screen from a long press, golden pictures through
// the display board peer, and page reads that leave points alone.

#include "Libs/Halvoria/Oled/OledService.h"

#include "Libs/Halvoria/SH1106.h"
#include "Libs/Services/Services.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The panel end of the chain: the driver writes bridge frames into a string.
struct Wire {
    // Holds the frames back to back, each as 0xFF, payload length, address, payload and 0x1F, in
    // the order WireWrite appends them.
    std::string bytes;
    // Counts the frames that send one command byte: 0xFF, length 2, any address, then a payload of
    // 0x80 and the command. The bound is written as i + 4 < size because a subtraction would wrap
    // around on an empty string.
    int commands(uint8_t c) const
    {
        int n = 0;
        for (size_t i = 0; i + 4 < bytes.size(); i++)
            n += (uint8_t)bytes[i] == 0xFF && bytes[i + 1] == 2 && (uint8_t)bytes[i + 3] == 0x80 &&
                 (uint8_t)bytes[i + 4] == c;
        return n;
    }
};
int WireReady(void *) { return 1; }
// Takes each frame in full and reports success with 0, so the driver is tested here without
// transfer errors. The length is stored in one byte, which suits the 2-byte and 17-byte frames the
// tests search for.
int WireWrite(void *w, uint8_t address, const uint8_t *data, int length)
{
    auto *wire = static_cast<Wire *>(w);
    wire->bytes += (char)0xFF;
    wire->bytes += (char)length;
    wire->bytes += (char)address;
    wire->bytes.append((const char *)data, (size_t)length);
    wire->bytes += (char)0x1F;
    return 0;
}

// Runs the peer script in its 'panel' mode through runpy. Setting sys.argv first hands it the
// output picture and the golden path as if they came from a command line, and the run name
// '__main__' makes its main block execute. The panel bytes go along as hex text, and the exit code
// comes back through code.
std::string PeerPanel(const std::string &bytes, const std::string &golden, int *code)
{
    std::string png = Test_TempDir() + "/" + golden + ".png";
    std::string path = std::string(VESK_SOURCE_DIR) + "/tests/golden/oled/" + golden + ".png";
    return Test_RunPython("import sys, runpy\nsys.argv = ['display_board.py', 'panel', '" + png + "', '" + path +
                              "']\nrunpy.run_path('" VESK_SOURCE_DIR
                              "/tests/peers/display_board.py', run_name='__main__')\n",
                          Test_ToHex(bytes), code);
}

// Returns a new reference that the caller must release with json_decref. Text that does not parse
// fails the test but still returns null.
json_t *Page(const std::string &text)
{
    json_error_t e;
    json_t *j = json_loads(text.c_str(), 0, &e);
    EXPECT_NE(nullptr, j) << e.text;
    return j;
}

// A 3 x 8 font of characters 'A'..'B': 'A' a full block.
const uint8_t kBlockFont[] = {3, 8, 'A', 2, 0, 0, 3, 4, 0xFF, 0xFF, 0, 4, 0xFF, 0xFF, 0xFF};

// Builds the whole chain from service through display and driver to the Wire string, and steps
// time by hand, so that sleep and press lengths come out exact.
class OledServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_StateMachineWorker_Hooks.sleep = vdtest::NoSleep;
        // Taken before anything is initialized, so the comparison at the end of TearDown covers
        // the worker, services, driver and display alike.
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, OledService_Initialize());
        ASSERT_EQ(0, SH1106_Initialize(0x78, 0, WireReady, WireWrite, &wire, &drv));
        // Bring-up must be finished before the copy into init below, or its frames would land
        // among those a test counts.
        SH1106_BringupNow(drv);
        ASSERT_EQ(0, Display_Initialize(128, 64, SH1106_OnUpdate, drv, &display));
        init = wire.bytes;  // the panel's bring-up, before what a test looks at
        wire.bytes.clear();
        now = kTestMonoStartMs;
        PlatformClock_SetMonotonic(now);
    }
    // Takes things down from the top: the display was given the driver as its update target, so it
    // goes before the driver. The worker gets four more passes after its users are gone and before
    // its own disposal, and only then are live allocations compared.
    void TearDown() override
    {
        OledService_Dispose();
        OledService_Dispose();  // safe twice
        Display_Dispose(display);
        SH1106_Dispose(drv);
        Services_DisposeGlobal();
        const uint64_t t = now;
        for (int i = 0; i < 4; i++)
            (void)StateMachineWorker_Work(&t);
        StateMachineWorker_Dispose();
        g_StateMachineWorker_Hooks = {};
        EXPECT_EQ(liveBefore, g_WAllocator_Test.live);
    }
    // Moves the fixture's time and the platform clock together, so code that reads the clock and
    // code that is passed a time agree.
    void Tick(uint64_t ms = 10)
    {
        now += ms;
        PlatformClock_SetMonotonic(now);
        OledService_RenderTick(display, now);
    }
    void Register(const char *bundle, const std::string &doc, int expect = 0)
    {
        json_t *p = Page(doc);
        EXPECT_EQ(expect, OledService_RegisterPage(bundle, p));
        json_decref(p);
    }
    // The peer needs the bring-up frames too, so init goes in front of what the test recorded. A
    // test that cleared the wire must invalidate the display and tick before calling this, since
    // the picture is rebuilt from these frames alone.
    void ExpectGolden(const std::string &name)
    {
        if (!Test_PythonHas("PIL"))
            TEST_PEER_MISSING() << "python3-pil is missing";
        int code = -1;
        std::string out = PeerPanel(init + wire.bytes, name, &code);
        ASSERT_EQ(0, code) << out;
        // With VESK_UPDATE_GOLDEN set to 1 the peer still has to succeed, but its verdict is not
        // checked.
        const char *update = getenv("VESK_UPDATE_GOLDEN");
        if (update && std::string(update) == "1")
            return;
        // The leading newline ties the verdict to the start of a line. For the message, rfind
        // starts at the second-last character, which skips a final newline and so prints the last
        // line of output.
        EXPECT_NE(std::string::npos, out.find("\ngolden ok")) << name << ": " << out.substr(out.rfind('\n', out.size() - 2));
    }
    Wire wire;
    std::string init;
    SH1106 *drv = nullptr;
    Display *display = nullptr;
    uint64_t now = 0;
    int64_t liveBefore = 0;
};

// Only the Button can take focus here, which gives the count of 1 checked after the page is
// opened.
const char *kHall = R"({"id":"hall","name":"Hall","pinnedToHome":true,
    "icon":{"w":8,"h":8,"xbm":"GDx+/8PD29s="},
    "elements":[{"type":"Text","text":"Hall","x":64,"y":0,"align":"center"},
                {"type":"Button","x":4,"y":20,"width":56,"height":14,"text":"Lights","link":"lights"},
                {"type":"Led","x":90,"y":27,"radius":5},
                {"type":"Line","x":0,"y":50,"x2":127,"y2":50}]})";
const char *kLights = R"({"id":"lights","name":"Lights","pinnedToHome":true,
    "icon":{"w":8,"h":8,"xbm":"PEKBgYFCJBg="},"elements":[{"type":"Text","text":"L","x":0,"y":0}]})";

TEST_F(OledServiceTest, PagesAreReplacedPerBundleAndPinnedOnlyWithAnIcon)
{
    // A pinned page without an icon is accepted and stored, yet the homepage still shows no pages.
    Register("b1", R"({"id":"x","name":"No icon","pinnedToHome":true})");
    Register("b1", R"({"name":"no id"})", -2);
    EXPECT_EQ(-1, OledService_RegisterPage(nullptr, nullptr));
    Tick();
    EXPECT_EQ(0, g_OledService->nav.selection);
    ExpectGolden("no-pages");

    Register("b1", kHall);
    Register("b1", kHall);  // replaces
    // The same id under another bundle is a separate page. The count of 3 is "x" and "hall" from
    // b1 plus "hall" from b2.
    Register("b2", R"({"id":"hall","name":"Other","elements":[]})");
    EXPECT_EQ(3, g_OledService->pages.count);
    Register("b1", kLights);
    wire.bytes.clear();
    Display_Invalidate(display);
    Tick(200);
    ExpectGolden("homepage");

    OledService_OnRotary(1);  // select "Lights", then back to "Hall"
    OledService_OnRotary(-1);
    OledService_OnButtonDown(now);
    Tick(100);
    // Held for 100 ms, which is a short press, so the release opens the selected entry.
    OledService_OnButtonUp(now);
    ASSERT_STREQ("hall", OledNav_CurrentPageId(&g_OledService->nav));
    // The "hall" of b2 has no elements and would give 0, so 1 shows that b1's page was found.
    EXPECT_EQ(1, g_OledService->nav.port.focusableCount("hall", nullptr));  // the first registered "hall"
    wire.bytes.clear();
    Display_Invalidate(display);
    Tick(200);
    ExpectGolden("hall-page");

    // Removing the shown page sends the navigation home.
    EXPECT_EQ(0, OledService_UnregisterPage("b1", "hall"));
    // Navigation leaves the page by its id, even though b2 still has a page called "hall".
    EXPECT_EQ(nullptr, OledNav_CurrentPageId(&g_OledService->nav));
    EXPECT_EQ(-1, OledService_UnregisterPage("b1", "hall"));
    // Takes "x" and "lights" together, leaving only the page of b2.
    EXPECT_EQ(0, OledService_UnregisterBundle("b1"));
    EXPECT_EQ(1, g_OledService->pages.count);
}

TEST_F(OledServiceTest, FontsAreCountedAndGoWithTheBundleThatBroughtThem)
{
    EXPECT_EQ(-1, OledService_RegisterFont("b1", "Block", kBlockFont, 0));
    ASSERT_EQ(0, OledService_RegisterFont("b1", "Block", kBlockFont, sizeof kBlockFont));
    const uint8_t other[] = {1, 1, 'A', 0};
    // A second bundle may register a taken name with different bytes: the call succeeds and is
    // counted, but the bytes are not exchanged.
    ASSERT_EQ(0, OledService_RegisterFont("b2", "Block", other, sizeof other));
    const DisplayFont *f = OledService_ResolveFont("Block", nullptr);
    EXPECT_EQ(sizeof kBlockFont, f->size);  // the first bundle's bytes stay
    EXPECT_EQ(&g_Display_Monospaced_plain_8, OledService_ResolveFont("ArialMT_Plain_16", nullptr));
    EXPECT_EQ(&g_Display_Monospaced_plain_8, OledService_ResolveFont(nullptr, nullptr));

    // The page belongs to b2 but is drawn with the bytes b1 brought. Pixel (2, 7) is the bottom
    // right corner of the 3 x 8 block at the origin.
    Register("b2", R"({"id":"p","elements":[{"type":"Text","text":"A","font":"Block","x":0,"y":0}]})");
    OledNav_Push(&g_OledService->nav, "p");
    Tick();
    EXPECT_EQ(1, Display_GetPixel(display, 2, 7));  // the block glyph
    EXPECT_EQ(0, OledService_UnregisterBundle("b1"));  // goes whatever its count
    EXPECT_EQ(&g_Display_Monospaced_plain_8, OledService_ResolveFont("Block", nullptr));
    Tick(200);
    EXPECT_EQ(0, Display_GetPixel(display, 2, 7));  // drawn in the default font now
    // The entry went with b1, so b2 has nothing left to give back.
    EXPECT_EQ(-1, OledService_UnregisterFont("b2", "Block"));

    ASSERT_EQ(0, OledService_RegisterFont("b3", "F", kBlockFont, sizeof kBlockFont));
    ASSERT_EQ(0, OledService_RegisterFont("b4", "F", kBlockFont, sizeof kBlockFont));
    // Two registrations share one entry: the first release keeps it, the second removes it.
    EXPECT_EQ(0, OledService_UnregisterFont("b4", "F"));
    EXPECT_EQ(1, g_OledService->fonts.count);
    EXPECT_EQ(0, OledService_UnregisterFont("b3", "F"));
    EXPECT_EQ(0, g_OledService->fonts.count);
}

TEST_F(OledServiceTest, SetupCodeTakesPrecedenceKeepsThePanelAwakeAndSplits)
{
    Register("b1", kHall);
    Tick();
    OledService_ShowSystemCode("ABCD-EFGH-IJKL-MNO", 120000);
    EXPECT_EQ(1, OledService_SystemCodeActive());
    wire.bytes.clear();
    Display_Invalidate(display);
    Tick();
    ExpectGolden("setup-code");
    OledService_OnRotary(1);  // ignored but for waking
    OledService_OnButtonDown(now);
    OledService_OnButtonUp(now + 50);
    EXPECT_EQ(0, g_OledService->nav.selection);
    EXPECT_EQ(nullptr, OledNav_CurrentPageId(&g_OledService->nav));
    // These 60 seconds pass without input, twice the time after which the panel otherwise sleeps.
    // The code is then 60010 ms old, and the next 60000 ms step takes it past its 120000 ms.
    for (int i = 0; i < 60; i++)
        Tick(1000);
    EXPECT_EQ(0, g_OledService->asleep);
    EXPECT_EQ(0, wire.commands(0xAE));
    Tick(60000);  // expired
    EXPECT_EQ(0, OledService_SystemCodeActive());

    OledService_ShowSystemCode("12345678", 1000);
    // No time passes between showing and clearing, so the code ends by the call and not by its
    // 1000 ms.
    OledService_ClearSystemCode();
    EXPECT_EQ(0, OledService_SystemCodeActive());
}

TEST_F(OledServiceTest, SleepsAfterThirtySecondsAndWakesWithAFullRedraw)
{
    Register("b1", kHall);
    Register("b1", kLights);
    OledNav_Push(&g_OledService->nav, "hall");
    Register("b1", R"({"id":"two","elements":[{"type":"Button","x":0,"y":0,"width":9,"height":9},
                                              {"type":"Button","x":0,"y":20,"width":9,"height":9}]})");
    OledNav_Push(&g_OledService->nav, "two");
    Tick();
    // Counted from the first tick, 2999 steps of 10 ms make 29990 ms, still awake. One more step
    // makes 30000 ms and switches the panel off, with a single 0xAE command.
    for (int i = 0; i < 2999; i++)
        Tick();
    EXPECT_EQ(0, g_OledService->asleep);
    Tick();
    EXPECT_EQ(1, g_OledService->asleep);
    EXPECT_EQ(1, wire.commands(0xAE));
    EXPECT_EQ(0, drv->displayOn);
    Tick(5000);
    wire.bytes.clear();
    // The turn that wakes the panel also counts as input: focus moves from the first button to the
    // second.
    OledService_OnRotary(1);
    Tick();
    EXPECT_EQ(0, g_OledService->asleep);
    EXPECT_EQ(1, wire.commands(0xAF));
    EXPECT_EQ(1, g_OledService->nav.focus);
    // The full redraw: all 64 tiles went out.
    int tiles = 0;
    // A tile frame carries 17 bytes, the 0x40 control byte and 16 bytes of pixels. The panel has
    // 128 x 64 / 8 = 1024 bytes, hence 64 tiles.
    for (size_t i = 0; i + 3 < wire.bytes.size(); i++)
        tiles += (uint8_t)wire.bytes[i] == 0xFF && wire.bytes[i + 1] == 17 && (uint8_t)wire.bytes[i + 3] == 0x40;
    EXPECT_EQ(64, tiles);
}

TEST_F(OledServiceTest, LongPressOnTheHomepageOpensThePinScreen)
{
    OledService_OnButtonDown(now);
    // 60 ticks of 10 ms reach 600 ms, and the screen opens while the button is still down.
    for (int i = 0; i < 60; i++)
        Tick();
    ASSERT_EQ(1, g_OledService->pinActive);
    OledService_OnButtonUp(now);
    EXPECT_EQ(0, g_OledService->pin.entered);  // the opening press is forgotten
    OledService_OnRotary(7);
    for (int i = 0; i < 40; i++)  // the wheel halves its way there, then jumps
        Tick();
    // The wheel position counts 256 steps per value, so resting on 7 is exactly 7 * 256.
    EXPECT_EQ(7 * 256, g_OledService->pinWheel);
    OledService_OnButtonDown(now);
    Tick();
    OledService_OnButtonUp(now);
    EXPECT_EQ(1, g_OledService->pin.entered);
    OledService_OnButtonDown(now);
    // Holds for 2010 ms, just past the 2000 ms that cancel. No release follows, so the ticks alone
    // must close the screen.
    for (int i = 0; i < 201; i++)
        Tick();
    EXPECT_EQ(0, g_OledService->pinActive);  // cancelled
}

// ---- pages and points --------------------------------------------------------------------

class OledServicePointTest : public vdtest::VirtualFixture {
protected:
    void SetUp() override
    {
        vdtest::VirtualFixture::SetUp();
        test.Register();
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, OledService_Initialize());
        // No update function is given, so drawing stays in memory and only the point reads matter.
        ASSERT_EQ(0, Display_Initialize(128, 64, nullptr, nullptr, &display));
    }
    void TearDown() override
    {
        OledService_Dispose();
        Display_Dispose(display);
        Services_DisposeGlobal();
        vdtest::VirtualFixture::TearDown();
    }
    Display *display = nullptr;
};

TEST_F(OledServicePointTest, ShowingAnInputPointLeavesItsChangeForItsOwner)
{
    VirtualDevice *d = MakeDevice(R"J({"id": "7d1e9a30-5c2b-4f41-9e0a-2b6c8d4f1a55", "name": "logic",
        "data": {"points": [{"name": "Set", "direction": 0, "type": 10, "unit": "degC", "value": "FLOAT(2.5)"},
                            {"name": "Out", "direction": 1, "type": 9, "value": "BOOL(True)"}]}})J");
    ASSERT_NE(nullptr, d);
    VirtualPoint *set = Point(d, "Set");
    ComValue v{};
    // Uses up the starting value of 2.5, so a later successful read can only come from the write
    // below.
    ASSERT_EQ(0, VirtualPoint_GetValue(set, &v));  // the owner's first read
    std::string page = R"({"id":"p","elements":[{"type":"Value","point":")" + Address(d, "Set") +
                       R"(","decimals":1,"showUnit":true,"x":0,"y":0}]})";
    json_t *doc = vdtest::Json(page);
    ASSERT_EQ(0, OledService_RegisterPage("b", doc));
    json_decref(doc);

    // A value written from the cloud while the page is showing.
    ComValue w = vdtest::Val("FLOAT(21.5)");
    ASSERT_EQ(0, VirtualPoint_WriteValue(set, &w));
    OledPointValue shown{};
    ASSERT_EQ(1, OledService_ResolvePoint(Address(d, "Set").c_str(), &shown, nullptr));
    EXPECT_EQ(OledValue_NUMBER, shown.kind);
    EXPECT_DOUBLE_EQ(21.5, shown.number);
    EXPECT_STREQ("degC", shown.unit);
    OledNav_Push(&g_OledService->nav, "p");
    // Renders at five times 200 ms apart, so the page has repeated chances to read the point
    // before the owner does.
    for (int i = 0; i < 5; i++)
        OledService_RenderTick(display, SystemMonotonicMS(nullptr) + 200 * (uint64_t)i);
    // The owner still sees the change as new.
    EXPECT_EQ(0, VirtualPoint_GetValue(set, &v));
    EXPECT_FLOAT_EQ(21.5f, ComValue_ToFloat(&v));

    ASSERT_EQ(1, OledService_ResolvePoint(Address(d, "Out").c_str(), &shown, nullptr));
    EXPECT_EQ(OledValue_BOOL, shown.kind);
    // A failed lookup also resets the result, which still held BOOL from the call before.
    EXPECT_EQ(0, OledService_ResolvePoint("not-an-address", &shown, nullptr));
    EXPECT_EQ(OledValue_NONE, shown.kind);
}

}  // namespace

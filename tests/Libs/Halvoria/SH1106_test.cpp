// Panel driver: bring-up, presence verdict and tile transfer on a recording
// bus, then the whole chain (frame buffer, driver, bridge) on a pty with the
// display board peer of tests/peers, whose SH1106 emulator must show exactly
// the frame buffer's picture.

#include "Libs/Halvoria/SH1106.h"

#include "Libs/Halvoria/Display.h"
#include "Libs/Halvoria/I2C_Serial.h"
#include "Libs/Platform.h"
#include "Libs/Serial.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"
#include "tests/peers/display_board_Peer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs the panel driver against a clock that the tests move by hand, in two settings. In the
// first, a recording bus takes the place of the bridge: it keeps the writes it accepts, can be
// told to refuse or to be busy, and stores the acknowledgement callback so that a test can answer
// a probe itself. In the second, the real bridge and serial port run on a pty, whose master end
// plays the board and collects the bytes for the emulator. The driver gets its work done in
// passes, so a request such as a bring-up shows its effect after the next pass and not at the
// call.
struct Bus {
    int ready = 1;
    int result = 0;
    std::vector<std::vector<uint8_t>> writes;
    SH1106_AckFn ack = nullptr;
    void *ackUser = nullptr;
};
int BusReady(void *b) { return static_cast<Bus *>(b)->ready; }
int BusWrite(void *b, uint8_t, const uint8_t *data, int length)
{
    auto *bus = static_cast<Bus *>(b);
    // A refused write is not recorded, so with result at -1 the list stays as it was and cannot be
    // used to count attempts.
    if (bus->result == 0)
        bus->writes.emplace_back(data, data + length);
    return bus->result;
}
int BusRegister(void *b, uint8_t, SH1106_AckFn ack, void *user)
{
    static_cast<Bus *>(b)->ack = ack;
    static_cast<Bus *>(b)->ackUser = user;
    return 0;
}
std::vector<int> s_verdicts;
void OnPresence(SH1106 *, uint8_t present, void *) { s_verdicts.push_back(present); }

// Picks the two-byte writes that start with 0x80 and drops that byte, so {0x80, 0xAE} gives 0xAE.
// Longer writes, such as the 17 bytes of a tile, fall out, which lets a test compare the command
// stream alone.
std::vector<uint8_t> Commands(const Bus &bus)
{
    std::vector<uint8_t> c;
    for (auto &w : bus.writes)
        if (w.size() == 2 && w[0] == 0x80)
            c.push_back(w[1]);
    return c;
}

class SH1106Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_verdicts.clear();
        // Taken before the driver exists, so that TearDown can demand that disposing it brings the
        // live allocations back to this number.
        liveBefore = g_WAllocator_Test.live;
        ASSERT_EQ(0, SH1106_Initialize(0x78, 0, BusReady, BusWrite, &bus, &drv));
        SH1106_SetPresenceCallback(drv, OnPresence, nullptr);
    }
    void TearDown() override
    {
        SH1106_Dispose(drv);
        EXPECT_EQ(liveBefore, g_WAllocator_Test.live);
    }
    void Work(uint64_t ms) { now += ms; SH1106_Work(drv, now); }
    Bus bus;
    SH1106 *drv = nullptr;
    uint64_t now = 1000;
    int64_t liveBefore = 0;
};

TEST_F(SH1106Test, StartsOffThenBringsUpWithTheInitList)
{
    Work(0);
    EXPECT_EQ((std::vector<uint8_t>{0xAE}), Commands(bus));
    EXPECT_EQ(SH1106_OFF, drv->state);
    bus.writes.clear();
    EXPECT_EQ(1, SH1106_Bringup(drv));
    // The first request is taken (1). A second one while it is pending changes nothing and says so
    // with 0.
    EXPECT_EQ(0, SH1106_Bringup(drv));
    bus.ready = 0;
    Work(10);
    EXPECT_EQ(SH1106_WAIT_BRIDGE, drv->state);
    bus.ready = 1;
    Work(10);
    Work(10);
    // The list holds all commands since the clear, so it also shows that nothing went out while
    // the bridge was busy and that the two ready passes sent the sequence once.
    EXPECT_EQ((std::vector<uint8_t>{0xAE, 0xD5, 0xF0, 0xA8, 0x7F, 0xD3, 0x00, 0x40, 0x8D, 0x14, 0x20, 0x00, 0xA0,
                                    0xC0, 0xDA, 0x12, 0x81, 0xCF, 0xD9, 0xF1, 0xDB, 0x40, 0xA4, 0xA6, 0x2E, 0xAF}),
              Commands(bus));
    // After 99 ms the driver must still be settling. The state is looked at again after 1 and 1000
    // ms more, so a settle time that is too short fails here and one beyond 1100 ms fails below.
    Work(99);
    EXPECT_EQ(SH1106_SETTLE, drv->state);
    Work(1);
    Work(1000);
    EXPECT_EQ(SH1106_RUNNING, drv->state);
    SH1106_Bringdown(drv);
    bus.writes.clear();
    Work(1);
    EXPECT_EQ((std::vector<uint8_t>{0xAE}), Commands(bus));
}

TEST_F(SH1106Test, PresenceFollowsFourAcknowledgementsInARow)
{
    SH1106_SetAckSource(drv, BusRegister);
    ASSERT_EQ(drv, bus.ackUser);
    drv->presenceChecks = 1;
    Work(0);  // switch off
    bus.writes.clear();
    for (int i = 0; i < 3; i++) {
        Work(1500);
        bus.ack(bus.ackUser, 0x78, 1);
    }
    EXPECT_TRUE(s_verdicts.empty());
    bus.ack(bus.ackUser, 0x78, 0);  // a disagreement breaks the row
    // The row starts again from nothing after the disagreement, so three agreeing answers give no
    // verdict. The answer for 0x7A must neither complete the row nor break it: the next one for
    // 0x78 is the fourth and brings the verdict.
    for (int i = 0; i < 3; i++)
        bus.ack(bus.ackUser, 0x78, 1);
    EXPECT_TRUE(s_verdicts.empty());
    bus.ack(bus.ackUser, 0x7A, 1);  // another address
    EXPECT_TRUE(s_verdicts.empty());
    bus.ack(bus.ackUser, 0x78, 1);
    EXPECT_EQ((std::vector<int>{1}), s_verdicts);

    // A probe without an answer stays outstanding: no second probe.
    bus.writes.clear();
    Work(1500);
    Work(1500);
    EXPECT_EQ(1u, bus.writes.size());
    // A refused probe is no answer.
    bus.ack(bus.ackUser, 0x78, 1);
    bus.result = -1;
    // Six intervals are more than the four answers a verdict needs, so a refusal counted as
    // "absent" would add a 0 to the verdicts. The probe must not stay marked as outstanding
    // either, or no later one could go out.
    for (int i = 0; i < 6; i++)
        Work(1500);
    EXPECT_EQ((std::vector<int>{1}), s_verdicts);
    EXPECT_EQ(0, drv->probeOutstanding);
    SH1106_ResetPresence(drv);
    EXPECT_EQ(0, drv->present);
}

TEST_F(SH1106Test, WithoutAnAckSourceTheSendResultIsTheAnswer)
{
    drv->presenceChecks = 1;
    for (int i = 0; i < 5; i++)
        Work(1500);
    EXPECT_EQ((std::vector<int>{1}), s_verdicts);
    // Without an acknowledgement source a refused send does count as "absent", unlike in the test
    // above. Four of them turn the verdict, and the five good sends before gave one entry, since a
    // verdict is reported when it changes.
    bus.result = -1;
    for (int i = 0; i < 4; i++)
        Work(1500);
    EXPECT_EQ((std::vector<int>{1, 0}), s_verdicts);
}

TEST_F(SH1106Test, TilesGoOutPageByPage)
{
    // Each byte holds the low eight bits of its own offset, so the first byte of a tile tells
    // where in the picture it was taken from.
    uint8_t picture[1024];
    for (int i = 0; i < 1024; i++)
        picture[i] = (uint8_t)i;
    uint8_t dirty[64] = {0};
    // The flags are indexed by page * 8 + tile, and a tile is 16 columns wide: the marked ones are
    // tile 3 of page 0 and tiles 0 and 7 of page 7.
    dirty[0 * 8 + 3] = 1;
    dirty[7 * 8 + 0] = 1;
    dirty[7 * 8 + 7] = 1;
    EXPECT_EQ(2, SH1106_Update(drv, dirty, picture));  // not running
    SH1106_BringupNow(drv);
    bus.writes.clear();
    bus.ready = 0;
    // Both refusals, 2 for not running and 1 for a busy bridge, must leave the flags set, because
    // the call that succeeds below still has to send all three tiles.
    EXPECT_EQ(1, SH1106_Update(drv, dirty, picture));
    bus.ready = 1;
    ASSERT_EQ(0, SH1106_OnUpdate(picture, dirty, drv));
    // The column goes out as low and high nibble with 2 added, since the controller's memory is
    // wider than the panel. Tile 3 starts at 48, so 50 = 0x32 gives 0x02, 0x13; tile 7 starts at
    // 112, so 114 = 0x72 gives 0x02, 0x17. Page 7 is selected once for its two tiles.
    EXPECT_EQ((std::vector<uint8_t>{0xB0, 0x02, 0x13, 0xB7, 0x02, 0x10, 0x02, 0x17}), Commands(bus));
    std::vector<std::vector<uint8_t>> tiles;
    for (auto &w : bus.writes)
        if (w.size() == 17)
            tiles.push_back(w);
    ASSERT_EQ(3u, tiles.size());
    EXPECT_EQ(0x40, tiles[0][0]);
    EXPECT_EQ(48, tiles[0][1]);
    // 7 * 128 + 112 is 1008, which is 240 in eight bits.
    EXPECT_EQ((uint8_t)(7 * 128 + 112), tiles[2][1]);
}

// ---- the chain on a pty with the board peer --------------------------------------

class DisplayChainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Test_PythonHas("PIL"))
            TEST_PEER_MISSING() << "python3-pil is missing: the board peer cannot render";
        liveBefore = g_WAllocator_Test.live;
        char name[128] = {0};
        ASSERT_EQ(0, openpty(&master, &slave, name, nullptr, nullptr)) << strerror(errno);
        // Drain reads until nothing is left; on a blocking descriptor its last read would hang.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        ASSERT_EQ(0, Serial_Initialize(&port, name, 115200, 'n', 8, 1));
        ASSERT_EQ(0, I2C_Serial_Initialize(OnEvent, this, &bridge));
        I2C_Serial_UseSerial(bridge, &port);
        ASSERT_EQ(0, SH1106_Initialize(0x78, 0, I2C_Serial_Ready, I2C_Serial_Write, bridge, &drv));
        ASSERT_EQ(0, Display_Initialize(128, 64, SH1106_OnUpdate, drv, &display));
        now = kTestMonoStartMs;
    }
    void TearDown() override
    {
        // The display is made last, so a null pointer means that SetUp was skipped or stopped
        // early. Otherwise the parts go in reverse order, as each one uses the one made before it.
        if (!display)
            return;
        Display_Dispose(display);
        SH1106_Dispose(drv);
        I2C_Serial_Dispose(bridge);
        Serial_Dispose(&port);
        StateMachineWorker_Dispose();
        close(slave);
        close(master);
        EXPECT_EQ(liveBefore, g_WAllocator_Test.live);
    }
    static void OnEvent(I2C_Serial *, int kind, int code, void *self)
    {
        // Packs both numbers into one: kind 4 with code 2 becomes 402.
        static_cast<DisplayChainTest *>(self)->events.push_back(kind * 100 + code);
    }
    void Pass(uint64_t ms)
    {
        now += ms;
        PlatformClock_SetMonotonic(now);
        I2C_Serial_WorkBridge(bridge, now);
        SH1106_Work(drv, now);
        Drain();
    }
    void Drain()
    {
        uint8_t buf[512];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            sent.append((const char *)buf, (size_t)n);
    }
    void Board(const std::string &hex)
    {
        std::vector<uint8_t> b = Test_FromHex(hex);
        ASSERT_EQ((ssize_t)b.size(), write(master, b.data(), b.size()));
        // Waits until the bytes can be read on the slave side, so that the next pass finds them. A
        // timeout is not reported here and shows up in the checks that follow.
        struct pollfd p = {slave, POLLIN, 0};
        poll(&p, 1, 5000);  // the pty hands bytes over asynchronously
    }
    int master = -1, slave = -1;
    Serial port{};
    I2C_Serial *bridge = nullptr;
    SH1106 *drv = nullptr;
    Display *display = nullptr;
    uint64_t now = 0;
    std::string sent;
    std::vector<int> events;
    int64_t liveBefore = 0;
};

TEST_F(DisplayChainTest, BoardShowsTheFrameBufferPixelForPixel)
{
    int code = -1;
    Pass(0);  // open
    Pass(0);  // drain
    Board(DisplayBoard_Peer({"events", "hello"}, "", &code));
    ASSERT_EQ(0, code);
    Pass(100);
    ASSERT_EQ(I2C_Serial_RUNNING, bridge->linkState);
    ASSERT_EQ(1, SH1106_Bringup(drv));
    for (int i = 0; i < 20 && drv->state != SH1106_RUNNING; i++)
        Pass(100);
    ASSERT_EQ(SH1106_RUNNING, drv->state);
    // The board acknowledges the init list; the last answer makes it ready.
    Board("2f");
    for (int i = 0; i < 3; i++)
        Pass(1);
    ASSERT_EQ(1, I2C_Serial_Ready(bridge));

    Display_DrawString(display, 64, 0, "Vesk 21.5\xC2\xB0" "C", &g_Display_Monospaced_plain_8, Display_ALIGN_CENTER, 0);
    Display_DrawString(display, 64, 14, "Hall", &g_Display_ArialMT_Plain_16, Display_ALIGN_CENTER, 0);
    Display_DrawRect(display, 0, 0, 128, 64, 0);
    Display_FillCircle(display, 16, 48, 6, 0);
    Display_DrawCircle(display, 112, 48, 6, 0);
    Display_DrawLine(display, 30, 60, 98, 36, 0);
    Display_FillRect(display, 40, 40, 20, 10, 2);
    ASSERT_EQ(0, Display_Update(display, 0));
    // No pass follows the update, so the tile bytes have to be fetched from the pty here. Together
    // with the bytes of the earlier passes they give the emulator the bring-up as well as the
    // picture.
    Drain();

    std::string png = Test_TempDir() + "/panel.png";
    std::string golden = std::string(VESK_SOURCE_DIR) + "/tests/golden/oled/shapes.png";
    std::string out = DisplayBoard_Peer({"panel", png, golden}, Test_ToHex(sent), &code);
    ASSERT_EQ(0, code) << out;
    std::vector<std::string> l = DisplayBoard_Lines(out);
    ASSERT_GE(l.size(), 4u) << out;
    EXPECT_EQ("on", l[2]);
    // Builds the text form the peer prints in its second line: 64 rows of 128 digits with a slash
    // between rows.
    std::string mine;
    for (int y = 0; y < 64; y++) {
        if (y)
            mine += "/";
        for (int x = 0; x < 128; x++)
            mine += Display_GetPixel(display, x, y) ? '1' : '0';
    }
    EXPECT_EQ(mine, l[1]);
    const char *update = getenv("VESK_UPDATE_GOLDEN");
    EXPECT_EQ(update && std::string(update) == "1" ? "golden written" : "golden ok", l[3])
        << "the picture is in " << png;

    // Rotary and button bytes from the board arrive as input codes.
    events.clear();
    Board(DisplayBoard_Peer({"events", "left", "left4", "down", "up", "right", "right4"}, "", &code));
    for (int i = 0; i < 8; i++)
        Pass(1);
    EXPECT_EQ((std::vector<int>{400, 401, 402, 403, 407, 408}), events);
}

}  // namespace

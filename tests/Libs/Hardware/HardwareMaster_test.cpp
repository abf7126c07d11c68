// The hardware master: the clock check between the system clock, the
// microcontroller's real-time clock and NTP (the SNTP peer on loopback), the
// "Discover" answer of the session "Hardware" through a protocol pair, the
// routing of the display board's input, and the display chain end to end on
// a pty with the board peer's panel emulator.

#include "Libs/Hardware/HardwareMaster.h"

#include "Libs/FileEEPROM.h"
#include "Libs/Halvoria/Display.h"
#include "Libs/Halvoria/I2C_Serial.h"
#include "Libs/Halvoria/Oled/OledService.h"
#include "Libs/Halvoria/SH1106.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/Services/Services.h"
#include "Libs/UDP/UDPClient.h"
#include "Libs/Vesk_DNSClient.h"
#include "Libs/ntp.h"
#include "tests/Libs/Hardware/HardwareImage.h"
#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"
#include "tests/peers/display_board_Peer.h"
#include "tests/peers/udp_Peers.h"
#include "tests/support/TestPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A day after the sources were made: a time the clock check takes as real.
uint64_t Wall(void)
{
    return SystemTime_EarliestMS() + 86400000ull;
}

// The authorize hook gives 1 to let a request through and 0 to refuse it.
int s_AllowAll(const ComMessage *, int) { return 1; }
int s_DenyAll(const ComMessage *, int) { return 0; }

// Sets up what a hardware master needs: the virtual devices, the global services, the display
// service, an empty root directory and a hardware object on a new image. The master itself is
// started by each test through Start, because some tests must first put a display line in place or
// want the master on the heap. Time is mostly moved by hand, and the tests call the callbacks and
// work passes directly, so hours and timeouts pass without waiting.
class HardwareMasterTest : public vdtest::VirtualFixture {
protected:
    HardwareImage image;
    Hardware &hw = image.hw;
    HardwareMaster master{};
    std::string root;
    int ptyMaster = -1, ptySlave = -1;

    void SetUp() override
    {
        vdtest::VirtualFixture::SetUp();
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, OledService_Initialize());
        root = Test_TempDir() + "/root";
        // Emptied first, so that a display line linked by an earlier test is not found by this
        // one.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root + "/dev");
        // Device paths are looked up below this directory, so a test decides by a link in its dev
        // directory whether a display board exists.
        Platform_SetRoot(root.c_str());
        image.Start();
    }

    void TearDown() override
    {
        // The master works on the hardware object, so it goes first. A test that did not start it
        // leaves it zeroed, and disposing that is allowed too.
        HardwareMaster_Dispose(&master);
        HardwareMaster_Dispose(&master);  // safe twice
        image.Stop();
        OledService_Dispose();
        Services_DisposeGlobal();
        Platform_SetRoot(nullptr);
        // The hook is global and would otherwise decide about requests in later tests.
        g_OwnerTrust_AuthorizeHook = nullptr;
        if (ptyMaster >= 0)
            close(ptyMaster);
        if (ptySlave >= 0)
            close(ptySlave);
        vdtest::VirtualFixture::TearDown();
    }

    void Start() { ASSERT_EQ(0, HardwareMaster_Initialize(&master, &hw)); }

    // A real-time clock peripheral at index 0.
    Peripheral *Clock()
    {
        // The count is set before configuring, which makes the peripheral at index 0 that is
        // fetched next.
        hw.settings.peripheralCount = 1;
        EXPECT_EQ(0, Hardware_ConfigurePeripherals(&hw));
        Peripheral *p = Hardware_GetPeripheral(&hw, 0);
        EXPECT_NE(nullptr, p);
        // The EXPECT above does not end the function, so null is guarded here, and callers check
        // the result again.
        if (p) {
            p->header.type = Peripheral_Type_RTC;
            p->header.direction = Peripheral_Direction_MWSW;
            snprintf(p->header.name, sizeof p->header.name, "%s", "INT/RTC");
        }
        return p;
    }

    static ComValue U64(uint64_t v)
    {
        ComValue c{};
        c.type = ComValue_Type_UI64;
        c.size = 8;
        c.value.ui64 = v;
        return c;
    }
};

// ---- clock keeping ------------------------------------------------------------------------

TEST_F(HardwareMasterTest, ClockCheckAgainstTheRealTimeClockAndNTP)
{
    Start();
    Peripheral *p = Clock();
    ASSERT_NE(nullptr, p);
    const uint64_t kWall = Wall();
    struct Row {
        const char *name;
        bool reports;
        int64_t rtcOffset;  // the clock's report against the system clock
        int failed;
        int64_t ntpOffset;  // NTP against the system clock
        bool systemStepped;
        bool clockSet;      // the clock's peripheral takes the NTP time
    };
    // The rows place the limits: the system clock follows a report 5 s away but not one 3 s away,
    // and the real-time clock gets the NTP time when it is 5 s off but not at 2 s. In the fourth
    // row both happen: the system clock steps to the clock's time, while the clock itself is given
    // the NTP time.
    const Row rows[] = {
        {"no network, clock 10 s away: system clock follows", true, 10000, 1, 0, true, false},
        {"no network, clock 3 s away: left alone", true, 3000, 1, 0, false, false},
        {"NTP, clock 2 s off: nothing to the clock", true, 2000, 0, 0, false, false},
        {"NTP, clock 5 s off: the clock gets the NTP time", true, 5000, 0, 0, true, true},
        {"NTP, no report from the clock: it gets the NTP time", false, 0, 0, 0, false, true},
        {"no network, a clock that lost its time: never steps the system clock", true, -(int64_t)kWall, 1, 0, false,
         false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Some rows step the system clock, so each row starts by setting it back; value and report
        // of the clock are cleared for the same reason.
        PlatformClock_SetWall(kWall);
        ComValue_Clear(&p->value);
        ComValue_Clear(&p->reported);
        p->hasReported = 0;
        if (row.reports) {
            // Added as signed numbers because offsets may be negative: in the last row the sum is
            // 0, a clock that starts from nothing.
            ComValue r = U64((uint64_t)((int64_t)kWall + row.rtcOffset));
            (void)Peripheral_SetRemote(p, &r);
        }
        // The counter runs on over all rows, so only its change during the callback tells whether
        // the clock was stepped.
        uint32_t steps = g_PlatformClockSteps.count;
        uint64_t ntp = (uint64_t)((int64_t)kWall + row.ntpOffset);
        // The query's callback is called directly, without a query; a failed one carries the time
        // 0.
        HardwareMaster_NTP_Callback(nullptr, 0, row.failed, &master, row.failed ? 0 : ntp);
        EXPECT_EQ(row.systemStepped, g_PlatformClockSteps.count != steps);
        if (row.systemStepped) {
            // The system clock takes the time of the real-time clock, not the one NTP gave.
            EXPECT_EQ((uint64_t)((int64_t)kWall + row.rtcOffset), SystemTimeMS(nullptr));
        }
        if (row.clockSet) {
            ASSERT_EQ(ComValue_Type_UI64, p->value.type);
            EXPECT_EQ(ntp, p->value.value.ui64);
            EXPECT_EQ(0u, p->nextValueTime);  // the sender takes it at its next turn
        } else {
            EXPECT_EQ(ComValue_Type_NONE, p->value.type);
        }
        // The master takes ownership just for the write and gives it back, so that a block can
        // still bind to the clock.
        EXPECT_EQ(nullptr, p->owner);
        // Each report is used once.
        EXPECT_NE(0, Peripheral_GetValue(p, ComValue_Type_UI64, nullptr, 0));
    }
}

TEST_F(HardwareMasterTest, ABlockOwningTheClockKeepsNTPFromItAndIsLogged)
{
    Start();
    Peripheral *p = Clock();
    ASSERT_NE(nullptr, p);
    // The address of this variable serves as the owner's identity; nothing more is needed of it.
    int block = 0;
    ASSERT_EQ(0, Peripheral_TakeOwnership(p, nullptr, &block));
    const uint64_t kWall = Wall();
    PlatformClock_SetWall(kWall);
    // The clock has reported nothing, a case in which it would get the NTP time, so only the
    // foreign owner holds it back. The message is logged at each attempt, twice for two hours.
    for (int hour = 0; hour < 2; hour++)
        HardwareMaster_NTP_Callback(nullptr, 0, 0, &master, kWall + 60000);
    EXPECT_EQ(ComValue_Type_NONE, p->value.type);
    EXPECT_EQ(&block, p->owner);
    EXPECT_EQ(2, TestLog_CountTagLines("Failed to take ownership of RTC!"));
}

TEST_F(HardwareMasterTest, HourlyTimerFetchesNTPFromThePeerAndSetsTheClock)
{
    if (!Test_PythonHas("socket"))
        TEST_PEER_MISSING() << "no Python 3 for the SNTP peer";
    constexpr uint32_t k2024 = 3913056000u;  // 2024-01-01T00:00:00Z in NTP seconds
    // The same moment in Unix milliseconds: NTP counts from 1900, 2208988800 seconds earlier, and
    // 3913056000 less that is 1704067200 seconds.
    constexpr uint64_t k2024Ms = 1704067200000ull;
    ASSERT_EQ(0, NTPClient_InitializeGlobal());
    UdpTestProcess peer;
    std::vector<std::string> argv = {VESK_PYTHON, VESK_SOURCE_DIR "/tests/peers/ntp_peer.py", "--seconds",
                                     std::to_string(k2024), "--answers", "1"};
    ASSERT_TRUE(UdpTest_Start(&peer, argv, Test_TempDir() + "/ntp_peer.log"));
    std::string line;
    // The peer picks its port itself and prints it, so the server can be set only after this line
    // has arrived; the number starts after the five characters of the prefix.
    ASSERT_TRUE(UdpTest_WaitLine(&peer, "PORT ", 10000, &line)) << Test_ReadFile(Test_TempDir() + "/ntp_peer.log");
    ASSERT_EQ(0, NTPClient_SetServer("127.0.0.1", (uint16_t)std::stoi(line.substr(5))));

    Start();
    Peripheral *p = Clock();
    ASSERT_NE(nullptr, p);
    // Nothing before the hour is up.
    PlatformClock_Advance(HardwareMaster_ClockPeriodMS - 1);
    RunTimers();
    EXPECT_EQ(NTPClient_State_Idle, g_NTPClient->state);
    PlatformClock_Advance(1);
    RunTimers();
    ASSERT_NE(NTPClient_State_Idle, g_NTPClient->state);
    for (int i = 0; i < 200 && p->value.type == ComValue_Type_NONE; i++) {
        // While the client waits for the answer, the test sleeps on its socket for up to 200 ms
        // instead of using up its turns before the packet arrives.
        if (g_NTPClient && g_NTPClient->state == NTPClient_State_Waiting) {
            pollfd w = {Socket_GetFD(g_NTPClient->udp->socket), POLLIN, 0};
            poll(&w, 1, 200);
        }
        (void)StateMachineWorker_Work(nullptr);
    }
    ASSERT_EQ(ComValue_Type_UI64, p->value.type);
    EXPECT_EQ(k2024Ms, p->value.value.ui64);
    // The clock gets its value before the client is back to idle, so the query is given a few more
    // turns to finish before the client is disposed.
    for (int i = 0; i < 8 && g_NTPClient->state != NTPClient_State_Idle; i++)
        (void)StateMachineWorker_Work(nullptr);
    UdpTest_Stop(&peer);
    NTPClient_DisposeGlobal();
    Vesk_DNSClient_Dispose();
    // The task worker frees a deleted normal task at its turn.
    for (int i = 0; i < 64; i++)
        (void)StateMachineWorker_Work(nullptr);
    // The server setting outlives the client, so it is put back for the tests that follow.
    EXPECT_EQ(0, NTPClient_SetServer("pool.ntp.org", 123));
}

TEST_F(HardwareMasterTest, AQueryUnderWayWhenTheMasterGoesNeverCallsIntoIt)
{
    // A server on loopback that never answers: the query ends by its timeouts.
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_GE(fd, 0);
    // The port stays 0, so the system picks a free one, which getsockname reads back. Since the
    // socket is bound, queries to it are accepted in silence instead of being refused at once.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(0, bind(fd, (sockaddr *)&a, sizeof a));
    ASSERT_EQ(0, getsockname(fd, (sockaddr *)&a, &length));
    ASSERT_EQ(0, NTPClient_SetServer("127.0.0.1", ntohs(a.sin_port)));
    ASSERT_EQ(0, NTPClient_InitializeGlobal());

    // The master is made on the heap here, so that after its disposal a late callback would reach
    // freed memory.
    HardwareMaster *m = nullptr;
    ASSERT_EQ(0, HardwareMaster_InitializePtr(&hw, &m));
    Peripheral *p = Clock();
    ASSERT_NE(nullptr, p);
    // Starts the hourly work directly, so that a query is under way when the master is disposed.
    HardwareMaster_SchedulerTask(m, 0, 0, 0);
    ASSERT_NE(NTPClient_State_Idle, g_NTPClient->state);
    HardwareMaster_DisposePtr(&m);
    EXPECT_EQ(nullptr, m);
    // Every try times out; the end of the query must not reach the freed master.
    for (int i = 0; i < 400 && g_NTPClient->state != NTPClient_State_Idle; i++) {
        // 400 turns of 100 ms cover 40 seconds of timeouts without really waiting for them.
        PlatformClock_Advance(100);
        (void)StateMachineWorker_Work(nullptr);
    }
    EXPECT_EQ(NTPClient_State_Idle, g_NTPClient->state);
    // The clock has reported nothing, so a callback that still ran would have written the NTP time
    // to it.
    EXPECT_EQ(ComValue_Type_NONE, p->value.type);
    NTPClient_DisposeGlobal();
    Vesk_DNSClient_Dispose();
    for (int i = 0; i < 64; i++)
        (void)StateMachineWorker_Work(nullptr);
    EXPECT_EQ(0, NTPClient_SetServer("pool.ntp.org", 123));
    close(fd);
}

// ---- "Discover" -----------------------------------------------------------------------------

TEST_F(HardwareMasterTest, DiscoverAnswersVersionOneToAnAuthorisedRequestOnly)
{
    Start();
    ASSERT_NE(nullptr, master.cloudSession);
    json_t *config = vdtest::Json(R"({"name":"Boiler room","area":"Basement"})");
    // The answer is built from the global configuration and device id, so both are saved here and
    // put back at the end.
    json_t *saved = g_VeskCore.config;
    ComID savedId = g_VeskCore.deviceId;
    g_VeskCore.config = config;
    ASSERT_EQ(1, ComID_Parse("a3d1e733-0000-0000-0000-0a0b0c0d0e0f", &g_VeskCore.deviceId));
    // One byte for the version, 16 for the device id, then name and area, each with its closing
    // zero byte: 11 characters make 12 bytes and 8 make 9.
    const std::string expected = "01" "a3d1e733" "000000000000" "0a0b0c0d0e0f" + Test_ToHex("Boiler room", 12) +
                                 Test_ToHex("Basement", 9);
    struct Row {
        const char *name;
        const char *method;
        std::string body;
        int (*authorize)(const ComMessage *, int);
        bool answered;
    };
    // Each refused row differs from the accepted first one in a single point, so that point must
    // be the reason for the missing answer.
    const Row rows[] = {
        {"version 1, authorised", "Discover", std::string("\x01", 1), s_AllowAll, true},
        {"version 2", "Discover", std::string("\x02", 1), s_AllowAll, false},
        {"no version", "Discover", "", s_AllowAll, false},
        {"refused", "Discover", std::string("\x01", 1), s_DenyAll, false},
        {"another method", "Scan", std::string("\x01", 1), s_AllowAll, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        g_OwnerTrust_AuthorizeHook = row.authorize;
        wcomtest::EventLog log;
        ComMessage *m = pair.a.Create(ComMessage_Type_Request, pair.b.device->deviceID, row.body);
        ASSERT_NE(nullptr, m);
        m->function = wcomtest::Str("Hardware");
        ComValue_SetUInt8(&m->channel, 1);
        ASSERT_EQ(0, ComMessage_SetMethodString(m, row.method));
        ASSERT_EQ(0, ComMessage_SetCallback(m, wcomtest::LogEvent, &log));
        ASSERT_EQ(0, wComDevice_SendMessage(pair.a.device, m, 2000, 1));
        // Waits until the request is removed, answered or not. Only then does a missing response
        // count as no answer, and the log, which ends with this round of the loop, is no longer
        // needed by the callback.
        bool done = pair.Run([&] { return log.Count(ComMessage_Event_REMOVED) > 0; }, 3000, 1);
        ASSERT_TRUE(done);
        const wcomtest::Event *answer = log.First(ComMessage_Event_RESPONSE);
        EXPECT_EQ(row.answered, answer != nullptr);
        if (answer && row.answered) {
            EXPECT_EQ(expected, Test_ToHex(answer->answer));
        }
    }
    // The old configuration goes back before the new one is freed, so the global does not point to
    // freed memory.
    g_VeskCore.config = saved;
    g_VeskCore.deviceId = savedId;
    jansson_free(config);
}

// ---- the display board's input -------------------------------------------------------------

TEST_F(HardwareMasterTest, BoardInputCodesReachTheOledService)
{
    Start();
    ASSERT_NE(nullptr, master.driver);
    ASSERT_NE(nullptr, g_OledService);
    struct Row {
        int code;
        int steps;
    };
    // Codes 0 and 1 turn down by 1 and 4, codes 7 and 8 turn up by 1 and 4; code 5 must change
    // nothing.
    const Row rows[] = {{0, -1}, {1, -4}, {7, 1}, {8, 4}, {5, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.code);
        g_OledService->pinActive = 1;
        OledPin_Initialize(&g_OledService->pin);
        // Starting at 50 leaves room both ways: code 1 gives 46 and code 8 gives 54.
        g_OledService->pin.value = 50;
        g_OledService->wake = 0;
        I2C_Serial_Callback(master.bridge, 4, row.code, &master);
        EXPECT_EQ(50 + row.steps, g_OledService->pin.value);
        // Only a code that moves the value may wake the display service.
        EXPECT_EQ(row.steps != 0, g_OledService->wake == 1);
    }
    // Button down and up start and end a press.
    g_OledService->pinActive = 1;
    OledPin_Initialize(&g_OledService->pin);
    // Code 2 is the button going down and code 3 its release; a press start of 0 means that no
    // button is held.
    I2C_Serial_Callback(master.bridge, 4, 2, &master);
    EXPECT_NE(0u, g_OledService->pin.pressStart);
    I2C_Serial_Callback(master.bridge, 4, 3, &master);
    EXPECT_EQ(0u, g_OledService->pin.pressStart);
    g_OledService->pinActive = 0;
}

TEST_F(HardwareMasterTest, WithoutTheDisplayLineItSaysSoOnceAndKeepsWorking)
{
    Start();
    uint64_t now = SystemMonotonicMS(nullptr);
    // 500 passes of 10 ms make five seconds in which the line is looked for again and again, yet
    // the message may appear once only.
    for (int i = 0; i < 500; i++) {
        now += 10;
        I2C_Serial_WorkBridge(master.bridge, now);
        HardwareMaster_WorkPass(&master, now);
        if (master.bridge->linkState == I2C_Serial_WAIT_HELLO)
            master.bridge->linkState = I2C_Serial_RESTART;  // as after a silent board
    }
    EXPECT_EQ(1, TestLog_CountTagLines("No display board line"));
}

// ---- the display chain on a pty ------------------------------------------------------------------

// Counts the bridge's complete write frames in the stream from *at on (0xFF n
// address data 0x1F; reads are 3 and 4 bytes, 0x1F alone a keep-alive).
int WriteFrames(const std::string &s, size_t *at)
{
    int frames = 0;
    while (*at < s.size()) {
        uint8_t b = (uint8_t)s[*at];
        // A write frame is its n data bytes plus 4: with n = 2 it takes 6 bytes. SIZE_MAX marks a
        // frame of which too little has arrived to know its length.
        size_t need = b == 0xFF ? (*at + 2 < s.size() ? (size_t)(uint8_t)s[*at + 1] + 4 : SIZE_MAX)
                      : b == 0xFE ? 3
                      : b == 0xFD ? 4
                                  : 1;
        // An incomplete frame ends the count without moving the position, so the next call starts
        // again at its first byte. SIZE_MAX is tested first because adding to it would wrap
        // around.
        if (need == SIZE_MAX || *at + need > s.size())
            break;
        frames += b == 0xFF;
        *at += need;
    }
    return frames;
}

TEST_F(HardwareMasterTest, BoardHelloBringsThePanelUpAndItShowsTheFrameBuffer)
{
    if (!Test_PythonHas("PIL"))
        TEST_PEER_MISSING() << "python3-pil is missing: the board peer cannot render";
    char name[256] = {};
    // The test holds the master end and acts as the board; the slave end, linked into the dev
    // directory below, is the serial line the bridge opens.
    ASSERT_EQ(0, openpty(&ptyMaster, &ptySlave, name, nullptr, nullptr));
    // Without this the read loop would block as soon as the bridge had nothing more to send.
    fcntl(ptyMaster, F_SETFL, fcntl(ptyMaster, F_GETFL) | O_NONBLOCK);
    std::filesystem::create_symlink(name, root + "/dev/ttyUSB3");
    Start();
    ASSERT_NE(nullptr, master.display);
    OledService_ShowSystemCode("1234-5678", 600000);

    std::string sent;
    size_t parsed = 0;
    uint64_t now = SystemMonotonicMS(nullptr);
    // One round of work: move the clock, let bridge and master run, collect what they sent and
    // acknowledge the panel writes. The clock and the passed time are kept equal, so code that
    // reads either sees the same moment.
    auto pass = [&](uint64_t ms) {
        now += ms;
        PlatformClock_SetMonotonic(now);
        I2C_Serial_WorkBridge(master.bridge, now);
        HardwareMaster_WorkPass(&master, now);
        char buffer[4096];
        ssize_t n;
        // All bytes since the start are kept, because the board peer later rebuilds the picture
        // from the whole stream.
        while ((n = read(ptyMaster, buffer, sizeof buffer)) > 0)
            sent.append(buffer, (size_t)n);
        // The board acknowledges every write to the panel.
        int frames = WriteFrames(sent, &parsed);
        if (frames > 0) {
            std::string acks((size_t)frames, '\x2f');
            ASSERT_EQ((ssize_t)acks.size(), write(ptyMaster, acks.data(), acks.size()));
            // Waits until the acknowledgements can be read at the bridge's end, so that the next
            // pass finds them.
            pollfd p = {ptySlave, POLLIN, 0};
            poll(&p, 1, 1000);
        }
    };
    // The bridge needs a few passes to open the line; the hello is sent once it is waiting for
    // one.
    for (int i = 0; i < 5; i++)
        pass(10);
    ASSERT_EQ(I2C_Serial_WAIT_HELLO, master.bridge->linkState);
    int code = -1;
    std::vector<uint8_t> hello = Test_FromHex(DisplayBoard_Peer({"events", "hello"}, "", &code));
    ASSERT_EQ(0, code);
    ASSERT_EQ((ssize_t)hello.size(), write(ptyMaster, hello.data(), hello.size()));
    pollfd p = {ptySlave, POLLIN, 0};
    poll(&p, 1, 1000);
    // The limit of 2000 passes is 20 seconds of test time; the loop ends as soon as the panel runs
    // and has been updated at least once.
    for (int i = 0; i < 2000 && !(master.driver->state == SH1106_RUNNING && master.display->updates > 0); i++)
        pass(10);
    ASSERT_EQ(I2C_Serial_RUNNING, master.bridge->linkState);
    ASSERT_EQ(1u, master.driver->present);
    ASSERT_EQ(SH1106_RUNNING, master.driver->state);
    // More passes let the rest of the picture reach the line; a comparison now could otherwise
    // catch a half-sent frame.
    for (int i = 0; i < 50; i++)
        pass(10);

    // What the board's panel shows is the frame buffer, pixel for pixel.
    std::string out = DisplayBoard_Peer({"panel"}, Test_ToHex(sent), &code);
    ASSERT_EQ(0, code) << out;
    std::vector<std::string> lines = DisplayBoard_Lines(out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ("on", lines[2]);
    std::string mine;
    bool lit = false;
    for (int y = 0; y < 64; y++) {
        // Rows are joined by slashes with none in front of the first, as in the peer's output: 64
        // rows of 128 pixels and 63 slashes.
        if (y)
            mine += "/";
        for (int x = 0; x < 128; x++) {
            bool on = Display_GetPixel(master.display, x, y) != 0;
            lit = lit || on;
            mine += on ? '1' : '0';
        }
    }
    // Two blank pictures would also be equal, so at least one lit pixel is required.
    EXPECT_TRUE(lit) << "the setup code should be on the panel";
    EXPECT_EQ(mine, lines[1]);
}

// The board emulator of a local run (display_board.py live): on its own
// pseudo-terminal at the display's line it says hello, answers the writes,
// keeps a picture of the panel and takes the knob's input from a file.
TEST_F(HardwareMasterTest, TheLiveBoardOfALocalRunShowsThePanelAndTakesTheKnob)
{
    if (!Test_PythonHas("PIL"))
        TEST_PEER_MISSING() << "python3-pil is missing: the board peer cannot render";
    const std::string link = root + "/dev/ttyUSB3";
    const std::string png = Test_TempDir() + "/live.png", keys = Test_TempDir() + "/live.keys";
    const pid_t board = fork();
    ASSERT_GE(board, 0);
    if (board == 0) {
        execl(VESK_PYTHON, VESK_PYTHON, VESK_SOURCE_DIR "/tests/peers/display_board.py", "live", link.c_str(),
              png.c_str(), keys.c_str(), (char *)nullptr);
        // Reached only if the program could not be started; _exit ends the child without running
        // the test program's own cleanup a second time.
        _exit(127);
    }
    // Gives the board up to five seconds to make its line, so that it is there when the bridge
    // first looks for it.
    for (int i = 0; i < 500 && !std::filesystem::is_symlink(link); i++)
        usleep(10000);
    ASSERT_TRUE(std::filesystem::is_symlink(link)) << "the board made no line";
    Start();
    OledService_ShowSystemCode("1234-5678", 600000);
    uint64_t now = SystemMonotonicMS(nullptr);
    // The clock moves 10 ms a pass, but the board is a separate process, so each pass also sleeps
    // a real millisecond to let it run.
    auto pass = [&] {
        now += 10;
        PlatformClock_SetMonotonic(now);
        I2C_Serial_WorkBridge(master.bridge, now);
        HardwareMaster_WorkPass(&master, now);
        usleep(1000);
    };
    for (int i = 0; i < 5000 && !(master.driver->state == SH1106_RUNNING && master.display->updates > 0); i++)
        pass();
    EXPECT_EQ(SH1106_RUNNING, master.driver->state) << "the board's hello brought the panel up";
    // The picture shows lit pixels once the code is drawn.
    auto litPixels = [&] {
        // Prints the number of lit pixels, or -1 while there is no picture file; the line ending
        // belongs to the text and so to the comparisons.
        return Test_RunPython("import os\nfrom PIL import Image\np = '" + png +
                              "'\nprint(sum(1 for v in Image.open(p).convert('1').getdata() if v) "
                              "if os.path.exists(p) else -1)\n");
    };
    std::string lit;
    for (int i = 0; i < 3000; i++) {
        pass();
        // Looks at every 200th pass only, since each look starts a Python process; that makes 15
        // looks at most.
        if (i % 200 == 199 && (lit = litPixels()) != "-1\n" && lit != "0\n")
            break;
    }
    EXPECT_NE("-1\n", lit) << "no picture";
    EXPECT_NE("0\n", lit) << "a dark picture";
    // A turn of the knob reaches the unit as the board's event.
    const uint64_t before = g_OledService->lastActivity;
    ASSERT_TRUE(Test_WriteFile(keys, "right\n"));
    // The board polls its input file: on an emulated, loaded machine that
    // takes seconds, so the wait is generous.
    for (int i = 0; i < 20000 && g_OledService->lastActivity == before; i++)
        pass();
    EXPECT_NE(before, g_OledService->lastActivity) << "the knob's turn arrived";
    EXPECT_FALSE(std::filesystem::exists(keys)) << "the input was taken";
    // A termination signal gives the board the chance to remove its link; waiting for its exit
    // makes the check below reliable and leaves no dead process behind.
    kill(board, SIGTERM);
    int status = 0;
    waitpid(board, &status, 0);
    EXPECT_FALSE(std::filesystem::exists(link)) << "the board takes its line away";
}

}  // namespace

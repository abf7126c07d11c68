// Modbus daemon supervisor: command lines and socket paths, framing of what a
// daemon sends (split, batched, empty and over-long frames, against frames
// built by the Python stand-in daemon), the bytes of what the unit sends, and
// deaths with the restart back-off.

#include "Libs/Modbus/ModbusDaemon.h"

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The daemon supervisor is stepped by hand here against a Python script, linked in at the daemon's
// path and run as a real child process. An environment variable picks the script's behaviour and
// must be set before the supervisor spawns it. Frames and connection changes come back through
// callbacks into a recorder, while the script leaves its arguments and the bytes it received in
// files in the working directory. Because the child runs at its own pace, tests step the
// supervisor until a condition holds and then compare. The state machine worker must be running
// before a daemon record is initialised.
const std::string kFake = VESK_SOURCE_DIR "/tests/peers/modbus_fake_daemon.py";

struct Frame {
    int type;
    std::vector<uint8_t> payload;
};

// Collects what the supervisor reports, in order of arrival; its address is the user pointer given
// to both callbacks.
struct Recorder {
    std::vector<Frame> frames;
    std::vector<int> ready;
    static void OnFrame(const uint8_t *header, const uint8_t *payload, void *user)
    {
        // The header is one type byte and a 16-bit length, high byte first: 04 00 0A is type 4
        // with 10 bytes of payload. The payload is copied so that the test can look at it after
        // the callback has returned.
        size_t n = ((size_t)header[1] << 8) | header[2];
        static_cast<Recorder *>(user)->frames.push_back({header[0], std::vector<uint8_t>(payload, payload + n)});
    }
    // Gets 1 when the daemon connects and 0 when a connected one is lost.
    static void OnReady(int r, void *user) { static_cast<Recorder *>(user)->ready.push_back(r); }
};

// Stands in for the worker's sleep, so that the worker does not spend real time waiting.
void NoSleep(unsigned) {}

class ModbusDaemonTest : public ::testing::Test {
protected:
    ModbusDaemon daemon{};
    Recorder rec;

    void SetUp() override
    {
        // Starts the log afresh, so that the tag sink is added to a new log and its lines come
        // from this test.
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        g_StateMachineWorker_Hooks.sleep = NoSleep;
        ASSERT_EQ(0, StateMachineWorker_Initialize());
        fs::create_directories(Platform_Path("/tmp"));
        fs::create_directories(Platform_Path("/usr/bin"));
        std::error_code ec;
        // Creating a symbolic link fails when the name already exists, so one left by an earlier
        // test goes first. The error code overload keeps a missing file from throwing.
        fs::remove(Platform_Path("/usr/bin/ModbusDaemon"), ec);
        fs::create_symlink(kFake, Platform_Path("/usr/bin/ModbusDaemon"));
        // Old result files would otherwise be read as the output of this test's daemon.
        fs::remove("fake_daemon_args.txt", ec);
        fs::remove("fake_daemon_rx.bin", ec);
    }
    void TearDown() override
    {
        // The daemon goes before the worker because its record holds a task of the worker.
        ModbusDaemon_Dispose(&daemon);
        ModbusDaemon_Dispose(&daemon);  // safe twice
        StateMachineWorker_Dispose();
        g_StateMachineWorker_Hooks = {};
        unsetenv("MODBUS_FAKE_SCENARIO");
        VLog_Shutdown();
    }

    void StartTCP(const char *scenario)
    {
        // The child inherits the environment at its spawn, which happens in a later step, so
        // setting the variable here is early enough.
        setenv("MODBUS_FAKE_SCENARIO", scenario, 1);
        ASSERT_EQ(0, ModbusDaemon_InitializeTCP(&daemon, "127.0.0.1", 1502, "/usr/bin/ModbusDaemon",
                                                Recorder::OnFrame, Recorder::OnReady, &rec));
    }

    // Steps the supervisor until the condition holds (the daemon is a real
    // process, so this waits for it, not for a clock), at most 10 s.
    bool StepUntil(const std::function<bool()> &done)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            // The condition is tested before a step and again right after it, because some states
            // last for a single step: the next one turns Dead into Spawn, and a later look would
            // miss it.
            if (done())
                return true;
            ModbusDaemon_Work(&daemon);
            if (done())
                return true;
            // Gives the child process time to run between steps.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    bool Connected()
    {
        return StepUntil([&] { return ModbusDaemon_IsReady(&daemon) == 1; });
    }
};

// The four kinds are serial master (0), TCP master (1), serial slave (2) and TCP slave (3). A
// serial socket is named after the last part of the device path and a TCP one after host and port,
// with the role in front, so a master and a slave on one port do not share a socket.
TEST(ModbusDaemonPaths, SocketPathsAndNamesFollowPortAndHost)
{
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    struct Row {
        int kind;
        const char *where;
        int port;
        const char *socket;
        const char *name;
    } rows[] = {
        {0, "/dev/ttyUSB0", 0, "/tmp/modbus_master_ttyUSB0.sock", "/dev/ttyUSB0"},
        {2, "/dev/ttyUSB0", 0, "/tmp/modbus_slave_ttyUSB0.sock", "/dev/ttyUSB0"},
        {1, "192.168.1.10", 502, "/tmp/modbus_master_192.168.1.10_502.sock", "192.168.1.10:502"},
        {3, "0.0.0.0", 1502, "/tmp/modbus_slave_0.0.0.0_1502.sock", "slave:0.0.0.0:1502"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.socket);
        ModbusDaemon d{};
        // A value that none of the calls is expected to return, so a row that ran no initialiser
        // would show.
        int result = -9;
        if (r.kind == 0)
            result = ModbusDaemon_Initialize(&d, r.where, 9600, 'N', 8, 1, "/usr/bin/ModbusDaemon", nullptr, nullptr,
                                             nullptr);
        else if (r.kind == 1)
            result = ModbusDaemon_InitializeTCP(&d, r.where, r.port, "/usr/bin/ModbusDaemon", nullptr, nullptr, nullptr);
        else if (r.kind == 2)
            result = ModbusDaemon_InitializeSlaveRTU(&d, r.where, 9600, 'N', 8, 1, 0, 0, 100, 0,
                                                     "/usr/bin/ModbusDaemon", nullptr, nullptr, nullptr);
        else
            result = ModbusDaemon_InitializeSlaveTCP(&d, r.where, r.port, 0, 0, 100, 0, "/usr/bin/ModbusDaemon",
                                                     nullptr, nullptr, nullptr);
        ASSERT_EQ(0, result);
        EXPECT_EQ(Platform_Path(r.socket), d.socketPath);
        EXPECT_STREQ(r.name, d.name);
        // A fresh record waits to spawn, with the shortest back-off of 2000 ms. Descriptor and
        // process id are -1, since 0 would be a real descriptor.
        EXPECT_EQ(ModbusDaemonState_Spawn, d.state);
        EXPECT_EQ(2000u, d.backoff);
        EXPECT_EQ(-1, d.socket);
        EXPECT_EQ(-1, d.pid);
        ModbusDaemon_Dispose(&d);
    }
    StateMachineWorker_Dispose();
}

// The host becomes part of a file name under /tmp, so separators, "..", blanks, line breaks and an
// empty text are refused with -2 before a task exists. A refused record may still be disposed.
TEST(ModbusDaemonPaths, HostsThatCouldNameAnotherFileAreRefused)
{
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    for (const char *host : {"../../etc/x", "a/b", "", "..", "host name", "h\nx"}) {
        SCOPED_TRACE(host);
        ModbusDaemon d{};
        EXPECT_EQ(-2, ModbusDaemon_InitializeTCP(&d, host, 502, "/usr/bin/ModbusDaemon", nullptr, nullptr, nullptr));
        EXPECT_EQ(nullptr, d.task);
        ModbusDaemon_Dispose(&d);
    }
    ModbusDaemon d{};
    // Nothing follows the last slash, so there is no device name to build a socket name from.
    EXPECT_EQ(-2, ModbusDaemon_Initialize(&d, "/dev/", 9600, 'N', 8, 1, "/usr/bin/ModbusDaemon", nullptr, nullptr,
                                          nullptr));
    ModbusDaemon_Dispose(&d);
    // Colons must pass, or IPv6 addresses could not be used.
    EXPECT_EQ(1, ModbusDaemon_IsSocketNameSafe("fe80::1"));
    // A zeroed record owns no descriptor: its dispose leaves descriptor 0 open.
    int pipeFds[2] = {-1, -1};
    if (fcntl(0, F_GETFD) == -1 && pipe(pipeFds) == 0) {
        // a run with its standard input closed: put a pipe's end there
        if (pipeFds[0] != 0) {
            // A new pipe normally takes the lowest free numbers and so lands on 0 by itself; this
            // covers the case where its read end came out elsewhere.
            dup2(pipeFds[0], 0);
            close(pipeFds[0]);
        }
        // The read end on descriptor 0 is enough for the check, which asks whether the descriptor
        // is open and reads nothing.
        close(pipeFds[1]);
    }
    ASSERT_NE(-1, fcntl(0, F_GETFD));
    // Zeroed memory makes the socket field 0, the number of standard input. Dispose must tell such
    // a record from one that really owns a descriptor, for which a test of socket >= 0 would not
    // do.
    ModbusDaemon zero{};
    ModbusDaemon_Dispose(&zero);
    EXPECT_NE(-1, fcntl(0, F_GETFD));
    StateMachineWorker_Dispose();
}

TEST_F(ModbusDaemonTest, CommandLinesOfTheFourKinds)
{
    ModbusDaemon_Dispose(&daemon);
    // This scenario ends the daemon without a connection, so reaching Dead means that it was
    // started and that its arguments can be read.
    setenv("MODBUS_FAKE_SCENARIO", "exit", 1);
    struct Row {
        std::function<int(ModbusDaemon *)> init;
        // The expected arguments in order: role, "--tcp" for network kinds, the address, the
        // serial settings if there are any, four further numbers for slaves, and the socket path
        // last.
        std::string args;
    } rows[] = {
        {[](ModbusDaemon *d) {
             return ModbusDaemon_Initialize(d, "/dev/ttyUSB1", 19200, 'E', 8, 2, "/usr/bin/ModbusDaemon", nullptr,
                                            nullptr, nullptr);
         },
         "--master|/dev/ttyUSB1|19200|E|8|2|" + Platform_Path("/tmp/modbus_master_ttyUSB1.sock")},
        {[](ModbusDaemon *d) {
             return ModbusDaemon_InitializeTCP(d, "10.0.0.5", 502, "/usr/bin/ModbusDaemon", nullptr, nullptr, nullptr);
         },
         "--master|--tcp|10.0.0.5|502|" + Platform_Path("/tmp/modbus_master_10.0.0.5_502.sock")},
        {[](ModbusDaemon *d) {
             return ModbusDaemon_InitializeSlaveRTU(d, "/dev/ttyS2", 9600, 'N', 7, 1, 8, 9, 100, 11,
                                                    "/usr/bin/ModbusDaemon", nullptr, nullptr, nullptr);
         },
         "--slave|/dev/ttyS2|9600|N|7|1|8|9|100|11|" + Platform_Path("/tmp/modbus_slave_ttyS2.sock")},
        {[](ModbusDaemon *d) {
             return ModbusDaemon_InitializeSlaveTCP(d, "127.0.0.1", 1502, 1, 2, 3, 4, "/usr/bin/ModbusDaemon",
                                                    nullptr, nullptr, nullptr);
         },
         "--slave|--tcp|127.0.0.1|1502|1|2|3|4|" + Platform_Path("/tmp/modbus_slave_127.0.0.1_1502.sock")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.args);
        std::error_code ec;
        // Each row must read its own arguments, not those of the row before.
        fs::remove("fake_daemon_args.txt", ec);
        ASSERT_EQ(0, r.init(&daemon));
        ASSERT_TRUE(StepUntil([&] { return daemon.state == ModbusDaemonState_Dead; }));
        std::string args = Test_ReadFile("fake_daemon_args.txt");
        // The script separates arguments with the unit separator character; turning it into a bar
        // gives text that is readable in a failure.
        for (char &c : args)
            if (c == '\x1f')
                c = '|';
        EXPECT_EQ(r.args + "\n", args);
        // The rows share the fixture's record, so it is released before the next initialiser fills
        // it.
        ModbusDaemon_Dispose(&daemon);
    }
}

TEST_F(ModbusDaemonTest, SplitFrameIsDeliveredOnceComplete)
{
    StartTCP("split");
    ASSERT_TRUE(Connected());
    // One entry, so the connection was reported once and not lost.
    EXPECT_EQ(std::vector<int>{1}, rec.ready);
    ASSERT_TRUE(StepUntil([&] { return !rec.frames.empty(); }));
    // Exactly one frame, so the pieces were neither delivered on their own nor twice.
    ASSERT_EQ(1u, rec.frames.size());
    EXPECT_EQ(4, rec.frames[0].type);
    EXPECT_EQ("0103006400021234abcd", Test_ToHex(rec.frames[0].payload));
}

TEST_F(ModbusDaemonTest, BatchedFramesAreDeliveredInOrder)
{
    StartTCP("batch");
    ASSERT_TRUE(Connected());
    // Waits for at least three and then asserts exactly three, so that a surplus frame is reported
    // instead of ending in a timeout.
    ASSERT_TRUE(StepUntil([&] { return rec.frames.size() >= 3; }));
    ASSERT_EQ(3u, rec.frames.size());
    EXPECT_EQ(4, rec.frames[0].type);
    EXPECT_EQ(6, rec.frames[1].type);
    EXPECT_EQ("0101", Test_ToHex(rec.frames[1].payload));
    EXPECT_EQ(5, rec.frames[2].type);
    EXPECT_EQ("0103000791", Test_ToHex(rec.frames[2].payload));
}

TEST_F(ModbusDaemonTest, ZeroLengthFrameHasAnEmptyPayload)
{
    StartTCP("zero");
    ASSERT_TRUE(Connected());
    ASSERT_TRUE(StepUntil([&] { return rec.frames.size() >= 2; }));
    EXPECT_EQ(9, rec.frames[0].type);
    // A length of 0 ends the frame right after its three header bytes. The type 6 frame that
    // follows shows that reading went on at the correct byte.
    EXPECT_TRUE(rec.frames[0].payload.empty());
    EXPECT_EQ(6, rec.frames[1].type);
}

TEST_F(ModbusDaemonTest, OverlongFrameIsDroppedAndReadingGoesOn)
{
    StartTCP("overlong");
    ASSERT_TRUE(Connected());
    ASSERT_TRUE(StepUntil([&] { return !rec.frames.empty(); }));
    // The first recorded frame is the one after the over-long frame: its bytes were skipped, not
    // taken for new headers, and the connection stayed up.
    ASSERT_EQ(1u, rec.frames.size());
    EXPECT_EQ(6, rec.frames[0].type);
    EXPECT_EQ("0201", Test_ToHex(rec.frames[0].payload));
    EXPECT_TRUE(ModbusDaemon_IsReady(&daemon));
}

TEST_F(ModbusDaemonTest, SentFramesHaveTheWireLayout)
{
    StartTCP("idle");
    ASSERT_TRUE(Connected());
    // Slave 1, function 3, address 100, count 2 and a 32-bit interval of 1000 (0x3E8), high bytes
    // first.
    const uint8_t subscribe[10] = {1, 3, 0x00, 0x64, 0x00, 0x02, 0x00, 0x00, 0x03, 0xE8};
    const uint8_t unsubscribe[6] = {1, 3, 0x00, 0x64, 0x00, 0x02};
    const uint8_t write[8] = {2, 6, 0x01, 0x00, 0x00, 0x01, 0xBE, 0xEF};
    const uint8_t set[7] = {3, 0x00, 0x05, 0x00, 0x01, 0x12, 0x34};
    ModbusDaemon_SendSubscribe(&daemon, subscribe);
    ModbusDaemon_SendUnsubscribe(&daemon, unsubscribe);
    EXPECT_EQ(0, ModbusDaemon_SendWrite(&daemon, write));
    EXPECT_EQ(0, ModbusDaemon_SendSetRegister(&daemon, set));
    // A frame without payload: the header says length 0, and the payload pointer may then be null.
    const uint8_t bare[3] = {9, 0, 0};
    EXPECT_EQ(0, ModbusDaemon_Send(&daemon, bare, nullptr));
    // The stand-in writes what it got; its framing is Python's struct.
    std::string expected = Test_RunPython(
        "import struct\n"
        "f=lambda t,p: struct.pack('>BH',t,len(p))+p\n"
        "out=f(1,struct.pack('>BBHHI',1,3,100,2,1000))+f(2,struct.pack('>BBHH',1,3,100,2))\n"
        "out+=f(3,struct.pack('>BBHHH',2,6,256,1,0xBEEF))+f(7,struct.pack('>BHHH',3,5,1,0x1234))+f(9,b'')\n"
        "print(out.hex())\n");
    // The child writes its file at its own pace, so the comparison is repeated while stepping. It
    // covers the whole file, so the order of the frames counts too. The added line break matches
    // the one Python's print appends.
    ASSERT_TRUE(StepUntil([&] { return Test_ToHex(Test_ReadFile("fake_daemon_rx.bin")) + "\n" == expected; }))
        << Test_ToHex(Test_ReadFile("fake_daemon_rx.bin"));
}

TEST_F(ModbusDaemonTest, NotReadyMeansNothingIsSent)
{
    // The supervisor has not been stepped, so no daemon runs yet. Sending then answers -1.
    StartTCP("idle");
    const uint8_t header[3] = {9, 0, 0};
    EXPECT_EQ(-1, ModbusDaemon_Send(&daemon, header, nullptr));
    EXPECT_EQ(0, ModbusDaemon_IsReady(&daemon));
}

TEST_F(ModbusDaemonTest, DeathsBeforeConnectRestartWithGrowingBackoffAndNoReadyCallback)
{
    StartTCP("exit");
    std::vector<uint64_t> waits;
    for (int death = 0; death < 7; death++) {
        // Read before the death, because the death itself already doubles the back-off for the
        // next round.
        uint64_t before = daemon.backoff;
        ASSERT_TRUE(StepUntil([&] { return daemon.state == ModbusDaemonState_Dead; }));
        waits.push_back(before);
        uint64_t now = 0;
        Platform_ReadMonotonicClock(&now);
        // Exact equality needs a clock that reads the same here as when the supervisor set the
        // time.
        EXPECT_EQ(now + before, daemon.task->resumeTime);  // the task sleeps for the back-off
        // Calling the step directly goes past the task's sleep, so the test need not wait out the
        // back-off.
        ModbusDaemon_Work(&daemon);                        // dead -> spawn
        EXPECT_EQ(ModbusDaemonState_Spawn, daemon.state);
    }
    // Doubles from 2000 to 32000; the next doubling would give 64000 and is held at 60000.
    EXPECT_EQ((std::vector<uint64_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000}), waits);
    EXPECT_EQ(7, daemon.attempts);
    EXPECT_TRUE(rec.ready.empty());
    EXPECT_EQ(1, TestLog_CountTagLines("ModbusDaemon|ModbusDaemon(127.0.0.1:1502): Dead. Restarting in 2000ms (attempt 1)"));
    EXPECT_EQ(1, TestLog_CountTagLines("Restarting in 60000ms (attempt 7)"));
}

TEST_F(ModbusDaemonTest, LossAfterConnectCallsReadyZeroAndConnectResetsBackoff)
{
    StartTCP("later");
    // Raised by hand to show that connecting puts both counters back to their starting values.
    daemon.backoff = 16000;  // as after a few deaths
    daemon.attempts = 3;
    ASSERT_TRUE(Connected());
    EXPECT_EQ(2000u, daemon.backoff);
    EXPECT_EQ(0, daemon.attempts);
    ASSERT_TRUE(StepUntil([&] { return daemon.state == ModbusDaemonState_Dead; }));
    // 1 for the connection and 0 for its loss, unlike a death before connecting, which makes no
    // call.
    EXPECT_EQ((std::vector<int>{1, 0}), rec.ready);
    // This restart waits 2000 ms, and the value for the one after it has already doubled.
    EXPECT_EQ(4000u, daemon.backoff);
    EXPECT_FALSE(fs::exists(daemon.socketPath));
    EXPECT_EQ(-1, daemon.pid);
}

TEST_F(ModbusDaemonTest, MissingProgramIsRestartedLikeADeadDaemon)
{
    ModbusDaemon_Dispose(&daemon);
    // Initialising succeeds although the program does not exist; the failure shows when it is
    // started, and takes the same path as a death.
    ASSERT_EQ(0, ModbusDaemon_InitializeTCP(&daemon, "127.0.0.1", 1502, "/usr/bin/NoSuchDaemon", Recorder::OnFrame,
                                            Recorder::OnReady, &rec));
    ASSERT_TRUE(StepUntil([&] { return daemon.state == ModbusDaemonState_Dead; }));
    EXPECT_EQ(1, daemon.attempts);
}

TEST_F(ModbusDaemonTest, NoDescriptorOfTheUnitReachesTheDaemon)
{
    // A descriptor without close-on-exec survives into a started program unless the supervisor
    // closes it, so this one shows whether that happens.
    int fd = open(".", O_RDONLY);  // not close-on-exec
    ASSERT_GE(fd, 0);
    setenv("MODBUS_FAKE_SCENARIO", "idle", 1);
    ModbusDaemon_Dispose(&daemon);
    ASSERT_EQ(0, ModbusDaemon_InitializeTCP(&daemon, "127.0.0.1", 1503, "/usr/bin/ModbusDaemon", Recorder::OnFrame,
                                            Recorder::OnReady, &rec));
    ASSERT_TRUE(Connected());
    std::vector<std::string> fds;
    // The links under /proc name what each descriptor of the child refers to. The child must still
    // be running, hence the "idle" scenario and the wait for the connection.
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(daemon.pid) + "/fd"))
        fds.push_back(fs::read_symlink(e.path()).string());
    // stdin, stdout, stderr and the daemon's own sockets only
    for (const std::string &target : fds)
        EXPECT_NE(fs::current_path().string(), target);
    close(fd);
}

}  // namespace

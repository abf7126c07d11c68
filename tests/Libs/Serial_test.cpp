// Serial: ports opened on the slave side of a pseudo-terminal pair, with the
// test on the master side as the device. The line settings are read back with
// tcgetattr; the line going away is the master being closed.

#include "Libs/Serial.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> &s_Lines = g_TestLog_Lines;
VLog_Sink &s_Capture = g_TestLog_Sink;

// The lowest free descriptor number: equal before and after an operation
// when the operation left no descriptor open.
int NextFreeDescriptor()
{
    int fd = dup(0);
    if (fd >= 0)
        close(fd);
    return fd;
}

// Waits for the kernel to move bytes across the pair (a pty hands them over
// asynchronously); this waits for an event, not for time to pass.
bool WaitReadable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1 && (p.revents & POLLIN);
}

// True when the terminal layer keeps a speed set on fd (the test's own
// descriptor), so that reading it back through the port means something.
bool TerminalKeepsSpeed(int fd, speed_t speed)
{
    struct termios t, saved;
    if (tcgetattr(fd, &saved) != 0)
        return false;
    t = saved;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    bool kept = tcsetattr(fd, TCSANOW, &t) == 0 && tcgetattr(fd, &t) == 0 && cfgetospeed(&t) == speed;
    tcsetattr(fd, TCSANOW, &saved);
    return kept;
}

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        s_Lines.clear();
        char name[128] = {0};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0) << strerror(errno);
        slavePath = name;
        int flags = fcntl(master, F_GETFL);
        fcntl(master, F_SETFL, flags | O_NONBLOCK);
        liveBefore = g_WAllocator_Test.live;
    }
    void TearDown() override
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
        VLog_Shutdown();
        EXPECT_EQ(g_WAllocator_Test.live, liveBefore);
    }
    void CloseMaster()
    {
        close(master);
        master = -1;
    }
    // Reads what the port sent, up to n bytes.
    std::string FromPort(size_t n)
    {
        std::string got;
        while (got.size() < n && WaitReadable(master)) {
            char buf[256];
            ssize_t r = read(master, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0)
                break;
            got.append(buf, (size_t)r);
        }
        return got;
    }
    // Reads what the device sent through the port, up to n bytes.
    std::string FromDevice(Serial *s, size_t n)
    {
        std::string got;
        while (got.size() < n && WaitReadable(s->descriptor)) {
            char buf[256];
            int r = Serial_Read(s, buf, (uint32_t)std::min(sizeof buf, n - got.size()));
            if (r <= 0)
                break;
            got.append(buf, (size_t)r);
        }
        return got;
    }

    int master = -1;
    int slave = -1;
    std::string slavePath;
    int32_t liveBefore = 0;
};

TEST_F(SerialTest, OpensRawEightNoneOneNonBlocking)
{
    Serial s;
    ASSERT_EQ(Serial_Initialize(&s, slavePath.c_str(), 115200, 'n', 8, 1), 0);
    EXPECT_EQ(s.descriptor, -1);
    EXPECT_EQ(s.open, 0);
    ASSERT_EQ(Serial_Open(&s), 0);
    EXPECT_EQ(s.open, 1);
    ASSERT_GE(s.descriptor, 0);
    EXPECT_EQ(Serial_GetBaudRate(&s), 115200);

    EXPECT_TRUE(fcntl(s.descriptor, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(s.descriptor, F_GETFD) & FD_CLOEXEC);

    struct termios t;
    ASSERT_EQ(tcgetattr(s.descriptor, &t), 0);
    EXPECT_EQ(cfgetispeed(&t), (speed_t)B115200);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B115200);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY),
              0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    Serial_Dispose(&s);
    EXPECT_EQ(s.descriptor, -1);
    Serial_Dispose(&s);
}

TEST_F(SerialTest, BaudRatesMapToTheirSpeedOrFallBackTo38400)
{
    struct Row {
        int baud;
        speed_t speed;
    };
    const Row rows[] = {
        {1200, B1200},       {2400, B2400},       {9600, B9600},      {19200, B19200},
        {115200, B115200},   {230400, B230400},   {460800, B460800},  {921600, B921600},
        {4800, B38400},      {38400, B38400},     {57600, B38400},    {0, B38400},
        {-9600, B38400},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.baud);
        if (!TerminalKeepsSpeed(slave, row.speed)) {
            // qemu-user's termios translation, for one, knows no speed above
            // 460800: there is nothing to read back.
            printf("note: the terminal layer here does not keep the speed of %d baud; row not checked\n",
                   row.baud);
            continue;
        }
        Serial s;
        ASSERT_EQ(Serial_Initialize(&s, slavePath.c_str(), row.baud, 'n', 8, 1), 0);
        ASSERT_EQ(Serial_Open(&s), 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(s.descriptor, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), row.speed);
        EXPECT_EQ(cfgetispeed(&t), row.speed);
        EXPECT_EQ(Serial_GetBaudRate(&s), row.baud);
        Serial_Dispose(&s);
    }
}

TEST_F(SerialTest, LineSettingsStayEightNoneOneWhateverTheCallerPasses)
{
    // The serial carrier block passes 'y'; the links on the wire expect 8N1.
    Serial s;
    ASSERT_EQ(Serial_Initialize(&s, slavePath.c_str(), 9600, 'y', 7, 2), 0);
    EXPECT_EQ(s.parity, 'y');
    EXPECT_EQ(s.dataBits, 7);
    EXPECT_EQ(s.stopBits, 2);
    ASSERT_EQ(Serial_Open(&s), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(s.descriptor, &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB));
    Serial_Dispose(&s);
}

TEST_F(SerialTest, BytesPassUntouchedBothWays)
{
    // Line ends, XON/XOFF, interrupt and erase characters and high bytes: a
    // cooked line would translate, swallow or act on each of them.
    const std::string bytes("\x00\r\n\x11\x13\x03\x7f\xff\x04\x1a\\x", 12);
    Serial s;
    ASSERT_EQ(Serial_Initialize(&s, slavePath.c_str(), 115200, 'n', 8, 1), 0);
    ASSERT_EQ(Serial_Open(&s), 0);

    ASSERT_EQ(write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    EXPECT_EQ(FromDevice(&s, bytes.size()), bytes);

    ASSERT_EQ(Serial_Write(&s, bytes.data(), (uint32_t)bytes.size()), (int)bytes.size());
    ASSERT_EQ(Serial_WriteByte(&s, 0xA5), 1);
    EXPECT_EQ(FromPort(bytes.size() + 1), bytes + "\xA5");
    Serial_Dispose(&s);
}

TEST_F(SerialTest, FullDriverQueueTakesNothingNowWithoutFailing)
{
    // Nobody reads the master side, so the queue fills; the link above must
    // see "nothing written now" and try again later, not a broken line.
    Serial s;
    ASSERT_EQ(Serial_Initialize(&s, slavePath.c_str(), 115200, 'n', 8, 1), 0);
    ASSERT_EQ(Serial_Open(&s), 0);
    std::vector<uint8_t> chunk(4096, 0x5A);
    int last = 1;
    for (int i = 0; i < 4096 && last > 0; i++)
        last = Serial_Write(&s, chunk.data(), (uint32_t)chunk.size());
    EXPECT_EQ(last, 0);
    Serial_Dispose(&s);
}

TEST_F(SerialTest, IdleReadAnswersZeroAndClosedRecordRefuses)
{
    Serial s;
    ASSERT_EQ(Serial_Initialize(&s, slavePath.c_str(), 115200, 'n', 8, 1), 0);
    char buf[16];
    EXPECT_EQ(Serial_Read(&s, buf, sizeof buf), -1);
    EXPECT_EQ(Serial_Write(&s, "x", 1), -1);
    EXPECT_EQ(Serial_WriteByte(&s, 'x'), -1);
    EXPECT_EQ(Serial_FlushRX(&s), -1);
    EXPECT_EQ(Serial_FlushTX(&s), -1);

    ASSERT_EQ(Serial_Open(&s), 0);
    EXPECT_EQ(Serial_Read(&s, buf, sizeof buf), 0);
    EXPECT_EQ(Serial_Read(&s, nullptr, 4), -1);
    EXPECT_EQ(Serial_Write(&s, nullptr, 4), -1);
    EXPECT_EQ(Serial_FlushRX(&s), 0);
    EXPECT_EQ(Serial_FlushTX(&s), 0);

    EXPECT_EQ(Serial_Close(&s), 1);
    EXPECT_EQ(Serial_Read(&s, buf, sizeof buf), -1);
    Serial_Dispose(&s);
}

TEST_F(SerialTest, OpenDiscardsWhatWasWaitingAndFlushRXDropsUnread)
{
    // The line is still cooked before the port is opened: a whole line is
    // what makes it readable.
    ASSERT_EQ(write(master, "stale\n", 6), 6);
    ASSERT_TRUE(WaitReadable(slave));

    Serial s;
    ASSERT_EQ(Serial_Initialize(&s, slavePath.c_str(), 115200, 'n', 8, 1), 0);
    ASSERT_EQ(Serial_Open(&s), 0);
    char buf[16];
    EXPECT_EQ(Serial_Read(&s, buf, sizeof buf), 0);

    ASSERT_EQ(write(master, "old", 3), 3);
    ASSERT_TRUE(WaitReadable(s.descriptor));
    EXPECT_EQ(Serial_FlushRX(&s), 0);
    EXPECT_EQ(Serial_Read(&s, buf, sizeof buf), 0);

    ASSERT_EQ(write(master, "new", 3), 3);
    EXPECT_EQ(FromDevice(&s, 3), "new");
    Serial_Dispose(&s);
}

TEST_F(SerialTest, LineThatWentAwayFailsWritesWithoutEndingTheProcess)
{
    Serial s;
    ASSERT_EQ(Serial_Initialize(&s, slavePath.c_str(), 115200, 'n', 8, 1), 0);
    ASSERT_EQ(Serial_Open(&s), 0);
    CloseMaster();
    EXPECT_EQ(Serial_Write(&s, "ping", 4), -1);
    EXPECT_EQ(Serial_WriteByte(&s, 0x55), -1);
    // A hung-up terminal reads as no bytes, which the port reports as nothing
    // waiting; the write above is where a link learns the line is gone.
    char buf[8];
    EXPECT_EQ(Serial_Read(&s, buf, sizeof buf), 0);
    EXPECT_EQ(Serial_Close(&s), 1);
    EXPECT_EQ(s.descriptor, -1);
    Serial_Dispose(&s);
}

TEST_F(SerialTest, FailedOpensLeaveTheRecordClosedWithNothingOpen)
{
    ASSERT_TRUE(Test_WriteFile("plain.txt", "not a terminal"));
    struct Row {
        const char *name;
        const char *path;
        int expected;
    };
    const Row rows[] = {
        {"missing device", "no-such-tty", -1},
        {"empty path", "", -1},
        {"no path", nullptr, -1},
        {"not a terminal", "plain.txt", -2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        s_Lines.clear();
        int freeBefore = NextFreeDescriptor();
        Serial s;
        ASSERT_EQ(Serial_Initialize(&s, row.path, 115200, 'n', 8, 1), 0);
        EXPECT_EQ(Serial_Open(&s), row.expected);
        EXPECT_EQ(s.descriptor, -1);
        EXPECT_EQ(s.open, 0);
        EXPECT_EQ(NextFreeDescriptor(), freeBefore);
        char buf[4];
        EXPECT_EQ(Serial_Read(&s, buf, sizeof buf), -1);
        if (row.expected == -1) {
            ASSERT_EQ(s_Lines.size(), 1u);
            EXPECT_EQ(s_Lines[0], std::string("ERR Serial Opening of the serialport \"") +
                                      (row.path ? row.path : "") + "\" failed!");
        } else {
            EXPECT_TRUE(s_Lines.empty());
        }
        Serial_Dispose(&s);
    }
}

TEST_F(SerialTest, OpeningAgainReplacesTheDescriptorAndCloseIsIdempotent)
{
    Serial s;
    ASSERT_EQ(Serial_Initialize(&s, slavePath.c_str(), 115200, 'n', 8, 1), 0);
    char *pathBefore = s.path.text;
    EXPECT_EQ(Serial_Close(&s), 1);
    EXPECT_EQ(s.descriptor, -1);
    EXPECT_EQ(s.open, 0);
    EXPECT_EQ(s.path.text, pathBefore);
    EXPECT_STREQ(s.path.text, slavePath.c_str());

    ASSERT_EQ(Serial_Open(&s), 0);
    int freeAfterFirst = NextFreeDescriptor();
    ASSERT_EQ(Serial_Open(&s), 0);
    EXPECT_EQ(NextFreeDescriptor(), freeAfterFirst);
    EXPECT_EQ(Serial_Close(&s), 1);
    EXPECT_EQ(Serial_Close(&s), 1);
    EXPECT_EQ(s.descriptor, -1);
    EXPECT_EQ(s.open, 0);
    Serial_Dispose(&s);
}

TEST_F(SerialTest, HeapRecordAndOutOfMemory)
{
    Serial *s = nullptr;
    ASSERT_EQ(Serial_InitializePtr(slavePath.c_str(), 19200, 'n', 8, 1, &s), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->path.text, slavePath.c_str());
    EXPECT_EQ(Serial_Open(s), 0);
    Serial_DisposePtr(&s);
    EXPECT_EQ(s, nullptr);
    Serial_DisposePtr(&s);
    Serial_DisposePtr(nullptr);

    for (int failIn = 0; failIn < 3; failIn++) {
        SCOPED_TRACE(failIn);
        g_WAllocator_Test.failIn = failIn;
        Serial sentinel;
        Serial *t = &sentinel;  // must be cleared on failure
        int r = Serial_InitializePtr(slavePath.c_str(), 19200, 'n', 8, 1, &t);
        g_WAllocator_Test.failIn = -1;
        if (r == 0) {
            ASSERT_NE(t, nullptr);
            Serial_DisposePtr(&t);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(t, nullptr);
        }
        EXPECT_EQ(g_WAllocator_Test.live, liveBefore);
    }
    EXPECT_EQ(Serial_InitializePtr(slavePath.c_str(), 19200, 'n', 8, 1, nullptr), -1);
}

// ---- writing without SIGPIPE ------------------------------------------------------

bool SigpipePending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

bool SigpipeBlocked()
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

TEST(Serial, SafeWriteToABrokenPipeFailsQuietly)
{
    // SIGPIPE keeps its default action here: a signal that got through would
    // end the test process.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    errno = 0;
    EXPECT_EQ(Serial_safe_write(p[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(SigpipePending());
    EXPECT_FALSE(SigpipeBlocked());

    int q[2];
    ASSERT_EQ(pipe(q), 0);
    EXPECT_EQ(Serial_safe_write(q[1], "abc", 3), 3);
    char buf[4] = {0};
    EXPECT_EQ(read(q[0], buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    close(q[0]);
    close(q[1]);
    close(p[1]);
}

TEST(Serial, SafeWriteLeavesAnEarlierPendingSigpipeAlone)
{
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous), 0);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGPIPE), 0);
    ASSERT_TRUE(SigpipePending());

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    EXPECT_EQ(Serial_safe_write(p[1], "x", 1), -1);
    // The caller's signal is still there for the caller, and its mask too.
    EXPECT_TRUE(SigpipePending());
    EXPECT_TRUE(SigpipeBlocked());

    const struct timespec zero = {0, 0};
    EXPECT_EQ(sigtimedwait(&pipeOnly, nullptr, &zero), SIGPIPE);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
    close(p[1]);
}

}  // namespace

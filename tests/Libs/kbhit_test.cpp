// The console's key test and its key mode, with a pty (and a pipe and
// /dev/null) as standard input.

#include "Libs/kbhit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Puts a descriptor in place of standard input for one test and puts the
// process's own standard input back afterwards.
class KbhitTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        kbhit_End();
        if (savedStdin >= 0) {
            dup2(savedStdin, STDIN_FILENO);
            close(savedStdin);
            clearerr(stdin);
        }
        if (master >= 0)
            close(master);
        if (other >= 0)
            close(other);
    }

    void UseAsStdin(int fd)
    {
        // Whatever stdio had buffered from the old input does not belong here.
        fflush(stdin);
        savedStdin = dup(STDIN_FILENO);
        ASSERT_GE(savedStdin, 0);
        ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
        close(fd);
        clearerr(stdin);
    }

    void OpenPty()
    {
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        UseAsStdin(slave);
    }

    // Waits (bounded) until the terminal has the bytes written to its master.
    static bool Readable(int fd)
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 5000) == 1;
    }

    int savedStdin = -1;
    int master = -1;
    int other = -1;
};

TEST_F(KbhitTest, NothingWaitingOnATerminal)
{
    OpenPty();
    termios before {};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);
    int flagsBefore = fcntl(STDIN_FILENO, F_GETFL, 0);

    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(kbhit(), 0);

    // The terminal and the descriptor are as they were.
    termios after {};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL, 0), flagsBefore);
    EXPECT_EQ(flagsBefore & O_NONBLOCK, 0);
}

// In key mode a single key counts without Enter and without echo, stays
// waiting until it is read, and each key is read on its own; the terminal is
// put back exactly as it was.
TEST_F(KbhitTest, KeyModeSeesSingleKeysAndPutsTheTerminalBack)
{
    OpenPty();
    termios before {};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    ASSERT_NE(before.c_lflag & ECHO, 0u);

    EXPECT_EQ(kbhit_Begin(), 1);
    EXPECT_EQ(kbhit_Begin(), 0) << "key mode is on already";
    termios during {};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);

    EXPECT_EQ(kbhit(), 0);
    ASSERT_EQ(write(master, "q", 1), 1);
    ASSERT_TRUE(Readable(STDIN_FILENO));
    EXPECT_EQ(kbhit(), 1);
    // Asking again loses nothing: the key is still the next one read.
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getchar(), 'q');
    EXPECT_EQ(kbhit(), 0);

    ASSERT_EQ(write(master, "sc", 2), 2);
    ASSERT_TRUE(Readable(STDIN_FILENO));
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getchar(), 's');
    EXPECT_EQ(kbhit(), 1) << "the second key waits where the poll sees it";
    EXPECT_EQ(getchar(), 'c');
    EXPECT_EQ(kbhit(), 0);

    pollfd echo = {master, POLLIN, 0};
    EXPECT_EQ(poll(&echo, 1, 0), 0) << "nothing was echoed";

    kbhit_End();
    kbhit_End();  // twice is harmless
    termios after {};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL, 0) & O_NONBLOCK, 0);
}

TEST_F(KbhitTest, KeysWithoutEnterInNonCanonicalMode)
{
    OpenPty();
    // A single key press, without a line end, on a terminal already in
    // non-canonical mode (as a raw console is).
    termios raw {};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &raw), 0);
    raw.c_lflag &= ~(tcflag_t)ICANON;
    ASSERT_EQ(tcsetattr(STDIN_FILENO, TCSANOW, &raw), 0);

    ASSERT_EQ(write(master, "s", 1), 1);
    ASSERT_TRUE(Readable(STDIN_FILENO));
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getchar(), 's');
    EXPECT_EQ(kbhit(), 0);

    termios after {};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
    EXPECT_EQ(after.c_lflag, raw.c_lflag);
}

// A pipe or /dev/null: key mode changes no terminal; keys are seen one by
// one, and an input that has ended is reported as readable, its read giving
// EOF, so that the console stops asking.
TEST_F(KbhitTest, StandardInputThatIsNoTerminal)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    other = fds[1];
    UseAsStdin(fds[0]);
    EXPECT_EQ(kbhit_Begin(), 0);

    EXPECT_EQ(kbhit(), 0);
    ASSERT_EQ(write(other, "ab", 2), 2);
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getchar(), 'a');
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getchar(), 'b');
    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL, 0) & O_NONBLOCK, 0);

    close(other);
    other = -1;
    EXPECT_EQ(kbhit(), 1) << "the writer has gone";
    EXPECT_EQ(getchar(), EOF);
    clearerr(stdin);

    int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    ASSERT_EQ(dup2(null, STDIN_FILENO), STDIN_FILENO);
    close(null);
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getchar(), EOF);
}

}  // namespace

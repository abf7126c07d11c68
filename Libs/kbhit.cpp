// kbhit: the console's key test, one poll of standard input, and the key mode
// a terminal is in while the console runs.
#include "Libs/kbhit.h"

#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

termios s_Saved {};
bool s_Switched = false;  // the terminal is in key mode, s_Saved holds its attributes
bool s_Begun = false;
bool s_Unbuffered = false;
bool s_AtExit = false;

}  // namespace

int kbhit_Begin(void)
{
    if (s_Begun)
        return 0;
    s_Begun = true;
    // Unbuffered, getchar() reads one byte per call and leaves the rest where
    // the poll sees it. The buffering of a stream is set once, before its
    // first use.
    if (!s_Unbuffered)
        s_Unbuffered = setvbuf(stdin, nullptr, _IONBF, 0) == 0;
    // Standard input need not be a terminal (a pipe, /dev/null).
    if (tcgetattr(STDIN_FILENO, &s_Saved) != 0)
        return 0;
    termios raw = s_Saved;
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return 0;
    s_Switched = true;
    if (!s_AtExit)
        s_AtExit = atexit(kbhit_End) == 0;
    return 1;
}

void kbhit_End(void)
{
    if (s_Switched)
        tcsetattr(STDIN_FILENO, TCSANOW, &s_Saved);
    s_Switched = false;
    s_Begun = false;
}

int kbhit(void)
{
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return 0;
    // A hang-up, an error or a closed descriptor: the next read says EOF.
    return (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 ? 1 : 0;
}

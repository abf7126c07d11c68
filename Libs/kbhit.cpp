// kbhit: a key test for the console that never waits.
#include "Libs/kbhit.h"

#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int kbhit(void)
{
    termios saved {};
    // Standard input need not be a terminal (a pipe, /dev/null): then only the
    // non-blocking read applies, and no attributes are written back.
    bool isTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (isTerminal) {
        termios raw = saved;
        raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
    if (flags >= 0)
        fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);

    int c = getchar();

    if (isTerminal)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (flags >= 0)
        fcntl(STDIN_FILENO, F_SETFL, flags);

    if (c == EOF) {
        // "Nothing now" sets the error or end flag of the stream; clear it so
        // that later reads try again.
        clearerr(stdin);
        return 0;
    }
    ungetc(c, stdin);
    return 1;
}

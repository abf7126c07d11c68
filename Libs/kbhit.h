// kbhit: a key test for the console that never waits.
//
// The console mode of main polls it once per pass of the main loop. It looks
// at standard input without blocking and leaves the terminal and the
// descriptor exactly as it found them.
#pragma once

// 1 when a key is waiting on standard input, else 0. Switches the terminal
// (when standard input is one) to non-canonical input without echo and the
// descriptor to non-blocking, tries to read one character, restores both and
// pushes the character back, so that the next getchar() returns it.
int kbhit(void);

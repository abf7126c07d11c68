// kbhit: the console's key test, which never waits.
//
// The console mode of main tests for a key at most once per cycle of the task
// worker. A key test is one poll of standard input with a zero time-out. For
// a single key to show without Enter, the console puts a terminal on standard
// input into key mode for as long as it runs: non-canonical input without
// echo, and standard input unbuffered, so that what the poll sees is exactly
// what the next getchar() reads. kbhit_End puts the terminal back as it was.
#pragma once

// Key mode: when standard input is a terminal, its attributes are kept and
// it is switched to non-canonical input (one key at a time) without echo;
// standard input is made unbuffered in every case, which must happen before
// anything reads it. A second call while key mode is on does nothing. Also
// ends key mode when the process exits normally (atexit).
// Returns 1 when a terminal was switched, 0 when standard input is no
// terminal (or key mode was on already).
int kbhit_Begin(void);

// Puts the terminal back into the attributes kbhit_Begin found. Safe without
// kbhit_Begin and twice.
void kbhit_End(void);

// 1 when a read of standard input would not wait: a key is waiting, or the
// input has ended or is closed (the read then gives EOF, and the caller stops
// asking); 0 when nothing is there. One poll with a zero time-out; the
// terminal and the descriptor are left as they are. Without key mode a
// terminal shows keys only once Enter has been pressed.
int kbhit(void);

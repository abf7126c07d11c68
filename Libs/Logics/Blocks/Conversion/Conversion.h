// Conversion: the blocks that turn one kind of value into another or hold a
// value: SecondsToString (501) writes seconds as a duration text, Converter
// (503) converts between BOOL, DEC and STRING, TimeToString (504) formats a
// date and time, Memory (505) holds a number across restarts in its storage
// key "value", and StringConcat (506) joins two texts.
//
// Logic layer. SecondsToString, TimeToString and StringConcat work once a
// second (rate divisor 1), the others on every pass. TimeToString takes its
// "Time" input as 64-bit whole seconds since 1970 (truncated towards zero);
// a time that is not finite or that the C library cannot break down leaves
// its text as it is, and a text that does not fit in 1023 bytes shows as an
// empty text. Constructors are declared in Libs/Logics/LogicBlockTypes.h.
#pragma once

#include <cstdint>

struct wString;

// The seconds as a duration text ("1d 0h 0m 0s", "59s") in out, cleared
// first: the value is taken as unsigned 32-bit whole seconds, the fraction
// dropped; a value that is not finite, negative or beyond 32 bits shows as
// 0s or the 32-bit maximum, whichever it lies nearer.
int Logics_SecondsToString_Format(wString *out, double seconds);

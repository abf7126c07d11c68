// my_time: strftime- and strptime-style time texts that do not depend on the
// locale.
//
// DateTimeMS writes and reads its texts here rather than through the C
// library: English day and month names whatever the locale, fixed field
// widths, ISO 8601 week numbers computed here, and a parser that knows exactly
// the conversions listed below. Both operations are pure functions of their
// arguments; nothing is allocated and the name tables are constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// The fields my_strptime fills, in the order of struct tm. The parser writes
// only the fields its format names; the caller fills the others beforehand.
struct my_tm {
    int32_t tm_sec;   // second
    int32_t tm_min;   // minute
    int32_t tm_hour;  // hour
    int32_t tm_mday;  // day of month
    int32_t tm_mon;   // month, 0 to 11
    int32_t tm_year;  // years since 1900
    int32_t tm_wday;  // weekday, 0 = Sunday
};

// ---- formatting ---------------------------------------------------------------

// Formats a broken-down time (second, minute, hour, day of month, month,
// year, weekday and day of year are read; nothing else) into buffer.
// Conversions: %% %a %A %b %h %B %c %C %d %D %e %F %g %G %H %I %j %m %M %n %p
// %r %R %S %t %T %u %U %V %w %W %x %X %y %Y, with %z and %Z writing nothing;
// an "E" or "O" modifier is skipped; any other conversion character is
// copied with its "%", and a "%" that ends the format is copied alone.
// Numbers are zero-padded to their width (blank-padded for %e); a number
// with more digits than its width is written whole. A weekday or month
// outside its range is written as "?".
// Returns the number of characters written (the buffer is NUL-terminated
// after them); 0 when the text does not fit (the buffer then holds the empty
// text) or when format or tm is none (likewise); 0 with the buffer untouched
// when size is 0 or buffer is none.
size_t my_strftime(char *buffer, size_t size, const char *format, const struct tm *tm);

// ---- parsing --------------------------------------------------------------------

// Reads text by format. Ordinary characters must match exactly; %% matches
// "%"; %Y %m %d %e %H %M %S %y read one or more decimal digits (no sign, no
// blank, no width limit) into their field (%Y: minus 1900, %m: minus 1, %y:
// below 69 means 2000 to 2068, else 1969 to 1999); %b %B %h and %a %A match
// the first three letters of an English month or weekday name, ignoring
// case, and consume exactly three characters, or consume nothing and set
// nothing when no name matches.
// Returns the position in text just after the last matched element of the
// format (what follows is not examined); none when the text does not match,
// when a number does not fit in a signed 32-bit field, when the format holds
// any other conversion or ends in "%", or when an argument is none. Fields set
// before a mismatch keep their new values.
const char *my_strptime(const char *text, const char *format, my_tm *fields);

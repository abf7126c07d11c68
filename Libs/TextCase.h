// TextCase: upper and lower case of text that also knows Å, Ä and Ö.
//
// Plain ASCII letters are mapped as in the POSIX locale; the Swedish letters
// Å/å (C3 85 / C3 A5), Ä/ä (C3 84 / C3 A4) and Ö/ö (C3 96 / C3 B6) are mapped
// as two-byte UTF-8 units. Every other byte is left alone. Text is changed in
// place and keeps its length; nothing is allocated.
#pragma once

// Maps a NUL-terminated text to lower (upper) case in place.
// Returns the number of characters changed (a two-byte letter counts once);
// 0 for a text of none.
int toLowerCase(char *text);
int toUpperCase(char *text);

// Maps the one character at position in place and, when it changed, adds 1 to
// *counter (counter may be none).
// Returns the number of bytes the character takes: 2 for the table's letters,
// else 1; 0 at the end of the text or for a position of none.
int caseLowerLookupChar(char *position, int *counter);
int caseUpperLookupChar(char *position, int *counter);

// strlib: operations on plain NUL-terminated texts.
//
// Copies in WAllocator memory, comparison ignoring case (ASCII, and for
// strncmpi also the UTF-8 capitals Å, Ä and Ö), suffix test, splitting into a
// LinkedList, trimming, and making a text carryable as UTF-8. Texts are
// changed in place where noted; nothing else is allocated.
#pragma once

#include <cstddef>

#include "Libs/LinkedList.h"

// ---- copies ---------------------------------------------------------------

// A copy of the text in WAllocator memory, which the caller frees with
// WAllocator_Free; none when out of memory or when no text is given.
[[nodiscard]] char *strdup_(const char *text);

// Replaces the owned text in *holder by a copy of text, freeing the old one.
// Returns 0; -1 when the holder or the text is missing; -2 when out of memory.
// On failure nothing changes.
int strset(char **holder, const char *text);

// ---- case and comparison ---------------------------------------------------

// Maps ASCII upper-case letters to lower case in place (none is ignored).
void strToLower(char *text);

// Compares ignoring ASCII case: the difference of the first pair of differing
// lower-cased bytes (as unsigned values), 0 when equal. None counts as "".
int strcmpi(const char *a, const char *b);

// As strcmpi over at most count bytes (0 for a count of 0 or less), also
// folding the UTF-8 capitals Å, Ä and Ö to å, ä and ö.
int strncmpi(const char *a, const char *b, int count);

// 1 when the text ends with the suffix, else 0 (also when either is missing).
int strEndsWith(const char *text, const char *suffix);

// ---- splitting and trimming ------------------------------------------------

// Splits the text in place: appends to the list a pointer to the start and
// one after each occurrence of the separator, and writes a NUL over the first
// byte of each occurrence. An empty or missing separator gives one part.
// Returns the number of parts; -1 when out of memory (the text and the list
// are then unchanged); -2 when the text or the list is missing.
int strspl(char *text, const char *separator, LinkedList *list);

// Removes in place the repetitions of the token at the start and at the end
// of the text. Returns the new length (-1 for a text of none).
int strtrim(char *text, const char *token);

// Removes in place every occurrence of the token, scanning from the start.
// Returns the new length (-1 for a text of none).
int strtrim_all(char *text, const char *token);

// Replaces in place every byte of the n bytes that does not begin a complete,
// valid UTF-8 sequence (no overlong forms, no surrogates, nothing above
// U+10FFFF) by '?', so that the text can go into a JSON string.
void strMakeValidUtf8(char *text, size_t n);

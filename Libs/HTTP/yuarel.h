// yuarel: a small in-place URL splitter for the HTTP client and the
// file-transfer client.
//
// yuarel_init keeps a private copy of the URL and cuts it into scheme, user
// name, password, host, port, path, query and fragment by writing zero bytes
// into the copy: every part is a pointer into that one copy (WAllocator), so
// the parts live until yuarel_dispose. Forms taken:
//     scheme://[username:password@]host[:port][/path][?query][#fragment]
//     /path[?query][#fragment]                       (relative)
// The path comes without its leading "/". A port is 1 to 65535 in decimal;
// with none given it is 443 for "https" and 80 otherwise. IPv6 address
// literals ("[::1]") are not taken. The module logs nothing: a URL may carry a
// password.
#pragma once

#include <cstdint>

struct yuarel {
    char *scheme;    // text before "://", or none (relative URL)
    char *username;  // before ":" of "username:password@", or none
    char *password;  // after that ":", or none
    char *host;      // host name or address, or none (relative URL)
    int32_t port;    // port number; 0 while unknown
    char *path;      // path without its leading "/", or none
    char *query;     // text after "?", or none
    char *fragment;  // text after "#", or none
    char *copy;      // owned copy of the URL that the pointers point into
};

// One query parameter: pointers into the query text.
struct yuarel_param {
    char *key;  // text before the first "="
    char *val;  // text after it, or none when the pair has no "="
};

// ---- parsing ----------------------------------------------------------------

// Zeroes the record, copies the URL and parses the copy; a port that is not
// given becomes 443 for the scheme "https" and 80 otherwise (also for a
// relative URL).
// Returns 0; -1 no URL; -2 shorter than 9 characters; -3 out of memory; -4 the
// URL does not parse (the copy stays held until yuarel_dispose).
[[nodiscard]] int yuarel_init(yuarel *url, const char *text);

// Frees the copy and clears every pointer; safe after any result of
// yuarel_init, and twice.
void yuarel_dispose(yuarel *url);

// Parses a writable URL text in place (it is cut with zero bytes); the parts
// point into it. The record's copy field is left alone; no port default is
// applied.
// Returns 0; -1 when the text does not parse: no "://" after a non-empty
// scheme, an empty host, "@" without "user:password" before it, or a port
// that is empty, not decimal, 0 or above 65535.
[[nodiscard]] int yuarel_parse(yuarel *url, char *text);

// ---- splitting --------------------------------------------------------------

// Splits a path at "/" in place into at most capacity segments, skipping
// empty ones (from "//", a leading or a trailing "/").
// Returns the number of segments stored; -1 for no path or an empty one (or
// no parts array with a capacity above 0).
int yuarel_split_path(char *path, char **parts, int capacity);

// Splits a query in place at the delimiter into at most capacity pairs, each
// pair at its first "=" (a pair without "=" has no value). Once capacity pairs
// are stored, the rest of the query stays in the last pair.
// Returns the number of pairs stored (0 for a capacity of 0 or less); -1 for
// no query or an empty one (or no pairs array with a capacity above 0).
int yuarel_parse_query(char *query, char delimiter, yuarel_param *params, int capacity);

// The text after the first occurrence of the character, which is replaced by a
// zero byte; none when the character does not occur (or no text is given).
char *find_and_terminate(char *text, char character);

// Args: the command line as a list of name and value pairs.
//
// main builds the list once from argc/argv; the core and the test options of
// other modules read it by name afterwards. An argument "name=value" or
// "name:value" is one pair ("=" wins wherever it stands); a bare word is a
// name with an empty value. The first entry is always "app_path" with the
// program path. The argument texts themselves are never changed, because a
// restart executes the program again with the very same vector.
#pragma once

#include "Libs/LinkedList.h"

// One argument: a single WAllocator block holding this record and, after it,
// both texts with their terminating zeros.
struct ArgsEntry {
    const char *name;
    const char *value;
};

// The one argument list (g_Args).
struct Args {
    char empty[1];     // the empty text handed out for absent arguments
    LinkedList list;   // ArgsEntry items in command-line order
};

extern Args g_Args;

// ---- life cycle ------------------------------------------------------------

// Builds the list: "app_path" with argv[0] ("./VeskController" when argc is 0
// or argv[0] is absent), then every argument, argv[0] included. A list left
// from an earlier call is freed first.
// Returns 0; -1 out of memory (the list then holds the entries added so far).
int Args_Init(int argc, char **argv);

// Frees every entry and empties the list. Safe to call twice.
void Args_Dispose(void);

// ---- adding ----------------------------------------------------------------

// Appends one entry; the texts are copied. An absent value is the empty text.
// Returns 0; -1 out of memory (list unchanged); -2 no name.
int Args_Add(const char *name, const char *value);

// ---- queries ---------------------------------------------------------------

// The value of the first entry whose name equals name exactly; the empty text
// when there is none (never absent). Valid until Args_Dispose.
const char *Args_Read(const char *name);

// 1 when an entry of that name exists, else 0.
int Args_Exist(const char *name);

// The first entry of that name, or none. Valid until Args_Dispose.
const ArgsEntry *Args_Get(const char *name);

// Rights: plain text functions on rights lists, the access lists through
// which an owner admits further identities (or everyone) to the unit.
//
// A list is a run of entries "<id>#<PERMS>;" with nothing between them. The id
// is the text of a uuid, on input optionally prefixed "A-", "G-", "N-" or "U-"
// (the prefix is dropped when the entry is read); the nil uuid stands for
// everyone. PERMS are five slots, slot i holding the i-th letter of "LRWCD"
// when granted, 'X' when explicitly denied, '!' when not granted.
//
// Entries are read by one scanner that tolerates damage: an entry that does
// not hold exactly five permission characters is skipped, an id that runs on
// for more than 39 characters ends the scan. Nothing here allocates; the
// ownership module (OwnerTrust_Rights) validates, normalises and stores lists.
#pragma once

#include <cstddef>

#include "Libs/uuid.h"

// The permission letters in slot order.
constexpr const char Rights_Letters[] = "LRWCD";
// Permission slots of an entry.
constexpr int Rights_Slots = 5;

// Reads the next entry whose permissions are five characters long and whose
// id (prefix dropped) is a uuid text; entries that are not are skipped.
//   text   the list, from where reading resumes
//   id     receives the entry's uuid (may be none)
//   perms  receives the five permission characters and a NUL (may be none)
// Returns the position after the entry, or none when the list holds no further
// such entry (or no text is given).
const char *Rights_GetNext(const char *text, uuid *id, char perms[Rights_Slots + 1]);

// What the list says about one permission slot of an identity: every entry
// whose id is the nil uuid text or the lower-case text of the identity counts.
// Returns 0 as soon as such an entry denies the slot ('X'); else 2 when one
// grants it (its letter); else 1. A slot outside 0..4 or a missing argument
// gives 1.
int Rights_Match(const uuid *id, const char *text, int slot);

// Removes, in place, every entry whose text begins with idText directly
// followed by '#'. Returns the number removed (0 when an argument is missing).
int Rights_Remove(char *text, const char *idText);

// Removes idText's entries and appends "<idText>#<perms>;".
//   room  the size of the area that holds text, its NUL included
// Returns 0; -1 when an argument is missing or the result would not fit in
// room (the text is then unchanged).
int Rights_Set(char *text, size_t room, const char *idText, const char *perms);

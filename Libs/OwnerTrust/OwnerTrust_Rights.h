// OwnerTrust_Rights: the unit's stored rights list, validated and normalised.
//
// The list (Libs/OwnerTrust/Rights.h for its form) lives in the rights region
// of the ownership record and is saved with it. Stored, each id is the
// lower-case uuid text without prefix and appears once (a later entry for the
// same id replaces an earlier one and moves to the end); the text is under
// 1024 characters and kept with its final zero. Any granted letter that no
// matching entry denies admits an identity at scope 0; the list never admits
// anyone at a higher scope, and never an unsigned request.
#pragma once

#include <cstddef>

#include "Libs/uuid.h"

// Replaces the stored list with the normalised text (none or "" clears it).
//   0   stored
//   -1  a permission slot holds something other than its letter, 'X' or '!'
//   -2  the text is 1024 characters or longer, or the normalised list does not
//       fit in 1024 bytes
//   -3  out of memory, or not persisted (the old list stays)
int OwnerTrust_Rights_SetString(const char *text);

// Copies the stored text (an empty text when none). 0; -1 no out or no room;
// -2 it does not fit.
int OwnerTrust_Rights_GetString(char *out, size_t room);

// 1 when the list admits the identity at the scope, else 0.
int OwnerTrust_Rights_Authorizes(const uuid *id, int scope);

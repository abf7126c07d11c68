// PointAddress: how one point of a virtual device is named across the unit
// and between controllers.
//
// An address is the text "<device uuid>.<point name>": it is split at its
// first '.', the part before must be a device uuid (36 characters,
// 8-4-4-4-12 hexadecimal, either case) and the rest, which may itself hold
// dots, is the point name. A device keeps each connection of its points in
// its file as "<point name>><address>", split at the first '>'. These are
// plain text operations; looking an address up is the manager's business
// (VirtualManager_ParseDestination, VirtualManager_GetPoint).
#pragma once

#include <cstddef>
#include <string_view>

#include "Libs/uuid.h"

// Splits an address.
//   device:    receives the device uuid (may be none);
//   pointName: receives a pointer into address just after the first '.'
//              (may be none).
// Returns 0; -1 no address; -4 no '.'; -5 the part before the first '.' is
// not a uuid. The outs are written only on success.
int PointAddress_Split(const char *address, uuid *device, const char **pointName);

// Splits a stored connection "<point name>><address>" at its first '>'.
// Returns 0 with the point name (a view into text) and a pointer to the
// address just after the '>'; -1 no text or no '>'.
int PointAddress_SplitConnection(const char *text, std::string_view *pointName, const char **address);

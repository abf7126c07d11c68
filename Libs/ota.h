// ota: the update manager (downloading, checking and installing a new
// program image on the cloud's request).
//
// The module itself arrives later. Until then ota_StandIn.cpp stands in (in
// the runtime layer): the first call logs once per start of the core, at WRN
// under the tag "OTA", that the update manager is not available, and
// OTA_Initialize answers failure. The module, which spawns its session from
// the core session and downloads over HTTP, takes its place in the protocol
// layer or above: one entry in cmake/Layers.cmake.
#pragma once

// Creates the update manager object and spawns its session from the core
// session. Returns 0 created; 1 exists; -1 failure.
int OTA_Initialize(void);

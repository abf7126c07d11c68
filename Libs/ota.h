// ota: the update manager (downloading, checking and installing a new
// program image on the cloud's request).
//
// Runtime layer by name; the module itself arrives later. Until then
// ota_StandIn.cpp stands in: the first call logs once per start of the core,
// at WRN under the tag "OTA", that the update manager is not available, and
// OTA_Initialize answers failure.
#pragma once

// Creates the update manager object and spawns its session from the core
// session. Returns 0 created; 1 exists; -1 failure.
int OTA_Initialize(void);

// VirtualManager_JSON: the points API handler, the received-JSON hook of the
// manager's points API session.
//
// The cloud and the apps behind it list, read, write and pulse points, wire
// them, create, edit, commit and delete devices, ask models for their data,
// and reach the process store through it. Every request but the unit's own
// "value" messages is authorised for ordinary use first; an authorised one
// keeps the client active (the manager then sends it point updates). Secrets
// in a model's data (the device password of an HTTP device, ...) can be set
// but are never handed out. Subsystem layer (devices and points). One thread.
// Log tag: "VirtualManager".
#pragma once

#include <jansson.h>

#include <cstdint>

struct ComMessage;

// Handles one request on the points API session. manager is the
// VirtualManager; body is the request's JSON (borrowed, may be none); *data
// gets a new value or none; now is monotonic ms.
// Returns the reply code: 0 success, negative failure, positive nothing
// done, -403 not authorised.
int VirtualManager_JSON_Received(void *manager, ComMessage *message, json_t *body, json_t **data,
                                 uint64_t now);

// 1 when a sensor curve name is safe to become a file name: not empty,
// shorter than 25 characters, no '/' or '\\', neither "." nor "..". Else 0.
int VirtualManager_IsSafeSensorName(const char *name);

// Keys of a model's data whose values are secrets. "get" leaves them out;
// "set" keeps the stored value of one the new data does not give.
bool VirtualManager_IsSecretKey(const char *key);

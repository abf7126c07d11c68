// WStackRun: bookkeeping of code sections marked as running on a separate
// stack (the heavy cryptographic steps of the ownership system). Here such
// sections run on the ordinary stack; file-system operations only count how
// often they are called inside one.
#pragma once

#include <cstdint>

// Nesting depth of marked sections; callers increment before and decrement
// after each marked call.
extern int32_t g_WStackRun_HostDepth;
// Guarded file-system operations made while the depth was above 0.
extern uint32_t g_WStackRun_HostViolations;

// 1 while inside a marked section (depth above 0), else 0.
int WStackRun_OnPsramStack(void);
// Counts one violation when called inside a marked section; no other effect.
void WStackRun_GuardFilesystem(const char *operation, const char *path);

// VLog_Sink_Stdout: the log sink that prints every line on standard output.
//
// Lines end with a carriage return and a line feed, as a serial console
// expects. An already formatted record (no tag, with text, as the RAM ring's
// replay gives) is printed as it stands. Standard I/O buffering applies; the
// sink keeps no state beyond its static line buffer.
#pragma once

#include "Libs/VLog/VLog.h"

// The sink record, name "stdout", no flush callback.
extern VLog_Sink g_VLog_Sink_Stdout;

// Sets the sink's minimum level and adds it to the logger's chain.
void VLog_Sink_Stdout_Initialize(int minimumLevel);

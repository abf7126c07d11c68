// Log capture for tests: VLog sinks that keep every line as text, so a test
// can check the exact messages a module logged.
#pragma once

#include "Libs/VLog/VLog.h"

#include <string>
#include <vector>

// Lines as "LVL tag text" ("-" for a line without a tag).
extern std::vector<std::string> g_TestLog_Lines;
extern VLog_Sink g_TestLog_Sink;

// Lines as "tag|text".
extern std::vector<std::string> g_TestLog_TagLines;
extern VLog_Sink g_TestLog_TagSink;

// How many captured "tag|text" lines contain the part.
int TestLog_CountTagLines(const std::string &part);
// Index of the first captured "tag|text" line containing the part, or -1.
int TestLog_TagLineIndex(const std::string &part);
// Whether a captured "LVL tag text" line is exactly the line, or starts with the prefix.
bool TestLog_HasLine(const std::string &line);
bool TestLog_HasLinePrefix(const std::string &prefix);

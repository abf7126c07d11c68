// Log capture sinks shared by the tests.

#include "tests/support/TestLog.h"

// Keeps log records as text in two global lists, one for each sink, and searches them for tests. A
// sink fills its list only once it has been added to VLog, and the lists grow until a test clears
// them.
std::vector<std::string> g_TestLog_Lines;
std::vector<std::string> g_TestLog_TagLines;

namespace {

void LevelTagTextWrite(VLog_Sink *, const VLog_Record *r)
{
    g_TestLog_Lines.push_back(std::string(VLog_LevelString(r->level)) + " " + (r->tag ? r->tag : "-") + " " +
                              r->text);
}

void TagTextWrite(VLog_Sink *, const VLog_Record *r)
{
    // A missing tag becomes an empty string here, so such a line starts with "|"; the other sink
    // writes "-".
    g_TestLog_TagLines.push_back(std::string(r->tag ? r->tag : "") + "|" + r->text);
}

}  // namespace

VLog_Sink g_TestLog_Sink = {
    .name = "capture",
    .minimumLevel = VLOG_TRC,
    .write = LevelTagTextWrite,
    .flush = nullptr,
    .next = nullptr,
};

VLog_Sink g_TestLog_TagSink = {
    .name = "capture",
    .minimumLevel = VLOG_TRC,
    .write = TagTextWrite,
    .flush = nullptr,
    .next = nullptr,
};

int TestLog_CountTagLines(const std::string &part)
{
    int n = 0;
    for (const std::string &l : g_TestLog_TagLines)
        n += l.find(part) != std::string::npos;
    return n;
}

int TestLog_TagLineIndex(const std::string &part)
{
    for (size_t i = 0; i < g_TestLog_TagLines.size(); i++)
        if (g_TestLog_TagLines[i].find(part) != std::string::npos)
            return (int)i;
    return -1;
}

bool TestLog_HasLine(const std::string &line)
{
    for (const std::string &l : g_TestLog_Lines)
        if (l == line)
            return true;
    return false;
}

bool TestLog_HasLinePrefix(const std::string &prefix)
{
    for (const std::string &l : g_TestLog_Lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// Peer of the time-series tests: runs tests/peers/timeseries.py.

#include "tests/peers/timeseries_Peer.h"

#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>


// Passes JSON requests to a Python program on its standard input and parses what it prints, so
// that tests can read and write series files without the code under test. TimeSeriesPeer_Read and
// TimeSeriesPeer_Write build one request each and go through TimeSeriesPeer_Ask, which wraps it in
// an array for TimeSeriesPeer_Run. Run only borrows its array, whereas Ask takes over its request.
// The fixture below surrounds each test with a fresh folder, captured log lines and a count of
// live allocations.
std::string TimeSeriesPeer_Dump(const json_t *value)
{
    char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string out = text ? text : "";
    jansson_free_dump(text);
    return out;
}

json_t *TimeSeriesPeer_Run(json_t *requests)
{
    std::string input = TimeSeriesPeer_Dump(requests);
    // The source directory is a string literal joined in at compile time, so the import does not
    // depend on the working directory.
    std::string program = "import sys\nsys.path.insert(0, '" VESK_SOURCE_DIR "/tests/peers')\n"
                          "import timeseries\ntimeseries.main()\n";
    int code = -1;
    std::string out = Test_RunPython(program, input, &code);
    json_error_t error;
    json_t *answers = json_loads(out.c_str(), 0, &error);
    // Both checks are needed: a script can print an array and still fail, or exit cleanly with
    // other output. A text that does not parse gives null, which is no array either.
    if (code != 0 || !json_is_array(answers)) {
        ADD_FAILURE() << "timeseries.py failed (" << code << "): " << out;
        json_decref(answers);
        return nullptr;
    }
    return answers;
}

json_t *TimeSeriesPeer_Ask(json_t *request)
{
    json_t *requests = json_array();
    json_array_append_new(requests, request);
    json_t *answers = TimeSeriesPeer_Run(requests);
    json_decref(requests);
    // The answer is borrowed from the array, so it gets its own reference before the array is
    // released.
    json_t *answer = answers ? json_incref(json_array_get(answers, 0)) : nullptr;
    json_decref(answers);
    if (!answer)
        return json_object();
    if (json_t *e = json_object_get(answer, "error"))
        ADD_FAILURE() << "timeseries.py: " << json_string_value(e);
    return answer;
}

json_t *TimeSeriesPeer_Read(const std::string &path)
{
    return TimeSeriesPeer_Ask(json_pack("{s:s, s:s}", "op", "read", "path", path.c_str()));
}

void TimeSeriesPeer_Write(const std::string &path, json_t *header, json_t *samples)
{
    // "o" takes over header and samples, so the caller must not release them. A null samples
    // becomes an empty array, giving a file request without samples.
    json_t *request = json_pack("{s:s, s:s, s:o, s:o}", "op", "write", "path", path.c_str(), "header",
                                header, "samples", samples ? samples : json_array());
    // The answer is dropped; a failed write shows only as the test failure that Ask adds.
    json_decref(TimeSeriesPeer_Ask(request));
}

void TimeSeriesFolderTest::SetUp()
{
    // The path is relative to the working directory. The folder is removed to clear what an
    // earlier run left, and is not created again here.
    std::filesystem::remove_all("TS");
    VLog_Initialize();
    VLog_AddSink(&g_TestLog_TagSink);
    g_TestLog_TagLines.clear();
    // Read last, so that whatever the steps above allocated is already part of the count.
    liveBefore = g_WAllocator_Test.live;
}

void TimeSeriesFolderTest::TearDown()
{
    VLog_Shutdown();
    // Compared after the log has shut down. Members of a derived fixture are destroyed only after
    // this, so blocks they still hold count as left behind.
    EXPECT_EQ(liveBefore, g_WAllocator_Test.live) << "the test left memory behind";
}

// Time-series metadata: keys set and removed one at a time, the document
// deleted with its last key, replacement through a scratch copy that a failed
// write leaves the old document behind, uuid texts that cannot lead out of
// the folder, and the listing of series that have both files.

#include "Libs/TimeSeries/TimeSeriesMeta.h"

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/peers/timeseries_Peer.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

// Calls the metadata setters, getters and deleters for one series id and checks the JSON document
// they leave under TS, by reading it directly as well as through the getters. Each setter changes
// its own keys and keeps the rest, so the tests build a document up over several calls and take it
// apart again. Across the calls 0 means done and 1 that there was nothing to find, while negative
// values tell a bad argument, an unreadable document and a failed write apart.
const char kId[] = "7d3e2f1a-0b9c-4d8e-9f7a-6b5c4d3e2f1a";
const std::string kPath = std::string("TS/") + kId + ".json";

// The stored document, or none.
json_t *Stored(const std::string &path = kPath)
{
    // Returns a new reference that the caller releases with json_decref, or null when the file is
    // missing or does not parse.
    return json_load_file(path.c_str(), 0, nullptr);
}

std::string Text(json_t *doc, const char *key)
{
    const char *s = json_string_value(json_object_get(doc, key));
    return s ? s : "<none>";
}

class TimeSeriesMetaTest : public TimeSeriesFolderTest {};

TEST_F(TimeSeriesMetaTest, KeysAreSetAndRemovedOneAtATimeAndTheLastOneTakesTheFile)
{
    ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Boiler", "Flow temperature"));
    // Adds to the document that Set made; the getters below find the keys of all three setters.
    ASSERT_EQ(0, TimeSeriesMeta_SetInsights(kId, 0.25, -3));
    ASSERT_EQ(0, TimeSeriesMeta_SetVisual(kId, "area"));
    EXPECT_FALSE(fs::exists(kPath + ".tmp")) << "the scratch copy was renamed";
    EXPECT_NE(std::string::npos, Test_ReadFile(kPath).find("\n    \"name\": \"Boiler\"")) << "indented by 4";

    char *name = nullptr, *description = nullptr, *visual = nullptr;
    ASSERT_EQ(0, TimeSeriesMeta_Get(kId, &name, &description));
    EXPECT_STREQ("Boiler", name);
    EXPECT_STREQ("Flow temperature", description);
    // The getter hands out copies from WAllocator, and the caller frees them.
    WAllocator_Free(name);
    WAllocator_Free(description);
    // Starts from 9, so a getter that returned 0 without storing anything would be noticed.
    double x = 9, y = 9;
    ASSERT_EQ(0, TimeSeriesMeta_GetInsights(kId, &x, &y));
    EXPECT_EQ(0.25, x);
    EXPECT_EQ(-3.0, y);
    ASSERT_EQ(0, TimeSeriesMeta_GetVisual(kId, &visual));
    EXPECT_STREQ("area", visual);
    WAllocator_Free(visual);

    // An empty name removes "name" and keeps the rest.
    ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "", "Flow temperature"));
    json_t *doc = Stored();
    EXPECT_EQ("<none>", Text(doc, "name"));
    EXPECT_EQ("Flow temperature", Text(doc, "description"));
    EXPECT_TRUE(json_is_object(json_object_get(doc, "insights")));
    json_decref(doc);

    EXPECT_EQ(0, TimeSeriesMeta_SetVisual(kId, nullptr)) << "an empty visual clears it";
    EXPECT_EQ(1, TimeSeriesMeta_ClearVisual(kId)) << "nothing left to clear";
    EXPECT_EQ(0, TimeSeriesMeta_SetVisual(kId, "")) << "clearing nothing counts as done";
    EXPECT_EQ(0, TimeSeriesMeta_ClearInsights(kId));
    // A missing position returns 1 and sets both coordinates to zero, overwriting the 0.25 and -3
    // read earlier.
    EXPECT_EQ(1, TimeSeriesMeta_GetInsights(kId, &x, &y));
    EXPECT_EQ(0.0, x);
    EXPECT_EQ(0.0, y);
    EXPECT_EQ(1, TimeSeriesMeta_ClearInsights(kId));
    // Name, visual and insights are gone by now, but the description still keeps the file alive.
    ASSERT_TRUE(fs::exists(kPath));
    ASSERT_EQ(0, TimeSeriesMeta_Set(kId, nullptr, nullptr));
    EXPECT_FALSE(fs::exists(kPath)) << "the last key took the file with it";
    EXPECT_EQ(1, TimeSeriesMeta_Get(kId, &name, &description));
    // The pointer still held the freed "Boiler" text; Get resets it even when it finds no
    // document.
    EXPECT_EQ(nullptr, name);
    EXPECT_EQ(1, TimeSeriesMeta_Delete(kId));
    EXPECT_EQ(0, TimeSeriesMeta_Set(kId, "", nullptr)) << "nothing to store writes nothing";
    EXPECT_FALSE(fs::exists(kPath));
    EXPECT_EQ(1, TimeSeriesMeta_GetVisual(kId, &visual));
}

TEST_F(TimeSeriesMetaTest, StoredDocumentsAsOthersWroteThem)
{
    fs::create_directories("TS");
    // Whole numbers are accepted as coordinates.
    ASSERT_TRUE(Test_WriteFile(kPath, R"({"insights": {"x": 3, "y": -2}, "visual": "line"})"));
    double x = 0, y = 0;
    ASSERT_EQ(0, TimeSeriesMeta_GetInsights(kId, &x, &y));
    EXPECT_EQ(3.0, x);
    EXPECT_EQ(-2.0, y);

    // A document that does not parse: the getter says so, a setter starts over.
    ASSERT_TRUE(Test_WriteFile(kPath, "{\"name\": "));
    char *name = nullptr, *description = nullptr;
    EXPECT_EQ(-2, TimeSeriesMeta_Get(kId, &name, &description));
    // The getter and the setter log different lines for a broken file, so each is counted by its
    // own prefix.
    EXPECT_EQ(1, TestLog_CountTagLines(std::string("TimeSeriesMeta|TimeSeriesMeta_Get(") + kId + "): load failed: "));
    // The broken content is dropped and the new document holds just the name.
    ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Pump", nullptr));
    EXPECT_EQ(1, TestLog_CountTagLines("TimeSeriesMeta|TimeSeriesMeta load(" + kPath + "): "));
    json_t *doc = Stored();
    EXPECT_EQ("Pump", Text(doc, "name"));
    json_decref(doc);

    // An array is no document.
    ASSERT_TRUE(Test_WriteFile(kPath, "[1, 2]"));
    EXPECT_EQ(-2, TimeSeriesMeta_Get(kId, &name, &description));
    // Get reports the array as an error, while GetVisual only says that there is no visual.
    EXPECT_EQ(1, TimeSeriesMeta_GetVisual(kId, &name));

    // A write cut short before its rename: the complete scratch copy of a
    // missing document is taken.
    fs::remove(kPath);
    ASSERT_TRUE(Test_WriteFile(kPath + ".tmp", R"({"name": "Saved"})"));
    ASSERT_EQ(0, TimeSeriesMeta_Get(kId, &name, &description));
    EXPECT_STREQ("Saved", name);
    // Get succeeds when just one of the two texts is stored and sets the other to null.
    EXPECT_EQ(nullptr, description);
    WAllocator_Free(name);
}

TEST_F(TimeSeriesMetaTest, AFailedWriteLeavesThePreviousDocument)
{
    ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Before", nullptr));
    const std::string before = Test_ReadFile(kPath);
    // The scratch copy cannot be made where a folder of its name stands.
    fs::create_directories(kPath + ".tmp");
    // The write fails before the rename, so the old document is never touched.
    EXPECT_EQ(-4, TimeSeriesMeta_Set(kId, "After", nullptr));
    EXPECT_EQ(1, TestLog_CountTagLines("TimeSeriesMeta|TimeSeriesMeta_WriteObject(" + kPath +
                                       "): jansson_dump_file failed ("));
    EXPECT_EQ(before, Test_ReadFile(kPath));
    // The folder is empty, so a plain remove is enough; with it gone the same call succeeds.
    fs::remove(kPath + ".tmp");
    EXPECT_EQ(0, TimeSeriesMeta_Set(kId, "After", nullptr));
}

TEST_F(TimeSeriesMetaTest, OnlyAUuidNamesADocumentAndAnyCaseNamesTheSameOne)
{
    // In order: no text, a path that climbs out, a valid uuid with a path after it, and a uuid one
    // character short. The third would pass a check that read only the first 36 characters.
    for (const char *bad : {"", "../../etc/vesk/x", "7d3e2f1a-0b9c-4d8e-9f7a-6b5c4d3e2f1a/../../y",
                            "7d3e2f1a-0b9c-4d8e-9f7a-6b5c4d3e2f1"}) {
        SCOPED_TRACE(bad);
        char *text = nullptr;
        double x, y;
        EXPECT_EQ(-1, TimeSeriesMeta_Set(bad, "x", "y"));
        EXPECT_EQ(-1, TimeSeriesMeta_SetVisual(bad, "bar"));
        EXPECT_EQ(-1, TimeSeriesMeta_SetInsights(bad, 1, 2));
        EXPECT_EQ(-1, TimeSeriesMeta_Get(bad, &text, nullptr));
        EXPECT_EQ(-1, TimeSeriesMeta_GetInsights(bad, &x, &y));
        EXPECT_EQ(-1, TimeSeriesMeta_Delete(bad));
    }
    EXPECT_EQ(-1, TimeSeriesMeta_Set(nullptr, "x", "y"));
    // The id is refused before anything is created, so not even the folder appears.
    EXPECT_FALSE(fs::exists("TS"));
    EXPECT_FALSE(fs::exists("../etc"));

    // The id is lowered before the file name is made; on a file system that tells case apart,
    // kPath would otherwise not exist.
    ASSERT_EQ(0, TimeSeriesMeta_Set("7D3E2F1A-0B9C-4D8E-9F7A-6B5C4D3E2F1A", "Upper", nullptr));
    EXPECT_TRUE(fs::exists(kPath)) << "beside the series file, whose name is lower case";
}

TEST_F(TimeSeriesMetaTest, EnumerationListsSeriesThatHaveBothFiles)
{
    const std::string withSeries = "11111111-2222-4333-8444-555555555555";
    const std::string withoutSeries = "11111111-2222-4333-8444-666666666666";
    const std::string unnamed = "11111111-2222-4333-8444-777777777777";
    for (const std::string &id : {withSeries, withoutSeries, unnamed})
        ASSERT_EQ(0, TimeSeriesMeta_SetVisual(id.c_str(), "line"));
    ASSERT_EQ(0, TimeSeriesMeta_Set(withSeries.c_str(), "Boiler", "Flow"));
    ASSERT_TRUE(Test_WriteFile("TS/" + withSeries + ".ts", "x"));
    ASSERT_TRUE(Test_WriteFile("TS/" + unnamed + ".ts", "x"));
    // An object that parses, but its name is no uuid, so it must not be listed.
    ASSERT_TRUE(Test_WriteFile("TS/notes.json", "{}"));
    // A folder named like a document is none, even beside a series file.
    const std::string folder = "11111111-2222-4333-8444-888888888888";
    fs::create_directories("TS/" + folder + ".json");
    ASSERT_TRUE(Test_WriteFile("TS/" + folder + ".ts", "x"));

    std::map<std::string, std::string> seen;
    // Has no capture, because it must convert to a plain function pointer; the map arrives through
    // the context argument instead.
    auto collect = [](const char *uuid, const char *name, const char *description, void *context) {
        (*(std::map<std::string, std::string> *)context)[uuid] =
            std::string(name ? name : "<none>") + "|" + (description ? description : "<none>");
    };
    EXPECT_EQ(0, TimeSeriesMeta_EnumerateAll(collect, &seen));
    // Only two of the entries count: withoutSeries lacks its .ts file, and a series without texts
    // is still reported, with null for both.
    EXPECT_EQ((std::map<std::string, std::string>{{withSeries, "Boiler|Flow"}, {unnamed, "<none>|<none>"}}), seen);
    EXPECT_EQ(-1, TimeSeriesMeta_EnumerateAll(nullptr, nullptr));
    fs::remove_all("TS");
    // A missing folder is an error of its own, different from the -1 for a missing callback.
    EXPECT_EQ(-2, TimeSeriesMeta_EnumerateAll(collect, &seen));
}

}  // namespace

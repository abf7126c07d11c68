// Sensor curves: PT1000 and NI1000 curves generated here from their standard
// equations, installed and looked up within the curve's own step error; the
// lookup's ends, decreasing curves and flat segments; installing, deleting
// and listing curve files; the registry's limits and the safe-name rule.

#include "Libs/Hardware/SensorCurve.h"

#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds the JSON form of a curve. The array takes over each number and the object takes over the
// array ("o" steals the reference), so freeing the returned object frees it all.
json_t *CurveObject(double start, double step, const std::vector<double> &values)
{
    json_t *array = json_array();
    for (double v : values)
        json_array_append_new(array, json_real(v));
    return json_pack("{s:f, s:f, s:o}", "start", start, "step", step, "values", array);
}

// Installs a curve from a table, returning Install's result.
int Install(const char *name, double start, double step, const std::vector<double> &values)
{
    json_t *curve = CurveObject(start, step, values);
    int r = SensorCurve_Install(name, curve);
    // Freed as soon as the call is back, so the tests that look the curve up later also show that
    // it does not lean on this object.
    jansson_free(curve);
    return r;
}

// IEC 60751 Callendar-Van Dusen resistance of a platinum sensor.
double Pt1000(double t)
{
    // The C term applies below 0 °C alone. At 0 the result is exactly R0, and at 100 it is 1000 *
    // (1 + 0.39083 - 0.005775) = 1385.055, the reading used in the PT1000 test.
    const double R0 = 1000, A = 3.9083e-3, B = -5.775e-7, C = -4.183e-12;
    return t >= 0 ? R0 * (1 + A * t + B * t * t) : R0 * (1 + A * t + B * t * t + C * (t - 100) * t * t * t);
}

// DIN 43760 resistance of a nickel sensor.
double Ni1000(double t)
{
    // The polynomial has no third or fifth power. At 100 °C it gives 1000 * (1 + 0.5485 + 0.0665 +
    // 0.002805 - 0.00002) = 1617.785.
    const double R0 = 1000, A = 5.485e-3, B = 6.650e-6, D = 2.805e-11, F = -2.000e-17;
    return R0 * (1 + A * t + B * t * t + D * pow(t, 4) + F * pow(t, 6));
}

// The curve registry, the log and the sensors folder are shared by the whole process, so they are
// reset before each test, and the registry is checked for leaks after it.
class SensorCurveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SensorCurve_Dispose();
        std::error_code ec;
        // The error code form does not throw, so a folder that cannot be removed does not end the
        // test here. The path is relative to the working directory.
        fs::remove_all("sensors", ec);
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_Sink);
        g_TestLog_Lines.clear();
        // Taken after the registry has been emptied, so the baseline contains no curves from an
        // earlier test.
        liveBefore = g_WAllocator_Test.live;
    }
    void TearDown() override
    {
        // Comes before the comparison, since curves still loaded would otherwise count as leaked.
        // A test has to free its own JSON objects as well.
        SensorCurve_Dispose();
        VLog_Shutdown();
        EXPECT_EQ(0, SensorCurve_LoadedCount());
        EXPECT_EQ(liveBefore, g_WAllocator_Test.live) << "curves left memory behind";
    }
    int32_t liveBefore = 0;
};

// A curve of an equation at equal steps of temperature: installed, then the
// resistance of temperatures between the steps looks up within what a
// straight line over one step can be off by, measured on that step.
void CheckAgainstEquation(const char *name, std::function<double(double)> resistance, double from,
                          double to, double step)
{
    std::vector<double> values;
    // The small slack keeps the last point when repeated adding ends slightly above it. From -200
    // to 850 by 5 this gives 211 values.
    for (double t = from; t <= to + 1e-9; t += step)
        values.push_back(resistance(t));
    // A failed ASSERT leaves this helper alone; the calling test carries on with its next line.
    ASSERT_EQ(0, Install(name, from, step, values));
    SensorCurve *curve = SensorCurve_GetByName(name);
    ASSERT_NE(nullptr, curve);
    ASSERT_EQ(values.size(), curve->count);

    // What linear interpolation of the inverse misses within each step, and
    // what single precision adds (readings and result are floats).
    std::vector<double> stepError(values.size(), 0);
    // Written as i + 1 < size, since size - 1 would wrap around for an empty table. The last value
    // begins no step and keeps error 0.
    for (size_t i = 0; i + 1 < values.size(); i++) {
        // Samples the 19 inner twentieths of a step; at its two ends the line meets the curve and
        // the error is nothing.
        for (int k = 1; k < 20; k++) {
            double t = from + step * (i + k / 20.0);
            // f is how far the resistance has come between the two table values. The lookup turns
            // that share straight into a share of the step, so its distance from the true
            // temperature is the error to allow for.
            double f = (resistance(t) - values[i]) / (values[i + 1] - values[i]);
            stepError[i] = std::max(stepError[i], fabs(from + step * (i + f) - t));
        }
    }
    double worst = 0;
    // 997 is prime and divides neither 210 nor 120, the step counts of the two curves, so between
    // the ends no sample falls on a table point, where interpolation would have nothing to show.
    for (int k = 0; k <= 997; k++) {
        double t = from + (to - from) * k / 997.0;
        // At t = to the division gives the index of the last value, which begins no step; the
        // minimum moves it back to the last real one.
        size_t i = std::min(values.size() - 2, (size_t)((t - from) / step));
        double slope = (values[i + 1] - values[i]) / step;
        // 6e-8 is about the relative rounding of a float. Dividing the rounding of the resistance
        // by the slope turns ohms into degrees: near 0 °C, with about 1020 ohms at 3.9 ohms per
        // degree, it comes to some 3e-5 °C.
        double floats = 2 * 6e-8 * (values[i + 1] / slope) + 6e-8 * fabs(t) + 1e-6;
        double got = SensorCurve_Lookup(curve, (float)resistance(t));
        EXPECT_NEAR(t, got, stepError[i] + floats) << name << " at " << t << " °C";
        worst = std::max(worst, fabs(got - t));
    }
    printf("%s every %g °C from %g to %g: largest lookup error %.5f °C\n", name, step, from, to, worst);
    // Beyond the ends the curve clamps.
    EXPECT_FLOAT_EQ((float)from, SensorCurve_Lookup(curve, (float)resistance(from - 20)));
    // Both equations still rise 20 degrees past the end, so this reading does lie above the last
    // table value.
    EXPECT_FLOAT_EQ((float)to, SensorCurve_Lookup(curve, (float)resistance(to + 20)));
}

TEST_F(SensorCurveTest, Pt1000FromCallendarVanDusen)
{
    CheckAgainstEquation("PT1000", Pt1000, -200, 850, 5);
    // 0 and 100 °C are table points, at indices 40 and 60, so no interpolation error enters and
    // the tolerances can be tight.
    EXPECT_NEAR(0.0, SensorCurve_Lookup(SensorCurve_GetByName("PT1000"), 1000.0f), 1e-4);
    EXPECT_NEAR(100.0, SensorCurve_Lookup(SensorCurve_GetByName("PT1000"), 1385.055f), 1e-3);
}

TEST_F(SensorCurveTest, Ni1000FromItsStandardPolynomial)
{
    CheckAgainstEquation("NI1000", Ni1000, -60, 180, 2);
    // 0 °C is the table point at index 30, counted from -60 in steps of 2.
    EXPECT_NEAR(0.0, SensorCurve_Lookup(SensorCurve_GetByName("NI1000"), 1000.0f), 1e-4);
}

// The value looked up is start + step * (index + share of the segment). A reading of 150 in {100,
// 200, 300} is halfway through the first segment, so 0 + 10 * 0.5 = 5.
TEST_F(SensorCurveTest, LookupEndsDecreasingAndFlatSegments)
{
    struct Row {
        const char *name;
        std::vector<float> values;
        float start, step;
        // On a flat segment the first point wins, so 200 gives 10 and not 20. In {100, 300, 200}
        // the ends are tested first: 250 is above the last value and gives 20, although the first
        // pair spans it, while 150 gives 10 * 50 / 200 = 2.5. A reading that is not a number gives
        // the value at the last point.
        std::vector<std::pair<float, float>> readingAndValue;
    } rows[] = {
        {"increasing", {100, 200, 300}, 0, 10, {{150, 5}, {100, 0}, {50, 0}, {300, 20}, {400, 20}, {250, 15}}},
        {"decreasing", {300, 200, 100}, 0, 10, {{250, 5}, {50, 20}, {100, 20}, {300, 0}, {400, 0}, {150, 15}}},
        {"flat segment", {100, 200, 200, 300}, 0, 10, {{200, 10}, {150, 5}, {250, 25}}},
        {"all flat", {5, 5, 5}, 1, 1, {{5, 1}, {4, 1}, {6, 3}}},
        {"not monotonic: the ends first, then the first pair", {100, 300, 200}, 0, 10,
         {{250, 20}, {150, 2.5f}, {180, 4}}},
        {"negative start and step", {10, 20}, -5, -2, {{15, -6}, {0, -5}, {30, -7}}},
        {"not a number", {10, 20}, 0, 1, {{NAN, 1}}},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Built by hand and never registered. Its values point into the row's vector, so there is
        // nothing to dispose.
        SensorCurve curve = {};
        curve.start = row.start;
        curve.step = row.step;
        curve.count = (uint16_t)row.values.size();
        curve.values = row.values.data();
        for (auto [reading, value] : row.readingAndValue)
            EXPECT_FLOAT_EQ(value, SensorCurve_Lookup(&curve, reading)) << "reading " << reading;
    }
    // Without a curve the reading comes back unchanged. The single point below does the same, as
    // it makes no segment.
    EXPECT_FLOAT_EQ(42, SensorCurve_Lookup(nullptr, 42));
    float one[] = {7};
    SensorCurve single = {};
    single.count = 1;
    single.values = one;
    EXPECT_FLOAT_EQ(42, SensorCurve_Lookup(&single, 42));
}

// ---- installing -------------------------------------------------------------

TEST_F(SensorCurveTest, InstallRefusesWhatIsNotACurve)
{
    // One character over the limit of 24. It is kept in a variable because the loop uses its
    // character pointer after the list has been built.
    const std::string longName(25, 'n');
    for (const char *name : {"", ".", "..", "a/b", "a\\b", longName.c_str(), (const char *)nullptr}) {
        SCOPED_TRACE(name ? name : "(null)");
        // Cleared for each name, so the line found below must come from this attempt.
        g_TestLog_Lines.clear();
        EXPECT_EQ(-1, Install(name, 0, 1, {1, 2}));
        EXPECT_TRUE(TestLog_HasLine(std::string("ERR SensorCurve SensorCurve_Install: unsafe name '") +
                                    (name ? name : "(null)") + "'"));
        EXPECT_EQ(nullptr, SensorCurve_GetByName(name));
    }
    // 24 characters is the longest name accepted.
    EXPECT_EQ(0, Install(std::string(24, 'n').c_str(), 0, 1, {1, 2}));
    // The names "." and ".." are refused as wholes; dots in themselves are allowed.
    EXPECT_EQ(1, SensorCurve_IsSafeName("..."));

    // The name is good here, so the refusal is about the JSON being an array: -2, where a bad name
    // gives -1.
    json_t *array = json_array();
    EXPECT_EQ(-2, SensorCurve_Install("x", array));
    EXPECT_TRUE(TestLog_HasLine("ERR SensorCurve SensorCurve_Install: 'x' curve is not an object"));
    jansson_free(array);

    g_TestLog_Lines.clear();
    // A curve that fails validation always gives -3 from the install, while the log line carries
    // the validation's own code: -3 for a bad count here, -2 for missing or mistyped members
    // further down.
    EXPECT_EQ(-3, Install("x", 0, 1, {100}));
    EXPECT_TRUE(TestLog_HasLine("ERR SensorCurve SensorCurve: 'x' has invalid value count 1"));
    EXPECT_TRUE(TestLog_HasLine("ERR SensorCurve SensorCurve_Install: 'x' failed validation (-3)"));
    // The count is held in 16 bits, so 65535 is the most that fits; 65536 would wrap to 0.
    EXPECT_EQ(-3, Install("x", 0, 1, std::vector<double>(65536, 1.0)));
    EXPECT_EQ(0, Install("big", 0, 1, std::vector<double>(65535, 1.0)));

    // In turn: no step, a step given as text, values that are an object, and no start.
    for (const char *text : {R"({"start": 0, "values": [1, 2]})", R"({"start": 0, "step": "1", "values": [1, 2]})",
                             R"({"start": 0, "step": 1, "values": {}})", R"({"step": 1, "values": [1, 2]})"}) {
        SCOPED_TRACE(text);
        g_TestLog_Lines.clear();
        json_t *curve = jansson_parse(text);
        EXPECT_EQ(-3, SensorCurve_Install("x", curve));
        EXPECT_TRUE(TestLog_HasLine("ERR SensorCurve SensorCurve: 'x' missing/invalid start/step/values"));
        EXPECT_TRUE(TestLog_HasLine("ERR SensorCurve SensorCurve_Install: 'x' failed validation (-2)"));
        jansson_free(curve);
    }
    // Validation comes before writing, so none of the refused installs left a file.
    EXPECT_FALSE(fs::exists("sensors/x.json"));
}

TEST_F(SensorCurveTest, InstallReplacesTheFileAtomically)
{
    ASSERT_EQ(0, Install("x", 0, 10, {100, 200, 300}));
    json_t *written = jansson_load_file("sensors/x.json", 0, nullptr);
    ASSERT_NE(nullptr, written);
    json_t *expected = CurveObject(0, 10, {100, 200, 300});
    EXPECT_TRUE(json_equal(expected, written));
    char *text = json_dumps(expected, JSON_INDENT(2));
    // Compares the exact text, since the equality test above ignores layout.
    EXPECT_EQ(std::string(text), Test_ReadFile("sensors/x.json")) << "indented by two";
    json_free_t release;
    json_malloc_t allocate;
    // The text was allocated by whichever functions jansson is set to use, so it has to be
    // released by the matching one and not by a plain free.
    json_get_alloc_funcs(&allocate, &release);
    release(text);
    jansson_free(expected);
    jansson_free(written);
    EXPECT_EQ(std::vector<std::string>{"x.json"}, [] {
        std::vector<std::string> names;
        for (auto &e : fs::directory_iterator("sensors"))
            names.push_back(e.path().filename());
        return names;
    }()) << "no scratch copy left";

    // A write that cannot finish leaves the old file and the loaded curve.
    SensorCurve *curve = SensorCurve_GetByName("x");
    ASSERT_NE(nullptr, curve);
    std::string before = Test_ReadFile("sensors/x.json");
    // A folder under the scratch file's name keeps that file from being opened, which makes the
    // write fail before the real file is touched.
    fs::create_directory("sensors/x.tmp");
    g_TestLog_Lines.clear();
    EXPECT_EQ(-4, Install("x", 0, 1, {1, 2}));
    EXPECT_TRUE(TestLog_HasLine("ERR SensorCurve SensorCurve_Install: write sensors/x.json failed"));
    EXPECT_EQ(before, Test_ReadFile("sensors/x.json"));
    EXPECT_EQ(3, curve->count);
    fs::remove("sensors/x.tmp");

    // A loaded curve takes the new readings in place.
    ASSERT_EQ(0, Install("x", 50, 1, {7, 8}));
    // The address stays the same across the install, so code that holds the pointer sees the new
    // readings.
    EXPECT_EQ(curve, SensorCurve_GetByName("x"));
    EXPECT_EQ(2, curve->count);
    // 7.5 is halfway between 7 and 8, so the result is 50 + 1 * 0.5.
    EXPECT_FLOAT_EQ(50.5f, SensorCurve_Lookup(curve, 7.5f));

    // No folder can be made: nothing is written.
    fs::remove_all("sensors");
    // A plain file under the folder's name stops the folder from being created.
    Test_WriteFile("sensors", "a file");
    EXPECT_EQ(-4, Install("y", 0, 1, {1, 2}));
    fs::remove("sensors");
}

TEST_F(SensorCurveTest, FileMembersAreReadAsTheyMayCome)
{
    fs::create_directory("sensors");
    // Entries that are not numbers read as 0 and keep their place, so the later values stay at the
    // right step and the count stays 4. The measurement has 13 characters and is cut to 11.
    Test_WriteFile("sensors/m.json",
                   R"({"start": 1, "step": 2, "values": [100, "a", null, 300], "measurement": "millivolts-dc"})");
    Test_WriteFile("sensors/o.json", R"({"start": 0, "step": 1, "values": [0, 4]})");
    SensorCurve *m = SensorCurve_GetByName("m");
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(4, m->count);
    EXPECT_FLOAT_EQ(0, m->values[1]);
    EXPECT_FLOAT_EQ(0, m->values[2]);
    EXPECT_FLOAT_EQ(1, m->start);
    EXPECT_FLOAT_EQ(2, m->step);
    EXPECT_STREQ("millivolts-", m->measurement);
    EXPECT_STREQ("m", m->name);
    // A file that states no measurement gets Ohm.
    EXPECT_STREQ("Ohm", SensorCurve_GetByName("o")->measurement);
}

// ---- the registry -----------------------------------------------------------

TEST_F(SensorCurveTest, FailedNamesAreNotTriedAgainUntilCleared)
{
    // The failed load puts the name on the failed list, so the file created next goes unnoticed.
    EXPECT_EQ(nullptr, SensorCurve_GetByName("late"));
    EXPECT_TRUE(TestLog_HasLinePrefix("WRN SensorCurve SensorCurve: load sensors/late.json failed: "));
    fs::create_directory("sensors");
    Test_WriteFile("sensors/late.json", R"({"start": 0, "step": 1, "values": [0, 1]})");
    g_TestLog_Lines.clear();
    EXPECT_EQ(nullptr, SensorCurve_GetByName("late"));
    EXPECT_TRUE(g_TestLog_Lines.empty()) << "the file is not read again";

    // Each of these clears the failed list.
    std::vector<std::pair<const char *, std::function<void()>>> clearers = {
        {"listing", [] { jansson_free(SensorCurve_ListJSON()); }},
        {"installing", [] { Install("other", 0, 1, {1, 2}); }},
        {"deleting", [] { SensorCurve_Delete("other"); }},
    };
    for (auto &[name, clear] : clearers) {
        SCOPED_TRACE(name);
        // Drops the curve loaded in the round before; otherwise the lookup would be served from
        // memory and would not fail.
        SensorCurve_Dispose();
        fs::rename("sensors/late.json", "sensors/late.off");
        EXPECT_EQ(nullptr, SensorCurve_GetByName("late"));
        fs::rename("sensors/late.off", "sensors/late.json");
        // Still null with the file back in place, so the success after clear() is due to the
        // clearing alone.
        EXPECT_EQ(nullptr, SensorCurve_GetByName("late"));
        clear();
        EXPECT_NE(nullptr, SensorCurve_GetByName("late"));
    }
}

TEST_F(SensorCurveTest, RegistryHoldsThirtyTwoCurvesAndThirtyTwoFailures)
{
    // One file more than the registry has places; writing curve files is not bound by that limit.
    for (int i = 0; i < 33; i++)
        ASSERT_EQ(0, Install(("c" + std::to_string(i)).c_str(), 0, 1, {0, (double)i + 1}));
    for (int i = 0; i < 32; i++)
        ASSERT_NE(nullptr, SensorCurve_GetByName(("c" + std::to_string(i)).c_str())) << i;
    g_TestLog_Lines.clear();
    EXPECT_EQ(nullptr, SensorCurve_GetByName("c32"));
    EXPECT_TRUE(TestLog_HasLine("WRN SensorCurve SensorCurve: registry full (32), cannot load 'c32'"));
    EXPECT_EQ(32, SensorCurve_LoadedCount());
    EXPECT_NE(nullptr, SensorCurve_GetByName("c5")) << "loaded curves are still served";

    // Empties the loaded curves and the failed names alike, so the failures below are counted from
    // zero.
    SensorCurve_Dispose();
    // f0 to f31 fill the failed list. f32 fails as well but finds no room, so its file is looked
    // for again the next time.
    for (int i = 0; i < 33; i++)
        EXPECT_EQ(nullptr, SensorCurve_GetByName(("f" + std::to_string(i)).c_str()));
    EXPECT_EQ(32, SensorCurve_FailedCount());
    Test_WriteFile("sensors/f0.json", R"({"start": 0, "step": 1, "values": [0, 1]})");
    Test_WriteFile("sensors/f32.json", R"({"start": 0, "step": 1, "values": [0, 1]})");
    EXPECT_EQ(nullptr, SensorCurve_GetByName("f0")) << "remembered";
    EXPECT_NE(nullptr, SensorCurve_GetByName("f32")) << "not remembered, so tried again";
}

TEST_F(SensorCurveTest, DeleteRemovesTheFileButNotTheLoadedCurve)
{
    ASSERT_EQ(0, Install("gone", 0, 10, {100, 200}));
    SensorCurve *curve = SensorCurve_GetByName("gone");
    ASSERT_NE(nullptr, curve);
    EXPECT_EQ(0, SensorCurve_Delete("gone"));
    EXPECT_FALSE(fs::exists("sensors/gone.json"));
    EXPECT_EQ(curve, SensorCurve_GetByName("gone"));
    // The pointer taken before the delete still works: (150 - 100) / 100 * 10 = 5.
    EXPECT_FLOAT_EQ(5, SensorCurve_Lookup(curve, 150));

    g_TestLog_Lines.clear();
    // With the file already gone the removal fails with -2, apart from the -1 for a refused name.
    EXPECT_EQ(-2, SensorCurve_Delete("gone"));
    EXPECT_TRUE(TestLog_HasLine("WRN SensorCurve SensorCurve_Delete: remove sensors/gone.json failed"));
    EXPECT_EQ(-1, SensorCurve_Delete("../config"));
    EXPECT_TRUE(TestLog_HasLine("ERR SensorCurve SensorCurve_Delete: unsafe name '../config'"));
    EXPECT_EQ(-1, SensorCurve_Delete(nullptr));
    EXPECT_TRUE(TestLog_HasLine("ERR SensorCurve SensorCurve_Delete: unsafe name '(null)'"));
}

// ---- listing ----------------------------------------------------------------

TEST_F(SensorCurveTest, ListNamesEveryCurveFileThatParses)
{
    // A missing folder gives an empty array and not null.
    json_t *empty = SensorCurve_ListJSON();
    ASSERT_TRUE(json_is_array(empty));
    EXPECT_EQ(0u, json_array_size(empty));
    jansson_free(empty);

    fs::create_directory("sensors");
    Test_WriteFile("sensors/a.json", R"({"name": "Alpha", "measurement": "mA", "start": 0, "step": 1, "values": [1, 2]})");
    Test_WriteFile("sensors/b.json", R"({"start": 0, "step": 1, "values": [1, 2]})");
    Test_WriteFile("sensors/bad.json", "{not json");
    // Nothing stands before the extension, so there is no name to list, and readme.txt has the
    // wrong extension.
    Test_WriteFile("sensors/.json", "{}");
    Test_WriteFile("sensors/readme.txt", "{}");
    // An empty object is listed too, because listing does not check for curve data. The 26-letter
    // name is cut to 24, ending in x.
    Test_WriteFile("sensors/abcdefghijklmnopqrstuvwxyz.json", "{}");
    json_t *list = SensorCurve_ListJSON();
    EXPECT_TRUE(TestLog_HasLinePrefix("WRN SensorCurve SensorCurve: list skip sensors/bad.json: "));
    // A set, because the order in which a folder is read is not fixed.
    std::set<std::string> rows;
    for (size_t i = 0; i < json_array_size(list); i++) {
        json_t *item = json_array_get(list, i);
        rows.insert(std::string(jansson_readString(item, "name")) + "|" + jansson_readString(item, "display") +
                    "|" + jansson_readString(item, "measurement"));
    }
    // Without a name member the display text is the file's name, and without a measurement it is
    // Ohm. The first row shows that the name comes from the file, a, even when the file calls
    // itself Alpha.
    EXPECT_EQ((std::set<std::string>{"a|Alpha|mA", "b|b|Ohm",
                                     "abcdefghijklmnopqrstuvwx|abcdefghijklmnopqrstuvwx|Ohm"}),
              rows);
    jansson_free(list);
}

}  // namespace

// ctest-labels: unit
// The optimum-start model file "POS/<uuid>.pos": its bytes read back by an
// independent decoder (Python's struct and zlib), a bit-exact round trip of
// the filter and the planner's tables, every reason a file is refused (the
// variants made with Python, checksum recomputed) with the file set aside
// and learning started again, the scratch copy of an interrupted save, the
// hourly save and its retry, Reset and Dispose.

#include "Libs/OptimumStart/OptimumStart_Model.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "Libs/OptimumStart/OptimumStart_Plan.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The tests that touch the disk share this path, relative to the working directory. The model
// keeps up to two neighbours beside it: the name plus ".tmp" for a save in progress and the name
// plus ".bad" for a refused file. A test that changes the path must therefore change what it
// expects of the neighbours and of the log lines, which begin with it.
const char kPath[] = "POS/00000000-0000-4000-8000-000000000616.pos";

// Each test starts without a "POS" folder and with an empty list of log lines, and ends by
// checking that everything allocated through the counted allocator was given back.
class ModelFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The error code overload does not throw, so a first run without the folder passes. It
        // also removes a plain file named "POS", which one test leaves in the folder's place.
        std::error_code ec;
        fs::remove_all("POS", ec);
        // Taken before the logger starts, so the logger's own allocations count as part of what
        // must be returned.
        live = g_WAllocator_Test.live;
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
    }
    void TearDown() override
    {
        // The shutdown must come before the comparison, because the baseline was read while the
        // logger was not yet running.
        VLog_Shutdown();
        EXPECT_EQ(live, g_WAllocator_Test.live);
    }
    // A model with a planner whose tables hold something, stepped for a few
    // hours so that its covariance is no longer diagonal.
    void Learn(OptimumStart_Model &m, OptimumStart_Plan &plan, uint8_t mask, int32_t type = 0)
    {
        // The ASSERT macros return from this helper only. The calling test goes on after a failure
        // here, though it is still marked failed.
        ASSERT_EQ(0, OptimumStart_Plan_Initialize(&plan, nullptr));
        for (int h = 0; h < 24; h++) {
            // The values run from -1.0 at hour 0 to 1.3 at hour 23, so a swapped or shifted table
            // entry would show in the comparison.
            plan.hourlyBias[h] = 0.1f * (float)h - 1.0f;
            plan.hourlyWeight[h] = 600.0f * (float)h;
        }
        // Seven heat-ups planned at 3600 s, with real times from 3600 to 5400 s. The ring keeps
        // the relative error, so the last entry is (5400 - 3600) / 3600 = 0.5. Seven entries do
        // not fill the ring's 20 places, so count and next both stand at 7.
        for (int i = 0; i < 7; i++)
            OptimumStart_Plan_RecordHeatup(&plan, 3600, 3600 + 300.0 * i);
        plan.pauseCounter = 5;
        OptimumStart_ExtensionOps ops;
        // Fills the callbacks with which the model stores the planner's tables in its own file.
        // They work on this plan, so it has to outlive the model's saves.
        OptimumStart_Plan_Extension(&plan, &ops);
        const OptimumStart_Installer in{12, 0.4, type};
        // 0 means a cold start. It holds only while no file lies at kPath, so the folder must be
        // empty when this helper is called.
        ASSERT_EQ(0, OptimumStart_Model_InitializeEx(&m, &in, mask, kPath, &ops));
        double ti = 15;
        // 181 steps a minute apart, both ends included, so the last epoch is 1800000000 + 10800.
        for (int i = 0; i <= 180; i++) {
            OptimumStart_ModelInput step{};
            // This clock counts milliseconds while epoch counts seconds, hence 60000 against 60
            // for the same minute.
            step.now = 1000000 + (uint64_t)i * 60000;
            step.epoch = 1800000000 + (uint64_t)i * 60;
            // Half an hour of heating at 0.02 K a minute and half an hour of cooling at 0.01 K, in
            // step with the heat demand below, gives a net rise of 0.3 K an hour.
            ti += i % 60 < 30 ? 0.02 : -0.01;
            step.indoor = ti;
            step.outdoor = -2;
            step.outdoorUsable = 1;
            step.wind = 3;
            step.solar = 0.2;
            step.weatherFresh = 1;
            step.heatDemand = i % 60 < 30 ? 100 : 0;
            step.timeToNext = 86400;
            step.timeToEnd = 90000;
            (void)OptimumStart_Model_Step(&m, &step);
        }
    }
    std::string Python(const std::string &program, int *code)
    {
        return Test_RunPython(program, "", code);
    }
    uint64_t live = 0;
};

// The layout is a 56-byte header, F bytes of filter, E bytes of planner data and a CRC-32 over all
// that goes before. This text passes through snprintf first, so "%%dd" reaches Python as "%dd",
// which then becomes "10d" for ten states. Any other percent sign added here must be doubled too.
const char kDecoder[] = R"x(
import json, struct, zlib
b = open('%s', 'rb').read()
magic, fv, mv, mask, btype, z0 = struct.unpack_from('<4sHHBBH', b, 0)
learned, = struct.unpack_from('<d', b, 12)
updates, outliers, episodes, gaps, E, F = struct.unpack_from('<6I', b, 20)
epoch, z1 = struct.unpack_from('<QI', b, 44)
crc, = struct.unpack_from('<I', b, len(b) - 4)
pekf = b[56:56 + F]
n = pekf[6]
x = struct.unpack_from('<%%dd' %% n, pekf, 8)
ext = b[56 + F:56 + F + E]
bias = struct.unpack_from('<24f', ext, 8)
ring = struct.unpack_from('<20f', ext, 200)
count, nxt = ext[280], ext[281]
pauses, = struct.unpack_from('<I', ext, 284)
print(json.dumps({'magic': magic.decode(), 'fv': fv, 'mv': mv, 'mask': mask, 'type': btype, 'zero': z0 + z1,
  'learned': learned, 'updates': updates, 'outliers': outliers, 'episodes': episodes, 'gaps': gaps,
  'E': E, 'F': F, 'epoch': epoch, 'size': len(b), 'crc_ok': crc == zlib.crc32(b[:-4]),
  'pekf': pekf[:4].decode(), 'n': n, 'm': pekf[7], 'x': x, 'posp': ext[:4].decode(), 'posp_version': ext[4],
  'bias': bias, 'ring': ring, 'count': count, 'next': nxt, 'pauses': pauses}))
)x";

TEST_F(ModelFile, SavedBytesDecodeIndependentlyAndReadBackBitExact)
{
    OptimumStart_Model m;
    OptimumStart_Plan plan;
    // Mask 3 gives the filter ten states; mask 0, used by the other tests, gives eight.
    Learn(m, plan, 3, 1);
    ASSERT_EQ(0, OptimumStart_Model_Save(&m));
    EXPECT_EQ(0, m.dirty);

    char program[sizeof kDecoder + 100];
    std::snprintf(program, sizeof program, kDecoder, kPath);
    int code = -1;
    const std::string out = Python(program, &code);
    ASSERT_EQ(0, code) << out;
    json_t *d = json_loads(out.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, d);
    // json_number_value gives 0 for a key that was not printed, so the names used below must match
    // those in kDecoder.
    auto num = [d](const char *k) { return json_number_value(json_object_get(d, k)); };
    auto str = [d](const char *k) { return std::string(json_string_value(json_object_get(d, k))); };
    EXPECT_EQ("POSM", str("magic"));
    EXPECT_EQ(2, num("fv"));
    EXPECT_EQ(2, num("mv"));
    EXPECT_EQ(3, num("mask"));
    EXPECT_EQ(1, num("type"));
    // The sum of the two header fields that must stay zero, at offsets 10 and 52.
    EXPECT_EQ(0, num("zero"));
    // Exact comparison works because Python prints a double with enough digits to read back the
    // same value.
    EXPECT_EQ(m.learnedTime, num("learned"));
    EXPECT_EQ(m.updates, num("updates"));
    EXPECT_EQ(m.outliers, num("outliers"));
    EXPECT_EQ(m.fullDemandEpisodes, num("episodes"));
    EXPECT_EQ(m.gaps, num("gaps"));
    // 8 bytes of filter header, 10 doubles for x and 100 for P: 8 + 80 + 800 = 888.
    EXPECT_EQ(888, num("F"));
    EXPECT_EQ(288, num("E"));
    // 56 + 888 + 288 + 4 bytes of checksum.
    EXPECT_EQ(1236, num("size"));
    EXPECT_EQ(1800000000 + 180 * 60, num("epoch"));
    EXPECT_TRUE(json_is_true(json_object_get(d, "crc_ok")));
    EXPECT_EQ("PEKF", str("pekf"));
    EXPECT_EQ(10, num("n"));
    EXPECT_EQ(1, num("m"));
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(m.filter.x[i], json_number_value(json_array_get(json_object_get(d, "x"), i)));
    EXPECT_EQ("POSP", str("posp"));
    EXPECT_EQ(1, num("posp_version"));
    for (int h = 0; h < 24; h++)
        EXPECT_EQ(plan.hourlyBias[h], json_number_value(json_array_get(json_object_get(d, "bias"), h)));
    EXPECT_EQ(7, num("count"));
    EXPECT_EQ(7, num("next"));
    EXPECT_EQ(5, num("pauses"));
    EXPECT_FLOAT_EQ(300.0f / 3600 * 6, (float)json_number_value(json_array_get(json_object_get(d, "ring"), 6)));
    json_decref(d);

    // Read back into a fresh model and planner.
    OptimumStart_Plan plan2;
    ASSERT_EQ(0, OptimumStart_Plan_Initialize(&plan2, nullptr));
    OptimumStart_ExtensionOps ops;
    OptimumStart_Plan_Extension(&plan2, &ops);
    OptimumStart_Model back;
    const OptimumStart_Installer in{12, 0.4, 1};
    // 1 means the state came from the file. The mask and building type must equal the saved ones,
    // or the file would be refused.
    ASSERT_EQ(1, OptimumStart_Model_InitializeEx(&back, &in, 3, kPath, &ops));
    EXPECT_EQ(1, back.loaded);
    // Loading is not starting: the model still waits for its first measurement, so the step below
    // reports Started.
    EXPECT_EQ(0, back.started);
    EXPECT_EQ(0, std::memcmp(m.filter.x, back.filter.x, sizeof(double) * 10));
    EXPECT_EQ(0, std::memcmp(m.filter.P, back.filter.P, sizeof(double) * 100));
    EXPECT_EQ(m.learnedTime, back.learnedTime);
    EXPECT_EQ(m.updates, back.updates);
    EXPECT_EQ(m.lastEpoch, back.savedEpoch);
    EXPECT_EQ(0, std::memcmp(plan.hourlyBias, plan2.hourlyBias, sizeof plan.hourlyBias));
    EXPECT_EQ(0, std::memcmp(plan.hourlyWeight, plan2.hourlyWeight, sizeof plan.hourlyWeight));
    EXPECT_EQ(0, std::memcmp(plan.ring, plan2.ring, sizeof plan.ring));
    EXPECT_EQ(5u, plan2.pauseCounter);
    // Only x and P come from the file: the limits are the cold start's.
    EXPECT_EQ(0.05, back.filter.maxStep[2]);
    EXPECT_EQ(0.0225, back.filter.r[0]);

    // The first step starts from the loaded state, the masonry variance
    // inflated for the time since the saved epoch (one hour here).
    const double p11 = back.filter.P[1 * 10 + 1];
    OptimumStart_ModelInput step{};
    // A small value, as after a restart. The elapsed hour shows only in epoch, which is compared
    // with the saved one.
    step.now = 5000;
    step.epoch = m.lastEpoch + 3600;
    step.indoor = 17;
    step.outdoor = 0;
    step.outdoorUsable = 1;
    step.weatherFresh = 1;
    step.timeToNext = step.timeToEnd = 86400;
    EXPECT_EQ(OptimumStart_Started, OptimumStart_Model_Step(&back, &step));
    EXPECT_DOUBLE_EQ(p11 + 0.05, back.filter.P[1 * 10 + 1]);
    EXPECT_EQ(m.filter.x[1], back.filter.x[1]);
    // The indoor state takes the new measurement, while the masonry state above keeps its learned
    // value.
    EXPECT_EQ(17, back.filter.x[0]);
    EXPECT_EQ(1, back.good.valid);
}

// Variants of a saved file, made by Python with the checksum recomputed
// unless the variant is about the checksum.
const char kVariant[] = R"x(
import struct, sys, zlib
b = bytearray(open('%s', 'rb').read())
kind = '%s'
fix = True
if kind == 'short': b = b[:59]; fix = False
elif kind == 'magic': b[0:4] = b'POSX'
elif kind == 'flip': b[56 + 100] ^= 1; fix = False
elif kind == 'file': b[4] = 3
elif kind == 'model': b[6] = 1
elif kind == 'size': struct.pack_into('<I', b, 36, struct.unpack_from('<I', b, 36)[0] + 4)
elif kind == 'pekf': b[56:60] = b'PEKX'
elif kind == 'pekfn': b[56 + 6] = 9
elif kind == 'bounds': struct.pack_into('<d', b, 56 + 8 + 2 * 8, 10.0)
elif kind == 'learned': struct.pack_into('<d', b, 12, -5.0)
elif kind == 'ring': b[56 + 584 + 280] = 21
elif kind == 'big': b = b[:-4] + bytes(4097 - len(b)) + b[-4:]; fix = False
if fix: b[-4:] = struct.pack('<I', zlib.crc32(bytes(b[:-4])))
open('%s', 'wb').write(bytes(b))
)x";

TEST_F(ModelFile, EveryRefusedFileIsSetAsideAndLearningStartsAgain)
{
    // Type 0 stands for the saved type 1, so only the row with type 2 disagrees with the file. The
    // kind "none" alters no bytes: there the caller's mask or type causes the refusal.
    struct {
        const char *kind;
        uint8_t mask;
        int32_t type;
        int result;
        const char *reason;  // the warning after the path
    } cases[] = {
        {"short", 0, 0, 0, "discarded (not a model file)"},
        {"magic", 0, 0, 0, "discarded (not a model file)"},
        {"flip", 0, 0, 0, "discarded (bad checksum)"},
        {"file", 0, 0, 0, "discarded (file version)"},
        {"model", 0, 0, 0, "discarded (model version)"},
        {"none", 1, 0, 0, "discarded (term mask)"},
        {"none", 0, 2, 0, "discarded (building type)"},
        {"size", 0, 0, 0, "discarded (size)"},
        {"pekf", 0, 0, 0, "discarded (filter state)"},
        {"pekfn", 0, 0, 0, "discarded (filter state)"},
        {"bounds", 0, 0, 0, "discarded (state outside the bounds)"},
        {"big", 0, 0, 0, "could not be read, cold start"},
        {"learned", 0, 0, 1, nullptr},
        {"ring", 0, 0, 1, "planner data discarded, model kept"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " mask " + std::to_string(c.mask) + " type " + std::to_string(c.type));
        std::error_code ec;
        fs::remove_all("POS", ec);
        g_TestLog_TagLines.clear();
        {
            // Saved with mask 0, so the filter takes 584 bytes, on which the offsets in kVariant
            // rely.
            OptimumStart_Model m;
            OptimumStart_Plan plan;
            Learn(m, plan, 0, 1);
            ASSERT_EQ(0, OptimumStart_Model_Save(&m));
        }
        char program[sizeof kVariant + 300];
        // "short" leaves 59 bytes, one less than header and checksum need. "size" raises the
        // planner length at offset 36 by 4, so the lengths no longer add up. "ring" claims 21
        // entries where 20 fit, and "big" pads the file to 4097 bytes.
        std::snprintf(program, sizeof program, kVariant, kPath, c.kind, kPath);
        int code = -1;
        const std::string out = Python(program, &code);
        ASSERT_EQ(0, code) << out;
        // The bytes after the change, to be compared with the file that was set aside.
        const std::string before = Test_ReadFile(kPath);

        OptimumStart_Plan plan;
        ASSERT_EQ(0, OptimumStart_Plan_Initialize(&plan, nullptr));
        OptimumStart_ExtensionOps ops;
        OptimumStart_Plan_Extension(&plan, &ops);
        OptimumStart_Model m;
        // The first value differs from the 12 used when saving, yet "learned" and "ring" still
        // load: it is not compared with the file.
        const OptimumStart_Installer in{0, 0.4, c.type == 0 ? 1 : c.type};
        EXPECT_EQ(c.result, OptimumStart_Model_InitializeEx(&m, &in, c.mask, kPath, &ops));
        if (c.reason) {
            EXPECT_EQ(1, TestLog_CountTagLines(std::string("OptimumStart|") + kPath + ": " + c.reason));
        }
        if (c.result == 1) {
            EXPECT_EQ(1, m.loaded);
            // A refused block leaves the tables as they were.
            EXPECT_EQ(std::string(c.kind) == "ring" ? 0 : 7, plan.ringCount);
            if (std::string(c.kind) == "learned") {
                // A negative learning time is reset to 0 and the rest of the model is kept.
                EXPECT_EQ(0, m.learnedTime);
            }
            continue;
        }
        // A cold start from the installer's parameters.
        EXPECT_EQ(0, m.loaded);
        EXPECT_EQ(0u, m.updates);
        EXPECT_EQ(10.0, m.filter.x[0]);
        EXPECT_EQ(0.0225, m.filter.P[0]);
        // The oversized file is reported as unreadable, not as discarded, so it is left out of
        // this check.
        if (std::string(c.kind) != "big") {
            // Set aside, not lost, and the next save writes a good file.
            EXPECT_FALSE(fs::exists(kPath));
            EXPECT_EQ(before, Test_ReadFile(std::string(kPath) + ".bad"));
        }
        m.dirty = 1;
        ASSERT_EQ(0, OptimumStart_Model_Save(&m));
        OptimumStart_Model again;
        // The new file carries this case's mask and type. It loads without the planner's callbacks
        // too, so the planner data is optional to the reader.
        EXPECT_EQ(1, OptimumStart_Model_Initialize(&again, &in, c.mask, kPath));
    }
}

TEST_F(ModelFile, AnInterruptedSaveLeavesTheFileOrAScratchCopyThatIsUsed)
{
    OptimumStart_Model m;
    OptimumStart_Plan plan;
    Learn(m, plan, 0);
    ASSERT_EQ(0, OptimumStart_Model_Save(&m));
    const std::string scratch = std::string(kPath) + ".tmp";
    const OptimumStart_Installer in{12, 0.4, 0};

    // A scratch copy beside the file is a leftover: removed.
    ASSERT_TRUE(Test_WriteFile(scratch, "half a save"));
    OptimumStart_Model a;
    EXPECT_EQ(1, OptimumStart_Model_Initialize(&a, &in, 0, kPath));
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_EQ(1, TestLog_CountTagLines(scratch + ": removing the leftover scratch file of an interrupted save"));

    // A scratch copy without the file is the last save: promoted and read.
    fs::rename(kPath, scratch);
    OptimumStart_Model b;
    EXPECT_EQ(1, OptimumStart_Model_Initialize(&b, &in, 0, kPath));
    EXPECT_TRUE(fs::exists(kPath));
    EXPECT_FALSE(fs::exists(scratch));
    // Eight doubles, as mask 0 has eight states.
    EXPECT_EQ(0, std::memcmp(m.filter.x, b.filter.x, sizeof(double) * 8));

    // Reset deletes both and cold-starts; the counters of recoveries stay.
    ASSERT_TRUE(Test_WriteFile(scratch, "x"));
    b.recoveries = 2;
    EXPECT_EQ(0, OptimumStart_Model_Reset(&b));
    EXPECT_FALSE(fs::exists(kPath));
    EXPECT_FALSE(fs::exists(scratch));
    EXPECT_EQ(0, b.loaded);
    EXPECT_EQ(0, b.learnedTime);
    EXPECT_EQ(2u, b.recoveries);
    EXPECT_EQ(-1, OptimumStart_Model_Reset(nullptr));
}

TEST_F(ModelFile, DirtyModelsAreSavedHourlyAndAFailedSaveIsRetried)
{
    // "POS" is a file: the folder cannot be made, the save fails.
    ASSERT_TRUE(Test_WriteFile("POS", "in the way"));
    OptimumStart_Model m;
    const OptimumStart_Installer in{0, 0.4, 0};
    ASSERT_EQ(0, OptimumStart_Model_Initialize(&m, &in, 0, kPath));
    OptimumStart_ModelInput step{};
    step.indoor = 15;
    step.outdoor = 0;
    step.outdoorUsable = 1;
    step.weatherFresh = 1;
    step.timeToNext = step.timeToEnd = 86400;
    // Only the millisecond clock moves. The epoch stays 0, so the hourly save is timed by now
    // alone.
    auto at = [&](uint64_t minute) {
        step.now = 10000 + minute * 60000;
        (void)OptimumStart_Model_Step(&m, &step);
    };
    at(0);
    for (uint64_t minute = 1; minute < 60; minute++)
        at(minute);
    EXPECT_EQ(0, TestLog_CountTagLines("save failed"));
    // The first try comes 60 minutes after the first step, and its failure leaves the model dirty.
    at(60);
    EXPECT_EQ(1, TestLog_CountTagLines(std::string("OptimumStart|") + kPath + ": save failed ("));
    EXPECT_EQ(1, m.dirty);
    // The way cleared, the next try is an hour later.
    fs::remove("POS");
    // Minutes 61 to 119 write nothing although the way is clear: a failed try waits a full hour
    // like a successful one.
    for (uint64_t minute = 61; minute < 120; minute++)
        at(minute);
    EXPECT_FALSE(fs::exists(kPath));
    at(120);
    EXPECT_TRUE(fs::exists(kPath));
    // The count covers the whole test, so still 1 means the second try logged no failure.
    EXPECT_EQ(1, TestLog_CountTagLines("save failed"));

    // Dispose saves a dirty model.
    at(121);
    ASSERT_EQ(1, m.dirty);
    // Removed so that its return can only be the work of Dispose.
    fs::remove(kPath);
    OptimumStart_Model_Dispose(&m);
    EXPECT_TRUE(fs::exists(kPath));
    EXPECT_EQ(0, m.dirty);

    // Out of bounds: not saved.
    m.filter.x[2] = 100;
    m.dirty = 1;
    EXPECT_EQ(-4, OptimumStart_Model_Save(&m));
    EXPECT_EQ(1, TestLog_CountTagLines(std::string(kPath) + ": state outside the bounds, not saved"));
}

TEST_F(ModelFile, AnExtensionThatWouldPassTheLargestFileIsLeftOut)
{
    struct Big {
        // With 60 bytes of header and checksum and 584 of filter, this makes a file of 4097 bytes,
        // one over the limit.
        static int Size(void *) { return 4096 - 60 - 584 + 1; }
        static int Write(void *, uint8_t *, size_t) { return 0; }
        static int Fail(void *, uint8_t *, size_t) { return -1; }
    };
    for (auto write : {Big::Write, Big::Fail}) {
        std::error_code ec;
        fs::remove_all("POS", ec);
        // The first round reports too large a size with a writer that would succeed; the second a
        // size that fits with a writer that fails. Each round thus tests one reason alone.
        OptimumStart_ExtensionOps ops{nullptr, write == Big::Write ? Big::Size : Plan_ExtSize, write, nullptr};
        OptimumStart_Model m;
        const OptimumStart_Installer in{0, 0.4, 0};
        ASSERT_EQ(0, OptimumStart_Model_InitializeEx(&m, &in, 0, kPath, &ops));
        ASSERT_EQ(0, OptimumStart_Model_Save(&m));
        EXPECT_EQ(60u + 584, fs::file_size(kPath));  // no extension in either case
        OptimumStart_Model back;
        // The callbacks have no reader, and the model loads because the file holds no planner
        // data.
        EXPECT_EQ(1, OptimumStart_Model_InitializeEx(&back, &in, 0, kPath, &ops));
    }
}

TEST(ModelFilePath, PathForBlock)
{
    char path[128];
    EXPECT_EQ(0, OptimumStart_Model_PathForBlock(path, sizeof path, "00000000-0000-4000-8000-000000000616"));
    EXPECT_STREQ("POS/00000000-0000-4000-8000-000000000616.pos", path);
    // The path has 4 + 36 + 4 = 44 characters and needs 45 bytes with its terminator, so 44 fails
    // here and 45 passes below.
    char small[44];
    EXPECT_EQ(-1, OptimumStart_Model_PathForBlock(small, sizeof small, "00000000-0000-4000-8000-000000000616"));
    EXPECT_EQ(0, OptimumStart_Model_PathForBlock(path, 45, "00000000-0000-4000-8000-000000000616"));
    EXPECT_EQ(-1, OptimumStart_Model_PathForBlock(nullptr, 10, "a"));
    EXPECT_EQ(-1, OptimumStart_Model_PathForBlock(path, 0, "a"));
    EXPECT_EQ(-1, OptimumStart_Model_PathForBlock(path, sizeof path, nullptr));
    OptimumStart_Model m;
    const OptimumStart_Installer in{0, 0.4, 0};
    EXPECT_EQ(-1, OptimumStart_Model_Initialize(&m, &in, 0, std::string(128, 'a').c_str()));
    EXPECT_EQ(-1, OptimumStart_Model_Initialize(&m, nullptr, 0, kPath));
    EXPECT_EQ(-1, OptimumStart_Model_Initialize(nullptr, &in, 0, kPath));
    // A null path is allowed and gives a model that lives in memory only, unlike a null model or
    // null installer values.
    EXPECT_EQ(0, OptimumStart_Model_Initialize(&m, &in, 0, nullptr));
    EXPECT_EQ(0, OptimumStart_Model_Save(&m));  // no path: nothing to do
}

}  // namespace

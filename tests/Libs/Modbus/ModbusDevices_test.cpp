// Modbus register maps (every combine mode, both word orders, scale and
// offset, against Python's struct), master devices on a link (subscriptions,
// value intake, writes, limits), slave devices and the Modbus service, with
// the stand-in daemon on the far side of the socket.

#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/Modbus/ModbusMasterRegistry.h"
#include "Libs/Modbus/ModbusPoint.h"
#include "Libs/Modbus/ModbusService.h"
#include "Libs/Modbus/ModbusSlaveDevice.h"

#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace vdtest;

namespace {

const std::string kFake = VESK_SOURCE_DIR "/tests/peers/modbus_fake_daemon.py";

// ---- register maps ---------------------------------------------------------------

struct MapRow {
    const char *name;
    const char *mode;
    // Register contents in address order, as the slave would send them.
    std::vector<uint16_t> words;
    // The combined value is raw x scale + offset: 250 with 0.1 and 20 gives 45.
    float scale;
    float offset;
    const char *type;      // the point's type
    const char *expected;  // ComValue text of the combined value
};

// Builds a map directly, without JSON, with its words already filled in so that it can be combined
// at once. The registers are given consecutive addresses from 100 under function 3.
ModbusPoint MakeMap(VirtualPoint *point, const char *mode, const std::vector<uint16_t> &words, float scale,
                    float offset)
{
    ModbusPoint mp{};
    mp.point = point;
    mp.combine = ModbusCombine_Parse(mode);
    mp.scale = scale;
    mp.offset = offset;
    mp.registerCount = (int)words.size();
    for (size_t i = 0; i < words.size(); i++) {
        mp.registers[i] = {3, (uint16_t)(100 + i), words[i], 1};
    }
    return mp;
}

// Lets Python evaluate an expression to bytes and returns them as 16-bit words, high byte first.
// The number of bytes must be even.
std::vector<uint16_t> PyWords(const std::string &expr)
{
    // The words are printed in decimal with blanks between them, which the stream below reads
    // until the text ends.
    std::string out = Test_RunPython("import struct\nb=" + expr +
                                     "\nprint(' '.join(str(x) for x in struct.unpack('>%dH' % (len(b)//2), b)))\n");
    std::vector<uint16_t> words;
    std::istringstream in(out);
    unsigned w;
    while (in >> w)
        words.push_back((uint16_t)w);
    return words;
}

class ModbusMapTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        test.Register();
    }
};

TEST_F(ModbusMapTest, CombineEveryModeAndSplitBack)
{
    // Words of the float modes come from Python's struct (IEEE 754), the
    // little-endian word orders reversed word by word.
    std::vector<uint16_t> f32 = PyWords("struct.pack('>f', 1.0)");
    std::vector<uint16_t> f32x = PyWords("struct.pack('>f', -12.5)");
    std::vector<uint16_t> f64 = PyWords("struct.pack('>d', 3.14159265358979)");
    // Reverses the order of the words and leaves the bytes within each word alone, which is what
    // the "_le" modes mean here.
    auto rev = [](std::vector<uint16_t> w) { return std::vector<uint16_t>(w.rbegin(), w.rend()); };
    // Checks the reference itself first: 1.0 is 0x3F800000, so failures further down are not due
    // to the helper.
    ASSERT_EQ((std::vector<uint16_t>{0x3F80, 0x0000}), f32);
    // With words 1 and 2, "be" gives 1 x 65536 + 2 = 65538 and "le" gives 2 x 65536 + 1 = 131073.
    // The rows around 2^24 + 1 would lose their last digit in single precision, and
    // 9223372036854775809 would lose its own even in double. The signed rows check that the top
    // bit of the combined word carries the sign.
    MapRow rows[] = {
        {"raw16", "raw16", {0xFFFF}, 1, 0, "UI32", "UI32(65535)"},
        {"raw16s negative", "raw16s", {0xFFFF}, 1, 0, "I32", "I32(-1)"},
        {"raw16s scaled", "raw16s", {250}, 0.1f, 20, "FLOAT", "FLOAT(45.00)"},
        {"uint32_be", "uint32_be", {0x0001, 0x0002}, 1, 0, "UI32", "UI32(65538)"},
        {"uint32_le", "uint32_le", {0x0001, 0x0002}, 1, 0, "UI32", "UI32(131073)"},
        {"uint32 above 2^24 stays exact", "uint32_be", {0x0100, 0x0001}, 1, 0.0f, "UI32", "UI32(16777217)"},
        {"int32_be", "int32_be", {0xFFFF, 0xFFFE}, 1, 0, "I32", "I32(-2)"},
        {"int32_le", "int32_le", {0xFFFE, 0xFFFF}, 1, 0, "I32", "I32(-2)"},
        {"float32_be", "float32_be", f32, 1, 0, "FLOAT", "FLOAT(1.00)"},
        {"float32_le", "float32_le", rev(f32), 1, 0, "FLOAT", "FLOAT(1.00)"},
        {"float32 scaled", "float32_be", f32x, 2, 1, "FLOAT", "FLOAT(-24.00)"},
        {"uint64_be all bits", "uint64_be", {0x8000, 0x0000, 0x0000, 0x0001}, 1, 0, "UI64",
         "UI64(9223372036854775809)"},
        {"uint64_le", "uint64_le", {0x0001, 0x0000, 0x0000, 0x8000}, 1, 0, "UI64", "UI64(9223372036854775809)"},
        {"uint64 counter with offset", "uint64_be", {0x0000, 0x0000, 0x0100, 0x0001}, 1, 1, "UI64",
         "UI64(16777218)"},
        {"int64_be", "int64_be", {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFD}, 1, 0, "I64", "I64(-3)"},
        {"int64_le", "int64_le", {0xFFFD, 0xFFFF, 0xFFFF, 0xFFFF}, 1, 0, "I64", "I64(-3)"},
        {"float64_be", "float64_be", f64, 1, 0, "DOUBLE", "DOUBLE(3.1416)"},
        {"float64_le", "float64_le", rev(f64), 1, 0, "DOUBLE", "DOUBLE(3.1416)"},
    };
    // One device carries a point per row, named after the row, because the type of the result
    // comes from the point.
    std::string points;
    for (const MapRow &r : rows) {
        if (!points.empty())
            points += ",";
        points += std::string("{\"name\":\"") + r.name + "\",\"direction\":1,\"type\":" +
                  std::to_string(ComValue_Type_Parse(r.type)) + "}";
    }
    VirtualDevice *d = MakeDevice("{\"name\":\"maps\",\"data\":{\"points\":[" + points + "]}}");
    ASSERT_NE(nullptr, d);
    for (const MapRow &r : rows) {
        SCOPED_TRACE(r.name);
        ModbusPoint mp = MakeMap(Point(d, r.name), r.mode, r.words, r.scale, r.offset);
        ComValue v{};
        ASSERT_EQ(0, ModbusPoint_CombineToComValue(&mp, &v));
        EXPECT_EQ(r.expected, Text(v));
        // The split is the exact inverse of the combine.
        uint16_t back[4];
        // Undoes offset and scale before cutting into words: -24 becomes (-24 - 1) / 2 = -12.5,
        // which are the words it started from.
        ASSERT_EQ(0, ModbusPoint_DecomposeFromComValue(&mp, &v, back));
        EXPECT_EQ(r.words, std::vector<uint16_t>(back, back + r.words.size()));
    }
}

TEST_F(ModbusMapTest, WritesApplyTheInverseScalingInEveryIntegerMode)
{
    VirtualDevice *d = MakeDevice(R"({"name":"w","data":{"points":[{"name":"p","direction":0,"type":10}]}})");
    // The point is a float while the registers hold integers, so the division must take place
    // before the conversion to words.
    ComValue v = Val("FLOAT(45.0)");
    struct Row {
        const char *mode;
        float scale, offset;
        // The word is (value - offset) / scale: 45 / 0.1 = 450, (45 - 5) / 10 = 4 and (45 - 5) /
        // 0.1 = 400. For "le" the low word comes first, hence 450 before 0.
        std::vector<uint16_t> words;
    } rows[] = {
        {"raw16", 0.1f, 0, {450}},
        {"raw16", 10, 5, {4}},
        {"uint32_be", 0.1f, 0, {0, 450}},
        {"int32_le", 0.1f, 0, {450, 0}},
        {"uint64_be", 0.1f, 0, {0, 0, 0, 450}},
        {"int64_be", 0.1f, 5, {0, 0, 0, 400}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mode);
        // The zeros only give the map its number of registers; a split does not depend on the
        // words stored in it.
        ModbusPoint mp = MakeMap(Point(d, "p"), r.mode, std::vector<uint16_t>(r.words.size(), 0), r.scale, r.offset);
        uint16_t w[4];
        ASSERT_EQ(0, ModbusPoint_DecomposeFromComValue(&mp, &v, w));
        EXPECT_EQ(r.words, std::vector<uint16_t>(w, w + r.words.size()));
    }
    ModbusPoint mp = MakeMap(Point(d, "p"), "raw16", {0}, 10, 5);
    ComValue v105 = Val("FLOAT(105.0)");
    uint16_t w[4];
    ModbusPoint_DecomposeFromComValue(&mp, &v105, w);
    // (105 - 5) / 10 = 10, the same numbers that the master device test later expects on the wire.
    EXPECT_EQ(10, w[0]);
}

TEST_F(ModbusMapTest, ModeTextsAndRegisterCounts)
{
    // A missing mode and an unknown one both give 0, the code of raw16. The unknown one is also
    // logged, so that a misspelt setting can be found.
    EXPECT_EQ(0, ModbusCombine_Parse(nullptr));
    EXPECT_EQ(0, ModbusCombine_Parse("nonsense"));
    EXPECT_EQ(1, TestLog_CountTagLines("Unknown combine mode 'nonsense', defaulting to raw16"));
    EXPECT_EQ(41, ModbusCombine_Parse("float64_le"));
    EXPECT_EQ(4, ModbusCombine_RegisterCount(33));
    EXPECT_EQ(2, ModbusCombine_RegisterCount(21));
    EXPECT_EQ(1, ModbusCombine_RegisterCount(1));
    // Five registers are listed, yet the result below is 4, as many as the widest modes take. The
    // empty objects rely on defaults.
    json_t *o = Json(R"({"name":"x","scale":0,"registers":[{"address":5},{"function":4,"address":6},{},{},{}]})");
    ModbusPoint mp{};
    EXPECT_EQ(4, ModbusPoint_FromJSON(&mp, nullptr, o));
    // A scale of 0 is replaced by 1, since the inverse scaling divides by it.
    EXPECT_EQ(1.0f, mp.scale);
    EXPECT_EQ(1000, mp.pollInterval);
    // Function 3 is the default, and the second register shows that one given in the JSON is kept.
    EXPECT_EQ(3, mp.registers[0].function);
    EXPECT_EQ(4, mp.registers[1].function);
    EXPECT_EQ(6, mp.registers[1].address);
    json_decref(o);
}

// ---- devices on links -----------------------------------------------------------------

class ModbusDeviceTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        fs::create_directories(Platform_Path("/tmp"));
        fs::create_directories(Platform_Path("/usr/bin"));
        std::error_code ec;
        fs::remove(Platform_Path("/usr/bin/ModbusDaemon"), ec);
        // The link stands at the mapped path of the unit's program folder. The old one was removed
        // just before, because creating a link over an existing name fails.
        fs::create_symlink(kFake, Platform_Path("/usr/bin/ModbusDaemon"));
        // The daemons' input is compared as a whole file, so it must not start with bytes from an
        // earlier test.
        fs::remove("fake_daemon_rx.bin", ec);
        setenv("MODBUS_FAKE_SCENARIO", "idle", 1);
        // Devices take their links, and the daemon path, from this registry; creating one without
        // it fails.
        ASSERT_EQ(0, ModbusMasterRegistry_InitializeGlobal("/usr/bin/ModbusDaemon"));
        ASSERT_EQ(0, MBS_Register());
    }
    void TearDown() override
    {
        // Releases devices and links while the worker still exists. Tests that have already
        // stopped the service or disposed of the registry come through here again, so stopping
        // must stand repetition.
        ModbusService_Stop(nullptr);
        // The daemons' tasks are deleted by marking: give the worker a turn
        // at each of them before the fixture counts what is left.
        const uint64_t now = SystemMonotonicMS(nullptr);
        for (int i = 0; i < 128; i++)
            (void)StateMachineWorker_Work(&now);
        unsetenv("MODBUS_FAKE_SCENARIO");
        // Comes last because the base fixture counts what is left over.
        VirtualFixture::TearDown();
    }

    // A failed creation is -3 from the manager (the model's code is logged).
    VirtualDevice *Mbs(const std::string &data, int expect = 0)
    {
        // Static, so that device names stay distinct across the tests of one run.
        static int s_count = 0;
        json_t *doc = Json("{\"name\":\"m" + std::to_string(++s_count) + "\",\"data\":" + data + "}");
        VirtualDevice *d = nullptr;
        EXPECT_EQ(expect, VirtualManager_CreateDevice("MBS", doc, &d)) << data;
        jansson_free(doc);
        return d;
    }

    // Takes the daemon as a parameter, since a master's daemon belongs to its link and a slave's
    // to the device itself. The condition is looked at again after each step, before the next one,
    // so a state that lasts one step is not missed.
    static bool StepUntil(ModbusDaemon *daemon, const std::function<bool()> &done)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end && !done()) {
            ModbusDaemon_Work(daemon);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    // Everything received so far as hex, so tests extend the expected text with each exchange
    // instead of looking at single frames.
    static std::string Rx() { return Test_ToHex(Test_ReadFile("fake_daemon_rx.bin")); }

    // Packs the expected frames in Python, where f puts the type and 16-bit length in front of a
    // payload.
    static std::string Py(const std::string &frames)
    {
        std::string out = Test_RunPython("import struct\nf=lambda t,p: struct.pack('>BH',t,len(p))+p\nprint((" +
                                         frames + ").hex())\n");
        // Without the line break, results can be joined to one another and compared with the
        // file's hex.
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
};

// Each point is a case of its own: "energy" has adjoining registers that fit one request, "gappy"
// has a hole at 12, "temp" uses the short form for a single register, and "set" is an output with
// a starting value. The last has no name.
const char kMaster[] = R"J({"type":"master","tcp_host":"127.0.0.1","tcp_port":1502,"slave_id":7,"points":[
  {"name":"energy","direction":1,"type":3,"combine":"uint32_be","registers":[{"address":100},{"address":101}]},
  {"name":"gappy","direction":1,"type":2,"registers":[{"address":10},{"address":11},{"address":13}],"poll_interval":500},
  {"name":"temp","direction":1,"type":10,"combine":"raw16s","scale":0.1,"offset":20,"modbus_function":4,"modbus_address":7},
  {"name":"set","direction":0,"type":10,"value":"FLOAT(50.0)","scale":10,"offset":5,"modbus_address":300},
  {"type":1}
]})J";

TEST_F(ModbusDeviceTest, MasterSubscribesPerRunTakesValuesAndWritesOnlyRealChanges)
{
    VirtualDevice *d = Mbs(kMaster);
    ASSERT_NE(nullptr, d);
    auto *dev = static_cast<ModbusMasterDevice *>(d->modelObject);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(4, dev->pointCount);  // the object without a name is skipped
    // No mode is given, so raw16 applies, which takes one register. The point is kept despite the
    // warning and is subscribed below.
    EXPECT_EQ(1, TestLog_CountTagLines("Point 'gappy' combine mode expects 1 registers but got 3"));
    // Links are found by name, host and port for TCP, which is how devices on one endpoint come to
    // share a daemon.
    ModbusMaster *link = ModbusMasterRegistry_Find(g_ModbusMasterRegistry, "127.0.0.1:1502");
    ASSERT_EQ(dev->link, link);

    ASSERT_TRUE(StepUntil(&link->daemon, [&] { return ModbusMaster_IsReady(link) == 1; }));
    EXPECT_EQ(1, TestLog_CountTagLines("Point 'gappy' has non-contiguous or mixed-fc registers"));
    // The seed 50.0 of "set" is not written.
    EXPECT_EQ(1, ModbusMasterDevice_Work(dev));
    // "energy" is one request for two registers from 100. "gappy" is asked for register by
    // register, even for the adjoining 10 and 11, at its own 500 ms, while the others use the
    // default of 1000. "set" is an output and is not subscribed.
    std::string subs = Py("f(1,struct.pack('>BBHHI',7,3,100,2,1000))+f(1,struct.pack('>BBHHI',7,3,10,1,500))"
                          "+f(1,struct.pack('>BBHHI',7,3,11,1,500))+f(1,struct.pack('>BBHHI',7,3,13,1,500))"
                          "+f(1,struct.pack('>BBHHI',7,4,7,1,1000))");
    ASSERT_TRUE(StepUntil(&link->daemon, [&] { return Rx() == subs; })) << Rx();

    // Values: the first register alone completes nothing.
    const uint8_t v1[] = {7, 3, 0, 100, 0, 1, 0x00, 0x01};
    // The frame holds slave, function, address 100, count 1 and one word. The two-word point keeps
    // its old value, as half a counter would be a wrong reading.
    ModbusMasterDevice_OnValue(dev, v1, sizeof v1);
    ComValue out{};
    VirtualPoint_PeekValue(Point(d, "energy"), &out);
    EXPECT_EQ("UI32(0)", Text(out));
    const uint8_t v2[] = {7, 3, 0, 100, 0, 2, 0x00, 0x01, 0x00, 0x02};
    ModbusMasterDevice_OnValue(dev, v2, sizeof v2);
    VirtualPoint_PeekValue(Point(d, "energy"), &out);
    // High word 1 and low word 2 make 65538.
    EXPECT_EQ("UI32(65538)", Text(out));
    EXPECT_EQ(1, dev->online);
    const uint8_t t[] = {7, 4, 0, 7, 0, 1, 0x00, 250};
    ModbusMasterDevice_OnValue(dev, t, sizeof t);
    VirtualPoint_PeekValue(Point(d, "temp"), &out);
    // The raw 250 becomes 250 x 0.1 + 20 = 45.
    EXPECT_EQ("FLOAT(45.00)", Text(out));
    // A count beyond the payload is cut to it.
    const uint8_t shortValue[] = {7, 3, 0, 100, 0x7F, 0xFF, 0x00, 0x05};
    // The frame claims 0x7FFF registers but carries a single word. The size passed in bounds the
    // reading, without which it would run past the array.
    ModbusMasterDevice_OnValue(dev, shortValue, sizeof shortValue);

    // A written value goes out, inversely scaled, as write single register.
    ComValue w = Val("FLOAT(105.0)");
    // Inverse scaling gives (105 - 5) / 10 = 10, sent with function 6 to register 300.
    ASSERT_EQ(0, VirtualPoint_WriteValue(Point(d, "set"), &w));
    EXPECT_EQ(1, ModbusMasterDevice_Work(dev));
    EXPECT_EQ(1, ModbusMasterDevice_Work(dev));  // nothing new: nothing more
    std::string all = subs + Py("f(3,struct.pack('>BBHHH',7,6,300,1,10))");
    ASSERT_TRUE(StepUntil(&link->daemon, [&] { return Rx() == all; })) << Rx();

    // Status and errors.
    const uint8_t off[] = {7, 0};
    // The payload is the slave id and its state, here 0 for offline.
    ModbusMasterDevice_OnStatus(dev, off, sizeof off);
    EXPECT_EQ(0, dev->online);
    // Set by hand so that the next check shows the error itself taking the device offline.
    dev->online = 1;
    const uint8_t err[] = {7, 3, 0, 100, 145};
    ModbusMasterDevice_OnError(dev, err, sizeof err);
    EXPECT_EQ(0, dev->online);
    EXPECT_EQ(1, TestLog_CountTagLines("Error slave_id=7 fc=3 addr=100 code=145"));

    // A slave repeats its errors at every poll: one line a second per kind,
    // the next one with the count held back; another kind has its own limit.
    for (int i = 0; i < 20; i++)
        ModbusMasterDevice_OnError(dev, err, sizeof err);
    const uint8_t exception[] = {7, 3, 0, 100, 2};
    for (int i = 0; i < 20; i++)
        ModbusMasterDevice_OnError(dev, exception, sizeof exception);
    // Still one line after 20 more errors of the same code, while code 2 got a line of its own
    // although it came within the same second.
    EXPECT_EQ(1, TestLog_CountTagLines("Error slave_id=7 fc=3 addr=100 code=145"));
    EXPECT_EQ(1, TestLog_CountTagLines("Error slave_id=7 fc=3 addr=100 code=2"));
    // Moves the test clock past the interval instead of waiting. The next line then reports the 20
    // errors of the first loop that were held back.
    PlatformClock_Advance(VLogLimit_INTERVAL_MS);
    ModbusMasterDevice_OnError(dev, err, sizeof err);
    EXPECT_EQ(1, TestLog_CountTagLines("Error slave_id=7 fc=3 addr=100 code=145 (+20 suppressed)"));
}

TEST_F(ModbusDeviceTest, EveryReconnectSubscribesAgainAndDestroyUnsubscribes)
{
    // With this scenario the daemon connects and then goes away by itself, which provides the loss
    // the test needs.
    setenv("MODBUS_FAKE_SCENARIO", "brief", 1);
    VirtualDevice *d = Mbs(R"J({"type":"master","tcp_host":"127.0.0.1","tcp_port":1503,"slave_id":2,"points":[
      {"name":"e","direction":1,"type":3,"combine":"uint32_le","poll_interval":250,"registers":[{"address":40},{"address":41}]}]})J");
    ASSERT_NE(nullptr, d);
    auto *dev = static_cast<ModbusMasterDevice *>(d->modelObject);
    // Kept apart from the device, because the link is still used after the device has been
    // destroyed.
    ModbusMaster *link = dev->link;
    ASSERT_TRUE(StepUntil(&link->daemon, [&] { return ModbusMaster_IsReady(link) == 1; }));
    std::string once = Py("f(1,struct.pack('>BBHHI',2,3,40,2,250))");
    ASSERT_TRUE(StepUntil(&link->daemon, [&] { return Rx() == once; })) << Rx();
    // The daemon dies: the devices hear it, and the next daemon gets the
    // subscriptions again.
    ASSERT_TRUE(StepUntil(&link->daemon, [&] { return link->daemon.state == ModbusDaemonState_Dead; }));
    EXPECT_EQ(1, TestLog_CountTagLines("ModbusMaster(127.0.0.1:1503): Daemon lost — notifying 1 slave(s)"));
    // Changed between the two daemons: the next one inherits it at its spawn and stays up.
    setenv("MODBUS_FAKE_SCENARIO", "idle", 1);
    ASSERT_TRUE(StepUntil(&link->daemon, [&] { return ModbusMaster_IsReady(link) == 1; }));
    // The file holds the input of both daemons one after the other, so the same subscription must
    // appear twice.
    ASSERT_TRUE(StepUntil(&link->daemon, [&] { return Rx() == once + once; })) << Rx();
    ASSERT_EQ(0, MBS_Destroy(nullptr, d->id.text));
    // The link stays with no slaves left, and its daemon is still there to take the unsubscribe
    // frame.
    EXPECT_EQ(0, link->slaveCount);
    // Type 2 names the same slave, function, address and count as the subscription, without an
    // interval.
    std::string bye = once + once + Py("f(2,struct.pack('>BBHH',2,3,40,2))");
    ASSERT_TRUE(StepUntil(&link->daemon, [&] { return Rx() == bye; })) << Rx();
}

TEST_F(ModbusDeviceTest, CreationFailuresAndLimits)
{
    Mbs(R"({"type":"master"})", -3);
    // The manager answers -3 for each failure here, so the cause is read from the log, where the
    // device's own code appears: -2 without an address, -3 for a host that is refused and -4 for a
    // full link.
    EXPECT_EQ(1, TestLog_CountTagLines("ModbusMasterDevice_Create: _Initialize failed: -2"));
    Mbs(R"({"type":"pump"})", -3);
    EXPECT_EQ(1, TestLog_CountTagLines("MBS_Create: unknown type 'pump'"));
    // A port alone is not enough; without a type no device is made.
    Mbs(R"({"port":"/dev/ttyUSB0"})", -3);
    // A host that could name another file never reaches a socket path.
    Mbs(R"({"type":"master","tcp_host":"../../x"})", -3);
    EXPECT_EQ(1, TestLog_CountTagLines("ModbusMasterDevice_Create: _Initialize failed: -3"));

    // Eight different ports take up all the links there are. That the eighth succeeds also shows
    // that the failed creations above left no link behind.
    for (int i = 0; i < 8; i++)
        ASSERT_NE(nullptr, Mbs("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" +
                               std::to_string(2000 + i) + "}"));
    // A ninth endpoint is refused and the count stays at eight.
    Mbs(R"({"type":"master","tcp_host":"127.0.0.1","tcp_port":3000})", -3);
    EXPECT_EQ(8, g_ModbusMasterRegistry->linkCount);
    // 32 devices share one link; the 33rd fails.
    for (int i = 1; i < 32; i++)
        ASSERT_NE(nullptr, Mbs("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":2000,\"slave_id\":" +
                               std::to_string(i + 1) + "}"));
    Mbs(R"({"type":"master","tcp_host":"127.0.0.1","tcp_port":2000})", -3);
    // Counted once over the whole test, so the refused ninth link did not fail with this code.
    EXPECT_EQ(1, TestLog_CountTagLines("ModbusMasterDevice_Create: _Initialize failed: -4"));
}

TEST_F(ModbusDeviceTest, SerialLinkIsSharedWithTheFirstDevicesSettings)
{
    VirtualDevice *a = Mbs(R"({"type":"master","port":"/dev/ttyUSB0","baud":19200,"parity":"Even"})");
    // Asks for another speed on the same port. One serial line can run at one setting, so the
    // first device's 19200 stays in force.
    VirtualDevice *b = Mbs(R"({"type":"master","port":"/dev/ttyUSB0","baud":9600,"slave_id":2})");
    ASSERT_TRUE(a && b);
    auto *da = static_cast<ModbusMasterDevice *>(a->modelObject);
    auto *db = static_cast<ModbusMasterDevice *>(b->modelObject);
    EXPECT_EQ(da->link, db->link);
    EXPECT_EQ(19200, da->link->baud);
    // The word "Even" is reduced to the letter that the daemon's command line takes.
    EXPECT_EQ('E', da->link->parity);
    EXPECT_EQ(2, da->link->slaveCount);
    // The lookup by slave id is what tells the devices on a shared link apart.
    EXPECT_EQ(db, ModbusMaster_FindSlave(da->link, 2));
}

// 70000 is 1 x 65536 + 4464, so "out" puts 1 in register 0 of function 3 and 4464 in register 1 of
// function 4. "in" takes its low word from register 10 and its high word from 11.
const char kSlave[] = R"J({"type":"slave","tcp_bind":"127.0.0.1","tcp_port":1602,"points":[
  {"name":"out","direction":0,"type":3,"value":"UI32(70000)","combine":"uint32_be","registers":[{"address":0},{"function":4,"address":1}]},
  {"name":"in","direction":1,"type":10,"combine":"uint32_le","scale":0.5,"registers":[{"address":10},{"address":11}]}
]})J";

TEST_F(ModbusDeviceTest, SlavePublishesOnConnectAndOnChangeAndTakesRemoteWritesAsCurrentValues)
{
    VirtualDevice *d = Mbs(kSlave);
    ASSERT_NE(nullptr, d);
    auto *dev = static_cast<ModbusSlaveDevice *>(d->modelObject);
    ASSERT_NE(nullptr, dev);
    // With no daemon connected the pass still returns 1, and the values go out once the connection
    // is made.
    EXPECT_EQ(1, ModbusSlaveDevice_Work(dev));  // not ready
    ASSERT_TRUE(StepUntil(&dev->daemon, [&] { return ModbusDaemon_IsReady(&dev->daemon) == 1; }));
    // Type 7 carries function, address, count and word. The two registers belong to different
    // functions, so each needs a frame of its own.
    std::string connect = Py("f(7,struct.pack('>BHHH',3,0,1,1))+f(7,struct.pack('>BHHH',4,1,1,70000-65536))");
    ASSERT_TRUE(StepUntil(&dev->daemon, [&] { return Rx() == connect; })) << Rx();
    // Nothing has changed since the connection, so this pass must add no frames.
    EXPECT_EQ(1, ModbusSlaveDevice_Work(dev));

    ComValue v = Val("UI32(65538)");
    ASSERT_EQ(0, VirtualPoint_WriteValue(Point(d, "out"), &v));
    EXPECT_EQ(1, ModbusSlaveDevice_Work(dev));
    // 65538 is 1 and 2. The high word is the same as before, yet both are sent again, since the
    // value goes out as a whole.
    std::string more = connect + Py("f(7,struct.pack('>BHHH',3,0,1,1))+f(7,struct.pack('>BHHH',4,1,1,2))");
    ASSERT_TRUE(StepUntil(&dev->daemon, [&] { return Rx() == more; })) << Rx();

    // A remote master writes the low word first: nothing until both came.
    auto feed = [&](const std::vector<uint8_t> &frame) {
        // Calls the handler the device gave its daemon, as if the frame had come over the socket:
        // three header bytes, then the payload.
        dev->daemon.onFrame(frame.data(), frame.data() + 3, dev->daemon.user);
    };
    // Type 8 with 7 payload bytes: function 3, address 10, count 1 and the word 4.
    feed({8, 0, 7, 3, 0, 10, 0, 1, 0x00, 0x04});
    ComValue out{};
    VirtualPoint_PeekValue(Point(d, "in"), &out);
    EXPECT_EQ("FLOAT(0.00)", Text(out));
    feed({8, 0, 7, 3, 0, 11, 0, 1, 0x00, 0x01});
    VirtualPoint_PeekValue(Point(d, "in"), &out);
    EXPECT_EQ("FLOAT(32770.00)", Text(out));  // (0x0001_0004) x 0.5, the current value
    // The high word from before is kept, so one new low word is now enough: 0x00010006 x 0.5 =
    // 32771.
    feed({8, 0, 7, 3, 0, 10, 0, 1, 0x00, 0x06});
    VirtualPoint_PeekValue(Point(d, "in"), &out);
    EXPECT_EQ("FLOAT(32771.00)", Text(out));

    // Status frames carry a slave id and a state. This one is for id 3 and is ignored; the next is
    // for id 0, which this device answers to.
    feed({6, 0, 2, 3, 1});
    EXPECT_EQ(0, dev->online);  // status of another slave id
    feed({6, 0, 2, 0, 1});
    EXPECT_EQ(1, dev->online);
    // Type 4 means something to a master but not to a slave; it is logged and otherwise passed
    // over.
    feed({4, 0, 0});
    EXPECT_EQ(1, TestLog_CountTagLines("(slave:127.0.0.1:1602): Unexpected message type 4"));
}

TEST_F(ModbusDeviceTest, SlaveBeforeTheServiceStartedFails)
{
    // Takes away what the fixture set up, which gives the state before the service has started.
    ModbusMasterRegistry_DisposeGlobal();
    Mbs(R"({"type":"slave","tcp_bind":"127.0.0.1"})", -3);
    EXPECT_EQ(1, TestLog_CountTagLines("ModbusSlaveDevice_Create: _Initialize failed: -2"));
    Mbs(R"({"type":"slave"})", -3);
    // Without an address the code is -1 even though the registry is missing too, so the settings
    // are checked first.
    EXPECT_EQ(1, TestLog_CountTagLines("ModbusSlaveDevice_Create: _Initialize failed: -1"));
}

TEST_F(ModbusDeviceTest, ServiceWorkRunsEveryDeviceAndStopTearsThemDown)
{
    // Runs with nothing to serve, and the result is the same 1 as with devices present.
    EXPECT_EQ(1, ModbusService_Work(nullptr, 0));  // no devices
    VirtualDevice *m = Mbs(kMaster);
    VirtualDevice *s = Mbs(kSlave);
    ASSERT_TRUE(m && s);
    EXPECT_EQ(1, ModbusService_Work(nullptr, 0));
    EXPECT_EQ(0, ModbusService_Stop(nullptr));
    // The manager's devices still exist after the stop; what has gone is the Modbus object behind
    // each, and the cleared pointer keeps later calls from reaching it.
    EXPECT_EQ(nullptr, m->modelObject);
    EXPECT_EQ(nullptr, s->modelObject);
    EXPECT_EQ(nullptr, g_ModbusMasterRegistry);
}

TEST(ModbusServiceConfig, DaemonPathOnlyFromTheUnitsProgramFolder)
{
    ModbusService record{};
    // Starts from the built-in path, which is what a refused first setting would have left in
    // place.
    snprintf(record.daemonPath, sizeof record.daemonPath, "%s", ModbusService_DEFAULT_DAEMON);
    struct Row {
        const char *path;
        // The path in force after the row. The rows share one record and depend on their order: a
        // refused path leaves the last accepted one, so three rows keep "ModbusDaemon-2". Being in
        // the right folder is not enough, as python3 shows, nor is starting with it when ".."
        // leads out again.
        const char *kept;
    } rows[] = {
        {"/usr/bin/ModbusDaemon-2", "/usr/bin/ModbusDaemon-2"},
        {"/bin/sh", "/usr/bin/ModbusDaemon-2"},
        {"/usr/bin/../../tmp/ModbusDaemon", "/usr/bin/ModbusDaemon-2"},
        {"/usr/bin/python3", "/usr/bin/ModbusDaemon-2"},
        {"/usr/bin/ModbusDaemon", "/usr/bin/ModbusDaemon"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        // The returned object tells the settings in force, not the ones asked for, so a refusal is
        // visible to whoever sent them.
        json_t *kept = ModbusService_Configure(&record, json_pack("{s:s}", "daemon_path", r.path));
        EXPECT_STREQ(r.kept, json_string_value(json_object_get(kept, "daemon_path")));
        json_decref(kept);
    }
    // A configuration that does not mention the path leaves it as it was.
    json_t *kept = ModbusService_Configure(&record, json_object());
    EXPECT_STREQ("/usr/bin/ModbusDaemon", json_string_value(json_object_get(kept, "daemon_path")));
    json_decref(kept);
}

}  // namespace

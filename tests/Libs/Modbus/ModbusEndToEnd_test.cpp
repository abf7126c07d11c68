// Modbus end to end with the real daemon program and real peers: a point of
// a master device takes registers of a pymodbus TCP slave and writes to it;
// a slave device serves its points to pymodbus and mbpoll as masters, over
// TCP and over RTU on a pty pair made by socat.

#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusMaster.h"
#include "Libs/Modbus/ModbusMasterDevice.h"
#include "Libs/Modbus/ModbusMasterRegistry.h"
#include "Libs/Modbus/ModbusService.h"
#include "Libs/Modbus/ModbusSlaveDevice.h"

#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"
#include "tests/peers/tcp_LoopbackPeer.h"
#include "tests/support/TestPeer.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vdtest;

namespace {

const std::string kPeer = VESK_SOURCE_DIR "/tests/peers/modbus_pymodbus_peer.py";

// A peer process started by the test and ended at its teardown.
struct Peer {
    pid_t pid = -1;
    bool Start(const std::vector<std::string> &args, const std::string &readyFile = "")
    {
        pid = fork();
        if (pid == 0) {
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid < 0)
            return false;
        if (readyFile.empty())
            return true;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(readyFile))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~Peer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The serial line with its own RTU slave (tests/peers/modbus_serial_relay.py)
// at 9,600 Bd: path is the master's end, Command sends it a disturbance.
struct SerialRelay {
    std::string state = fs::absolute("relay.state").string();
    std::string path;
    FILE *commands = nullptr;
    bool Start()
    {
        const std::string relay =
            std::string(VESK_PYTHON) + " " + VESK_SOURCE_DIR "/tests/peers/modbus_serial_relay.py";
        commands = popen((relay + " 9600 " + state).c_str(), "w");
        if (!commands)
            return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(state) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        path = Test_ReadFile(state);
        if (path.empty())
            return false;
        path.pop_back();
        return true;
    }
    void Command(const std::string &line)
    {
        fputs((line + "\n").c_str(), commands);
        fflush(commands);
    }
    ~SerialRelay()
    {
        if (commands)
            pclose(commands);
    }
};

class ModbusEndToEndTest : public VirtualFixture {
protected:
    void SetUp() override
    {
        VirtualFixture::SetUp();
        if (std::string(VESK_MODBUS_DAEMON).empty())
            GTEST_SKIP() << "the Modbus daemon is not built (no libmodbus)";
        if (!Test_PythonHas("pymodbus"))
            TEST_PEER_MISSING() << "python3-pymodbus is missing";
        fs::create_directories(Platform_Path("/tmp"));
        fs::create_directories(Platform_Path("/usr/bin"));
        std::error_code ec;
        fs::remove(Platform_Path("/usr/bin/ModbusDaemon"), ec);
        fs::create_symlink(VESK_MODBUS_DAEMON, Platform_Path("/usr/bin/ModbusDaemon"));
        ASSERT_EQ(0, ModbusMasterRegistry_InitializeGlobal("/usr/bin/ModbusDaemon"));
        ASSERT_EQ(0, MBS_Register());
    }
    void TearDown() override
    {
        ModbusService_Stop(nullptr);
        const uint64_t now = SystemMonotonicMS(nullptr);
        for (int i = 0; i < 64; i++)
            (void)StateMachineWorker_Work(&now);
        VirtualFixture::TearDown();
    }

    VirtualDevice *Mbs(const std::string &data, const std::string &name = "e2e")
    {
        json_t *doc = Json("{\"name\":\"" + name + "\",\"data\":" + data + "}");
        VirtualDevice *d = nullptr;
        EXPECT_EQ(0, VirtualManager_CreateDevice("MBS", doc, &d)) << data;
        jansson_free(doc);
        return d;
    }

    // Runs the daemon supervisor and the device's work until the condition
    // holds (the peers are real processes), at most 15 s.
    static bool RunUntil(ModbusDaemon *daemon, const std::function<void()> &work, const std::function<bool()> &done)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            ModbusDaemon_Work(daemon);
            work();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static std::string Value(VirtualDevice *d, const char *point)
    {
        ComValue v{};
        VirtualPoint_PeekValue(Point(d, point), &v);
        return Text(v);
    }

    static std::string Client(int port, const std::string &body)
    {
        return Test_RunPython("import logging\nlogging.disable(logging.CRITICAL)\n"
                              "from pymodbus.client import ModbusTcpClient\n"
                              "c=ModbusTcpClient('127.0.0.1', port=" + std::to_string(port) + ")\n"
                              "assert c.connect()\n" + body + "\nc.close()\n");
    }
};

TEST_F(ModbusEndToEndTest, MasterReadsAndWritesAPymodbusSlave)
{
    const int port = TcpTest_RefusingPort();
    Peer slave;
    std::string ready = "pymodbus_ready";
    ASSERT_TRUE(slave.Start({"/bin/sh", "-c", "exec " + std::string(VESK_PYTHON) + " " + kPeer + " server " +
                                                  std::to_string(port) + " > " + ready}));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Test_ReadFile(ready).find("ready") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(std::string::npos, Test_ReadFile(ready).find("ready"));

    VirtualDevice *d = Mbs(R"J({"type":"master","tcp_host":"127.0.0.1","tcp_port":)J" + std::to_string(port) +
                           R"J(,"points":[
      {"name":"energy","direction":1,"type":3,"combine":"uint32_be","poll_interval":100,"registers":[{"address":100},{"address":101}]},
      {"name":"temp","direction":1,"type":10,"combine":"raw16s","scale":0.1,"offset":20,"poll_interval":100,"modbus_function":4,"modbus_address":7},
      {"name":"set","direction":0,"type":10,"value":"FLOAT(50.0)","combine":"uint32_be","scale":0.1,"registers":[{"address":150},{"address":151}]}]})J");
    ASSERT_NE(nullptr, d);
    auto *dev = static_cast<ModbusMasterDevice *>(d->modelObject);
    ModbusMaster *link = dev->link;
    // A source connected to the output starts with a value of its own,
    // which it pushes at once and every two seconds.
    test.Register();
    VirtualDevice *source = MakeDevice(R"J({"name": "source", "data": {"points": [
        {"name": "Out", "direction": 1, "type": 10, "value": "FLOAT(60.0)"}]}})J");
    ASSERT_NE(nullptr, source);
    VirtualPoint *out = Point(source, "Out");
    ASSERT_EQ(0, VirtualPoint_Connect(out, (std::string(d->id.text) + ".set").c_str()));
    uint64_t sourceClock = SystemMonotonicMS(nullptr);  // its own: 250 ms a pass
    auto work = [&] {
        VirtualPoint_Work(out, sourceClock += 250);
        (void)ModbusMasterDevice_Work(dev);
    };
    ASSERT_TRUE(RunUntil(&link->daemon, work, [&] {
        return Value(d, "energy") == "UI32(65538)" && Value(d, "temp") == "FLOAT(45.00)";
    })) << Value(d, "energy") << " " << Value(d, "temp");
    EXPECT_EQ(1, dev->online);

    // Neither the output's seed nor the source's was written: a restart
    // leaves the slave's register as it was.
    EXPECT_EQ("FLOAT(60.00)", Text(Point(d, "set")->received)) << "the source's first value arrived";
    EXPECT_EQ("[0, 0]\n", Client(port, "print(c.read_holding_registers(150, 2, slave=1).registers)"));
    // Once the source computes a value, the same one, it goes out: 60.0 at
    // scale 0.1 as 600.
    ComValue same = Val("FLOAT(60.0)");
    ASSERT_EQ(1, VirtualPoint_SetValue(out, &same));
    std::string read;
    ASSERT_TRUE(RunUntil(&link->daemon, work, [&] {
        read = Client(port, "print(c.read_holding_registers(150, 2, slave=1).registers)");
        return read == "[0, 600]\n";
    })) << read;
    // A write goes out as well: 45.0 as 450.
    ASSERT_EQ(0, VirtualPoint_Disconnect(out, (std::string(d->id.text) + ".set").c_str()));
    ComValue w = Val("FLOAT(45.0)");
    ASSERT_EQ(0, VirtualPoint_WriteValue(Point(d, "set"), &w));
    ASSERT_TRUE(RunUntil(&link->daemon, work, [&] {
        read = Client(port, "print(c.read_holding_registers(150, 2, slave=1).registers)");
        return read == "[0, 450]\n";
    })) << read;

    // The slave changes a register: the point follows.
    Client(port, "c.write_register(101, 7, slave=1)");
    ASSERT_TRUE(RunUntil(&link->daemon, work, [&] { return Value(d, "energy") == "UI32(65543)"; }))
        << Value(d, "energy");
}

TEST_F(ModbusEndToEndTest, SlaveServesPymodbusAndMbpollOverTCP)
{
    const int port = TcpTest_RefusingPort();
    VirtualDevice *d = Mbs(R"J({"type":"slave","tcp_bind":"127.0.0.1","tcp_port":)J" + std::to_string(port) +
                           R"J(,"nb_bits":8,"points":[
      {"name":"out","direction":0,"type":3,"value":"UI32(70000)","combine":"uint32_be","registers":[{"address":0},{"address":1}]},
      {"name":"in","direction":1,"type":2,"modbus_address":10}]})J");
    ASSERT_NE(nullptr, d);
    auto *dev = static_cast<ModbusSlaveDevice *>(d->modelObject);
    auto work = [&] { (void)ModbusSlaveDevice_Work(dev); };
    std::string read;
    ASSERT_TRUE(RunUntil(&dev->daemon, work, [&] {
        if (!ModbusDaemon_IsReady(&dev->daemon))
            return false;
        read = Client(port, "r=c.read_holding_registers(0, 2, slave=1)\nprint(getattr(r, 'registers', r))");
        return read == "[1, 4464]\n";
    })) << read;
    EXPECT_TRUE(RunUntil(&dev->daemon, work, [&] { return dev->online == 1; }));

    Client(port, "c.write_register(10, 1234, slave=1)");
    ASSERT_TRUE(RunUntil(&dev->daemon, work, [&] { return Value(d, "in") == "UI16(1234)"; })) << Value(d, "in");

    // mbpoll as a second master (references count from 1).
    if (access("/usr/bin/mbpoll", X_OK) != 0)
        TEST_PEER_MISSING() << "mbpoll is missing";
    FILE *p = popen(("/usr/bin/mbpoll -m tcp -a 1 -r 1 -c 2 -1 -p " + std::to_string(port) + " 127.0.0.1 2>&1").c_str(),
                    "r");
    ASSERT_NE(nullptr, p);
    std::string out;
    char line[256];
    while (fgets(line, sizeof line, p))
        out += line;
    pclose(p);
    EXPECT_NE(std::string::npos, out.find("[1]: \t1")) << out;
    EXPECT_NE(std::string::npos, out.find("[2]: \t4464")) << out;
}

TEST_F(ModbusEndToEndTest, SlaveServesMbpollOverRTUOnAPtyPair)
{
    if (access("/usr/bin/socat", X_OK) != 0 || access("/usr/bin/mbpoll", X_OK) != 0)
        TEST_PEER_MISSING() << "socat or mbpoll is missing";
    const std::string a = fs::absolute("ttyA").string(), b = fs::absolute("ttyB").string();
    Peer pair;
    ASSERT_TRUE(pair.Start({"/usr/bin/socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b}, b));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fs::exists(a) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    VirtualDevice *d = Mbs(R"J({"type":"slave","port":")J" + a + R"J(","baud":9600,"points":[
      {"name":"out","direction":0,"type":2,"value":"UI16(321)","modbus_address":5}]})J");
    ASSERT_NE(nullptr, d);
    auto *dev = static_cast<ModbusSlaveDevice *>(d->modelObject);
    auto work = [&] { (void)ModbusSlaveDevice_Work(dev); };
    ASSERT_TRUE(RunUntil(&dev->daemon, work, [&] { return ModbusDaemon_IsReady(&dev->daemon) == 1 && dev->online; }));
    std::string out;
    ASSERT_TRUE(RunUntil(&dev->daemon, work, [&] {
        FILE *p = popen(("/usr/bin/mbpoll -m rtu -b 9600 -P none -a 1 -r 6 -1 -o 1 " + b + " 2>&1").c_str(), "r");
        out.clear();
        char line[256];
        while (p && fgets(line, sizeof line, p))
            out += line;
        if (p)
            pclose(p);
        return out.find("[6]: \t321") != std::string::npos;
    })) << out;

    // On a shared line the slave hears requests to other units, which nobody
    // here answers: it stays in step and answers the next request to unit 1
    // at once, every time.
    auto poll = [&](int unit) {
        FILE *p = popen(("/usr/bin/mbpoll -m rtu -b 9600 -P none -a " + std::to_string(unit) + " -r 6 -1 -o 0.5 " +
                         b + " 2>&1")
                            .c_str(),
                        "r");
        std::string text;
        char line[256];
        while (p && fgets(line, sizeof line, p))
            text += line;
        if (p)
            pclose(p);
        return text;
    };
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(std::string::npos, poll(2 + round).find("[6]: \t321")) << "another unit is not answered";
        const std::string ours = poll(1);
        EXPECT_NE(std::string::npos, ours.find("[6]: \t321")) << ours;
    }
}

// A master on a serial line at 9,600 Bd to a slave that answers unit 1 at
// the line's real speed and disturbs its answers on request
// (tests/peers/modbus_serial_relay.py); unit 5 is on the line in the
// configuration but absent. Stray bytes towards the master and cut answers never make a point show another register's value; after them every
// point holds its own register again, and the absent unit, asked again only
// after its back-off, leaves the line to the present one.
TEST_F(ModbusEndToEndTest, ASerialLineCarriesOneRequestAtATimeThroughNoiseAndAnAbsentSlave)
{
    SerialRelay line;
    ASSERT_TRUE(line.Start());
    const std::string &path = line.path;
    auto command = [&](const std::string &text) { line.Command(text); };
    const std::string &state = line.state;

    std::string points;
    for (int i = 0; i < 10; i++)
        points += std::string(i ? "," : "") + R"J({"name":"r)J" + std::to_string(i) +
                  R"J(","direction":1,"type":2,"poll_interval":100,"modbus_address":)J" + std::to_string(100 + i) + "}";
    // Beside them, three adjacent points of which the last lies past what
    // the slave serves: read together they are refused, so they are read
    // one by one, and the two good ones get their values.
    for (int address : {198, 199, 200})
        points += R"J(,{"name":"e)J" + std::to_string(address) +
                  R"J(","direction":1,"type":2,"poll_interval":100,"modbus_address":)J" + std::to_string(address) + "}";
    VirtualDevice *present = Mbs(R"J({"type":"master","port":")J" + path +
                                 R"J(","baud":9600,"slave_id":1,"points":[)J" + points + "]}");
    VirtualDevice *absent = Mbs(R"J({"type":"master","port":")J" + path + R"J(","baud":9600,"slave_id":5,"points":[
      {"name":"gone","direction":1,"type":2,"poll_interval":100,"modbus_address":100}]})J",
                                "e2e absent");
    ASSERT_NE(nullptr, present);
    ASSERT_NE(nullptr, absent);
    auto *dev = static_cast<ModbusMasterDevice *>(present->modelObject);
    auto *other = static_cast<ModbusMasterDevice *>(absent->modelObject);
    ModbusMaster *link = dev->link;
    ASSERT_EQ(link, other->link) << "one daemon for the line";

    // Every sample of every point is its own register's value or none yet.
    int wrong = 0;
    std::string seen;
    auto work = [&] {
        (void)ModbusMasterDevice_Work(dev);
        (void)ModbusMasterDevice_Work(other);
        for (int i = 0; i < 10; i++) {
            const std::string v = Value(present, ("r" + std::to_string(i)).c_str());
            if (v != "UI16(" + std::to_string(1000 + i) + ")" && v != "UI16(0)" && v != "NONE()") {
                wrong++;
                seen = "r" + std::to_string(i) + " = " + v;
            }
        }
        for (int address : {198, 199}) {
            const std::string name = "e" + std::to_string(address);
            const std::string v = Value(present, name.c_str());
            if (v != "UI16(" + std::to_string(1000 + address) + ")" && v != "UI16(0)" && v != "NONE()") {
                wrong++;
                seen = name + " = " + v;
            }
        }
    };
    auto allServed = [&] {
        for (int i = 0; i < 10; i++)
            if (Value(present, ("r" + std::to_string(i)).c_str()) != "UI16(" + std::to_string(1000 + i) + ")")
                return false;
        return Value(present, "e198") == "UI16(1198)" && Value(present, "e199") == "UI16(1199)";
    };
    ASSERT_TRUE(RunUntil(&link->daemon, work, allServed))
        << Value(present, "r0") << " " << Value(present, "r9") << " " << Value(present, "e198") << " "
        << Value(present, "e199");

    // Over four seconds the absent unit is asked a few times only, and the
    // present one keeps most of the line.
    auto stats = [&](json_t **out) {
        fs::remove(state + ".stats");
        command("stats");
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!fs::exists(state + ".stats") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        *out = json_loads(Test_ReadFile(state + ".stats").c_str(), 0, nullptr);
    };
    json_t *before = nullptr, *after = nullptr;
    stats(&before);
    auto window = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    (void)RunUntil(&link->daemon, work, [&] { return std::chrono::steady_clock::now() > window; });
    stats(&after);
    ASSERT_NE(nullptr, before);
    ASSERT_NE(nullptr, after);
    auto count = [](json_t *doc, const char *unit) {
        return (long)json_integer_value(json_object_get(json_object_get(doc, "requests"), unit));
    };
    const long ours = count(after, "1") - count(before, "1");
    const long theirs = count(after, "5") - count(before, "5");
    // (Rates are the benchmark's; this is only that the line goes on, and
    // that the ten adjacent points are read in one request at their
    // interval, 40 in the window, beside the three read one by one: at most
    // 160 and a few, where one request a point would fill the line, about
    // 200.)
    EXPECT_LE(theirs, 3) << "the absent unit is asked again only after its back-off";
    EXPECT_GE(ours, 20) << "the present unit keeps the line";
    EXPECT_LE(ours, 4 * 40 + 20) << "adjacent ranges are read in one request";
    json_decref(before);
    json_decref(after);
    // Noise of every kind, and answers that come after the master gave them
    // up (a one-register read's answer, which fits the next one-register
    // read of the same unit); once it stops every point holds its own value
    // again, and none ever showed another.
    for (const char *disturbance : {"noise 1", "noise 2", "truncate", "late 198 700", "noise 2", "truncate",
                                    "late 198 900", "noise 5", "late 199 700"}) {
        command(disturbance);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        (void)RunUntil(&link->daemon, work, [&] { return std::chrono::steady_clock::now() > until; });
    }
    EXPECT_TRUE(RunUntil(&link->daemon, work, [&] { return allServed() && dev->online == 1; }))
        << Value(present, "r0") << " " << Value(present, "e198");
    EXPECT_EQ(0, other->online);
    EXPECT_EQ(0, wrong) << seen;
}

// Two one-register reads of one unit alternate on a busy line; the slave
// answers one of them after the master gave it up, while the other is
// asked. The late answer has the right unit, function and length for it:
// it is never taken for it.
TEST_F(ModbusEndToEndTest, AnAnswerThatComesAfterItsTimeOutIsNotTakenForTheNextRequest)
{
    SerialRelay line;
    ASSERT_TRUE(line.Start());
    VirtualDevice *d = Mbs(R"J({"type":"master","port":")J" + line.path + R"J(","baud":9600,"slave_id":1,"points":[
      {"name":"a","direction":1,"type":2,"poll_interval":10,"modbus_address":100},
      {"name":"b","direction":1,"type":2,"poll_interval":10,"modbus_address":102}]})J");
    ASSERT_NE(nullptr, d);
    auto *dev = static_cast<ModbusMasterDevice *>(d->modelObject);
    ModbusMaster *link = dev->link;
    int wrong = 0;
    std::string seen;
    auto work = [&] {
        (void)ModbusMasterDevice_Work(dev);
        for (auto [name, served] : {std::pair{"a", 1000}, std::pair{"b", 1002}}) {
            const std::string v = Value(d, name);
            if (v != "UI16(" + std::to_string(served) + ")" && v != "UI16(0)" && v != "NONE()") {
                wrong++;
                seen = std::string(name) + " = " + v;
            }
        }
    };
    auto served = [&] { return Value(d, "a") == "UI16(1000)" && Value(d, "b") == "UI16(1002)"; };
    ASSERT_TRUE(RunUntil(&link->daemon, work, served)) << Value(d, "a") << " " << Value(d, "b");
    for (const char *late : {"late 100 600", "late 102 700", "late 100 800", "late 102 950", "late 100 700"}) {
        line.Command(late);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        (void)RunUntil(&link->daemon, work, [&] { return std::chrono::steady_clock::now() > until; });
    }
    EXPECT_TRUE(RunUntil(&link->daemon, work, served));
    EXPECT_EQ(0, wrong) << seen;
}

}  // namespace

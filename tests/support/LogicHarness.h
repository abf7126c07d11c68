// LogicHarness: runs logic applications of a test in a fresh engine.
//
// It loads a small ".logic" document (as JSON text) into a logic engine with
// an empty storage folder and steps the application with chosen (now, tick)
// values, so a block test drives time itself and never waits. Inputs of a
// block can be fed from values the harness owns, outputs read by type and
// name, and storage files read and planted. With Options::devices the
// virtual-device manager runs too (on an in-memory cloud pair), and
// LoadOnDevice makes the application a device of the model "LOGIC", whose
// input and output blocks then have points.
//
//   class AndTest : public LogicTest {};
//   TEST_F(AndTest, TrueWhenBothInputsAre)
//   {
//       ASSERT_EQ(0, h.Load(R"({"version": 3, "block": [
//           {"id": 1, "type": 201, "uuid": ")" + LogicHarness::Uuid(1) + R"("}]})"));
//       h.FeedBool(1, "A") = 1;
//       h.FeedBool(1, "B") = 1;
//       h.Step(0.0, 1);                    // one pass at now 0 s with tick 1
//       EXPECT_EQ(1, *h.Bool(1, "Output"));
//   }
//
// Times: Step takes the pass's now (monotonic seconds) and tick as given;
// Pass(now) lets the application's own tick fall as its task does (the first
// pass at or after the due time gets the next tick number, others -1).
// LogicTest's teardown disposes everything and checks that no WAllocator
// block is left.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Libs/wString.h"

struct Logic;
struct LogicBlock;
struct Logics;
struct VirtualDevice;

struct LogicHarnessOptions {
    bool devices = false;  // run the virtual-device manager (LoadOnDevice, points)
    bool engine = true;    // make the engine (a test of the service makes its own)
};

class LogicHarness {
public:
    using Options = LogicHarnessOptions;

    LogicHarness();
    ~LogicHarness();

    // Fresh task worker, timer list, log capture (TestLog), an empty
    // "storage" folder, with devices the manager, and the engine (unless the
    // options leave it out).
    void Start(const Options &options = Options());
    // Disposes the engine (and its applications), the manager and the rest.
    void Stop();

    // A uuid text for block or application number n
    // ("00000000-0000-4000-8000-<n in 12 digits>").
    static std::string Uuid(unsigned n);

    // ---- documents ----
    // {"version": 3, "name": name, "block": [blocks]}; blocks are the block
    // objects, comma-separated.
    static std::string Document(const std::string &blocks, const std::string &name = "App");
    // {"id": id, "type": type, "uuid": Uuid(id)}, with more members (JSON text
    // without the leading comma) when given.
    static std::string BlockObject(unsigned id, unsigned type, const std::string &members = "");
    // A wiring element {"type", "name", "output", "block"}.
    static std::string Wire(const char *type, const char *input, unsigned producer, const char *output);

    // ---- loading ----
    // Loads the document as an application without a device (the engine's
    // list holds it). Returns Logic_Initialize's result; app() is the last
    // application loaded.
    int Load(const std::string &document);
    // Makes a device of the model "LOGIC" {"id", "name", "data": document}
    // (needs Options::devices). Returns the manager's result; device() and
    // app() are then the new ones.
    // Disposes the last application loaded and loads the document again in
    // its place, as a restart of the application does (storage files stay).
    // Returns Load's result.
    int Reload(const std::string &document);
    int LoadOnDevice(const std::string &document, const std::string &id, const std::string &name = "App");

    Logics *engine() const { return engine_; }
    Logic *app() const { return app_; }
    VirtualDevice *device() const { return device_; }

    // ---- stepping ----
    // One pass of the application (default: the last loaded) with (now, tick).
    void Step(double now, int32_t tick, Logic *app = nullptr);
    // One pass at now with the tick as the application's task lets it fall;
    // returns the tick argument given.
    int32_t Pass(double now, Logic *app = nullptr);
    // With devices: advances both clocks and runs one manager turn.
    void DeviceTurn(uint64_t advanceMs = 0);

    // ---- blocks ----
    LogicBlock *Block(uint32_t id, Logic *app = nullptr) const;
    template <class T> T *Instance(uint32_t id, Logic *app = nullptr) const
    {
        return static_cast<T *>(Instance(id, app));
    }
    void *Instance(uint32_t id, Logic *app = nullptr) const;
    // The address a block serves for the output (none, with a test failure,
    // when it serves none).
    void *Output(uint32_t id, const char *type, const char *name, Logic *app = nullptr) const;
    const uint8_t *Bool(uint32_t id, const char *name, Logic *app = nullptr) const;
    const double *Dec(uint32_t id, const char *name, Logic *app = nullptr) const;
    std::string Text(uint32_t id, const char *name, Logic *app = nullptr) const;

    // Wires the block's input to a value the harness owns and answers it, so
    // the test sets what the block reads (a dummy, with a test failure, when
    // the block serves no such input). The value lives until Stop.
    uint8_t &FeedBool(uint32_t id, const char *name, Logic *app = nullptr);
    double &FeedDec(uint32_t id, const char *name, Logic *app = nullptr);
    wString &FeedText(uint32_t id, const char *name, Logic *app = nullptr);
    // Leaves the input unwired again.
    void Unwire(uint32_t id, const char *type, const char *name, Logic *app = nullptr);

    // ---- storage files ----
    static std::string StoragePath(const std::string &uuid);
    // The file's text, "" when there is none.
    static std::string StorageText(const std::string &uuid);
    // The file parsed (a new reference, or none).
    static json_t *StorageJson(const std::string &uuid);
    static void WriteStorage(const std::string &uuid, const std::string &text);

    // ---- log ----
    // How many captured lines ("tag|text") contain the part.
    static int Logged(const std::string &part);
    static void ClearLog();

private:
    void **Slot(uint32_t id, const char *type, const char *name, Logic *app);
    Logic *Of(Logic *app) const { return app ? app : app_; }

    struct Devices;
    std::unique_ptr<Devices> devices_;
    Logics *engine_ = nullptr;
    Logic *app_ = nullptr;
    VirtualDevice *device_ = nullptr;
    bool started_ = false;
    std::deque<uint8_t> bools_;
    std::deque<double> decs_;
    std::deque<wString> texts_;
};

// A test with a started harness h; the teardown stops it and checks that
// nothing is left allocated.
class LogicTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Options of the harness; a subclass returns devices = true for points.
    virtual LogicHarness::Options HarnessOptions() const { return {}; }
    LogicHarness h;
    int32_t liveBefore = 0;
};

// LogicTest with the virtual-device manager.
class LogicDeviceTest : public LogicTest {
protected:
    LogicHarness::Options HarnessOptions() const override
    {
        LogicHarness::Options o;
        o.devices = true;
        return o;
    }
};

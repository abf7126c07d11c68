// The booking engine: one synchronisation of a calendar whose booking
// system answers 2,000 bookings (the engine keeps the 512 with the earliest
// starts), from the request to the calendar's booking files replaced in one
// commit, with the reply's bytes and the peak memory it takes above what the
// process held before (VmHWM after a reset of the peak). Every round changes
// every booking's title, so every round writes. Beside it, Python's json
// parsing the same reply. The booking system is tests/peers/booking_server.py
// on loopback (plain http: the figure is the engine's, not the cipher's).

#include "Libs/BNS/BNSService.h"

#include "bench/BenchPeers.h"
#include "bench/BenchUnit.h"

#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Services/Services.h"
#include "Libs/SystemTime.h"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

extern char **environ;

namespace {

constexpr const char kCalendar[] = "c0ffee00-0000-4000-8000-0000000000b1";
constexpr const char kCustomer[] = "0c000000-0000-4000-8000-000000000001";
constexpr const char kRoom[] = "0e000000-0000-4000-8000-000000000001";
constexpr const char kKey[] = "5ec7e700-0000-4000-8000-000000000001";
constexpr uint64_t kWall = 1782901800000;  // 2026-07-01 10:30 UTC
constexpr int kBookings = 2000;

// The reply of a booking system with the bookings of a week, each titled
// with the round.
std::string Reply(int round)
{
    std::string list;
    for (int i = 0; i < kBookings; i++) {
        char b[320];
        std::snprintf(b, sizeof b,
                      "%s{\"id\":\"b0000000-0000-4000-8000-%012d\",\"resource\":\"%s\",\"start\":%llu,\"end\":%llu,"
                      "\"created\":1782800000,\"heat\":%d,\"title\":\"Booking %d of round %d\"}",
                      i ? "," : "", i, kRoom, (unsigned long long)(kWall / 1000 + 300 * (uint64_t)i),
                      (unsigned long long)(kWall / 1000 + 300 * (uint64_t)i + 1800), i % 4, i, round);
        list += b;
    }
    return "{\"status\":{\"code\":200,\"msg\":\"\"},\"payload\":{\"list\":[" + list + "]}}";
}

std::string Quoted(const std::string &text)
{
    std::string q = "\"";
    for (char c : text)
        q += c == '"' ? std::string("\\\"") : std::string(1, c);
    return q + "\"";
}

class Bench {
public:
    Bench()
    {
        if (!m_unit.Start(0x42))
            return;
        g_SystemTimeMS_IsSet = 1;
        g_VeskCore.timezoneApplied = 1;
        m_script = m_unit.dirPath + "/script.json";
        WriteScript(0);
        if (!StartServer() || Services_InitializeGlobal() != 0 || DeviceCalendarService_Initialize() != 0 ||
            BNSService_Initialize() != 0)
            return;
        g_BNSService->service->work = nullptr;  // ticked here
        const std::string settings = std::string("{\"providers\":[{\"id\":\"rooms\",\"url\":\"http://127.0.0.1:") +
                                     std::to_string(m_port) + "/api\",\"clientKey\":\"" + kKey + "\"}]}";
        if (Service_SetConfig(g_BNSService->service, json_loads(settings.c_str(), 0, nullptr)) < 0 ||
            DeviceCalendarService_Open(kCalendar, "Hall", &m_calendar) != 0)
            return;
        BasConnection b{};
        std::snprintf(b.provider, sizeof b.provider, "rooms");
        std::snprintf(b.customer, sizeof b.customer, "%s", kCustomer);
        std::snprintf(b.resources[0], 37, "%s", kRoom);
        b.resourceCount = 1;
        b.daysAhead = 7;
        if (DeviceCalendar_SetBas(m_calendar, &b) != 0)
            return;
        BNSService_Reconcile();
        ok = g_BNSService->linkCount == 1;
    }
    ~Bench()
    {
        BNSService_Dispose();
        DeviceCalendarService_Dispose();
        Services_DisposeGlobal();
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            close(m_out);
        m_unit.Stop();
    }
    void WriteScript(int round)
    {
        m_reply = Reply(round);
        std::ofstream(m_script) << "[{\"status\":200,\"body\":" << Quoted(m_reply) << "}]";
    }
    // One synchronisation; true when it wrote the bookings.
    bool Sync()
    {
        BookingLink *link = g_BNSService->links[0];
        link->namesAt = kWall;  // the names are fresh: the bookings alone
        link->retryAt = 0;
        m_mono += 1000;
        BNSService_Tick(kWall, m_mono);
        while (g_BNSService->request.kind) {
            PlatformClock_Advance(1);
            StateMachineWorker_Work(nullptr);
        }
        return m_calendar->lastStatus == 200 && m_calendar->indexCount == BNSProtocol_MAX_BOOKINGS;
    }
    bool ok = false;
    std::string m_reply, m_script;

private:
    bool StartServer()
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string peer = std::string(VESK_SOURCE_DIR) + "/tests/peers/booking_server.py";
        char *argv[] = {(char *)"/usr/bin/python3", (char *)"-u", (char *)peer.c_str(), (char *)m_script.c_str(),
                        nullptr};
        const int r = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (r != 0) {
            close(out[0]);
            return false;
        }
        // "PORT <n>\n", then the request lines, which nobody reads: the
        // pipe is left to the server (a few requests fit its buffer) and
        // closed at the end.
        char line[64] = {};
        size_t n = 0;
        while (n + 1 < sizeof line && read(out[0], line + n, 1) == 1 && line[n] != '\n')
            n++;
        m_out = out[0];
        m_port = (uint16_t)std::atoi(line + 5);
        return std::strncmp(line, "PORT ", 5) == 0 && m_port;
    }

    BenchUnit m_unit;
    DeviceCalendar *m_calendar = nullptr;
    pid_t m_pid = -1;
    int m_out = -1;
    uint16_t m_port = 0;
    uint64_t m_mono = 1000000;
};

void BM_BNSService_SyncTwoThousandBookings(benchmark::State &state)
{
    Bench bench;
    if (!bench.ok) {
        state.SkipWithError("could not set the engine or its booking system up");
        return;
    }
    int round = 0;
    const long before = bench_peers::StatusKB("VmRSS:");
    bench_peers::ResetPeak();
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench.WriteScript(++round);
        state.ResumeTiming();
        if (!bench.Sync()) {
            state.SkipWithError("the sync did not write the bookings");
            return;
        }
        peak = std::max(peak, bench_peers::StatusKB("VmHWM:"));
    }
    state.counters["reply_bytes"] = (double)bench.m_reply.size();
    state.counters["peak_kB_above_start"] = (double)(peak - before);
    // Python's json on the same reply, per parse.
    const std::string file = bench.m_script + ".reply";
    std::ofstream(file) << bench.m_reply;
    const std::string ms = bench_peers::Output(
        "/usr/bin/python3 -c \"import json, time; s = open('" + file +
        "').read(); t = time.perf_counter(); [json.loads(s) for _ in range(20)]; print((time.perf_counter() - t) / 20 "
        "* 1000)\"");
    state.counters["python_json_loads_ms"] = std::atof(ms.c_str());
}
BENCHMARK(BM_BNSService_SyncTwoThousandBookings)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

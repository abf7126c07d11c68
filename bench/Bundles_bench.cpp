// Content bundles: verifying and installing one bundle of about 10 MiB, and
// the start-up install of a folder of 20 bundles holding 50 logic
// applications of 200 blocks each, with the peak memory each takes above
// what the process held before (VmHWM after a reset of the peak). Beside
// them the floor a user would compare with: Info-ZIP's "unzip -tq" of the
// same file plus openssl's check of the manifest's signature (SHA-256 of the
// manifest, then "pkeyutl -verify" of the bare digest, as the bundle signs
// it), timed by the wall clock from here.
//
// The bundles are made by bench/bundles_fixture.py (the tests' bundle writer
// and openssl) in a scratch folder; the logic and display services run on a
// protocol device of their own, as in the device manager's benchmark.

#include "Libs/Bundles/Bundles.h"

#include "bench/BenchPeers.h"
#include "bench/BenchUnit.h"

#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Halvoria/Oled/OledService.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/Services/Services.h"
#include "Libs/VirtualDevice/VirtualManager.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

double WallMs(const std::string &command)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int r = std::system(command.c_str());
    const auto t1 = std::chrono::steady_clock::now();
    return r == 0 ? std::chrono::duration<double, std::milli>(t1 - t0).count() : -1;
}

class Bench {
public:
    Bench()
    {
        if (!m_unit.Start(0x40))
            return;
        m_dir = m_unit.dirPath;
        std::filesystem::create_directories(m_dir + "/root/etc/vesk");
        const std::string fixture = std::string(VESK_SOURCE_DIR) + "/bench/bundles_fixture.py";
        if (std::system(("/usr/bin/python3 " + fixture + " " + m_dir + " > /dev/null").c_str()) != 0)
            return;
        std::filesystem::copy_file(m_dir + "/master.public", m_dir + "/root/etc/vesk/master.public");
        if (ComPublicKey_LoadMasterFile() != 0 || Services_InitializeGlobal() < 0 || VirtualManager_Initialize() != 0 ||
            LogicsService_Initialize() != 0 || OledService_Initialize() != 0)
            return;
        uuid masterId;
        (void)ComPublicKey_GetMasterUUID(&masterId);
        if (ComPublicKey_InitializePtr(masterId.text, 0, &m_master) != 1)
            return;
        ok = true;
    }
    ~Bench()
    {
        RemoveAll();
        Bundles_Dispose();
        ComPublicKey_DisposePtr(&m_master);
        OledService_Dispose();
        LogicsService_Dispose();
        VirtualManager_Dispose();
        Services_DisposeGlobal();
        (void)ComPublicKey_SetMasterRecord(nullptr, 0);
        m_unit.Stop();
    }
    // Every installed bundle goes, with what it registered.
    static void RemoveAll()
    {
        while (g_Bundles && g_Bundles->bundles.first)
            Bundles_UnregisterLogicsAndRemove((Bundle *)g_Bundles->bundles.first->item);
    }
    // The floor for one bundle file: unzip's test and openssl's check.
    double FloorMs(const std::string &file) const
    {
        const std::string f = m_dir + "/" + file;
        return WallMs("/usr/bin/unzip -tq " + f + " > /dev/null && /usr/bin/openssl dgst -sha256 -binary " + f +
                      ".manifest > " + f + ".digest && /usr/bin/openssl pkeyutl -verify -pubin -inkey " + m_dir +
                      "/publisher.pub.pem -sigfile " + f + ".sig -in " + f + ".digest > /dev/null");
    }

    bool ok = false;
    ComPublicKey *m_master = nullptr;
    std::string m_dir;

private:
    BenchUnit m_unit;
};

void BM_Bundles_InstallTenMiB(benchmark::State &state)
{
    Bench bench;
    if (!bench.ok) {
        state.SkipWithError("could not set the services or the bundles up");
        return;
    }
    const long before = bench_peers::StatusKB("VmRSS:");
    bench_peers::ResetPeak();
    long peak = 0;
    for (auto _ : state) {
        if (Bundles_ProcessFile("big.bundle", bench.m_master, nullptr) != 0) {
            state.SkipWithError("the bundle did not install");
            return;
        }
        peak = std::max(peak, bench_peers::StatusKB("VmHWM:"));
        state.PauseTiming();
        Bench::RemoveAll();
        state.ResumeTiming();
    }
    double floor = 1e9;
    for (int i = 0; i < 3; i++)
        floor = std::min(floor, bench.FloorMs("big.bundle"));
    state.counters["peak_kB_above_start"] = (double)(peak - before);
    state.counters["floor_unzip_openssl_ms"] = floor;
}
BENCHMARK(BM_Bundles_InstallTenMiB)->Unit(benchmark::kMillisecond);

void BM_Bundles_StartTwentyBundles(benchmark::State &state)
{
    Bench bench;
    if (!bench.ok) {
        state.SkipWithError("could not set the services or the bundles up");
        return;
    }
    std::filesystem::rename(bench.m_dir + "/folder", bench.m_dir + "/bundles");
    const long before = bench_peers::StatusKB("VmRSS:");
    bench_peers::ResetPeak();
    long peak = 0;
    for (auto _ : state) {
        if (Bundles_Initialize() != 0 || !g_Bundles || g_Bundles->bundles.count != 20) {
            state.SkipWithError("the folder did not install");
            return;
        }
        peak = std::max(peak, bench_peers::StatusKB("VmHWM:"));
        state.PauseTiming();
        Bench::RemoveAll();
        Bundles_Dispose();
        state.ResumeTiming();
    }
    double floor = 0;
    for (int b = 0; b < 20; b++) {
        char name[32];
        std::snprintf(name, sizeof name, "bundles/%02d.bundle", b);
        floor += bench.FloorMs(name);
    }
    state.counters["peak_kB_above_start"] = (double)(peak - before);
    state.counters["floor_unzip_openssl_ms"] = floor;
}
BENCHMARK(BM_Bundles_StartTwentyBundles)->Unit(benchmark::kMillisecond);

}  // namespace

// Appending samples to a series file, and the same workload in SQLite (WAL
// journal) as the store a user would otherwise pick.
//
// Every series sample is durable when its append returns: value, spare byte
// and valid byte are each written and synced. The SQLite runs commit one
// sample per transaction: synchronous=FULL syncs the WAL on every commit (the
// same promise), synchronous=NORMAL only at checkpoints (a power cut may lose
// the newest commits). Counters per sample:
//   file_bytes  growth of the file(s) on disk
//   write_bytes bytes handed to write(2) (rchar/wchar of /proc/self/io)
//   disk_bytes  bytes the kernel sent to the block device (write_bytes)
// The files lie in a scratch folder of the working directory, so run the
// bench where the unit's data volume would be (not on tmpfs) for disk figures.

#include "Libs/ComValue.h"
#include "Libs/TimeSeries/TimeSeries.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const char kId[] = "3c2b1a09-8f7e-4d6c-9b5a-493827161504";
const uint64_t kStart = 1767225600000ull;
const uint64_t kInterval = 1000;

struct IoCounters {
    uint64_t wchar = 0;
    uint64_t writeBytes = 0;
};

IoCounters ReadIo(void)
{
    IoCounters io;
    FILE *f = fopen("/proc/self/io", "r");
    if (!f)
        return io;
    char line[128];
    while (fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        if (sscanf(line, "wchar: %llu", &v) == 1)
            io.wchar = v;
        else if (sscanf(line, "write_bytes: %llu", &v) == 1)
            io.writeBytes = v;
    }
    fclose(f);
    return io;
}

// A fresh scratch folder in the working directory, entered for the run.
struct Scratch {
    std::string previous;
    std::string dir;
    Scratch()
    {
        previous = fs::current_path().string();
        char name[] = "bench-ts-XXXXXX";
        if (mkdtemp(name)) {
            dir = previous + "/" + name;
            fs::current_path(dir);
        }
    }
    ~Scratch()
    {
        fs::current_path(previous);
        if (!dir.empty())
            fs::remove_all(dir);
    }
};

uint64_t SizeOf(const std::string &path)
{
    std::error_code ec;
    uint64_t n = fs::file_size(path, ec);
    return ec ? 0 : n;
}

void Report(benchmark::State &state, uint64_t samples, uint64_t fileBytes, const IoCounters &before)
{
    IoCounters after = ReadIo();
    const double n = samples ? (double)samples : 1.0;
    state.SetItemsProcessed((int64_t)samples);
    state.counters["file_bytes"] = (double)fileBytes / n;
    state.counters["write_bytes"] = (double)(after.wchar - before.wchar) / n;
    state.counters["disk_bytes"] = (double)(after.writeBytes - before.writeBytes) / n;
}

// Arg 0: a growing series; arg n: a ring of n samples.
void BM_TimeSeries_AppendFloat(benchmark::State &state)
{
    Scratch scratch;
    TimeSeries s;
    if (TimeSeries_Initialize(&s, kId) != 1 ||
        TimeSeries_Create(&s, kStart, kInterval, ComValue_Type_FLOAT) != 0 ||
        (state.range(0) && TimeSeries_SetCircular(&s, (uint64_t)state.range(0), kStart) != 0)) {
        state.SkipWithError("the series does not start");
        TimeSeries_Dispose(&s);
        return;
    }
    ComValue v;
    ComValue_Clear(&v);
    v.type = ComValue_Type_FLOAT;
    uint64_t samples = 0;
    const uint64_t sizeBefore = SizeOf(s.path);
    const IoCounters io = ReadIo();
    for (auto _ : state) {
        uint64_t t = kStart + samples * kInterval;
        v.value.f = (float)samples * 0.25f;
        if (TimeSeries_SetValue(&s, &t, &v, 1) != 0) {
            state.SkipWithError("append failed");
            break;
        }
        samples++;
    }
    Report(state, samples, SizeOf(s.path) - sizeBefore, io);
    TimeSeries_Dispose(&s);
}
BENCHMARK(BM_TimeSeries_AppendFloat)->Arg(0)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Arg 2: synchronous=FULL; arg 1: synchronous=NORMAL.
void BM_SQLiteWAL_AppendFloat(benchmark::State &state)
{
    Scratch scratch;
    sqlite3 *db = nullptr;
    if (sqlite3_open("series.db", &db) != SQLITE_OK) {
        state.SkipWithError("sqlite3_open failed");
        sqlite3_close(db);
        return;
    }
    std::string pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=" + std::to_string(state.range(0)) +
                          "; CREATE TABLE samples (t INTEGER PRIMARY KEY, v REAL);";
    sqlite3_stmt *insert = nullptr;
    if (sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO samples (t, v) VALUES (?, ?)", -1, &insert, nullptr) !=
            SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_close(db);
        return;
    }
    uint64_t samples = 0;
    const IoCounters io = ReadIo();
    for (auto _ : state) {
        sqlite3_bind_int64(insert, 1, (sqlite3_int64)(kStart + samples * kInterval));
        sqlite3_bind_double(insert, 2, (double)((float)samples * 0.25f));
        if (sqlite3_step(insert) != SQLITE_DONE) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        sqlite3_reset(insert);
        samples++;
    }
    Report(state, samples, SizeOf("series.db") + SizeOf("series.db-wal"), io);
    sqlite3_finalize(insert);
    sqlite3_close(db);
}
BENCHMARK(BM_SQLiteWAL_AppendFloat)->Arg(2)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

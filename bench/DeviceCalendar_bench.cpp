// Calendar events: the expansion of 512 recurring events (daily, weekly by
// weekdays, monthly by an ordinal weekday, each with exclusions) over 400
// days, and the reading and writing of 10,000 event files; beside them
// libical doing the same in its own program (tests/peers/ical_peer.c,
// built here with -O2) on the same files in the same run: its expansion
// from the parsed events, and its parse and write of every text. The
// counters give libical's figures and the ratio unit / libical.
//
// Calendar folders: one commit of 512 new event files, with the number of
// fsyncs it makes, beside SQLite committing 512 rows of the same texts in
// one transaction (rollback journal, synchronous=FULL) with its fsyncs; the
// journal syncs every file of the transaction once, and the folder four
// times, which SQLite's one database file and journal do not need. And the
// control state of a calendar of 500 events, 100 of them recurring,
// computed over 400 days: computations per second.

#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/DeviceCalendar/DeviceCalendarState.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Libs/JSON/JSON.h"
#include "bench/BenchPeers.h"

// Every fsync and fdatasync of the process is counted on its way.
static long s_Fsyncs = 0;
// Defined in the program with C linkage, this takes the place of the C library's function, also
// for calls made inside shared libraries. RTLD_NEXT finds the real one behind it, once, and the
// call is counted before its result is known.
extern "C" int fsync(int fd)
{
    static auto real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    s_Fsyncs++;
    return real(fd);
}
// Adds to the same total as fsync, so code is counted alike whichever of the two it calls.
extern "C" int fdatasync(int fd)
{
    static auto real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    s_Fsyncs++;
    return real(fd);
}

namespace {

// The 365 days of 2025 and 35 more. The peer gets the range as these texts, the unit as the two
// LocalInstant calls below; both must change together.
constexpr const char kFrom[] = "20250101T000000", kTo[] = "20260205T000000";  // 400 days

// Builds event i, with the rule chosen by i % 3 and the hours by i % 2. Event 1 is weekly, starts
// 20250102T080000 and ends at 093000. The excluded dates reuse the start's time of day, because an
// EXDATE removes an occurrence only when the time matches as well.
std::string EventText(int i)
{
    static const char *const kRules[] = {"FREQ=DAILY", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=MONTHLY;BYDAY=2TU,-1FR"};
    char day[16];
    // Days run from 01 to 28, so the same day number also exists in any other month the text is
    // moved to.
    std::snprintf(day, sizeof day, "202501%02d", 1 + i % 28);
    const std::string start = std::string(day) + "T" + (i % 2 ? "080000" : "173000");
    return std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:bench-") +
           std::to_string(i) + "\r\nDTSTART:" + start + "\r\nDTEND:" + day + "T" + (i % 2 ? "093000" : "190000") +
           "\r\nRRULE:" + kRules[i % 3] + "\r\nEXDATE:" + start.substr(0, 4) + "03" + start.substr(6) + ",20250615T" +
           start.substr(9) + ",20251101T" + start.substr(9) + "\r\nSUMMARY:Booking " + std::to_string(i) +
           "\\, hall " + std::to_string(i % 7) + "\r\nX-VESK-HEAT:21\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Holds the same texts in memory for the unit and as files for the peer, and builds the peer
// program. Construction is costly and stays outside the timed loops; the benchmark library may
// call a function again while it settles the iteration count, which builds a new fixture.
struct Fixture {
    std::string dir;
    std::vector<std::string> texts;
    std::string peer;
    Fixture(int count)
    {
        // The event times carry no zone, so the process zone has to agree with the zone name given
        // to the parser. Child processes inherit it.
        setenv("TZ", "Europe/Stockholm", 1);
        tzset();
        char d[] = "/tmp/vesk-bench-XXXXXX";
        dir = mkdtemp(d) ? d : "";
        for (int i = 0; i < count; i++)
            texts.push_back(EventText(i));
        peer = dir + "/ical_peer";
        const std::string build = "/usr/bin/cc -O2 -o " + peer + " " VESK_SOURCE_DIR
                                  "/tests/peers/ical_peer.c $(pkg-config --cflags --libs libical) 2>/dev/null";
        // A failed build is no error: the empty path makes Libical return -1, and the unit's own
        // figures are still reported.
        if (dir.empty() || std::system(build.c_str()) != 0)
            peer.clear();
        std::ofstream list(dir + "/list");
        for (size_t i = 0; i < texts.size(); i++) {
            const std::string path = dir + "/" + std::to_string(i) + ".ics";
            // The temporary stream closes at the end of the statement, so no more than one event
            // file is open at a time.
            std::ofstream(path, std::ios::binary) << texts[i];
            list << path << "\n";
        }
    }
    // Leaves the process in UTC, whatever zone it had before the fixture.
    ~Fixture()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // libical's figure (seconds) of the key, from one run of its program.
    double Libical(const char *key, int rounds)
    {
        if (peer.empty())
            return -1;
        const std::string out = bench_peers::Output(peer + " time " + kFrom + " " + kTo + " " +
                                                    std::to_string(rounds) + " < " + dir + "/list");
        json_t *v = jansson_parse(out.c_str());
        const double s = JSON_getDouble(v, key, -1, nullptr);
        jansson_free(v);
        return s;
    }
};

// The user pointer must point to a long, which grows by one per occurrence; the occurrence itself
// is not looked at.
int Count(void *user, const DeviceCalendarOccurrence *)
{
    ++*(long *)user;
    return 0;
}

void BM_Calendar_Expand512Over400Days(benchmark::State &state)
{
    Fixture f(512);
    std::vector<DeviceCalendarEvent> events(f.texts.size());
    // Parsing happens before the timing, so that the expansion is compared with libical's
    // expansion from parsed events.
    for (size_t i = 0; i < f.texts.size(); i++)
        if (DeviceCalendarIcs_Parse(&events[i], f.texts[i].data(), f.texts[i].size(), nullptr, "Europe/Stockholm") != 0) {
            state.SkipWithError("an event did not read");
            return;
        }
    // Months count from zero here: 0 is January and 1 is February, giving the same range as kFrom
    // and kTo.
    const int64_t from = DeviceCalendarRRule_LocalInstant(2025, 0, 1, 0, 0, 0);
    const int64_t to = DeviceCalendarRRule_LocalInstant(2026, 1, 5, 0, 0, 0);
    long occurrences = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        // Starting again from zero makes the counter the total of one pass, not the sum over the
        // iterations.
        occurrences = 0;
        for (const DeviceCalendarEvent &e : events)
            (void)DeviceCalendarRRule_Expand(&e, nullptr, 0, from, to, Count, &occurrences);
        // Timed by hand as well, because the ratio below needs the seconds while the function is
        // still running.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    // The peer's figure covers three rounds, hence the division. A missing peer gives -1 / 3,
    // still negative, so the ratio becomes -1 and libical_ms about -333.
    const double libical = f.Libical("expand_seconds", 3) / 3;
    const double unit = seconds / (double)state.iterations();
    state.counters["occurrences"] = (double)occurrences;
    state.counters["libical_ms"] = libical * 1000;
    state.counters["ratio_unit_to_libical"] = libical > 0 ? unit / libical : -1;
}
BENCHMARK(BM_Calendar_Expand512Over400Days)->Unit(benchmark::kMillisecond);

void BM_Calendar_ReadAndWrite10000Files(benchmark::State &state)
{
    Fixture f(10000);
    static char out[4096];
    double seconds = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        for (const std::string &t : f.texts) {
            DeviceCalendarEvent e;
            if (DeviceCalendarIcs_Parse(&e, t.data(), t.size(), nullptr, "Europe/Stockholm") != 0)
                continue;
            const DeviceCalendarIcsWriteEvent w{e.uid, e.start, e.start, e.end, e.summary, e.heat, 0, nullptr, 0};
            size_t n = 0;
            benchmark::DoNotOptimize(DeviceCalendarIcs_Write(&w, out, sizeof out, &n));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    // One round, so the figure needs no division, unlike that of the expansion.
    const double libical = f.Libical("parse_write_seconds", 1);
    state.counters["libical_ms"] = libical * 1000;
    state.counters["ratio_unit_to_libical"] = libical > 0 ? seconds / (double)state.iterations() / libical : -1;
}
BENCHMARK(BM_Calendar_ReadAndWrite10000Files)->Unit(benchmark::kMillisecond);

// ---- calendar folders -------------------------------------------------------------------------------

constexpr const char kCalendar[] = "c0ffee00-1111-4222-8333-444444444444";

// A two-hour booking in June 2025, recurring when i is a multiple of 5. Event 5 starts
// 20250606T080000 and recurs; event 6 starts a day later and does not. The day is padded by hand
// to two digits.
std::string LocalEvent(int i)
{
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e" + std::to_string(i) + "\r\nDTSTART:202506" +
           (i % 28 + 1 < 10 ? "0" : "") + std::to_string(i % 28 + 1) + "T080000\r\nDURATION:PT2H\r\nSUMMARY:Booking " +
           std::to_string(i) + "\r\n" + (i % 5 == 0 ? "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR\r\n" : "") +
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Makes a scratch folder the working directory, as the benchmarks below use relative paths such as
// "calendars" and "calendar.db". Anything that holds files open there should be closed before this
// object goes.
struct Folder {
    std::string dir, previous;
    Folder()
    {
        char d[] = "/tmp/vesk-bench-XXXXXX";
        char cwd[4096];
        if (mkdtemp(d) && getcwd(cwd, sizeof cwd)) {
            dir = d;
            previous = cwd;
            if (chdir(d) != 0)
                dir.clear();
        }
    }
    ~Folder()
    {
        // Goes back first, so that the folder is not removed while it is the working directory. An
        // empty previous means that the constructor did not get as far as changing it.
        if (!previous.empty() && chdir(previous.c_str()) == 0) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

void BM_Calendar_Commit512Files(benchmark::State &state)
{
    Folder f;
    std::vector<std::string> names, texts;
    for (int i = 0; i < 512; i++) {
        names.push_back("e" + std::to_string(i) + ".ics");
        texts.push_back(LocalEvent(i));
    }
    // The operations point into names and texts, so both vectors are filled before this one.
    // Adding a string later could move the others and leave the pointers dangling.
    std::vector<DeviceCalendarOp> ops;
    for (int i = 0; i < 512; i++)
        ops.push_back({DeviceCalendarOp_Put, names[i].c_str(), texts[i].data(), (uint32_t)texts[i].size(), nullptr});
    long fsyncs = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        // Removing the calendar makes each commit create 512 new files instead of replacing those
        // of the round before.
        std::filesystem::remove_all("calendars", ec);
        DeviceCalendar *c = nullptr;
        if (DeviceCalendar_Open(kCalendar, "Bench", 1750000000000, &c) != 0) {
            state.SkipWithError("the calendar did not open");
            return;
        }
        // Taken after the calendar is open, so syncs made by opening it are not counted.
        const long before = s_Fsyncs;
        state.ResumeTiming();
        DeviceCalendarCommitResult r;
        // The round number makes this text differ per commit, "b:0" then "b:1"; the temporary
        // string lives until the call returns.
        const int code = DeviceCalendar_Commit(c, ops.data(), 512, ("b:" + std::to_string(round++)).c_str(), 0, 0,
                                               nullptr, &r);
        state.PauseTiming();
        // Overwritten each round, so the counter shows the last commit and not a sum.
        fsyncs = s_Fsyncs - before;
        DeviceCalendar_Dispose(c);
        if (code != 0) {
            state.SkipWithError(r.message ? r.message : "the commit failed");
            return;
        }
        state.ResumeTiming();
    }
    state.counters["fsyncs"] = (double)fsyncs;
}
// Real time, because a commit spends much of its time waiting for the disk, which processor time
// would leave out.
BENCHMARK(BM_Calendar_Commit512Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SQLite_Commit512Rows(benchmark::State &state)
{
    Folder f;
    std::vector<std::string> texts;
    for (int i = 0; i < 512; i++)
        texts.push_back(LocalEvent(i));
    long fsyncs = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round starts from an empty database, to match the new calendar of the commit
        // benchmark.
        std::remove("calendar.db");
        sqlite3 *db = nullptr;
        sqlite3_stmt *insert = nullptr;
        // The order matters: the insert can be prepared only once the table exists, and || stops
        // at the first failure.
        if (sqlite3_open("calendar.db", &db) != SQLITE_OK ||
            sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; "
                             "CREATE TABLE events (name TEXT PRIMARY KEY, data BLOB);",
                         nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO events (name, data) VALUES (?, ?)", -1, &insert, nullptr) !=
                SQLITE_OK) {
            // The message belongs to the connection, so it is handed over before the close.
            state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_close(db);
            return;
        }
        // Creating the table syncs too, so the count starts after it.
        const long before = s_Fsyncs;
        state.ResumeTiming();
        // Without an explicit transaction each insert would commit by itself, with its own syncs.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < 512; i++) {
            const std::string name = "e" + std::to_string(i) + "-" + std::to_string(round) + ".ics";
            // SQLite copies the name, which is destroyed at the end of this turn while the binding
            // remains; the texts outlive the statement and are bound without a copy.
            sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 2, texts[i].data(), (int)texts[i].size(), SQLITE_STATIC);
            sqlite3_step(insert);
            // A statement that has been stepped must be reset before new values can be bound to
            // it.
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        state.PauseTiming();
        fsyncs = s_Fsyncs - before;
        round++;
        // The statement goes first, as sqlite3_close refuses a connection that still has one.
        sqlite3_finalize(insert);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.counters["fsyncs"] = (double)fsyncs;
}
BENCHMARK(BM_SQLite_Commit512Rows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Calendar_ControlState500Events(benchmark::State &state)
{
    Folder f;
    setenv("TZ", "Europe/Stockholm", 1);
    tzset();
    std::error_code ec;
    std::filesystem::remove_all("calendars", ec);
    DeviceCalendar *c = nullptr;
    if (DeviceCalendar_Open(kCalendar, "Bench", 1750000000000, &c) != 0) {
        state.SkipWithError("the calendar did not open");
        return;
    }
    std::vector<std::string> names, texts;
    for (int i = 0; i < 500; i++) {
        names.push_back("e" + std::to_string(i) + ".ics");
        texts.push_back(LocalEvent(i));  // every fifth one recurs: 100
    }
    std::vector<DeviceCalendarOp> ops;
    for (int i = 0; i < 500; i++)
        ops.push_back({DeviceCalendarOp_Put, names[i].c_str(), texts[i].data(), (uint32_t)texts[i].size(), nullptr});
    DeviceCalendarCommitResult r;
    if (DeviceCalendar_Commit(c, ops.data(), 500, "fill", 0, 0, nullptr, &r) != 0) {
        state.SkipWithError(r.message ? r.message : "the commit failed");
        DeviceCalendar_Dispose(c);
        return;
    }
    // This is also the moment when that day's bookings, from 08:00 for two hours, come to their
    // end.
    const uint64_t now = 1748851200000;  // 2025-06-02 10:00 in Stockholm
    CalendarControlState s;
    for (auto _ : state) {
        // Called before each GetState, so that the loop measures computing the state and not
        // fetching one already computed.
        DeviceCalendarState_Invalidate(c);
        benchmark::DoNotOptimize(DeviceCalendar_GetState(c, now, 1, "Europe/Stockholm", &s));
    }
    // The library divides the iterations by the measured time: 200 iterations in 0.5 s would show
    // as 400.
    state.counters["computations_per_s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["kind"] = s.kind;
    // Closed here, before the Folder's destructor removes the files beneath it.
    DeviceCalendar_Dispose(c);
    setenv("TZ", "UTC", 1);
    tzset();
}
BENCHMARK(BM_Calendar_ControlState500Events)->Unit(benchmark::kMillisecond);

}  // namespace

// Calendar events: the expansion of 512 recurring events (daily, weekly by
// weekdays, monthly by an ordinal weekday, each with exclusions) over 400
// days, and the reading and writing of 10,000 event files; beside them
// libical doing the same in its own program (tests/peers/ical_peer.c,
// built here with -O2) on the same files in the same run: its expansion
// from the parsed events, and its parse and write of every text. The
// counters give libical's figures and the ratio unit / libical.

#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"

#include <benchmark/benchmark.h>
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

namespace {

constexpr const char kFrom[] = "20250101T000000", kTo[] = "20260205T000000";  // 400 days

std::string EventText(int i)
{
    static const char *const kRules[] = {"FREQ=DAILY", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "FREQ=MONTHLY;BYDAY=2TU,-1FR"};
    char day[16];
    std::snprintf(day, sizeof day, "202501%02d", 1 + i % 28);
    const std::string start = std::string(day) + "T" + (i % 2 ? "080000" : "173000");
    return std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:bench-") +
           std::to_string(i) + "\r\nDTSTART:" + start + "\r\nDTEND:" + day + "T" + (i % 2 ? "093000" : "190000") +
           "\r\nRRULE:" + kRules[i % 3] + "\r\nEXDATE:" + start.substr(0, 4) + "03" + start.substr(6) + ",20250615T" +
           start.substr(9) + ",20251101T" + start.substr(9) + "\r\nSUMMARY:Booking " + std::to_string(i) +
           "\\, hall " + std::to_string(i % 7) + "\r\nX-VESK-HEAT:21\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

struct Fixture {
    std::string dir;
    std::vector<std::string> texts;
    std::string peer;
    Fixture(int count)
    {
        setenv("TZ", "Europe/Stockholm", 1);
        tzset();
        char d[] = "/tmp/vesk-bench-XXXXXX";
        dir = mkdtemp(d) ? d : "";
        for (int i = 0; i < count; i++)
            texts.push_back(EventText(i));
        peer = dir + "/ical_peer";
        const std::string build = "/usr/bin/cc -O2 -o " + peer + " " VESK_SOURCE_DIR
                                  "/tests/peers/ical_peer.c $(pkg-config --cflags --libs libical) 2>/dev/null";
        if (dir.empty() || std::system(build.c_str()) != 0)
            peer.clear();
        std::ofstream list(dir + "/list");
        for (size_t i = 0; i < texts.size(); i++) {
            const std::string path = dir + "/" + std::to_string(i) + ".ics";
            std::ofstream(path, std::ios::binary) << texts[i];
            list << path << "\n";
        }
    }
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
        std::string out;
        if (FILE *p = popen((peer + " time " + kFrom + " " + kTo + " " + std::to_string(rounds) + " < " + dir + "/list").c_str(), "r")) {
            char buf[512];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0)
                out.append(buf, n);
            pclose(p);
        }
        json_t *v = jansson_parse(out.c_str());
        const double s = JSON_getDouble(v, key, -1, nullptr);
        jansson_free(v);
        return s;
    }
};

int Count(void *user, const DeviceCalendarOccurrence *)
{
    ++*(long *)user;
    return 0;
}

void BM_Calendar_Expand512Over400Days(benchmark::State &state)
{
    Fixture f(512);
    std::vector<DeviceCalendarEvent> events(f.texts.size());
    for (size_t i = 0; i < f.texts.size(); i++)
        if (DeviceCalendarIcs_Parse(&events[i], f.texts[i].data(), f.texts[i].size(), nullptr, "Europe/Stockholm") != 0) {
            state.SkipWithError("an event did not read");
            return;
        }
    const int64_t from = DeviceCalendarRRule_LocalInstant(2025, 0, 1, 0, 0, 0);
    const int64_t to = DeviceCalendarRRule_LocalInstant(2026, 1, 5, 0, 0, 0);
    long occurrences = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        occurrences = 0;
        for (const DeviceCalendarEvent &e : events)
            (void)DeviceCalendarRRule_Expand(&e, nullptr, 0, from, to, Count, &occurrences);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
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
    const double libical = f.Libical("parse_write_seconds", 1);
    state.counters["libical_ms"] = libical * 1000;
    state.counters["ratio_unit_to_libical"] = libical > 0 ? seconds / (double)state.iterations() / libical : -1;
}
BENCHMARK(BM_Calendar_ReadAndWrite10000Files)->Unit(benchmark::kMillisecond);

}  // namespace

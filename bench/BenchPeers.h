// What the benchmarks that run beside a peer share: processor-time clocks of
// this thread and of another process, a command's output, a peer program
// found on the path, the median of a few ratios, and the process's resident
// memory with its peak.
//
// A figure beside a peer is taken in rounds that alternate ours and the
// peer's, so that a machine whose speed drifts (it is shared) moves both
// alike; the ratio of each round is kept and their median reported.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench_peers {

// Processor time of the calling thread, in seconds.
inline double ThreadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Processor time of another process, in seconds: its run time from
// /proc/PID/schedstat (nanoseconds), or user and system time from
// /proc/PID/stat (clock ticks) where schedstat is missing; -1 when neither
// reads.
inline double ProcessCpuSeconds(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
    if (FILE *f = fopen(path, "r")) {
        unsigned long long ns = 0;
        const int got = fscanf(f, "%llu", &ns);
        fclose(f);
        if (got == 1)
            return (double)ns / 1e9;
    }
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    char line[1024];
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!read)
        return -1;
    const char *p = strrchr(line, ')');
    if (!p)
        return -1;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name: state, then ten numbers, then utime and stime.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// The standard output of a shell command line, or "" when it cannot run.
inline std::string Output(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

// The path of a program: the first of the candidates that can be executed,
// else the name looked up on PATH; "" when there is none.
inline std::string FindProgram(const std::string &name, const std::vector<std::string> &candidates = {})
{
    for (const std::string &c : candidates)
        if (access(c.c_str(), X_OK) == 0)
            return c;
    std::string found = Output("command -v " + name + " 2>/dev/null");
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r'))
        found.pop_back();
    return found;
}

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// A "/proc/self/status" figure in kB ("VmRSS:", "VmHWM:"), -1 when missing.
inline long StatusKB(const char *key)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long value = -1;
    while (value < 0 && fgets(line, sizeof line, f))
        if (strncmp(line, key, strlen(key)) == 0)
            value = atol(line + strlen(key));
    fclose(f);
    return value;
}

// Starts the peak of the resident set (VmHWM) again from the current size.
inline void ResetPeak()
{
    if (FILE *f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
    }
}

// Rounds of a comparison: VESK_BENCH_ROUNDS, the fallback (3) when unset.
inline int Rounds(int fallback = 3)
{
    const char *text = getenv("VESK_BENCH_ROUNDS");
    const int n = text ? atoi(text) : 0;
    return n > 0 ? n : fallback;
}

}  // namespace bench_peers

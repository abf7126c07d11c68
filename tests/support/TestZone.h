// TestZone: a process time zone for one scope, the zone before it again
// afterwards.
//
// Every test process runs in UTC (tests/support/TestMain.cpp); a test that
// needs local civil time selects its zone (a zoneinfo name or a POSIX rule)
// for its own scope, and scopes nest.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

struct ScopedTZ {
    explicit ScopedTZ(const char *zone)
    {
        const char *before = std::getenv("TZ");
        previous = before ? before : "UTC";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTZ()
    {
        setenv("TZ", previous.c_str(), 1);
        tzset();
    }
    ScopedTZ(const ScopedTZ &) = delete;
    ScopedTZ &operator=(const ScopedTZ &) = delete;
    std::string previous;
};

// TestZone: a process time zone for one test, UTC again afterwards.
//
// Every test process runs in UTC (tests/support/TestMain.cpp); a test that
// needs local civil time selects its zone (a zoneinfo name or a POSIX rule)
// for its own scope.
#pragma once

#include <cstdlib>
#include <ctime>

struct ScopedTZ {
    explicit ScopedTZ(const char *zone)
    {
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTZ()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ScopedTZ(const ScopedTZ &) = delete;
    ScopedTZ &operator=(const ScopedTZ &) = delete;
};

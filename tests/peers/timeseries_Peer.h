// Peer of the time-series tests: the independent Python reader and writer of
// the series files (tests/peers/timeseries.py).
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdint>
#include <string>

// The fixture of the time-series tests: an empty folder "TS", the log lines
// captured ("tag|text", tests/support/TestLog.h), and a check at the end that
// the test gave back every block it allocated.
class TimeSeriesFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    int32_t liveBefore = 0;
};

// The compact JSON text of a value (any value), freed with jansson's own
// allocator.
std::string TimeSeriesPeer_Dump(const json_t *value);

// Runs the peer over a JSON array of requests and returns its array of
// answers (the caller decrefs it); none, with a test failure added, when the
// peer did not run or answered no array.
json_t *TimeSeriesPeer_Run(json_t *requests);

// One request (its reference is taken over), one answer (the caller decrefs
// it; an empty object when the peer failed). An answer holding "error" adds a
// test failure.
json_t *TimeSeriesPeer_Ask(json_t *request);

// The peer's reading of a file: {"header", "samples", "groups"}.
json_t *TimeSeriesPeer_Read(const std::string &path);

// Writes a file from a header object and an array of [time, value] pairs
// (both references are taken over).
void TimeSeriesPeer_Write(const std::string &path, json_t *header, json_t *samples);

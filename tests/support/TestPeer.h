// What a test does when an outside peer it needs (a program, a server or a
// Python module from Debian's archive) is missing on this machine.
//
// On a developer's machine the test is skipped with the reason. Under CI
// (VESK_CI set by .ci/run) every peer must be installed by .ci/deps, so the
// test fails with the same reason instead of passing unseen.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

inline bool Test_UnderCI(void)
{
    const char *ci = std::getenv("VESK_CI");
    return ci && *ci && *ci != '0';
}

// Use as GTEST_SKIP(): TEST_PEER_MISSING() << "openssl is not installed";
#define TEST_PEER_MISSING()                                                                                  \
    return GTEST_MESSAGE_AT_(__FILE__, __LINE__,                                                            \
                             Test_UnderCI() ? "A peer is missing under CI (.ci/deps must install it)"        \
                                            : "Skipped: a peer is missing",                                  \
                             Test_UnderCI() ? ::testing::TestPartResult::kFatalFailure                      \
                                            : ::testing::TestPartResult::kSkip)

// Time-series registry: one shared series per uuid with one writer and many
// readers, unbalanced releases refused, readers that never create files, the
// dispose that closes what is still held, the table of descriptors that the
// signal handler syncs, and which signals get the handler.

#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include "Libs/SystemTime.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/peers/timeseries_Peer.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

const char kId[] = "0a0b0c0d-1111-4222-8333-444455556666";
const uint64_t T0 = kTestWallStartMs;

std::string IdNumber(int n)
{
    char text[37];
    snprintf(text, sizeof text, "0a0b0c0d-1111-4222-8333-%012x", n);
    return text;
}

class TimeSeriesRegistryTest : public TimeSeriesFolderTest {
protected:
    void TearDown() override
    {
        TimeSeriesRegistry_Dispose();
        EXPECT_EQ(nullptr, g_TimeSeriesRegistry);
        EXPECT_EQ(0, TimeSeriesRegistry_FlushTableCount());
        TimeSeriesFolderTest::TearDown();
    }
};

TEST_F(TimeSeriesRegistryTest, OneWriterManyReadersAndTheLastReleaseCloses)
{
    TimeSeries *writer = nullptr;
    EXPECT_EQ(1, TimeSeriesRegistry_Acquire(kId, 1, &writer)) << "a new file";
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(g_TimeSeriesRegistry, nullptr) << "the first acquisition creates the registry";
    TimeSeries *again = nullptr;
    EXPECT_EQ(-1, TimeSeriesRegistry_Acquire(kId, 1, &again)) << "a second writer";
    EXPECT_EQ(nullptr, again);
    ASSERT_EQ(0, TimeSeries_Create(writer, T0, 1000, ComValue_Type_UI8));

    // Readers share the one object, whatever case the text is in.
    for (int i = 0; i < 3; i++) {
        TimeSeries *reader = nullptr;
        EXPECT_EQ(0, TimeSeriesRegistry_Acquire(i == 1 ? "0A0B0C0D-1111-4222-8333-444455556666" : kId, 0,
                                                &reader));
        EXPECT_EQ(writer, reader);
    }
    EXPECT_EQ(1, TimeSeriesRegistry_HasWriter(kId));

    // Unbalanced releases change nothing.
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 1));
    EXPECT_EQ(-2, TimeSeriesRegistry_Release(kId, 1));
    EXPECT_EQ(0, TimeSeriesRegistry_HasWriter(kId));
    TimeSeries *found = nullptr;
    EXPECT_EQ(0, TimeSeriesRegistry_Find(kId, &found)) << "readers keep it open";
    EXPECT_EQ(writer, found);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 0));
    EXPECT_EQ(0, TimeSeriesRegistry_Find(kId, &found));
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 0));
    EXPECT_EQ(1, TimeSeriesRegistry_Find(kId, &found)) << "the last release closed it";

    EXPECT_EQ(-1, TimeSeriesRegistry_Release(kId, 0));
    EXPECT_EQ(1, TestLog_CountTagLines(std::string("TimeSeriesRegistry|TimeSeriesRegistry: Release for unknown UUID ") +
                                       kId));
    EXPECT_EQ(-1, TimeSeriesRegistry_Release(nullptr, 0));
    EXPECT_EQ(-3, TimeSeriesRegistry_Acquire(nullptr, 0, &found));
    EXPECT_EQ(-3, TimeSeriesRegistry_Acquire(kId, 0, nullptr));

    // Reopened: the file exists with a valid header.
    TimeSeries *reader = nullptr;
    EXPECT_EQ(0, TimeSeriesRegistry_Acquire(kId, 0, &reader));
    EXPECT_EQ(-2, TimeSeriesRegistry_Release(kId, 1)) << "no writer to release";
    EXPECT_EQ(0, TimeSeriesRegistry_Acquire(kId, 1, &writer));
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 0));
    EXPECT_EQ(-3, TimeSeriesRegistry_Release(kId, 0)) << "no reader to release";
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 1));
    EXPECT_EQ(1, TimeSeriesRegistry_Find(kId, &found));
}

TEST_F(TimeSeriesRegistryTest, AReaderNeverCreatesAFileAndTheWriterStartsTheSharedSeries)
{
    TimeSeries *reader = nullptr;
    EXPECT_EQ(1, TimeSeriesRegistry_Acquire(kId, 0, &reader)) << "no such series";
    ASSERT_NE(reader, nullptr);
    EXPECT_FALSE(fs::exists("TS"));
    EXPECT_EQ(0, TimeSeriesRegistry_FlushTableCount());
    ComValue v;
    uint64_t t = T0;
    EXPECT_EQ(-3, TimeSeries_GetValue(reader, &t, &v, TimeSeries_Mode_AtOrBefore));

    // A writer joining the entry opens (creates) the file and is told to start it.
    TimeSeries *writer = nullptr;
    EXPECT_EQ(1, TimeSeriesRegistry_Acquire(kId, 1, &writer));
    EXPECT_EQ(reader, writer);
    EXPECT_TRUE(fs::exists(std::string("TS/") + kId + ".ts"));
    EXPECT_EQ(1, TimeSeriesRegistry_FlushTableCount());
    // Until it has, every holder hears that the series is not started.
    TimeSeries *other = nullptr;
    EXPECT_EQ(1, TimeSeriesRegistry_Acquire(kId, 0, &other));
    ASSERT_EQ(0, TimeSeries_Create(writer, T0, 1000, ComValue_Type_UI8));
    EXPECT_EQ(0, TimeSeriesRegistry_Acquire(kId, 0, &other));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 0));
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 1));

    // A text that is not a uuid opens nothing.
    EXPECT_EQ(-2, TimeSeriesRegistry_Acquire("../../etc/passwd", 1, &other));
    EXPECT_EQ(1, TestLog_CountTagLines("TimeSeriesRegistry|TimeSeriesRegistry: Failed to open TimeSeries ../../etc/passwd: -2"));
}

TEST_F(TimeSeriesRegistryTest, DisposeClosesWhatIsHeldAndTheFlushTableFollowsEveryOpenFile)
{
    EXPECT_EQ(0, TimeSeriesRegistry_Initialize());
    EXPECT_EQ(1, TimeSeriesRegistry_Initialize());
    // More series than the table's first size: it grows and keeps them all.
    for (int i = 0; i < 40; i++) {
        TimeSeries *s = nullptr;
        ASSERT_EQ(1, TimeSeriesRegistry_Acquire(IdNumber(i).c_str(), 1, &s));
        ASSERT_EQ(0, TimeSeries_Create(s, T0, 1000, ComValue_Type_UI8));
    }
    EXPECT_EQ(40, TimeSeriesRegistry_FlushTableCount());
    for (int i = 0; i < 38; i++)
        ASSERT_EQ(0, TimeSeriesRegistry_Release(IdNumber(i).c_str(), 1));
    EXPECT_EQ(2, TimeSeriesRegistry_FlushTableCount());
    TimeSeries *s = nullptr;
    ASSERT_EQ(0, TimeSeriesRegistry_Acquire(IdNumber(39).c_str(), 0, &s));
    TimeSeriesRegistry_FlushAll();

    TimeSeriesRegistry_Dispose();
    EXPECT_EQ(nullptr, g_TimeSeriesRegistry);
    EXPECT_EQ(0, TimeSeriesRegistry_FlushTableCount());
    EXPECT_EQ(1, TestLog_CountTagLines("TimeSeriesRegistry|Dangling entry for " + IdNumber(38) +
                                       " at shutdown (writer=1, readers=0)"));
    EXPECT_EQ(1, TestLog_CountTagLines("TimeSeriesRegistry|Dangling entry for " + IdNumber(39) +
                                       " at shutdown (writer=1, readers=1)"));
    TimeSeriesRegistry_Dispose();  // safe twice
    // And it starts again clean.
    EXPECT_EQ(0, TimeSeriesRegistry_Initialize());
    EXPECT_EQ(0, TimeSeriesRegistry_Acquire(IdNumber(39).c_str(), 1, &s));
    EXPECT_EQ(0, TimeSeriesRegistry_Release(IdNumber(39).c_str(), 1));
}

TEST_F(TimeSeriesRegistryTest, OnlyDefaultActionsGetTheFlushHandler)
{
    struct sigaction saved;
    ASSERT_EQ(0, sigaction(SIGUSR2, nullptr, &saved));
    signal(SIGUSR2, SIG_IGN);
    EXPECT_EQ(1, TimeSeriesRegistry_InstallSignal(SIGUSR2)) << "an ignored signal is left alone";
    signal(SIGUSR2, SIG_DFL);
    EXPECT_EQ(0, TimeSeriesRegistry_InstallSignal(SIGUSR2));
    struct sigaction now;
    ASSERT_EQ(0, sigaction(SIGUSR2, nullptr, &now));
    EXPECT_EQ(now.sa_handler, TimeSeriesRegistry_SignalHandler);
    EXPECT_EQ(1, TimeSeriesRegistry_InstallSignal(SIGUSR2)) << "installed once";
    sigaction(SIGUSR2, &saved, nullptr);

    // The handler restores the default action and raises the signal again; a
    // signal whose default is to be ignored shows that without ending the test.
    ASSERT_EQ(0, TimeSeriesRegistry_InstallSignal(SIGURG));
    TimeSeries *s = nullptr;
    ASSERT_EQ(1, TimeSeriesRegistry_Acquire(kId, 1, &s));
    raise(SIGURG);
    ASSERT_EQ(0, sigaction(SIGURG, nullptr, &now));
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    EXPECT_EQ(0, TimeSeriesRegistry_Release(kId, 1));
}

}  // namespace

// ctest-labels: unit;process
// Power loss during trust store writes: a child process changes the ownership
// record and is killed with SIGKILL at each write, sync and rename of the
// store in turn (the file helpers' step hook counts them), and likewise while
// a start heals the store; the next start always finds either the old or the
// new record, never none, and leaves the store healed.

#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/Platform.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;

namespace {

const char kFirst[] = "0a0e0e00-0000-4000-8000-0000000000a1";
const char kSecond[] = "0a0e0e00-0000-4000-8000-0000000000a2";

int s_KillAt = 0;
int s_Steps = 0;

int KillAtStep(FileStep step, const char *)
{
    if (step == FileStep_Open || step == FileStep_Read)
        return 0;
    if (++s_Steps == s_KillAt)
        raise(SIGKILL);
    return 0;
}

bool Exists(const std::string &path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// What the record holds, as the owners' ids in order.
std::string Owners()
{
    std::string s;
    for (int i = 0; i < OwnerTrust_OwnerCount(); i++) {
        OwnerTrustOwnerInfo o;
        EXPECT_EQ(OwnerTrust_GetOwner(i, &o), 0);
        s += std::string(s.empty() ? "" : ",") + o.id.text;
    }
    return s.empty() ? "none" : s;
}

// Runs the body in a child that is killed at the step. Returns true when
// the child died of SIGKILL, false when it ran to its end.
bool KilledAt(int step, const std::function<void()> &body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        s_KillAt = step;
        s_Steps = 0;
        g_File_StepHook = KillAtStep;
        body();
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A start after the loss: the record it finds, and the store healed.
std::string Restart()
{
    OwnerTrust_Dispose();
    EXPECT_EQ(OwnerTrust_Initialize(), 0);
    EXPECT_EQ(g_OwnerTrust.persistError, 0);
    EXPECT_FALSE(Exists(OwnerTrust_Store_ScratchPath())) << "the scratch copy is promoted or dropped";
    EXPECT_TRUE(fs::is_regular_file(OwnerTrust_Store_Path()));
    const std::string owners = Owners();
    const uint64_t sequence = g_OwnerTrust.storeSequence;
    // A second start finds the same record without healing again.
    OwnerTrust_Dispose();
    EXPECT_EQ(OwnerTrust_Initialize(), 0);
    EXPECT_EQ(Owners(), owners);
    EXPECT_EQ(g_OwnerTrust.storeSequence, sequence);
    return owners;
}

class OwnerTrustPowerLoss : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Keys are made once, before any child is forked.
        AuthKeys_Private(kFirst);
        AuthKeys_Private(kSecond);
    }
    void SetUp() override { TrustOwners_Start(); }
    void TearDown() override
    {
        g_File_StepHook = nullptr;
        TrustOwners_Stop();
    }
};

// Kills the body at its first, second, ... step until it runs to its end, and
// hands each start that follows to check: the record found, and whether the
// body was cut. Returns the number of steps the body makes.
int EveryStep(const std::function<void()> &prepare, const std::function<void()> &body,
              const std::function<void(const std::string &found, bool killed)> &check)
{
    for (int step = 1; step < 100; step++) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        prepare();
        const bool killed = KilledAt(step, body);
        OwnerTrust_Dispose();
        check(Restart(), killed);
        if (!killed)
            return step - 1;
    }
    ADD_FAILURE() << "the body never ran to its end";
    return 0;
}

TEST_F(OwnerTrustPowerLoss, AChangeKilledAtAnyStepOfItsSaveLeavesTheOldOrTheNewRecord)
{
    const std::string one = kFirst;
    const std::string two = one + "," + kSecond;
    for (bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "a primary and its backup" : "a primary without backup");
        // Once a start finds the new record, every later cut finds it too.
        bool seenNew = false, seenOld = false;
        const int steps = EveryStep(
            [&] {
                TrustOwners_Start();
                ASSERT_EQ(TrustOwners_AddPending(kFirst), 0);
                if (!backup)
                    std::remove(OwnerTrust_Store_BackupPath());
            },
            [] { (void)TrustOwners_AddPending(kSecond); },
            [&](const std::string &found, bool killed) {
                EXPECT_TRUE(found == one || found == two) << found;
                EXPECT_FALSE(seenNew && found == one) << "the new record was lost again";
                seenNew = seenNew || found == two;
                seenOld = seenOld || found == one;
                if (!killed) {
                    EXPECT_EQ(found, two);
                }
            });
        // A write, a sync, the demotion, the promotion and the folder sync at least.
        EXPECT_GE(steps, 5);
        EXPECT_TRUE(seenOld && seenNew);
    }
}

TEST_F(OwnerTrustPowerLoss, TheFirstSaveOfAFreshStoreCutAnywhereLeavesAnOpenUnit)
{
    EveryStep([] { TrustOwners_Stop(); }, [] { (void)OwnerTrust_Initialize(); },
              [](const std::string &found, bool) {
                  EXPECT_EQ(found, "none");
                  EXPECT_EQ(g_OwnerTrust.closedError, 0) << "an interrupted first save never closes the unit";
                  EXPECT_EQ(OwnerTrust_Authorize(nullptr, 0), 1);
              });
}

TEST_F(OwnerTrustPowerLoss, AStartKilledWhileItHealsTheStoreHealsItNextTime)
{
    const std::string primary = OwnerTrust_Store_Path();
    // A damaged primary and a good backup: the start writes the backup back
    // as the primary.
    EveryStep(
        [&] {
            TrustOwners_Start();
            ASSERT_EQ(TrustOwners_AddPending(kFirst), 0);
            ASSERT_EQ(TrustOwners_AddPending(kSecond), 0);
            std::string bytes = Test_ReadFile(primary);
            bytes[bytes.size() - 1] ^= 0x40;
            ASSERT_TRUE(Test_WriteFile(primary, bytes));
        },
        [] { (void)OwnerTrust_Initialize(); },
        [](const std::string &found, bool) { EXPECT_EQ(found, kFirst); });
    // A newer scratch copy: the start promotes it.
    EveryStep(
        [&] {
            TrustOwners_Start();
            ASSERT_EQ(TrustOwners_AddPending(kFirst), 0);
            const std::string older = Test_ReadFile(primary);
            ASSERT_EQ(TrustOwners_AddPending(kSecond), 0);
            ASSERT_TRUE(Test_WriteFile(OwnerTrust_Store_ScratchPath(), Test_ReadFile(primary)));
            ASSERT_TRUE(Test_WriteFile(primary, older));
        },
        [] { (void)OwnerTrust_Initialize(); },
        [](const std::string &found, bool) { EXPECT_EQ(found, std::string(kFirst) + "," + kSecond); });
}

}  // namespace

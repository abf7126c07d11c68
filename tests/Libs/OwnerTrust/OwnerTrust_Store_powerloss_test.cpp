// ctest-labels: unit;process
// Power loss during trust store writes: a child process changes the ownership
// record and is killed with SIGKILL at each step of the store's write (and of
// the healing a start does); the next start always finds either the old or
// the new record, never none, and leaves the store healed.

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

void KillAtStep(int step)
{
    if (step == s_KillAt)
        raise(SIGKILL);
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
        g_OwnerTrust_Store_Hooks = {};
        TrustOwners_Stop();
    }

    // Runs the body in a child that is killed at the step. Returns true when
    // the child died of SIGKILL, false when it ran to its end.
    static bool KilledAt(int step, const std::function<void()> &body)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            s_KillAt = step;
            g_OwnerTrust_Store_Hooks.step = KillAtStep;
            body();
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // A start after the loss: the record it finds, and the store healed.
    static std::string Restart()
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
};

TEST_F(OwnerTrustPowerLoss, AChangeKilledAtAnyStepOfItsSaveLeavesTheOldOrTheNewRecord)
{
    const std::string one = kFirst;
    const std::string two = one + "," + kSecond;
    enum Store { Fresh, PrimaryOnly, PrimaryAndBackup };
    const char *const names[] = {"the first save of a fresh store", "a primary without backup",
                                 "a primary and its backup"};
    for (Store store : {Fresh, PrimaryOnly, PrimaryAndBackup}) {
        for (int step = OwnerTrustStoreStep_ScratchOpened; step <= OwnerTrustStoreStep_FolderSynced; step++) {
            SCOPED_TRACE(std::string(names[store]) + ", killed at step " + std::to_string(step));
            TrustOwners_Start();
            std::function<void()> change;
            if (store == Fresh) {
                // The fresh record a start saves when there is no store.
                TrustOwners_Stop();
                change = [] { (void)OwnerTrust_Initialize(); };
            } else {
                ASSERT_EQ(TrustOwners_AddPending(kFirst), 0);
                if (store == PrimaryOnly)
                    std::remove(OwnerTrust_Store_BackupPath());
                change = [] { (void)TrustOwners_AddPending(kSecond); };
            }
            const bool killed = KilledAt(step, change);
            // Without a primary there is nothing to turn into the backup.
            const bool reached = store != Fresh || (step != OwnerTrustStoreStep_BackupRemoved &&
                                                    step != OwnerTrustStoreStep_PrimaryDemoted);
            EXPECT_EQ(killed, reached);
            const std::string found = Restart();
            EXPECT_EQ(g_OwnerTrust.closedError, 0) << "an interrupted save never closes the unit";
            if (store == Fresh)
                EXPECT_EQ(found, "none");
            else
                EXPECT_EQ(found, step >= OwnerTrustStoreStep_ScratchSynced ? two : one);
        }
    }
}

TEST_F(OwnerTrustPowerLoss, AStartKilledWhileItHealsTheStoreHealsItNextTime)
{
    for (int step = OwnerTrustStoreStep_ScratchOpened; step <= OwnerTrustStoreStep_FolderSynced; step++) {
        SCOPED_TRACE("killed at step " + std::to_string(step));
        // A damaged primary and a good backup: the start writes the backup
        // back as the primary.
        TrustOwners_Start();
        ASSERT_EQ(TrustOwners_AddPending(kFirst), 0);
        ASSERT_EQ(TrustOwners_AddPending(kSecond), 0);
        const std::string primary = OwnerTrust_Store_Path();
        std::string bytes = Test_ReadFile(primary);
        bytes[bytes.size() - 1] ^= 0x40;
        ASSERT_TRUE(Test_WriteFile(primary, bytes));
        (void)KilledAt(step, [] {
            OwnerTrust_Dispose();
            (void)OwnerTrust_Initialize();
        });
        EXPECT_EQ(Restart(), kFirst);

        // A newer scratch copy: the start promotes it.
        TrustOwners_Start();
        ASSERT_EQ(TrustOwners_AddPending(kFirst), 0);
        const std::string older = Test_ReadFile(primary);
        ASSERT_EQ(TrustOwners_AddPending(kSecond), 0);
        ASSERT_TRUE(Test_WriteFile(OwnerTrust_Store_ScratchPath(), Test_ReadFile(primary)));
        ASSERT_TRUE(Test_WriteFile(primary, older));
        (void)KilledAt(step, [] {
            OwnerTrust_Dispose();
            (void)OwnerTrust_Initialize();
        });
        EXPECT_EQ(Restart(), std::string(kFirst) + "," + kSecond);
    }
}

}  // namespace

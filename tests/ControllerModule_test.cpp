// The controller's ownership module: what it registers, its answers and its
// saved state through the real ownership record across a restart.

#include "ControllerModule.h"

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the ownership module by registering it against the real ownership record that SetUp
// starts, then reading back what OwnerTrust reports for it. Register returns the result code and
// hands over the captured console text, so the first test can compare the exact line printed. The
// second test calls the save function directly, then stores the same state through OwnerTrust and
// reopens the record.
class ControllerModuleTest : public ::testing::Test {
protected:
    void SetUp() override { TrustOwners_Start(); }
    void TearDown() override
    {
        // The registration goes first and the record last, the reverse of how a test builds them
        // up. A module left registered would make Register in the next test fail with -2.
        OwnerTrust_Module_Dispose();
        ControllerModule_Dispose();
        TrustOwners_Stop();
    }
    int Register(std::string *printed = nullptr)
    {
        ::testing::internal::CaptureStdout();
        int r = ControllerModule_Register();
        // Reading the capture also ends it, so it happens even when the caller wants no text.
        // Otherwise stdout would stay redirected and the next capture would abort the test
        // program.
        std::string out = ::testing::internal::GetCapturedStdout();
        if (printed)
            *printed = out;
        return r;
    }
};

TEST_F(ControllerModuleTest, APermissiveMultiOwnerModuleThatAlwaysAdmitsAndAllowsAReset)
{
    std::string printed;
    ASSERT_EQ(0, Register(&printed));
    EXPECT_EQ(std::string("✅ OwnerTrust: module registered for type a3d1e733-06cb-4741-8570-15393e262402 — PERMISSIVE "
                          "admission (PP §8.4 explicit) — MULTI-OWNER session UM (ZizavAdaduDA D4)\n"),
              printed);
    const OwnerTrust_Module *m = OwnerTrust_GetModule();
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(1, m->admit(m->context));
    EXPECT_EQ(1, m->resetAllowed(m->context));
    EXPECT_EQ(3, OwnerTrust_Module_Capabilities());
    EXPECT_EQ(1, OwnerTrust_Module_MultiOwner());
    EXPECT_EQ(0, OwnerTrust_Module_AlwaysOpen());
    EXPECT_EQ(1, OwnerTrust_Module_ResetAllowed());
    EXPECT_EQ(1, OwnerTrust_Module_IsRestored());
    EXPECT_EQ(1, ControllerModule_IsRestored());

    // The module of the first call is still registered, so the second is refused.
    EXPECT_EQ(-2, Register(&printed));
    EXPECT_NE(std::string::npos,
              printed.find("❌ ControllerModule: OwnerTrust_RegisterModule failed (-2) — UnsafeMode will never open and "
                           "enrollment is impossible (PP §18.7)\n"));
}

TEST_F(ControllerModuleTest, ItsStateIsOneByteOneAndSurvivesARestart)
{
    uint8_t area[64];
    EXPECT_EQ(-1, ControllerModule_Save(nullptr, nullptr, 64));
    EXPECT_EQ(-1, ControllerModule_Save(nullptr, area, 0));
    // The fill makes bytes that Save leaves alone visible: it must write all 64, not just the
    // first.
    std::fill(std::begin(area), std::end(area), 0xee);
    EXPECT_EQ(1, ControllerModule_Save(nullptr, area, 64));
    std::vector<uint8_t> expected(64, 0);
    expected[0] = 1;
    EXPECT_EQ(expected, std::vector<uint8_t>(area, area + 64));

    ASSERT_EQ(0, Register());
    ASSERT_EQ(0, OwnerTrust_Module_StateChanged());
    // Dispose and initialize play the restart, so the bytes read below come from what StateChanged
    // stored.
    OwnerTrust_Dispose();
    ASSERT_EQ(0, OwnerTrust_Initialize());
    uint8_t stored[64];
    EXPECT_EQ(1, OwnerTrust_GetModuleState(stored));
    EXPECT_EQ(expected, std::vector<uint8_t>(stored, stored + 64));
}

}  // namespace

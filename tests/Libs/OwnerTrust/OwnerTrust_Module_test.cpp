// The module registry: each refusal with its code and its line on standard
// output, one registration per process, the capability bits, persistence
// hooks against the real ownership record (a fresh unit and a stored state),
// and the boot check's one warning ten seconds after its first call.

#include "Libs/OwnerTrust/OwnerTrust_Module.h"

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Stands in for both admit and resetAllowed, which are mandatory. These tests need the hooks to be
// present and do not depend on their decision.
int Yes(void *)
{
    return 1;
}

// What the last Restore call was given. valid starts at -1 so that a hook that was never called
// differs from both real answers, 0 and 1.
struct Restored {
    int calls = 0;
    std::vector<uint8_t> state;
    int valid = -1;
    void *context = nullptr;
};
Restored s_Restored;

// Copies the full state size even when valid is 0, so the registry must always pass a readable
// area, zeros for a fresh unit. The copy lets the test look at the state after the call has
// returned.
void Restore(void *context, const uint8_t *state, int valid)
{
    s_Restored.calls++;
    s_Restored.state.assign(state, state + OwnerTrust_ModuleStateSize);
    s_Restored.valid = valid;
    s_Restored.context = context;
}

// The number of bytes Save claims to have written. 3 matches what it writes; a test raises it to
// 65 to exceed the area.
int s_SaveAnswer = 3;
// Writes three bytes and relies on the area being zeroed beforehand, so the remaining 61 of the 64
// bytes are stored as zeros.
int Save(void *, uint8_t *buffer, int room)
{
    EXPECT_EQ(room, OwnerTrust_ModuleStateSize);
    for (int i = 0; i < room; i++)
        EXPECT_EQ(buffer[i], 0) << "the area is zeroed";
    buffer[0] = 0xa5;
    buffer[1] = 0x5a;
    buffer[2] = 0x01;
    return s_SaveAnswer;
}

// With its defaults this gives a module that registers. The other combinations let a test break
// one rule at a time: multiOwner needs permissive, and alwaysOpen needs multiOwner.
OwnerTrust_Module Valid(uint8_t permissive = 1, uint8_t multiOwner = 1, uint8_t alwaysOpen = 0)
{
    OwnerTrust_Module m = {};
    // Must be this build's own device type; any other is refused with -3.
    EXPECT_EQ(0, uuid_Parse(&m.deviceType, VESKCORE_DEVICE_TYPE));
    m.permissive = permissive;
    m.admit = Yes;
    m.resetAllowed = Yes;
    m.multiOwner = multiOwner;
    m.alwaysOpen = alwaysOpen;
    return m;
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_Restored = Restored{};
        s_SaveAnswer = 3;
        TrustOwners_Start();
    }
    void TearDown() override
    {
        // The registration belongs to the process, not to the fixture. Left in place, it would
        // make the next test's registration fail with -2.
        OwnerTrust_Module_Dispose();
        TrustOwners_Stop();
    }

    // Runs the call with standard output captured; returns what it printed.
    template <typename F>
    std::string Printed(F call)
    {
        ::testing::internal::CaptureStdout();
        // GoogleTest allows one capture of standard output at a time, so calls to Printed must not
        // be nested. An ASSERT inside the call leaves only the lambda, and the test continues
        // after it.
        call();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(ModuleTest, RefusalsNameTheirReasonOnStandardOutput)
{
    OwnerTrust_Module noAdmit = Valid(), noReset = Valid(), otherType = Valid();
    noAdmit.admit = nullptr;
    noReset.resetAllowed = nullptr;
    // Changing one bit of the last byte is enough, as the whole type has to match.
    otherType.deviceType.data[15] ^= 1;
    // Each of the two breaks one rule: lonely has several owners without being permissive, and
    // open is always open with a single owner.
    const OwnerTrust_Module lonely = Valid(0, 1, 0), open = Valid(1, 0, 1);
    struct Row {
        const char *name;
        const OwnerTrust_Module *module;
        int result;
        const char *line;
    };
    const Row rows[] = {
        {"none", nullptr, -1, "❌ OwnerTrust: module registration refused — admit/resetAllowed are mandatory (PP §8.4)"},
        {"no admit", &noAdmit, -1, "❌ OwnerTrust: module registration refused — admit/resetAllowed are mandatory (PP §8.4)"},
        {"no reset", &noReset, -1, "❌ OwnerTrust: module registration refused — admit/resetAllowed are mandatory (PP §8.4)"},
        {"another device type", &otherType, -3,
         "❌ OwnerTrust: module registration refused — deviceType does not match this build (PP §18.7)"},
        {"multi-owner, not permissive", &lonely, -4,
         "❌ OwnerTrust: module registration refused — multiOwner requires permissive (C8, ZizavAdaduDA PRD01)"},
        {"always open, one owner", &open, -5,
         "❌ OwnerTrust: module registration refused — alwaysOpen requires multiOwner (C9, PP §8.1-A2)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int r = 0;
        // The whole output is compared, so a refusal must print exactly this one line. The call
        // also fills r, which is checked next.
        EXPECT_EQ(std::string(row.line) + "\n", Printed([&] { r = OwnerTrust_RegisterModule(row.module); }));
        EXPECT_EQ(row.result, r);
        // A refused module must not stay behind, or the next row would meet a registered one.
        EXPECT_EQ(nullptr, OwnerTrust_GetModule());
    }
    EXPECT_EQ(4, OwnerTrust_Module_Capabilities()) << "no module: a reset is required for a new owner";
    EXPECT_EQ(0, OwnerTrust_Module_MultiOwner());
    EXPECT_EQ(0, OwnerTrust_Module_ResetAllowed());
}

TEST_F(ModuleTest, OneRegistrationPerProcessAndItsCapabilities)
{
    int first = 1, second = 2;
    // Both modules are valid, so the second can be refused only because the first is there. Their
    // different contexts show which one was kept.
    OwnerTrust_Module a = Valid(1, 1, 1), b = Valid();
    a.context = &first;
    b.context = &second;
    EXPECT_EQ(std::string("✅ OwnerTrust: module registered for type ") + VESKCORE_DEVICE_TYPE +
                  " — PERMISSIVE admission (PP §8.4 explicit) — MULTI-OWNER session UM (ZizavAdaduDA D4) — ALWAYS-OPEN UM, "
                  "passcode is the only gate (PP §8.1-A2)\n",
              Printed([&] { EXPECT_EQ(0, OwnerTrust_RegisterModule(&a)); }));
    EXPECT_EQ("❌ OwnerTrust: module registration refused — a module is already registered\n",
              Printed([&] { EXPECT_EQ(-2, OwnerTrust_RegisterModule(&b)); }));
    ASSERT_NE(nullptr, OwnerTrust_GetModule());
    EXPECT_EQ(&first, OwnerTrust_GetModule()->context) << "the first registration stays";
    // 3 sets the two lower bits and leaves 4 clear. The single-owner module further down gives the
    // reverse, 4 alone, the same value as with no module.
    EXPECT_EQ(3, OwnerTrust_Module_Capabilities());
    EXPECT_EQ(1, OwnerTrust_Module_MultiOwner());
    EXPECT_EQ(1, OwnerTrust_Module_AlwaysOpen());

    // Disposing ends the registration, so the next one starts afresh instead of getting -2.
    OwnerTrust_Module_Dispose();
    OwnerTrust_Module single = Valid(0, 0, 0);
    EXPECT_EQ(std::string("✅ OwnerTrust: module registered for type ") + VESKCORE_DEVICE_TYPE + "\n",
              Printed([&] { EXPECT_EQ(0, OwnerTrust_RegisterModule(&single)); }));
    EXPECT_EQ(4, OwnerTrust_Module_Capabilities());
    EXPECT_EQ(0, OwnerTrust_Module_MultiOwner());
    EXPECT_EQ(0, OwnerTrust_Module_AlwaysOpen());
}

TEST_F(ModuleTest, AFreshUnitRestoresZerosAndAStoredStateComesBack)
{
    EXPECT_EQ(-1, OwnerTrust_Module_SetPersistence(Save, Restore)) << "no module yet";
    EXPECT_EQ(-1, OwnerTrust_Module_StateChanged());
    int context = 0;
    OwnerTrust_Module m = Valid();
    m.context = &context;
    Printed([&] { ASSERT_EQ(0, OwnerTrust_RegisterModule(&m)); });
    EXPECT_EQ(-1, OwnerTrust_Module_SetPersistence(Save, nullptr));
    // The hooks are accepted only as a pair. Neither half call may count as a restore, which the
    // next line checks.
    EXPECT_EQ(-1, OwnerTrust_Module_SetPersistence(nullptr, Restore));
    EXPECT_EQ(0, OwnerTrust_Module_IsRestored());

    // Setting the hooks calls Restore at once, before this returns. A module therefore has its
    // state, or zeros with valid 0, from here on.
    ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(Save, Restore));
    EXPECT_EQ(1, s_Restored.calls);
    EXPECT_EQ(std::vector<uint8_t>(64, 0), s_Restored.state);
    EXPECT_EQ(0, s_Restored.valid);
    EXPECT_EQ(&context, s_Restored.context);
    EXPECT_EQ(1, OwnerTrust_Module_IsRestored());

    // One more than the 64 bytes of room. The answer is refused with -2, and the next call with 3
    // shows that the refusal does not block later saves.
    s_SaveAnswer = 65;
    EXPECT_EQ(-2, OwnerTrust_Module_StateChanged());
    s_SaveAnswer = 3;
    ASSERT_EQ(0, OwnerTrust_Module_StateChanged());

    // The next start reads the stored state back from the trust store.
    OwnerTrust_Dispose();
    ASSERT_EQ(0, OwnerTrust_Initialize());
    // The module is registered separately from the trust store, so it has to be disposed as well
    // before the same one can be registered again.
    OwnerTrust_Module_Dispose();
    Printed([&] { ASSERT_EQ(0, OwnerTrust_RegisterModule(&m)); });
    ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(Save, Restore));
    // The three bytes Save wrote, followed by the zeros of the area it was given.
    std::vector<uint8_t> stored(64, 0);
    stored[0] = 0xa5;
    stored[1] = 0x5a;
    stored[2] = 0x01;
    EXPECT_EQ(stored, s_Restored.state);
    EXPECT_EQ(1, s_Restored.valid);
}

// The time runs from the first call, not from zero: starting at 7000000, the call at 7009999 is
// silent and the one at 7010000 warns. Later calls stay silent, however late they come.
TEST_F(ModuleTest, TheBootCheckWarnsOnceTenSecondsAfterItsFirstCall)
{
    const std::string warning =
        "❌ OwnerTrust: NO MODULE REGISTERED — UnsafeMode permanently closed, enrollment impossible (PP §18.7)\n";
    const uint64_t t0 = 7000000;
    std::string out = Printed([&] {
        OwnerTrust_Module_BootCheck(t0);
        OwnerTrust_Module_BootCheck(t0 + 9999);
    });
    EXPECT_EQ("", out);
    EXPECT_EQ(warning, Printed([&] { OwnerTrust_Module_BootCheck(t0 + 10000); }));
    EXPECT_EQ("", Printed([&] {
                  OwnerTrust_Module_BootCheck(t0 + 20000);
                  OwnerTrust_Module_BootCheck(t0 + 3600000);
              }));

    // With a module registered in the first ten seconds, nothing is printed.
    OwnerTrust_Module_Dispose();
    OwnerTrust_Module m = Valid();
    // After the dispose this is a first call again and starts a new ten seconds, at time 0.
    EXPECT_EQ("", Printed([&] { OwnerTrust_Module_BootCheck(0); }));
    Printed([&] { ASSERT_EQ(0, OwnerTrust_RegisterModule(&m)); });
    EXPECT_EQ("", Printed([&] {
                  OwnerTrust_Module_BootCheck(5000);
                  // This is past the limit at which the warning was due above, so only the
                  // registered module keeps it silent.
                  OwnerTrust_Module_BootCheck(10001);
                  OwnerTrust_Module_BootCheck(30000);
              }));
}

}  // namespace

// The unit's stored rights list: validation and normalisation before it is
// stored, a failed store that keeps the old list, and what the list admits.

#include "Libs/OwnerTrust/OwnerTrust_Rights.h"

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string kU = "0a0e0e00-0000-4000-8000-0000000000a1";
const std::string kV = "0b0e0e00-0000-4000-8000-0000000000b2";
// An entry under the nil id speaks for everyone who signs, as the last test shows.
const std::string kNil = "00000000-0000-0000-0000-000000000000";

std::string Stored()
{
    // Holds the longest list that SetString takes, 1023 characters, and its closing zero.
    char text[1024];
    EXPECT_EQ(OwnerTrust_Rights_GetString(text, sizeof text), 0);
    return text;
}

using OwnerTrustRights = TrustOwnersTest;

TEST_F(OwnerTrustRights, AListIsStoredNormalised)
{
    struct Row {
        const char *name;
        std::string text;
        int result;
        std::string stored;
    } rows[] = {
        {"a prefix and capitals", "U-" + TrustOwners_Upper(kU) + "#LRWCD;", 0, kU + "#LRWCD;"},
        {"the last entry for an id wins and moves to the end",
         kU + "#L!!!!;" + kV + "#!R!!!;G-" + kU + "#LR!!!;", 0, kV + "#!R!!!;" + kU + "#LR!!!;"},
        {"'X' and '!' in every slot", kU + "#XXXXX;" + kV + "#!!!!!;", 0, kU + "#XXXXX;" + kV + "#!!!!!;"},
        {"a last entry without its ';'", kU + "#L!!!!", 0, kU + "#L!!!!;"},
        {"six permission characters", kU + "#LRWCDX;", 0, kU + "#LRWCD;"},
        {"entries that do not parse are dropped", "junk#LRWCD;" + kU + "#LRW;" + kV + "#L!!!!;", 0, kV + "#L!!!!;"},
        {"nothing that parses clears the list", "u:05a0;rw", 0, ""},
        {"the empty text clears it", "", 0, ""},
        {"D in slot 3", kU + "#LRWDD;", -1, "unchanged"},
        {"a lower-case letter", kU + "#lRWCD;", -1, "unchanged"},
        {"a letter in the wrong slot", kU + "#RLWCD;", -1, "unchanged"},
        {"one bad entry among good ones", kV + "#L!!!!;" + kU + "#L!!!?;", -1, "unchanged"},
        {"1024 characters", std::string(1024, ';'), -2, "unchanged"},
        {"1023 characters", std::string(1023 - 43, ';') + kU + "#L!!!!;", 0, kU + "#L!!!!;"},
    };
    // Stored again before each row, so "unchanged" means that this very list is still there after
    // a refusal.
    const std::string previous = kNil + "#!R!!!;";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(OwnerTrust_Rights_SetString(previous.c_str()), 0);
        g_TestLog_Lines.clear();
        // An entry that is no id with five slots is dropped and the rest is stored, but a wrong
        // letter in a well-formed entry refuses the whole list with -1. An entry is 36 + 1 + 5 + 1
        // = 43 characters, so the longest row is 980 semicolons and one entry.
        EXPECT_EQ(OwnerTrust_Rights_SetString(row.text.c_str()), row.result);
        EXPECT_EQ(Stored(), row.stored == "unchanged" ? previous : row.stored);
        // Checked in both directions: the warning has to be there for -1 and absent otherwise,
        // including for the overlong text with -2. That is why the log is emptied before each
        // call.
        EXPECT_EQ(TestLog_HasLine("WRN OwnerTrust SetRights refused: malformed permission slot in the ACL"),
                  row.result == -1);
        // Stored with its final zero; an empty list as an empty region.
        const char *text = nullptr;
        uint16_t length = 0;
        OwnerTrust_GetRights(&text, &length);
        if (Stored().empty()) {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(length, 0);
        } else {
            // One entry of 43 characters is stored as 44 bytes; Authorizes relies on that final
            // zero.
            EXPECT_EQ(length, Stored().size() + 1);
        }
    }
    ASSERT_EQ(OwnerTrust_Rights_SetString(previous.c_str()), 0);
    EXPECT_EQ(OwnerTrust_Rights_SetString(nullptr), 0);
    EXPECT_EQ(Stored(), "");
}

TEST_F(OwnerTrustRights, AListThatCannotBeStoredLeavesTheOldOne)
{
    ASSERT_EQ(OwnerTrust_Rights_SetString((kU + "#L!!!!;").c_str()), 0);
    // A directory with something in it stands where the scratch file goes, so the store cannot
    // write one. Clearing the list needs a store too and fails alike.
    fs::create_directories(std::string(OwnerTrust_Store_ScratchPath()) + "/in-the-way");
    EXPECT_EQ(OwnerTrust_Rights_SetString((kV + "#L!!!!;").c_str()), -3);
    EXPECT_EQ(OwnerTrust_Rights_SetString(""), -3);
    EXPECT_EQ(Stored(), kU + "#L!!!!;");
    fs::remove_all(OwnerTrust_Store_ScratchPath());
    // 0 makes the allocation for the new list fail, and -1 switches that off again.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(OwnerTrust_Rights_SetString((kV + "#L!!!!;").c_str()), -3);
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(Stored(), kU + "#L!!!!;");
    // Restarting reads the list back from disk, so the old one is shown to have survived there and
    // not just in memory.
    OwnerTrust_Dispose();
    ASSERT_EQ(OwnerTrust_Initialize(), 0);
    EXPECT_EQ(Stored(), kU + "#L!!!!;");

    char small[10];
    // The list needs 44 bytes. A buffer that is too small gets an empty string, not a cut-off list
    // that would read as other rights.
    EXPECT_EQ(OwnerTrust_Rights_GetString(small, sizeof small), -2);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(OwnerTrust_Rights_GetString(nullptr, 10), -1);
    EXPECT_EQ(OwnerTrust_Rights_GetString(small, 0), -1);
}

TEST_F(OwnerTrustRights, AnyGrantedLetterAdmitsForOrdinaryUseOnly)
{
    const uuid u = TrustOwners_Id(kU), v = TrustOwners_Id(kV), nil = TrustOwners_Id(kNil);
    EXPECT_EQ(OwnerTrust_Rights_Authorizes(&u, 0), 0) << "no list";
    // Everyone who signs may read; the unsigned nil signer never matches.
    ASSERT_EQ(OwnerTrust_Rights_SetString((kNil + "#!R!!!;").c_str()), 0);
    EXPECT_EQ(OwnerTrust_Rights_Authorizes(&u, 0), 1);
    EXPECT_EQ(OwnerTrust_Rights_Authorizes(&v, 0), 1);
    EXPECT_EQ(OwnerTrust_Rights_Authorizes(&nil, 0), 0);
    EXPECT_EQ(OwnerTrust_Rights_Authorizes(nullptr, 0), 0);
    // Anything but scope 0 is refused, whatever letters the list grants.
    EXPECT_EQ(OwnerTrust_Rights_Authorizes(&u, 1), 0);
    EXPECT_EQ(OwnerTrust_Rights_Authorizes(&u, 2), 0);
    // Denied slot 0 by everyone's entry, still admitted through slot 1.
    ASSERT_EQ(OwnerTrust_Rights_SetString((kU + "#LR!!!;" + kNil + "#X!!!!;").c_str()), 0);
    EXPECT_EQ(OwnerTrust_Rights_Authorizes(&u, 0), 1);
    EXPECT_EQ(OwnerTrust_Rights_Authorizes(&v, 0), 0);
    // Every granted letter denied again: not admitted.
    ASSERT_EQ(OwnerTrust_Rights_SetString((kU + "#LR!!!;" + kU + "#XX!!!;").c_str()), 0);
    // SetString keeps the last entry for an id, so what is stored is the single entry with the two
    // X and nothing is granted.
    EXPECT_EQ(OwnerTrust_Rights_Authorizes(&u, 0), 0);
    // A stored region that does not end with its zero admits nobody.
    const std::string raw = kU + "#LRWCD;";
    // Goes past SetString and stores 43 bytes without the closing zero.
    ASSERT_EQ(OwnerTrust_SetRightsRegion(raw.c_str(), (uint16_t)raw.size()), 0);
    EXPECT_EQ(OwnerTrust_Rights_Authorizes(&u, 0), 0);
}

}  // namespace

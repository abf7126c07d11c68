// Rights lists as text: the entry scanner with every malformed form, the
// match of an identity, and the in-place removal and setting of entries.

#include "Libs/OwnerTrust/Rights.h"

#include "tests/peers/trust_Owners.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Feeds short rights texts, built from two lower-case ids and the nil id, to the scanner, the
// matcher and the in-place editors, and compares what comes back as plain strings. Scanner results
// are flattened to text and matcher results to one digit per slot, so a table row states its whole
// expected outcome. The editing test works on one buffer from start to end, so its steps depend on
// their order.
const std::string kU = "0a0e0e00-0000-4000-8000-0000000000a1";
const std::string kV = "0b0e0e00-0000-4000-8000-0000000000b2";
const std::string kNil = "00000000-0000-0000-0000-000000000000";

// Every entry the scanner yields, as "uuid#perms " each.
std::string Entries(const std::string &text)
{
    std::string out;
    uuid id;
    char perms[Rights_Slots + 1];
    // The returned pointer is where the next call resumes, and null ends the loop. A malformed
    // entry is passed over inside the call, so the loop body sees accepted entries alone.
    for (const char *p = text.c_str(); (p = Rights_GetNext(p, &id, perms)) != nullptr;)
        out += std::string(id.text) + "#" + perms + " ";
    return out;
}

TEST(Rights, TheScannerYieldsWellFormedEntriesAndSkipsTheRest)
{
    // The id part tolerates 39 characters: "U-" and 36 of uuid and one extra make 39 and still
    // parse, while 40 stops the scan and loses later entries too. That is also why a missing '#'
    // yields nothing: 36 + 5 letters already make 41. Ids come back in lower case, whatever the
    // case of the text.
    struct Row {
        const char *name;
        std::string text;
        std::string entries;
    } rows[] = {
        {"empty", "", ""},
        {"one entry", kU + "#LRWCD;", kU + "#LRWCD "},
        {"upper case with a prefix", "U-" + TrustOwners_Upper(kU) + "#LRWCD;", kU + "#LRWCD "},
        {"every prefix", "A-" + kU + "#L!!!!;G-" + kV + "#!R!!!;N-" + kU + "#!!W!!;", kU + "#L!!!! " + kV + "#!R!!! " + kU + "#!!W!! "},
        {"a lower-case prefix is no prefix", "u-" + kU + "#LRWCD;", ""},
        {"two entries", kU + "#LR!!!;" + kV + "#XXXXX;", kU + "#LR!!! " + kV + "#XXXXX "},
        {"the last without its ';'", kU + "#LR!!!;" + kV + "#!!!!D", kU + "#LR!!! " + kV + "#!!!!D "},
        {"four permission characters", kU + "#LRWC;" + kV + "#LRWCD;", kV + "#LRWCD "},
        {"six permission characters: the sixth is dropped", kU + "#LRWCDX;" + kV + "#L!!!!;",
         kU + "#LRWCD " + kV + "#L!!!! "},
        {"no permissions", kU + "#;" + kV + "#L!!!!;", kV + "#L!!!! "},
        {"no '#'", kU + "LRWCD;" + kV + "#L!!!!;", ""},
        {"';' inside an id is skipped", kU.substr(0, 10) + ";" + kU.substr(10) + "#LRWCD;", kU + "#LRWCD "},
        {"not a uuid", "not-a-uuid#LRWCD;" + kV + "#LRWCD;", kV + "#LRWCD "},
        {"a uuid of the wrong form", kU.substr(0, 8) + "x" + kU.substr(9) + "#LRWCD;", ""},
        {"an id of 39 characters loses the last", "U-" + kU + "z#LRWCD;" + kV + "#L!!!!;",
         kU + "#LRWCD " + kV + "#L!!!! "},
        {"an id of 40 characters ends the scan", "U-" + kU + "zz#LRWCD;" + kV + "#L!!!!;", ""},
        {"'#' among the permissions counts", kU + "#L#!!!;", kU + "#L#!!! "},
        {"the nil uuid", kNil + "#!R!!!;", kNil + "#!R!!! "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Entries(row.text), row.entries);
    }
    EXPECT_EQ(Rights_GetNext(nullptr, nullptr, nullptr), nullptr);
    const std::string one = kU + "#LRWCD;";
    // Both outputs may be null. The result points just past the ';', here at the terminating NUL.
    EXPECT_EQ(Rights_GetNext(one.c_str(), nullptr, nullptr), one.c_str() + one.size());
}

TEST(Rights, AMatchingEntryGrantsOrDeniesASlot)
{
    uuid u, v;
    ASSERT_EQ(uuid_Parse(&u, kU.c_str()), 0);
    ASSERT_EQ(uuid_Parse(&v, kV.c_str()), 0);
    struct Row {
        const char *name;
        std::string text;
        const uuid *who;
        // 2 is a grant, 0 a denial and 1 no say. "XR!XD" reads as 0, 2, 1, 0, 2: X denies, '!'
        // leaves the slot open, and a letter grants in its own place, so "RLCWD" grants slot 4
        // alone.
        const char *slots;  // Rights_Match for slots 0..4
    } rows[] = {
        {"no entry", kV + "#LRWCD;", &u, "11111"},
        {"granted letters", kU + "#LR!C!;", &u, "22121"},
        {"denied slots", kU + "#XR!XD;", &u, "02102"},
        {"everyone", kNil + "#!R!!!;", &u, "12111"},
        {"the nil entry denies slot 0, the own entry grants slot 1", kU + "#LR!!!;" + kNil + "#X!!!!;", &u, "02111"},
        {"a later denial wins over a grant", kU + "#LRWCD;" + kU + "#!X!!!;", &u, "20222"},
        {"the letter must be its own slot's", kU + "#RLCWD;", &u, "11112"},
        {"an upper-case id in the text does not match", TrustOwners_Upper(kU) + "#LRWCD;", &u, "11111"},
        {"a prefixed entry matches", "U-" + kU + "#L!!!!;", &u, "21111"},
        {"an entry of four slots counts for nothing", kU + "#XXXX;", &u, "11111"},
        {"another identity", kU + "#LRWCD;", &v, "11111"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string got;
        for (int slot = 0; slot < Rights_Slots; slot++)
            got += (char)('0' + Rights_Match(row.who, row.text.c_str(), slot));
        EXPECT_EQ(got, row.slots);
    }
    // A slot outside 0..4 gives "no say", neither a grant nor a denial.
    EXPECT_EQ(Rights_Match(&u, (kU + "#LRWCD;").c_str(), 5), 1);
    EXPECT_EQ(Rights_Match(&u, (kU + "#LRWCD;").c_str(), -1), 1);
    EXPECT_EQ(Rights_Match(nullptr, "", 0), 1);
}

TEST(Rights, EntriesAreRemovedAndSetInPlace)
{
    char text[200];
    std::snprintf(text, sizeof text, "%s#L!!!!;%s#LR!!!;%s#XXXXX", kU.c_str(), kV.c_str(), kU.c_str());
    // The result counts the removed entries: the first and the last go, the last although it has
    // no ';'.
    EXPECT_EQ(Rights_Remove(text, kU.c_str()), 2);
    EXPECT_EQ(std::string(text), kV + "#LR!!!;");
    EXPECT_EQ(Rights_Remove(text, "0b0e0e00"), 0) << "the whole id must match";
    EXPECT_EQ(Rights_Remove(nullptr, kU.c_str()), 0);
    EXPECT_EQ(Rights_Remove(text, nullptr), 0);

    // Set moves the entry to the end.
    ASSERT_EQ(Rights_Set(text, sizeof text, kU.c_str(), "LRWCD"), 0);
    ASSERT_EQ(Rights_Set(text, sizeof text, kV.c_str(), "!!!!D"), 0);
    EXPECT_EQ(std::string(text), kU + "#LRWCD;" + kV + "#!!!!D;");

    // Exactly room for the result and its NUL; one less leaves the text alone.
    const std::string before = text;
    // An entry takes 36 + 1 + 5 + 1 = 43 characters, so the text holds 86 and 87 bytes suffice.
    // Room is judged after the old entry is gone; otherwise this call would need 130.
    ASSERT_EQ(Rights_Set(text, before.size() + 1, kU.c_str(), "L!!!!"), 0);  // the entry replaces its old self
    EXPECT_EQ(std::string(text), kV + "#!!!!D;" + kU + "#L!!!!;");
    const std::string now = text;
    // A third entry needs 86 + 43 characters and the NUL, 130 bytes; 129 is refused, and the next
    // call but one passes with 130.
    EXPECT_EQ(Rights_Set(text, now.size() + 43, kNil.c_str(), "!R!!!"), -1);
    EXPECT_EQ(std::string(text), now);
    EXPECT_EQ(Rights_Set(text, now.size() + 44, kNil.c_str(), "!R!!!"), 0);
    EXPECT_EQ(Rights_Set(nullptr, 10, kU.c_str(), "LRWCD"), -1);
    EXPECT_EQ(Rights_Set(text, sizeof text, nullptr, "LRWCD"), -1);
    EXPECT_EQ(Rights_Set(text, sizeof text, kU.c_str(), nullptr), -1);
}

}  // namespace

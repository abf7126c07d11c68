// Tests of case mapping with the two-byte letters Å, Ä and Ö.

#include "Libs/TextCase.h"

#include <gtest/gtest.h>

#include <string>

// Maps texts to upper or lower case in place and checks both the bytes and the return values. The
// whole-text functions return how many letters changed, while the single-character ones return the
// length of the character in bytes and add to an optional counter only when they change it.
TEST(TextCase, WholeTexts)
{
    struct Row {
        const char *text;
        bool upper;
        const char *expected;
        int changed;
    } rows[] = {
        {"\xC3\xA5\xC3\xA4\xC3\xB6 xyz", true, "\xC3\x85\xC3\x84\xC3\x96 XYZ", 6},
        {"\xC3\x85\xC3\x84\xC3\x96 XYZ", false, "\xC3\xA5\xC3\xA4\xC3\xB6 xyz", 6},
        {"\xC3\x85gren", false, "\xC3\xA5gren", 1},
        {"Hello World 123", true, "HELLO WORLD 123", 8},
        {"already lower", false, "already lower", 0},
        // Other two-byte letters (here é and É) and lone high bytes stay.
        {"caf\xC3\xA9 \xC3\x89", true, "CAF\xC3\xA9 \xC3\x89", 3},
        {"\xC3", true, "\xC3", 0},
        {"\x85\xA5x", true, "\x85\xA5X", 1},
        {"", true, "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        std::string text = row.text;
        // The first row changes three two-byte letters and three ASCII ones, which gives 6:
        // letters are counted, not bytes.
        int changed = row.upper ? toUpperCase(text.data()) : toLowerCase(text.data());
        EXPECT_EQ(text, row.expected);
        EXPECT_EQ(changed, row.changed);
    }
    EXPECT_EQ(toUpperCase(nullptr), 0);
    EXPECT_EQ(toLowerCase(nullptr), 0);
}

TEST(TextCase, OneCharacter)
{
    // The literal is split because the letter a is a hex digit and would be read as part of the
    // \x85 escape. Å fills bytes 0 and 1, a byte 2, ä bytes 3 and 4, and the terminator is byte 5.
    char text[] = "\xC3\x85" "a\xC3\xA4";
    int counter = 0;
    EXPECT_EQ(caseLowerLookupChar(text, &counter), 2);
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(caseLowerLookupChar(text + 2, &counter), 1);  // already lower
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(caseUpperLookupChar(text + 2, nullptr), 1);
    EXPECT_EQ(caseUpperLookupChar(text + 3, &counter), 2);
    EXPECT_EQ(counter, 2);
    EXPECT_EQ(std::string(text), "\xC3\xA5" "A\xC3\x84");
    EXPECT_EQ(caseUpperLookupChar(text + 5, &counter), 0);  // the terminator
    EXPECT_EQ(caseUpperLookupChar(nullptr, &counter), 0);
    EXPECT_EQ(counter, 2);
}

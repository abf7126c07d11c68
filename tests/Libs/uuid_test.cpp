// uuid: text form, parsing, ordering and generation, checked against Python's
// uuid and hashlib modules and the examples of RFC 9562.

#include "Libs/uuid.h"

#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the binary and text forms of a uuid against each other and against answers computed
// elsewhere. Tests with fixed inputs compare with literal texts and return codes. The generator
// tests collect one input line per case, hand all lines to a single Python process on stdin and
// compare its whole output at once, so cases and expected lines must be built in the same order.
// kSample and kSampleText are one value in its two forms, and a uuid carries both: setting,
// parsing or generating refreshes the text along with the data.
const uint8_t kSample[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char kSampleText[] = "00112233-4455-6677-8899-aabbccddeeff";

// The four standard namespaces of RFC 4122 / RFC 9562.
struct Namespace {
    // Looked up with getattr in Python's uuid module by the script of the version 5 test, so it
    // must be spelled exactly as there.
    const char *pythonName;
    const char *text;
};
const Namespace kNamespaces[] = {
    {"NAMESPACE_DNS", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
    {"NAMESPACE_URL", "6ba7b811-9dad-11d1-80b4-00c04fd430c8"},
    {"NAMESPACE_OID", "6ba7b812-9dad-11d1-80b4-00c04fd430c8"},
    {"NAMESPACE_X500", "6ba7b814-9dad-11d1-80b4-00c04fd430c8"},
};

// Turns a name into plain hex so that spaces, non-ASCII bytes and even an empty name travel to
// Python on one line of text.
std::string HexOf(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // unsigned char matters: C3 must be 195, giving index 12 and then 3, thus "c3". As a negative
    // signed char the shift would index before the table.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

TEST(uuid, TextFormIsLowerCaseAndParsesEitherCase)
{
    uuid u;
    uuid_Set(&u, kSample);
    EXPECT_STREQ(u.text, kSampleText);

    // 32 digits and the terminator; this form has no dashes.
    char compact[33];
    EXPECT_EQ(uuid_ToStringEx(kSample, compact), 0);
    EXPECT_STREQ(compact, "00112233445566778899aabbccddeeff");

    uuid parsed;
    uuid_Clear(&parsed);
    EXPECT_EQ(uuid_Parse(&parsed, "00112233-4455-6677-8899-AABBCCDDEEFF"), 0);
    EXPECT_EQ(std::memcmp(parsed.data, kSample, 16), 0);
    EXPECT_STREQ(parsed.text, kSampleText);  // the text is refreshed in lower case
    // Success is 1 here, while uuid_Parse answers 0 for it.
    EXPECT_EQ(uuid_tryParse(&parsed, kSampleText), 1);
}

TEST(uuid, ClearAndEmpty)
{
    uuid u;
    uuid_Set(&u, kSample);
    EXPECT_EQ(uuid_IsEmpty(&u), 0);
    uuid_Clear(&u);
    EXPECT_EQ(uuid_IsEmpty(&u), 1);
    EXPECT_STREQ(u.text, "00000000-0000-0000-0000-000000000000");

    EXPECT_EQ(uuid_ValidateData(kSample, 16), 1);
    EXPECT_EQ(uuid_ValidateData(kSample, 15), 0);
    // u was cleared above, so these are sixteen zero bytes: the right length, yet refused because
    // an empty uuid is not valid data.
    EXPECT_EQ(uuid_ValidateData(u.data, 16), 0);
}

TEST(uuid, SetDataCopiesAtMostSixteenBytesAndKeepsTheRest)
{
    uuid u;
    uuid_Set(&u, kSample);
    const uint8_t two[2] = {0xFE, 0xED};
    uuid_SetData(&u, two, 2);
    // Only the leading 0011 gives way to feed; bytes 2 to 15 are still those of kSample.
    EXPECT_STREQ(u.text, "feed2233-4455-6677-8899-aabbccddeeff");

    uint8_t longer[20];
    for (int i = 0; i < 20; i++)
        longer[i] = static_cast<uint8_t>(i + 1);
    // Twenty bytes with the values 1 to 20 are offered. The text ends in 10, which is 16 in hex,
    // so the last four were dropped.
    uuid_SetData(&u, longer, sizeof longer);
    EXPECT_STREQ(u.text, "01020304-0506-0708-090a-0b0c0d0e0f10");

    uint8_t out[16];
    uuid_Export(out, &u);
    EXPECT_EQ(std::memcmp(out, longer, 16), 0);

    uuid copy;
    uuid_Copy(&copy, &u);
    EXPECT_STREQ(copy.text, u.text);
    // The pointer leads to the uuid's own bytes, not to a copy, and is good only as long as the
    // uuid is.
    EXPECT_EQ(uuid_GetData(&copy), copy.data);
}

TEST(uuid, CompareOrdersByFirstDifferingByteUnsigned)
{
    uint8_t a[16] = {};
    uint8_t b[16] = {};
    EXPECT_EQ(uuid_Compare(a, b), 0);
    a[3] = 0x80;  // would be negative as a signed char
    b[3] = 0x7F;
    // A larger byte further on must not count: index 3 already differs, 128 against 127, and
    // decides for a.
    b[4] = 0xFF;
    EXPECT_GT(uuid_Compare(a, b), 0);
    EXPECT_LT(uuid_Compare(b, a), 0);
}

// The results of the parsing step itself, with the whole text as its length.
TEST(uuid, ParseStepResults)
{
    struct Row {
        const char *name;
        const char *text;
        // Characters consumed if positive, otherwise the reason for refusal: -1 for too short, -2
        // for no dash at all, -3 for a shifted first dash as well as for a character that is not
        // hex.
        int parseL;      // uuid_ParseL
        // Stricter than a positive parseL. The row with an extra dash consumes 32 digits and 5
        // dashes, 37 characters, and is refused; text after a complete uuid, as in .Temp, is
        // accepted.
        int parseOk;     // uuid_Parse == 0
    };
    const Row rows[] = {
        {"canonical", kSampleText, 36, 1},
        {"35 characters", "00112233-4455-6677-8899-aabbccddeef", -1, 0},
        {"no dash at any place", "00112233445566778899aabbccddeeff0000", -2, 0},
        {"first dash one place right", "001122334-455-6677-8899-aabbccddeeff", -3, 0},
        {"followed by a point name", "00112233-4455-6677-8899-aabbccddeeff.Temp", 36, 1},
        {"extra dash inside a group", "00112233-4455-6677-8899-aabbcc-ddeeff", 37, 0},
        {"not hex", "0011zz33-4455-6677-8899-aabbccddeeff", -3, 0},
        // Six dashes in a row leave room for only fifteen bytes in 36
        // characters: the step consumes 36, but this is no uuid.
        {"fifteen bytes in 36 characters", "00112233------445566778899aabbccddee", 36, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uuid u;
        uuid_Clear(&u);
        EXPECT_EQ(uuid_ParseL(&u, row.text), row.parseL);
        EXPECT_EQ(uuid_Parse(&u, row.text) == 0, row.parseOk == 1);
    }
}

TEST(uuid, ParseStepIsBoundedByTheGivenLength)
{
    // A text that is not terminated after its 36 characters.
    char text[36];
    std::memcpy(text, kSampleText, 36);
    uuid u;
    EXPECT_EQ(uuid_Parse_(&u, text, sizeof text), 36);
    EXPECT_STREQ(u.text, kSampleText);
    // The 36th character is there in memory, but the given length rules, so the text counts as too
    // short.
    EXPECT_EQ(uuid_Parse_(&u, text, 35), -1);
    EXPECT_EQ(uuid_Parse_(nullptr, text, 36), -4);
    EXPECT_NE(uuid_Parse(&u, nullptr), 0);
}

TEST(uuid, Validate)
{
    EXPECT_EQ(uuid_Validate(kSampleText), 1);
    EXPECT_EQ(uuid_Validate("00112233-4455-6677-8899-AABBCCDDEEFF"), 1);
    // The whole text must be the uuid here, whereas uuid_Parse accepts one with more text behind
    // it.
    EXPECT_EQ(uuid_Validate("00112233-4455-6677-8899-aabbccddeeff0"), 0);
    EXPECT_EQ(uuid_Validate("00112233-4455-6677-8899-aabbccddeef"), 0);
    EXPECT_EQ(uuid_Validate("001122334-455-6677-8899-aabbccddeeff"), 0);
    EXPECT_EQ(uuid_Validate("00112233-4455-6677-8899-aabbccddeefg"), 0);
    EXPECT_EQ(uuid_Validate(nullptr), 0);
}

TEST(uuid, RfcExamplesReadBack)
{
    // RFC 9562 appendix examples of versions 3, 4 and 5.
    const char *examples[] = {
        "5df41881-3aed-3515-88a7-2f4a814cf09e",
        "919108f7-52d1-4320-9bac-f847db4148a8",
        "2ed6657d-e927-568b-95e1-2665a8aea6a2",
    };
    for (const char *text : examples) {
        SCOPED_TRACE(text);
        uuid u;
        ASSERT_EQ(uuid_Parse(&u, text), 0);
        EXPECT_STREQ(u.text, text);
    }
}

TEST(uuid, GenerateGivesVersionFourUuidsThatPythonAccepts)
{
    if (!Test_PythonHas("uuid"))
        TEST_PEER_MISSING() << "python3 has no uuid module";
    std::string input;
    std::vector<std::string> texts;
    for (int i = 0; i < 8; i++) {
        uuid u;
        ASSERT_EQ(uuid_Generate(&u), 0);
        // Index 14 follows two groups and two dashes, 8 + 1 + 4 + 1, and is the version digit.
        // Index 19 opens the fourth group, where the variant bits 10 leave only 8, 9, a or b.
        EXPECT_EQ(u.text[14], '4');
        EXPECT_NE(std::strchr("89ab", u.text[19]), nullptr);
        texts.push_back(u.text);
        input += std::string(u.text) + "\n";
    }
    EXPECT_NE(texts[0], texts[1]);
    // The last comparison in the script also proves the spelling: str(u) is lower case with
    // dashes, so any other form of our text would print False.
    std::string out = Test_RunPython(
        "import sys, uuid\n"
        "for line in sys.stdin.read().split():\n"
        "    u = uuid.UUID(line)\n"
        "    print(u.version, u.variant == uuid.RFC_4122, str(u) == line)\n",
        input);
    std::string expected;
    for (size_t i = 0; i < texts.size(); i++)
        expected += "4 True True\n";
    EXPECT_EQ(out, expected);
}

TEST(uuid, GenerateV5MatchesPythonForTheStandardNamespaces)
{
    if (!Test_PythonHas("uuid"))
        TEST_PEER_MISSING() << "python3 has no uuid module";
    // The 300 characters make the hash run over several 64-byte blocks. A name added here must be
    // valid UTF-8, since the script decodes it before uuid5 encodes it again.
    const std::string names[] = {"", "www.example.com", "python.org", "a",
                                 std::string("\xc3\x85\xc3\x84\xc3\x96 unit 7"),
                                 std::string(300, 'x')};
    std::string input;
    std::string ours;
    for (const Namespace &ns : kNamespaces) {
        uuid nsId;
        ASSERT_EQ(uuid_Parse(&nsId, ns.text), 0);
        for (const std::string &name : names) {
            uuid u;
            ASSERT_EQ(uuid_GenerateV5(&u, nsId.data, name.data(), static_cast<int32_t>(name.size())),
                      0);
            EXPECT_EQ(u.text[14], '5');
            EXPECT_NE(std::strchr("89ab", u.text[19]), nullptr);
            // An empty name leaves a line that ends in the space. splitlines keeps such a line and
            // partition then yields an empty name.
            input += std::string(ns.pythonName) + " " + HexOf(name) + "\n";
            ours += std::string(u.text) + "\n";
        }
    }
    std::string out = Test_RunPython(
        "import sys, uuid\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    ns, _, name = line.partition(' ')\n"
        "    print(uuid.uuid5(getattr(uuid, ns), bytes.fromhex(name).decode('utf-8')))\n",
        input);
    EXPECT_EQ(out, ours);
}

TEST(uuid, GenerateV5RfcExampleAndArguments)
{
    uuid dns;
    ASSERT_EQ(uuid_Parse(&dns, kNamespaces[0].text), 0);
    uuid u;
    // 15 is the length of the name without its terminator, which must not enter the hash.
    ASSERT_EQ(uuid_GenerateV5(&u, dns.data, "www.example.com", 15), 0);
    EXPECT_STREQ(u.text, "2ed6657d-e927-568b-95e1-2665a8aea6a2");

    uuid again;
    ASSERT_EQ(uuid_GenerateV5(&again, dns.data, "www.example.com", 15), 0);
    EXPECT_EQ(uuid_Compare(&u, &again), 0);

    // Refusals leave the target alone.
    EXPECT_EQ(uuid_GenerateV5(&u, nullptr, "x", 1), -1);
    EXPECT_EQ(uuid_GenerateV5(&u, dns.data, "x", -1), -1);
    EXPECT_EQ(uuid_GenerateV5(&u, dns.data, nullptr, 1), -1);
    EXPECT_EQ(uuid_GenerateV5(nullptr, dns.data, "x", 1), -1);
    EXPECT_STREQ(u.text, "2ed6657d-e927-568b-95e1-2665a8aea6a2");
    // A null name is allowed when its length is 0. This call succeeds and overwrites u, so it has
    // to come after the check that the refusals left u alone.
    EXPECT_EQ(uuid_GenerateV5(&u, dns.data, nullptr, 0), 0);
}

TEST(uuid, GenerateHashIsTheBareMd5OfTheName)
{
    if (!Test_PythonHas("hashlib"))
        TEST_PEER_MISSING() << "python3 has no hashlib module";
    const char *names[] = {"", "Core", "Temperature sensor 1", "\xc3\xa5\xc3\xa4\xc3\xb6"};
    std::string input;
    std::string ours;
    for (const char *name : names) {
        uuid u;
        // No namespace goes in and no version or variant bits are put over the digest, so the
        // digits at 14 and 19 can be anything and are not checked.
        ASSERT_EQ(uuid_GenerateHash(&u, name), 0);
        input += HexOf(name) + "\n";
        ours += std::string(u.text) + "\n";
    }
    // Splitting at each newline keeps the empty line of the empty name, which a plain split()
    // would lose; [:-1] drops just the piece after the final newline.
    std::string out = Test_RunPython(
        "import sys, hashlib, uuid\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    print(uuid.UUID(bytes=hashlib.md5(bytes.fromhex(line)).digest()))\n",
        input);
    EXPECT_EQ(out, ours);
    EXPECT_EQ(uuid_GenerateHash(nullptr, "x"), -1);
    uuid u;
    EXPECT_EQ(uuid_GenerateHash(&u, nullptr), -1);
}

// The fixed text form of JSON values, checked against Python's
// json.dumps(value, sort_keys=True, separators=(',', ':')): reals of every
// magnitude (and random bit patterns), escapes, key order and nesting; and
// its CRC-32 against zlib.crc32.

#include "Libs/JSON/JSONHash.h"

#include "Libs/JSON/JSON.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Splits at each '\n' without adding an empty last entry, so "a\nb\n" gives two lines and the
// result can be counted against the lines sent to Python. Empty lines in between are kept.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// A failed dump is recorded but doesn't stop the test, so the caller still gets one entry per
// value and the lists stay aligned.
std::string Ours(const json_t *value)
{
    std::string text;
    EXPECT_EQ(0, JSONHash_Dump(value, &text));
    return text;
}

// Python reads each line as JSON and prints its dump and CRC.
const char kPython[] =
    "import json, sys, zlib\n"
    "for line in sys.stdin:\n"
    "    text = json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'))\n"
    "    print(zlib.crc32(text.encode('ascii')), text)\n";

// Each real travels two ways: straight through JSONHash_Dump, and as a line of text that Python
// parses and prints again. The two texts must agree byte for byte.
TEST(JSONHash, RealsPrintAsPythonPrintsThem)
{
    std::vector<double> reals = {0.0, -0.0, 1.0, -1.0, 0.1, 0.2 + 0.1, 1.5, 100.0, 1e-4, 1e-5, 1.25e-5,
                                 9.999e-5, 1e15, 1e16, 1.5e16, 9999999999999998.0, 123456789.125, 1e22, 1e100,
                                 -2.5e-300, 5e-324, std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::min(), 20.004, 1.0 / 3.0, 2.0 / 3.0e10, 4.35,
                                 0.30000000000000004, 1e21, 123e18};
    // Random bit patterns over the whole range, and random decimals of the
    // size a sensor reports.
    std::vector<uint8_t> bytes = Test_ByteVector(8 * 600, 7);
    // Eight bytes yield up to two reals: one from the raw bits and one decimal.
    for (size_t i = 0; i < bytes.size(); i += 8) {
        uint64_t bits = 0;
        for (int k = 0; k < 8; k++)
            bits = (bits << 8) | bytes[i + k];
        double d;
        std::memcpy(&d, &bits, 8);
        // NaN and the infinities have no JSON form, and json_real gives NULL for them.
        if (std::isfinite(d))
            reals.push_back(d);
        // The remainder runs from 0 to 2000000, so the result lies between -1000 and 1000 in steps
        // of about a thousandth: 1020004 gives about 20.004.
        reals.push_back((double)(bits % 2000001) / 1000.0 - 1000.0);
    }
    std::string input;
    std::vector<std::string> ours;
    for (double d : reals) {
        json_t *r = json_real(d);
        // 17 significant digits are enough for Python to read back the identical double.
        // JSON_ENCODE_ANY is needed because the root is a bare number.
        char *text = json_dumps(r, JSON_ENCODE_ANY | JSON_REAL_PRECISION(17));
        input += std::string(text) + "\n";
        jansson_free_dump(text);
        ours.push_back(Ours(r));
        json_decref(r);
    }
    int code = -1;
    std::vector<std::string> python = Lines(Test_RunPython(kPython, input, &code));
    ASSERT_EQ(code, 0);
    // Stops here on a mismatch, since the loop below indexes both lists together.
    ASSERT_EQ(python.size(), reals.size());
    for (size_t i = 0; i < reals.size(); i++) {
        std::string text = python[i].substr(python[i].find(' ') + 1);
        EXPECT_EQ(ours[i], text) << "real " << i;
    }
}

// Python gets the source text of each document rather than jansson's dump, so the two parsers
// start from the same bytes. The documents hold no raw line break, which would split one into two
// input lines.
TEST(JSONHash, DocumentsMatchPythonTextAndCrc)
{
    const char *documents[] = {
        R"({"b": 1, "a": [true, false, null], "A": {"z": {}, "y": []}, "": "empty key"})",
        R"({"unit": "°C", "name": "日本語 😀", "ctl": "\u0001\u001f\u007f", "esc": "\"\\/\b\f\n\r\t"})",
        R"([{"id": "01234567-89ab-cdef-0123-456789abcdef", "n": -9223372036854775808}, 18446744073709551615])",
        R"({"ä": 1, "z": 2, "é": 3, "Z": 4, "nul": "a\u0000b"})",
        R"([[[[[]]]], {"deep": {"deeper": {"deepest": 0.5}}}])",
        R"("just a string")",
    };
    std::string input;
    std::vector<std::string> ours;
    std::vector<uint32_t> crcs;
    for (const char *doc : documents) {
        json_error_t error;
        json_t *v = json_loads(doc, JSON_DECODE_ANY | JSON_ALLOW_NUL, &error);
        // Skipping before anything is appended keeps input, ours and crcs in step.
        if (!v) {
            // A number beyond the 64-bit range is no jansson integer.
            continue;
        }
        input += std::string(doc) + "\n";
        ours.push_back(Ours(v));
        uint32_t crc = 0;
        EXPECT_EQ(0, JSONHash_Crc32(v, &crc));
        crcs.push_back(crc);
        json_decref(v);
    }
    int code = -1;
    std::vector<std::string> python = Lines(Test_RunPython(kPython, input, &code));
    ASSERT_EQ(code, 0);
    ASSERT_EQ(python.size(), ours.size());
    for (size_t i = 0; i < ours.size(); i++) {
        // The first space ends the CRC; later ones belong to the text, as in "just a string".
        const size_t space = python[i].find(' ');
        EXPECT_EQ(ours[i], python[i].substr(space + 1)) << i;
        EXPECT_EQ(std::to_string(crcs[i]), python[i].substr(0, space)) << i;
    }
}

TEST(JSONHash, RefusesWhatHasNoText)
{
    std::string text;
    EXPECT_EQ(-1, JSONHash_Dump(nullptr, &text));
    EXPECT_EQ(-1, JSONHash_AppendReal(NAN, &text));
    EXPECT_EQ(-1, JSONHash_AppendReal(INFINITY, &text));
    // A cycle built by hand ends at the depth bound instead of the stack's.
    json_t *a = json_array();
    json_t *b = json_array();
    // json_array_append takes a reference of its own, so each array is now held by its variable
    // and by the other array.
    json_array_append(a, b);
    json_array_append(b, a);
    uint32_t crc = 7;
    // The depth bound has its own result, -2, and leaves the caller's value untouched.
    EXPECT_EQ(-2, JSONHash_Crc32(a, &crc));
    EXPECT_EQ(7u, crc);
    // Breaks the cycle first; otherwise the two arrays would keep each other alive after both
    // decrefs.
    json_array_clear(b);
    json_decref(a);
    json_decref(b);
}

}  // namespace

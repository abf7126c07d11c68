// The DNS message codec: exact bytes for the small cases, dnspython (through
// tests/peers/dns_wire.py) as the independent reader of what we write and
// the independent writer of what we read, and hand-made broken messages for
// the reader's limits.
#include "Libs/UDP/Vesk_MDNS_Record.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes two lower-case digits for each byte, high half first, so 0xC0 becomes "c0". This is the
// form in which a message travels to dns_wire.py on standard input.
std::string Hex(const uint8_t *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// Reads the text two digits at a time. The test i + 1 < size leaves out an odd last character, so
// "ab\n" gives the single byte 0xAB and a newline at the end of the peer's output does no harm.
// Other characters that are not hex digits make std::stoi throw or stop early.
Bytes FromHex(const std::string &hex)
{
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    return b;
}

// A newline at the very end adds no empty line: "a\nb\n" gives two entries. The expected vectors
// can therefore be compared directly with what the peer prints.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Asks for the module that is imported, dns.message, which is not the name of the package that
// installs it.
bool HaveDnspython(void)
{
    return Test_PythonHas("dns.message");
}

// Runs tests/peers/dns_wire.py with a command and standard input.
std::string DnsWire(const std::string &command, const std::string &input)
{
    // The path and the command are pasted into Python source between single quotes, so neither may
    // hold a quote or a backslash. Setting sys.argv hands the command over as argv[1], and
    // run_name '__main__' makes the script behave as if it were started directly.
    std::string script = std::string(VESK_SOURCE_DIR) + "/tests/peers/dns_wire.py";
    return Test_RunPython("import runpy, sys\nsys.argv = ['" + script + "', '" + command + "']\nrunpy.run_path('" +
                              script + "', run_name='__main__')\n",
                          input);
}

std::string Data(const DNS_Record &r)
{
    // INET6_ADDRSTRLEN is the longer of the two address lengths, so one buffer serves both
    // families. The returned std::string copies the text before the buffer goes away.
    char text[INET6_ADDRSTRLEN];
    switch (r.type) {
    case DNS_TYPE_A:
        return inet_ntop(AF_INET, r.a, text, sizeof text);
    case DNS_TYPE_AAAA:
        return inet_ntop(AF_INET6, r.aaaa, text, sizeof text);
    case DNS_TYPE_PTR:
        return r.ptr;
    case DNS_TYPE_SRV:
        return std::to_string(r.srv.priority) + " " + std::to_string(r.srv.weight) + " " +
               std::to_string(r.srv.port) + " " + r.srv.target;
    case DNS_TYPE_TXT: {
        std::string s;
        size_t pos = 0;
        // TXT data is a row of strings, each behind its own length byte. With 5 "gen=2" 4 "auth",
        // pos goes 0, 6, 11 and the result is "gen=2|auth".
        while (pos < r.txtLength) {
            size_t n = r.txt[pos];
            // The separator depends on the position and not on s being empty, so an empty first
            // string still shows as a leading "|". Data of one zero byte gives an empty text.
            if (pos)
                s += "|";
            s.append((const char *)r.txt + pos + 1, n);
            pos += 1 + n;
        }
        return s;
    }
    // Types that are not decoded, such as HINFO or NSEC, print a dash. For HINFO the peer's line
    // must end the same way, since the two are compared without any filtering.
    default:
        return "-";
    }
}

// Our reader's view of a message, in the line form of dns_wire.py describe
// (NSEC data is not decoded here, so it is left out of comparisons).
std::vector<std::string> Describe(const uint8_t *m, size_t n)
{
    std::vector<std::string> lines;
    DNS_Reader r;
    int result = DNS_Query_Begin(&r, m, n);
    // A refused header becomes a line of its own, so a failing comparison prints the error code
    // among the lines instead of stopping the test.
    if (result != 0)
        return {"ERROR " + std::to_string(result)};
    char line[1024];
    // The flags are printed from raw bytes 2 and 3. That is only possible after DNS_Query_Begin
    // has succeeded, because it refuses messages shorter than the 12-byte header.
    snprintf(line, sizeof line, "H id=%u flags=%02x%02x %u %u %u %u", r.id, m[2], m[3], r.questionCount,
             r.answerCount, r.authorityCount, r.additionalCount);
    lines.push_back(line);
    DNS_Question q;
    // A result of 1 means a question was delivered, 0 means there are no more, and a negative
    // value is an error. The questions are read first because they come before the records in the
    // message.
    while ((result = DNS_Query_NextQuestion(&r, &q)) == 1) {
        snprintf(line, sizeof line, "Q %s %u %u qu=%u", q.name, q.type, q.qclass, q.unicastResponse);
        lines.push_back(line);
    }
    if (result < 0) {
        lines.push_back("ERROR " + std::to_string(result));
        return lines;
    }
    DNS_Record rec;
    uint32_t index = 0;
    while ((result = DNS_Reader_NextRecord(&r, &rec)) == 1) {
        // The reader hands out the records of all three sections in one sequence, so the section
        // is worked out from the running index. With counts 1, 0 and 5, index 0 is "an"; index 1
        // is below neither 1 nor 1 + 0, so it and the rest are "ar".
        const char *section = index < r.answerCount                        ? "an"
                              : index < (uint32_t)r.answerCount + r.authorityCount ? "ns"
                                                                                     : "ar";
        index++;
        snprintf(line, sizeof line, "R %s %s %u %u flush=%u ttl=%u %s", section, rec.name, rec.type, rec.rclass,
                 rec.cacheFlush, rec.ttl, Data(rec).c_str());
        lines.push_back(line);
    }
    if (result < 0)
        lines.push_back("ERROR " + std::to_string(result));
    return lines;
}

std::vector<std::string> Describe(const Bytes &m)
{
    return Describe(m.data(), m.size());
}

// The NSEC lines with their data as our reader gives it ("-").
std::vector<std::string> WithoutNsecData(std::vector<std::string> lines)
{
    for (std::string &l : lines) {
        // Type 47 is NSEC and 1 is the class after it. Header, question and other record lines
        // pass through unchanged.
        if (l.compare(0, 2, "R ") != 0 || l.find(" 47 1 ") == std::string::npos)
            continue;
        size_t ttl = l.find(" ttl=");
        // Searching from ttl + 1 steps over the space in front of "ttl=", so the next space found
        // is the one after the number. "... ttl=120 shelly1.local 1 16 28 33" becomes "... ttl=120
        // -".
        l = l.substr(0, l.find(' ', ttl + 1)) + " -";
    }
    return lines;
}

// A response with one record of every kind the writer makes.
int BuildServiceResponse(DNS_Builder *b, uint8_t *buffer, size_t capacity)
{
    // The values are the ones kServiceResponse expects, so a change here needs the same change
    // there.
    const uint8_t v4[4] = {192, 168, 1, 20};
    const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2};
    const char *txt[] = {"gen=2", "app=Plus1", "auth"};
    const uint16_t types[] = {DNS_TYPE_A, DNS_TYPE_AAAA, DNS_TYPE_TXT, DNS_TYPE_SRV};
    // Each later step runs only while r is 0, so the first error is the one returned, and
    // DNS_Builder_Finish is reached only when every append succeeded. The capacity test relies on
    // getting that first error back.
    int r = DNS_Builder_BeginResponse(b, buffer, capacity, 0x1234);
    if (r == 0)
        r = DNS_AppendPTR(b, "_shelly._tcp.local", "Living Room._shelly._tcp.local", 4500, 0);
    if (r == 0)
        r = DNS_AppendSRV(b, "Living Room._shelly._tcp.local", 0, 5, 80, "shelly1.local", 120, 1);
    if (r == 0)
        r = DNS_AppendTXT(b, "Living Room._shelly._tcp.local", txt, 3, 4500, 1);
    if (r == 0)
        r = DNS_AppendA(b, "shelly1.local", v4, 120, 1);
    // The owner is spelled in other letters on purpose, so that its compression depends on a
    // comparison that ignores case.
    if (r == 0)
        r = DNS_AppendAAAA(b, "Shelly1.Local", v6, 120, 1);
    if (r == 0)
        r = DNS_AppendNSEC(b, "shelly1.local", types, 4, 120, 1);
    if (r != 0)
        return r;
    return DNS_Builder_Finish(b);
}

// The last argument of the append calls chooses the section: 0 puts the PTR under "an", 1 puts the
// others under "ar", hence the counts 1, 0 and 5. The id 4660 is 0x1234. The NSEC types come out
// in ascending order although they were passed as 1, 28, 16, 33, because the wire form is a
// bitmap.
const std::vector<std::string> kServiceResponse = {
    "H id=4660 flags=8400 0 1 0 5",
    "R an _shelly._tcp.local 12 1 flush=0 ttl=4500 Living Room._shelly._tcp.local",
    "R ar Living Room._shelly._tcp.local 33 1 flush=1 ttl=120 0 5 80 shelly1.local",
    "R ar Living Room._shelly._tcp.local 16 1 flush=1 ttl=4500 gen=2|app=Plus1|auth",
    "R ar shelly1.local 1 1 flush=1 ttl=120 192.168.1.20",
    "R ar shelly1.local 28 1 flush=1 ttl=120 fe80::1:2",
    "R ar shelly1.local 47 1 flush=1 ttl=120 shelly1.local 1 16 28 33",
};

}  // namespace

// ---- writing --------------------------------------------------------------------

TEST(Vesk_MDNS_Record, PtrQuestionForAServiceTypeIs36Bytes)
{
    DNS_Builder b;
    uint8_t buffer[512];
    ASSERT_EQ(0, DNS_Builder_BeginQuery(&b, buffer, sizeof buffer, 0));
    ASSERT_EQ(0, DNS_AppendQuestion(&b, "_shelly._tcp.local", DNS_TYPE_PTR, DNS_CLASS_IN, 0));
    ASSERT_EQ(36, DNS_Builder_Finish(&b));
    // The header takes 12 bytes, the name 8 + 5 + 6 + 1 = 20, and type and class 2 each, which
    // makes 36. Only the question count in the header is not zero.
    const Bytes expected = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, '_', 's', 'h', 'e', 'l', 'l', 'y',
                            4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
    EXPECT_EQ(expected, Bytes(buffer, buffer + 36));
}

TEST(Vesk_MDNS_Record, NamesAreCompressedAgainstEarlierSuffixesIgnoringCase)
{
    DNS_Builder b;
    uint8_t buffer[512];
    ASSERT_EQ(0, DNS_Builder_BeginQuery(&b, buffer, sizeof buffer, 0));
    ASSERT_EQ(0, DNS_AppendQuestion(&b, "_shelly._tcp.local", DNS_TYPE_PTR, DNS_CLASS_IN, 0));
    // The trailing dot must add nothing to the wire form. The last argument, 1, asks for a unicast
    // reply and appears as the top bit of the class, 0x80 0x01 in the expected bytes.
    ASSERT_EQ(0, DNS_AppendQuestion(&b, "_http._tcp.local.", DNS_TYPE_PTR, DNS_CLASS_IN, 1));
    ASSERT_EQ(0, DNS_AppendQuestion(&b, "_HTTP._TCP.LOCAL", DNS_TYPE_PTR, DNS_CLASS_IN, 0));
    int n = DNS_Builder_Finish(&b);
    // "_http" and a pointer to "_tcp.local" (offset 20); then the whole third
    // name as a pointer to the second (offset 36).
    const Bytes second = {5, '_', 'h', 't', 't', 'p', 0xC0, 20, 0, 12, 0x80, 1};
    const Bytes third = {0xC0, 36, 0, 12, 0, 1};
    // The first question ends at 36, the second takes 12 bytes and the third 6, so the third
    // starts at 48 and the message ends at 54.
    ASSERT_EQ(36 + (int)second.size() + (int)third.size(), n);
    EXPECT_EQ(second, Bytes(buffer + 36, buffer + 36 + second.size()));
    EXPECT_EQ(third, Bytes(buffer + 48, buffer + 48 + third.size()));

    // The exact byte checks come before this point, so they run on a machine without dnspython
    // too. The other writer tests keep the same order.
    if (!HaveDnspython())
        TEST_PEER_MISSING() << "python3-dnspython is not installed";
    EXPECT_EQ((std::vector<std::string>{"H id=0 flags=0000 3 0 0 0", "Q _shelly._tcp.local 12 1 qu=0",
                                        "Q _http._tcp.local 12 1 qu=1", "Q _http._tcp.local 12 1 qu=0"}),
              Lines(DnsWire("describe", Hex(buffer, (size_t)n))));
}

TEST(Vesk_MDNS_Record, ResponseOfEveryRecordKindIsReadByDnspythonAndByUs)
{
    DNS_Builder b;
    uint8_t buffer[1024];
    int n = BuildServiceResponse(&b, buffer, sizeof buffer);
    // Also guards the casts below: a negative error code turned into size_t would be a huge
    // length.
    ASSERT_GT(n, 12);
    // Our reader leaves NSEC data undecoded, so the expectation is reduced for this side only. The
    // peer's lines are compared in full, and that is where the NSEC data is checked.
    EXPECT_EQ(WithoutNsecData(kServiceResponse), Describe(buffer, (size_t)n));
    if (!HaveDnspython())
        TEST_PEER_MISSING() << "python3-dnspython is not installed";
    std::vector<std::string> theirs = Lines(DnsWire("describe", Hex(buffer, (size_t)n)));
    // The owner name of the AAAA record was written in other letters; its
    // pointer gives the first spelling back.
    EXPECT_EQ(kServiceResponse, theirs);
}

TEST(Vesk_MDNS_Record, EmptyTxtAndNsecWithoutTypesAreWellFormed)
{
    DNS_Builder b;
    uint8_t buffer[256];
    ASSERT_EQ(0, DNS_Builder_BeginResponse(&b, buffer, sizeof buffer, 1));
    // A null list is accepted when the count is 0; with a count of 2 the same null is refused with
    // -1, as the table of refusals shows.
    ASSERT_EQ(0, DNS_AppendTXT(&b, "x.local", nullptr, 0, 10, 0));
    ASSERT_EQ(0, DNS_AppendNSEC(&b, "x.local", nullptr, 0, 10, 0));
    int n = DNS_Builder_Finish(&b);
    ASSERT_GT(n, 0);
    // TXT: one empty string, data length 1.
    const Bytes txt = {1, 'x', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 16, 0x80, 1, 0, 0, 0, 10, 0, 1, 0};
    EXPECT_EQ(txt, Bytes(buffer + 12, buffer + 12 + txt.size()));
    // NSEC: owner pointer, then only the next-domain name (a pointer).
    const Bytes nsec = {0xC0, 12, 0, 47, 0x80, 1, 0, 0, 0, 10, 0, 2, 0xC0, 12};
    // Comparing up to n also proves that nothing follows the 14 bytes of this record.
    EXPECT_EQ(nsec, Bytes(buffer + 32, buffer + n));
    if (!HaveDnspython())
        TEST_PEER_MISSING() << "python3-dnspython is not installed";
    EXPECT_EQ((std::vector<std::string>{"H id=1 flags=8400 0 2 0 0", "R an x.local 16 1 flush=1 ttl=10 ",
                                        "R an x.local 47 1 flush=1 ttl=10 x.local"}),
              Lines(DnsWire("describe", Hex(buffer, (size_t)n))));
}

TEST(Vesk_MDNS_Record, WriterNeverPassesTheCapacity)
{
    uint8_t full[1024];
    DNS_Builder b;
    const int length = BuildServiceResponse(&b, full, sizeof full);
    ASSERT_GT(length, 12);
    // Builds the same message at every capacity from the bare header to the exact length, so the
    // space runs out at each possible byte. Starting below 12 would test DNS_Builder_BeginResponse
    // instead, which refuses such a buffer with -1.
    for (int capacity = 12; capacity <= length; capacity++) {
        SCOPED_TRACE(capacity);
        uint8_t buffer[1024 + 16];
        // The fill value marks untouched bytes. The 16 extra bytes leave a marked area even if the
        // capacity were the full 1024.
        memset(buffer, 0xA5, sizeof buffer);
        int r = BuildServiceResponse(&b, buffer, (size_t)capacity);
        if (capacity < length) {
            EXPECT_EQ(-2, r);
            // Running out of room is remembered in the builder. From then on even a short name
            // that might still fit is refused with -2, so a message with a record missing in the
            // middle can't be finished by accident.
            EXPECT_EQ(1, b.overflow);
            EXPECT_EQ(-2, DNS_AppendQuestion(&b, "a.local", 1, 1, 0));
            EXPECT_EQ(-2, DNS_Builder_WriteName(&b, "a.local"));
            EXPECT_EQ(-2, DNS_Builder_Finish(&b));
            EXPECT_LE(b.position, (uint32_t)capacity);
        } else {
            EXPECT_EQ(length, r);
            EXPECT_EQ(0, memcmp(full, buffer, (size_t)length));
        }
        // ASSERT leaves the test at the first damaged byte, which avoids hundreds of identical
        // failures.
        for (size_t i = (size_t)capacity; i < sizeof buffer; i++)
            ASSERT_EQ(0xA5, buffer[i]) << "byte " << i << " written past the capacity";
    }
}

TEST(Vesk_MDNS_Record, RefusedNamesAndDataLeaveTheMessageAsItWas)
{
    // A label may have 63 characters and a text 255, so 64 and 256 are the first lengths to be
    // refused.
    const std::string label63(63, 'a');
    const std::string label64(64, 'b');
    const char *longText = nullptr;
    const std::string text256(256, 't');
    longText = text256.c_str();
    const uint16_t bigType[] = {1, 256};

    DNS_Builder b;
    uint8_t buffer[2048];
    ASSERT_EQ(0, DNS_Builder_BeginResponse(&b, buffer, sizeof buffer, 9));
    ASSERT_EQ(0, DNS_AppendPTR(&b, "_svc._tcp.local", "one._svc._tcp.local", 10, 0));
    // One good record goes in first, so there is a position, a name table and an answer count that
    // a refused call could disturb.
    const uint32_t position = b.position;
    const int32_t names = b.nameCount;

    // All the calls run, in order, while this array is being initialised, before the loop starts.
    // The loop then compares each result, but the builder state it checks is the one left after
    // the last call. One call that left something behind would fail the state checks in every row.
    struct Row {
        const char *what;
        int expected;
        int result;
    } rows[] = {
        {"label of 64", -3, DNS_AppendQuestion(&b, (label64 + ".local").c_str(), 1, 1, 0)},
        {"empty label", -4, DNS_AppendQuestion(&b, "a..local", 1, 1, 0)},
        {"leading dot", -4, DNS_AppendQuestion(&b, ".local", 1, 1, 0)},
        {"only a dot", -4, DNS_AppendQuestion(&b, ".", 1, 1, 0)},
        {"bad target", -4, DNS_AppendPTR(&b, "_svc._tcp.local", "x..local", 10, 0)},
        {"bad SRV target", -3, DNS_AppendSRV(&b, "x._svc._tcp.local", 0, 0, 1, (label64 + ".local").c_str(), 10, 0)},
        {"text of 256", -5, DNS_AppendTXT(&b, "one._svc._tcp.local", &longText, 1, 10, 0)},
        {"type above 255", -5, DNS_AppendNSEC(&b, "one._svc._tcp.local", bigType, 2, 10, 0)},
        {"no owner", -1, DNS_AppendA(&b, nullptr, (const uint8_t *)"\1\2\3\4", 10, 0)},
        {"no address", -1, DNS_AppendAAAA(&b, "x.local", nullptr, 10, 0)},
        {"no texts", -1, DNS_AppendTXT(&b, "x.local", nullptr, 2, 10, 0)},
        {"no name", -1, DNS_Builder_WriteName(&b, nullptr)},
    };
    // Rows with a good owner but a bad target or text show that the builder takes back the whole
    // record, not just the bad part. A leftover name entry would let a later name point at bytes
    // that are no longer what it says. Unlike lack of room, a refusal does not set overflow, so
    // the builder stays usable.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.expected, row.result);
        EXPECT_EQ(position, b.position);
        EXPECT_EQ(names, b.nameCount);
        EXPECT_EQ(0, b.overflow);
    }
    EXPECT_EQ(0, b.questionCount);
    EXPECT_EQ(1, b.answerCount);
    EXPECT_EQ(0, b.additionalCount);

    // What may be written: a 63-character label, the root, a trailing dot.
    ASSERT_EQ(0, DNS_Builder_BeginQuery(&b, buffer, sizeof buffer, 9));
    EXPECT_EQ(0, DNS_AppendQuestion(&b, "one._svc._tcp.local", 12, 1, 0));
    EXPECT_EQ(0, DNS_AppendQuestion(&b, (label63 + ".local").c_str(), 1, 1, 0));
    // The root is written as an empty string; a lone dot was refused with -4 above.
    EXPECT_EQ(0, DNS_AppendQuestion(&b, "", 2, 1, 0));
    EXPECT_EQ(0, DNS_AppendQuestion(&b, "one._svc._tcp.local.", 3, 1, 0));
    int n = DNS_Builder_Finish(&b);
    ASSERT_GT(n, 0);
    std::vector<std::string> ours = Describe(buffer, (size_t)n);
    EXPECT_EQ((std::vector<std::string>{"H id=9 flags=0000 4 0 0 0", "Q one._svc._tcp.local 12 1 qu=0",
                                        "Q " + label63 + ".local 1 1 qu=0", "Q  2 1 qu=0",
                                        "Q one._svc._tcp.local 3 1 qu=0"}),
              ours);
    // The last name is the first one again, as one pointer.
    EXPECT_EQ((Bytes{0xC0, 12, 0, 3, 0, 1}), Bytes(buffer + n - 6, buffer + n));

    // Eleven bytes are one too few for the header.
    uint8_t small[11];
    EXPECT_EQ(-1, DNS_Builder_BeginQuery(&b, small, sizeof small, 0));
    EXPECT_EQ(-1, DNS_Builder_BeginQuery(&b, nullptr, 64, 0));
    EXPECT_EQ(-1, DNS_Builder_BeginQuery(nullptr, buffer, sizeof buffer, 0));
    EXPECT_EQ(-1, DNS_Builder_Finish(nullptr));
}

TEST(Vesk_MDNS_Record, CompressionStaysCorrectPastTheSuffixTableAndPast16K)
{
    // More names than the table holds, and records beyond offset 0x3FFF,
    // where a pointer cannot reach: every name must still read back right.
    std::vector<uint8_t> buffer(40000);
    DNS_Builder b;
    ASSERT_EQ(0, DNS_Builder_BeginResponse(&b, buffer.data(), buffer.size(), 77));
    // Each text takes 201 bytes with its length byte, so 120 records hold at least 24120 bytes,
    // well past 0x3FFF, and still fit in the buffer.
    const std::string filler(200, 'f');
    const char *texts[] = {filler.c_str()};
    std::vector<std::string> expected = {"H id=77 flags=8400 0 120 0 0"};
    for (int i = 0; i < 120; i++) {
        // The pair i % 50 and i % 7 repeats only after 350 steps, so all 120 owners differ. With 7
        // rooms and "local" that makes 128 different suffixes, while many owners still share one
        // that can be compressed.
        std::string owner = "host" + std::to_string(i % 50) + ".room" + std::to_string(i % 7) + ".local";
        // The ttl is the index, so a record read in the wrong place shows up even where the texts
        // are equal.
        ASSERT_EQ(0, DNS_AppendTXT(&b, owner.c_str(), texts, 1, (uint32_t)i, 0)) << i;
        expected.push_back("R an " + owner + " 16 1 flush=1 ttl=" + std::to_string(i) + " " + filler);
    }
    // Shows that the table really filled up; otherwise the test would not reach the case it is
    // meant for.
    EXPECT_EQ(DNS_BUILDER_NAMES, b.nameCount);
    int n = DNS_Builder_Finish(&b);
    ASSERT_GT(n, 0x4000);
    EXPECT_EQ(expected, Describe(buffer.data(), (size_t)n));
    if (!HaveDnspython())
        TEST_PEER_MISSING() << "python3-dnspython is not installed";
    EXPECT_EQ(expected, Lines(DnsWire("describe", Hex(buffer.data(), (size_t)n))));
}

// ---- reading what dnspython writes ----------------------------------------------

TEST(Vesk_MDNS_Record, MessagesDnspythonWritesAreReadHere)
{
    if (!HaveDnspython())
        TEST_PEER_MISSING() << "python3-dnspython is not installed";
    // The layouts reach the ends of the ranges, with ids 0 and 65535 and ttls 0 and 4294967295,
    // and include names that differ only in case.
    const char *layouts[] = {
        // A browse answer as a Shelly device sends it, with the mDNS bits.
        R"({"id": 0, "response": true,
            "questions": [{"name": "_shelly._tcp.local", "type": 12, "qu": true}],
            "records": [
              {"section": "an", "name": "_shelly._tcp.local", "type": "PTR", "ttl": 4500,
               "data": "shellyplus1-a8032ab1c2d3._shelly._tcp.local."},
              {"section": "ar", "name": "shellyplus1-a8032ab1c2d3._shelly._tcp.local", "type": "SRV",
               "flush": true, "data": "0 0 80 ShellyPlus1-A8032AB1C2D3.local."},
              {"section": "ar", "name": "shellyplus1-a8032ab1c2d3._shelly._tcp.local", "type": "TXT",
               "flush": true, "data": "\"gen=2\" \"app=Plus1\" \"ver=1.0.8\""},
              {"section": "ar", "name": "ShellyPlus1-A8032AB1C2D3.local", "type": "A", "flush": true,
               "data": "192.168.1.57"},
              {"section": "ar", "name": "ShellyPlus1-A8032AB1C2D3.local", "type": "AAAA", "flush": true,
               "data": "2001:db8::57"}]})",
        // Authority records, a type we do not decode, an empty TXT string.
        R"({"id": 65535, "response": true,
            "questions": [{"name": "printer._ipp._tcp.local", "type": 255}],
            "records": [
              {"section": "an", "name": "printer._ipp._tcp.local", "type": "TXT", "data": "\"\""},
              {"section": "ns", "name": "printer._ipp._tcp.local", "type": "SRV", "ttl": 0,
               "data": "1 2 631 printer.local."},
              {"section": "ns", "name": "printer.local", "type": "HINFO", "data": "\"ARM\" \"Linux\""},
              {"section": "ar", "name": "_ipp._tcp.local", "type": "PTR", "ttl": 4294967295,
               "data": "printer._ipp._tcp.local."}]})",
        // A plain query with several questions.
        R"({"id": 4242, "questions": [{"name": "a.local", "type": 1}, {"name": "b.a.local", "type": 28, "qu": true},
                                      {"name": "A.LOCAL", "type": 16}]})",
    };
    for (const char *layout : layouts) {
        SCOPED_TRACE(layout);
        std::string hex = DnsWire("build", layout);
        ASSERT_FALSE(hex.empty());
        Bytes wire = FromHex(hex);
        // The peer describes the same bytes that it built, so both readers are compared on one
        // message and no expected text has to be kept here.
        std::vector<std::string> theirs = Lines(DnsWire("describe", hex));
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(theirs, Describe(wire));
    }
}

// ---- the reader's limits ---------------------------------------------------------

TEST(Vesk_MDNS_Record, NamesFollowAtMost16Pointers)
{
    // "a" at 0, then a chain of pointers, each to the one before.
    Bytes m = {1, 'a', 0};
    std::vector<size_t> at;
    size_t previous = 0;
    // Entry i lies at offset 3 + 2 * i and points to the entry before it, the first one to "a".
    // Starting at at[15] therefore follows 16 pointers, and at[16] one more.
    for (int i = 0; i < 17; i++) {
        at.push_back(m.size());
        m.push_back((uint8_t)(0xC0 | (previous >> 8)));
        m.push_back((uint8_t)previous);
        previous = at.back();
    }
    char out[DNS_NAME_SIZE];
    // The result is the number of bytes the name takes where it starts. Here that is 2, the first
    // pointer alone, however long the chain behind it is.
    EXPECT_EQ(2, DNS_ParseName(m.data(), m.size(), at[15], out, sizeof out));  // 16 pointers
    EXPECT_STREQ("a", out);
    EXPECT_EQ(-4, DNS_ParseName(m.data(), m.size(), at[16], out, sizeof out));  // 17

    // Loops, to itself or between two pointers, end after 16 as well.
    const Bytes self = {0xC0, 0};
    EXPECT_EQ(-4, DNS_ParseName(self.data(), self.size(), 0, out, sizeof out));
    // The label "x" at 0 leads to the pointer at 2, that to the one at 4, and that back to 0. Each
    // round adds another "x", so the name grows while it loops, but the pointer limit ends it
    // after a few letters.
    const Bytes pair = {1, 'x', 0xC0, 4, 0xC0, 0};
    EXPECT_EQ(-4, DNS_ParseName(pair.data(), pair.size(), 0, out, sizeof out));
}

TEST(Vesk_MDNS_Record, ParseNameTable)
{
    // A null name marks a row that must fail, where the output is not looked at. The size may not
    // exceed DNS_NAME_SIZE, the real length of the buffer in the loop.
    struct Row {
        const char *what;
        Bytes message;
        size_t offset;
        size_t size;
        int expected;
        const char *name;
    } rows[] = {
        {"plain", {3, 'w', 'w', 'w', 1, 'x', 0}, 0, 256, 7, "www.x"},
        {"root", {0}, 0, 256, 1, ""},
        {"pointer fixes the size", {1, 'x', 0, 1, 'y', 0xC0, 0}, 3, 256, 4, "y.x"},
        {"pointer past the message", {1, 'y', 0xC0, 9}, 0, 256, -4, nullptr},
        {"pointer cut short", {1, 'y', 0xC0}, 0, 256, -4, nullptr},
        {"label past the message", {5, 'a', 'b'}, 0, 256, -4, nullptr},
        {"no terminating zero", {1, 'a'}, 0, 256, -4, nullptr},
        {"label type 0x40", {0x40, 'a', 0}, 0, 256, -4, nullptr},
        {"label type 0x80", {0x80, 'a', 0}, 0, 256, -4, nullptr},
        {"offset past the end", {0}, 1, 256, -4, nullptr},
        {"fits exactly", {3, 'a', 'b', 'c', 0}, 0, 4, 5, "abc"},
        {"one byte short of room", {3, 'a', 'b', 'c', 0}, 0, 3, -4, nullptr},
        {"no room at all", {0}, 0, 0, -1, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        char out[DNS_NAME_SIZE];
        EXPECT_EQ(row.expected, DNS_ParseName(row.message.data(), row.message.size(), row.offset, out, row.size));
        if (row.name) {
            EXPECT_STREQ(row.name, out);
        }
    }
    char out[8];
    EXPECT_EQ(-1, DNS_ParseName(nullptr, 4, 0, out, sizeof out));
    EXPECT_EQ(-1, DNS_ParseName((const uint8_t *)"\0", 1, 0, nullptr, 8));
}

TEST(Vesk_MDNS_Record, MalformedRecordsAreRefusedWithoutMovingTheReader)
{
    // Header with one answer after a good one; the second record varies.
    auto message = [](const Bytes &second) {
        Bytes m = {0, 1, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0};
        const Bytes good = {1, 'h', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1};
        m.insert(m.end(), good.begin(), good.end());
        m.insert(m.end(), second.begin(), second.end());
        return m;
    };
    // Makes the 12 bytes in front of the data: a pointer to the owner "h" at offset 12, then type,
    // class, ttl and data length. The length is given separately so that it can disagree with the
    // data that follows.
    auto head = [](uint16_t type, uint16_t rdlength) {
        return Bytes{0xC0, 12, (uint8_t)(type >> 8), (uint8_t)type, 0x80, 1, 0, 0, 0, 60,
                     (uint8_t)(rdlength >> 8), (uint8_t)rdlength};
    };
    auto with = [](Bytes b, const Bytes &more) {
        b.insert(b.end(), more.begin(), more.end());
        return b;
    };
    // Type 99 has no decoder, so only the general length check can catch that row. SRV needs 6
    // bytes before its target. The PTR target lies at 29 + 12 = 41 and points to itself.
    struct Row {
        const char *what;
        Bytes second;
    } rows[] = {
        {"data length past the end", with(head(99, 10), {1, 2, 3})},
        {"A with 3 bytes", with(head(DNS_TYPE_A, 3), {1, 2, 3})},
        {"AAAA with 15 bytes", with(head(DNS_TYPE_AAAA, 15), Bytes(15, 1))},
        {"SRV with 5 bytes", with(head(DNS_TYPE_SRV, 5), {0, 0, 0, 0, 0})},
        {"SRV target runs out", with(head(DNS_TYPE_SRV, 8), {0, 0, 0, 0, 0, 80, 4, 'x'})},
        {"PTR target loops", with(head(DNS_TYPE_PTR, 2), {0xC0, 29 + 12})},
        {"owner name loops", {0xC0, 29, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0}},
        {"fixed fields cut short", {0xC0, 12, 0, 1, 0, 1, 0, 0}},
        {"nothing there", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Bytes m = message(row.second);
        DNS_Reader r;
        ASSERT_EQ(0, DNS_Query_Begin(&r, m.data(), m.size()));
        DNS_Record rec;
        ASSERT_EQ(1, DNS_Reader_NextRecord(&r, &rec));
        EXPECT_EQ("10.0.0.1", Data(rec));
        const size_t position = r.position;
        EXPECT_EQ(-4, DNS_Reader_NextRecord(&r, &rec));
        EXPECT_EQ(position, r.position);
        EXPECT_EQ(1u, r.recordsRead);
        // Asking again gives the same error, since the failed read left the position and the count
        // where they were.
        EXPECT_EQ(-4, DNS_Reader_NextRecord(&r, &rec));
    }
}

TEST(Vesk_MDNS_Record, AbsurdCountsAndShortMessagesAreRefused)
{
    const Bytes header = {0xAB, 0xCD, 0x84, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    DNS_Reader r;
    // The counts are taken as they stand and not checked against the length here. The missing data
    // is noticed only when the first item is read.
    ASSERT_EQ(0, DNS_Query_Begin(&r, header.data(), header.size()));
    EXPECT_EQ(0xABCD, r.id);
    EXPECT_EQ(0xFFFF, r.questionCount);
    DNS_Question q;
    EXPECT_EQ(-4, DNS_Query_NextQuestion(&r, &q));
    EXPECT_EQ(12u, r.position);
    EXPECT_EQ(0u, r.questionsRead);
    DNS_Record rec;
    // Reading a record first has to skip the unread questions. That fails at the first one, and
    // questionsSkipped staying 0 shows that the skip is not recorded as done.
    EXPECT_EQ(-4, DNS_Reader_NextRecord(&r, &rec));
    EXPECT_EQ(12u, r.position);
    EXPECT_EQ(0, r.questionsSkipped);

    // Questions say 0, records 65535 each: the first record is already missing.
    Bytes records = header;
    // Bytes 4 and 5 hold the question count.
    records[4] = records[5] = 0;
    ASSERT_EQ(0, DNS_Query_Begin(&r, records.data(), records.size()));
    EXPECT_EQ(0, DNS_Query_NextQuestion(&r, &q));
    EXPECT_EQ(-4, DNS_Reader_NextRecord(&r, &rec));

    for (size_t n = 0; n < 12; n++)
        EXPECT_EQ(-4, DNS_Query_Begin(&r, header.data(), n)) << n;
    EXPECT_EQ(-1, DNS_Query_Begin(nullptr, header.data(), 12));
    EXPECT_EQ(-1, DNS_Query_Begin(&r, nullptr, 12));
    EXPECT_EQ(-1, DNS_Query_NextQuestion(&r, nullptr));
    EXPECT_EQ(-1, DNS_Reader_NextRecord(&r, nullptr));
}

TEST(Vesk_MDNS_Record, RecordsSkipUnreadQuestionsAndQuestionsEndThen)
{
    DNS_Builder b;
    uint8_t buffer[512];
    const uint8_t v4[4] = {10, 0, 0, 5};
    ASSERT_EQ(0, DNS_Builder_BeginResponse(&b, buffer, sizeof buffer, 3));
    ASSERT_EQ(0, DNS_AppendQuestion(&b, "one.local", 1, 1, 1));
    ASSERT_EQ(0, DNS_AppendQuestion(&b, "two.local", 1, 1, 0));
    ASSERT_EQ(0, DNS_AppendA(&b, "two.local", v4, 5, 0));
    int n = DNS_Builder_Finish(&b);
    ASSERT_GT(n, 0);

    DNS_Reader r;
    ASSERT_EQ(0, DNS_Query_Begin(&r, buffer, (size_t)n));
    DNS_Question q;
    ASSERT_EQ(1, DNS_Query_NextQuestion(&r, &q));
    EXPECT_STREQ("one.local", q.name);
    EXPECT_EQ(1, q.unicastResponse);
    DNS_Record rec;
    // The skip also ends the questions for good: the later DNS_Query_NextQuestion returns 0
    // although "two.local" was never handed out as a question.
    ASSERT_EQ(1, DNS_Reader_NextRecord(&r, &rec));  // skips "two.local"
    EXPECT_STREQ("two.local", rec.name);
    EXPECT_EQ("10.0.0.5", Data(rec));
    EXPECT_EQ(1, rec.cacheFlush);
    EXPECT_EQ(0, DNS_Reader_NextRecord(&r, &rec));
    EXPECT_EQ(0, DNS_Query_NextQuestion(&r, &q));
    EXPECT_EQ((size_t)n, r.position);
}

// ---- TXT keys --------------------------------------------------------------------

TEST(Vesk_MDNS_Record, TxtFindTable)
{
    // Between "APP=" and "v=x" lies an empty string, a single zero byte. The search has to step
    // over it to find "v", and it must not match the empty key.
    const Bytes data = {5, 'g', 'e', 'n', '=', '2', 4, 'a', 'u', 't', 'h', 7, 'a', 'p', 'p', 'l', 'e', '=', '1',
                        4, 'A', 'P', 'P', '=', 0, 3, 'v', '=', 'x'};
    struct Row {
        const char *key;
        int expected;
        const char *value;
    } rows[] = {
        {"gen", 0, "2"},
        {"GEN", 0, "2"},
        {"auth", 0, ""},       // a bare key
        {"app", 0, ""},        // "apple=1" only begins with the key; "APP=" matches
        {"apple", 0, "1"},
        {"v", 0, "x"},
        {"au", -6, nullptr},   // "auth" is another key
        {"missing", -6, nullptr},
        {"", -6, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.key);
        const uint8_t *value = nullptr;
        // Starts at a value that no row expects, so a bare key has to set the length to 0 itself.
        size_t length = 99;
        EXPECT_EQ(row.expected, DNS_TXT_Find(data.data(), data.size(), row.key, &value, &length));
        if (row.value) {
            EXPECT_EQ(std::string(row.value), std::string((const char *)value, length));
        }
    }
    // A string that runs past the data ends the search.
    const Bytes broken = {3, 'a', '=', '1', 9, 'b', '=', '2'};
    EXPECT_EQ(0, DNS_TXT_Find(broken.data(), broken.size(), "a", nullptr, nullptr));
    EXPECT_EQ(-6, DNS_TXT_Find(broken.data(), broken.size(), "b", nullptr, nullptr));
    EXPECT_EQ(-1, DNS_TXT_Find(nullptr, 4, "a", nullptr, nullptr));
    EXPECT_EQ(-1, DNS_TXT_Find(broken.data(), broken.size(), nullptr, nullptr, nullptr));
    // No data with length 0 is an empty TXT record, so the key is merely not found; null with a
    // length of 4 is a wrong argument.
    EXPECT_EQ(-6, DNS_TXT_Find(nullptr, 0, "a", nullptr, nullptr));
}

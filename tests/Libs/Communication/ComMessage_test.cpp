// Tests of the protocol message record: life cycle, header copies, the JSON
// body codec (checked against Python's zlib and json), event callbacks and
// the header CRC (checked against Python's zlib.crc32).

#include "Libs/Communication/ComMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestSupport.h"

namespace {

// Lines captured from the logger, oldest first. CaptureLine appends to it, SetUp empties it before
// each test, and ReadJSONRefusesBadBodies empties it again for each row so that a line from one
// row cannot satisfy the next.
std::vector<std::string> s_log;

// Flattens a record to "LEVEL tag text", for example "ERR ComMessage Failed to dump JSON data!".
// Logged compares whole lines, so a change to this layout breaks the expected strings in the JSON
// tests.
void CaptureLine(VLog_Sink *, const VLog_Record *record)
{
    s_log.push_back(std::string(VLog_LevelString(record->level)) + " " + record->tag + " " +
                    record->text);
}

// Lower-case hex with two digits per byte, high half first: 0xBE gives "be". Expected strings in
// the tests are compared literally, so the letter case matters.
std::string Hex(const uint8_t *bytes, uint32_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t i = 0; i < n; i++) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Reverses Hex for the text printed by the Python helpers. std::stoi throws if a pair does not
// begin with a hex number, so line ends have to be trimmed off first.
std::string Unhex(const std::string &hex)
{
    std::string out;
    // Testing i + 1 keeps substr on complete pairs; a lone last digit is dropped, and an empty
    // input gives an empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

// Python's print ends its output with a line break, which would spoil both the direct comparisons
// and the hex decoding.
std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Covers the written bytes from the start of the buffer, wherever the read cursor stands, so it
// can be used before or after a read.
std::string BodyHex(const ComMessage &m)
{
    return Hex(m.body.memory, m.body.written);
}

// An object whose compact dump is exactly `length` bytes: {"k":"xxx..."}.
json_t *ObjectOfDumpLength(size_t length)
{
    // The frame {"k":""} takes 8 bytes, so a length of 9 leaves one filler character. The length
    // must be at least 8, or the unsigned subtraction wraps around.
    std::string filler(length - 8, 'x');
    // The step of 7 runs through all 26 letters before repeating (a, h, o, v, c, ...). Letters
    // need no JSON escaping, so the dump has exactly the requested length, and the repeating
    // pattern still compresses well.
    for (size_t i = 0; i < filler.size(); i++)
        filler[i] = (char)('a' + (i * 7) % 26);
    // The "s" format copies the text, so the filler may go out of scope. The caller gets a new
    // reference and must release it with json_decref.
    return json_pack("{s:s}", "k", filler.c_str());
}

// Gives each test a running logger with a capturing sink, and a leak check. The check compares the
// allocator's count of live blocks before and after, so a test must dispose every body it
// allocates, including those on paths that expect a failure.
class ComMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(VLog_Initialize(), 0);
        // The logger is given the address of the fixture's own sink, which therefore has to
        // outlive the logger's use of it; TearDown shuts the logger down while the fixture still
        // exists.
        VLog_AddSink(&sink);
        s_log.clear();
        liveBefore = g_WAllocator_Test.live;
    }
    void TearDown() override
    {
        // Disarms the failure injection first, because several tests leave it set and it is global
        // state that would carry over into the next test.
        g_WAllocator_Test.failIn = -1;
        VLog_Shutdown();
        // Counted after the shutdown, so blocks that the logger still holds during the test are
        // not mistaken for leaks of the message code.
        EXPECT_EQ(g_WAllocator_Test.live, liveBefore) << "a block was left allocated";
    }
    // Looks for an exact match anywhere in the captured lines, so unrelated lines before or after
    // the expected one do not matter.
    bool Logged(const std::string &line) const
    {
        for (const std::string &l : s_log)
            if (l == line)
                return true;
        return false;
    }
    VLog_Sink sink{"capture", VLOG_TRC, CaptureLine, nullptr, nullptr};
    int32_t liveBefore = 0;
};

// ---- life cycle ---------------------------------------------------------------------

TEST_F(ComMessageTest, InitializeBodyCapacities)
{
    ComMessage m;
    // The third argument selects the body: 0 allocates nothing, a positive number gives a fixed
    // capacity, and -1 gives a body that grows.
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, 0), 0);
    EXPECT_EQ(m.type, (uint32_t)ComMessage_Type_Request);
    EXPECT_EQ(m.body.memory, nullptr);
    EXPECT_EQ(m.highSpeed, 0);
    ComMessage_Dispose(&m);

    // A fixed body takes exactly its capacity and refuses one byte more.
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_UnAck, 4), 0);
    EXPECT_EQ(m.body.capacity, 4u);
    // The four bytes fill the capacity of 4 completely, so the single byte that follows is the
    // first that cannot fit.
    EXPECT_EQ(Buffer_AddUInt32(&m.body, 0x01020304), 0);
    EXPECT_EQ(Buffer_AddUInt8(&m.body, 5), -1);
    ComMessage_Dispose(&m);
    ComMessage_Dispose(&m);  // twice is safe

    // A growable body starts at 64 bytes and grows.
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1), 0);
    EXPECT_EQ(m.body.capacity, 64u);
    // 300 bytes are well past the starting 64, so the append succeeds only if the buffer enlarges
    // itself.
    std::string big(300, 'q');
    EXPECT_EQ(Buffer_AddBuffer(&m.body, big.data(), 300), 0);
    EXPECT_EQ(m.body.written, 300u);
    ComMessage_Dispose(&m);

    // failIn is the number of allocations that still succeed before one fails, so 0 fails the very
    // next one. The failed call must leave no body pointer behind, since nothing disposes the
    // record afterwards.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(ComMessage_Initialize(&m, ComMessage_Type_UnAck, 10), -1);
    EXPECT_EQ(m.body.memory, nullptr);
}

TEST_F(ComMessageTest, InitializePtrResultsAndOwnership)
{
    ComMessage *m = nullptr;
    // Two allocations are made here, first the record and then its body. The separate results -1
    // and -2 tell which of them failed.
    ASSERT_EQ(ComMessage_InitializePtr(ComMessage_Type_Ack, 16, &m), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, (uint32_t)ComMessage_Type_Ack);
    EXPECT_EQ(m->body.capacity, 16u);
    ComMessage_DisposePtr(&m);
    EXPECT_EQ(m, nullptr);
    ComMessage_DisposePtr(&m);  // an empty holder is fine

    g_WAllocator_Test.failIn = 0;  // the record
    EXPECT_EQ(ComMessage_InitializePtr(ComMessage_Type_Ack, 16, &m), -1);
    EXPECT_EQ(m, nullptr);
    g_WAllocator_Test.failIn = 1;  // the body
    // The record already exists when its body fails, so it has to be released again before
    // returning. The holder must stay null, and the leak check in TearDown would notice a record
    // left behind.
    EXPECT_EQ(ComMessage_InitializePtr(ComMessage_Type_Ack, 16, &m), -2);
    EXPECT_EQ(m, nullptr);
}

TEST_F(ComMessageTest, AllocResetFree)
{
    ComMessage m;
    // Alloc replaces an existing body, so a record with indeterminate contents has to be cleared
    // first; otherwise a stray pointer would be taken for a body to release.
    ComMessage_Clear(&m);
    ASSERT_EQ(ComMessage_Alloc(&m, 8), 0);
    EXPECT_EQ(Buffer_AddUInt16(&m.body, 7), 0);
    ComMessage_Reset(&m);
    // Reset drops the content but keeps the block: written returns to 0 while the capacity stays
    // 8, so the record can be refilled without allocating.
    EXPECT_EQ(m.body.written, 0u);
    EXPECT_EQ(m.body.capacity, 8u);
    ASSERT_EQ(ComMessage_Alloc(&m, 32), 0);  // replaces the old body without a leak
    EXPECT_EQ(m.body.capacity, 32u);
    ComMessage_Free(&m);
    EXPECT_EQ(m.body.memory, nullptr);
}

// ---- header ---------------------------------------------------------------------------

static int NopCallback(void *, uint32_t, ComMessage *, ComMessage *, uint64_t)
{
    return 0;
}

// Fills the source with values that differ from the target's in every checked field, so that a
// field left out of the copy, or one wrongly included, shows up in a comparison.
TEST_F(ComMessageTest, CopyTakesHeaderAndBodyButKeepsQueueFields)
{
    ComMessage src, dst;
    ASSERT_EQ(ComMessage_Initialize(&src, ComMessage_Type_Response, -1), 0);
    ASSERT_EQ(ComMessage_Initialize(&dst, ComMessage_Type_NONE, -1), 0);
    src.proto = ComMessage_ProtoType_WCOM;
    src.content = ComMessage_Content_JSON;
    src.highSpeed = 1;
    src.hops = 3;
    src.retryCount = 2;
    // The parser returns the number of characters it took, and "UI16(77)" has 8. The calls below
    // check only for a positive result.
    ASSERT_EQ(ComValue_Parse("UI16(77)", &src.id), 8);
    ASSERT_GT(ComValue_Parse("UI64(9)", &src.sequence), 0);
    ASSERT_GT(ComValue_Parse("STRING(net)", &src.network), 0);
    ASSERT_GT(ComValue_Parse("UI32(1)", &src.src), 0);
    ASSERT_GT(ComValue_Parse("UI32(2)", &src.dst), 0);
    ASSERT_GT(ComValue_Parse("STRING(Core)", &src.function), 0);
    ASSERT_GT(ComValue_Parse("STRING(chan)", &src.channel), 0);
    ASSERT_EQ(ComMessage_SetMethodString(&src, "Read"), 0);
    ASSERT_GT(ComValue_Parse("UI16(5)", &src.segment.id), 0);
    src.segment.size = 1200;
    src.segment.address = 3;
    src.cryptography.RSA_Validated = 1;
    src.cryptography.AES_Decrypted = 1;
    // Sixteen different bytes, 1 to 16, so a signer that is copied only in part or shifted fails
    // the memcmp below.
    for (int i = 0; i < 16; i++)
        src.cryptography.signer[i] = (uint8_t)(i + 1);
    src.state = ComMessage_State_WAITING;
    src.timeout = 111;
    src.time = 222;
    src.retries = 9;
    src.resendTime = 333;
    // The terminating zero is stored too, so "payload" occupies 8 bytes. The later checks of the
    // copied length rely on this.
    ASSERT_EQ(Buffer_AddString(&src.body, "payload"), 0);
    (void)Buffer_ForwardRead(&src.body, 3);  // the source's read cursor does not matter

    dst.state = ComMessage_State_ENQUEUED;
    dst.timeout = 5000;
    dst.time = 42;
    dst.retries = 1;
    dst.resendTime = 7;
    // The target's own address serves as the user pointer, so the check after the copy proves that
    // both halves of the callback slot were kept.
    ASSERT_EQ(ComMessage_SetCallback(&dst, NopCallback, &dst), 0);
    ASSERT_EQ(Buffer_AddString(&dst.body, "old body"), 0);

    ASSERT_EQ(ComMessage_Copy(&dst, &src), 0);
    EXPECT_EQ(dst.type, (uint32_t)ComMessage_Type_Response);
    EXPECT_EQ(dst.proto, (uint32_t)ComMessage_ProtoType_WCOM);
    EXPECT_EQ(dst.content, (uint32_t)ComMessage_Content_JSON);
    EXPECT_EQ(dst.highSpeed, 1);
    EXPECT_EQ(dst.hops, 3);
    EXPECT_EQ(dst.retryCount, 2);
    // Values are compared with ComValue_Compare, where 0 means equal, so the check does not depend
    // on unused bytes inside a ComValue.
    for (const auto &[a, b] : std::vector<std::pair<ComValue *, ComValue *>>{
             {&dst.id, &src.id}, {&dst.sequence, &src.sequence}, {&dst.network, &src.network},
             {&dst.src, &src.src}, {&dst.dst, &src.dst}, {&dst.function, &src.function},
             {&dst.channel, &src.channel}, {&dst.method, &src.method},
             {&dst.segment.id, &src.segment.id}})
        EXPECT_EQ(ComValue_Compare(a, b), 0);
    EXPECT_EQ(dst.segment.size, 1200u);
    EXPECT_EQ(dst.segment.address, 3u);
    EXPECT_EQ(memcmp(&dst.cryptography, &src.cryptography, sizeof(ComMessage_Cryptography)), 0);
    // The queue's own fields stay the target's.
    EXPECT_EQ(dst.state, (uint32_t)ComMessage_State_ENQUEUED);
    EXPECT_EQ(dst.timeout, 5000u);
    EXPECT_EQ(dst.time, 42u);
    EXPECT_EQ(dst.retries, 1);
    EXPECT_EQ(dst.resendTime, 7u);
    EXPECT_EQ(dst.callbacks[0].callback, &NopCallback);
    EXPECT_EQ(dst.callbacks[0].user, &dst);
    // The whole written source body, from its start.
    EXPECT_EQ(std::string((const char *)dst.body.memory, dst.body.written), std::string("payload\0", 8));

    // A fixed target body that is too small refuses the bytes.
    ComMessage small;
    ASSERT_EQ(ComMessage_Initialize(&small, ComMessage_Type_NONE, 4), 0);
    // The source body needs 8 bytes and the target holds 4. Any negative result is accepted; the
    // target is still a valid record and is disposed below.
    EXPECT_LT(ComMessage_Copy(&small, &src), 0);
    // Copying first empties or overwrites the target's body, so with the same record on both sides
    // the source would be destroyed unless that case is handled. The body must still count 8 bytes
    // afterwards.
    EXPECT_EQ(ComMessage_Clone(&dst, &dst), 0);  // onto itself: nothing lost
    EXPECT_EQ(dst.body.written, 8u);
    ComMessage_Dispose(&small);
    ComMessage_Dispose(&src);
    ComMessage_Dispose(&dst);
}

TEST_F(ComMessageTest, SetMethodString)
{
    ComMessage m;
    ComMessage_Clear(&m);
    EXPECT_EQ(ComMessage_SetMethodString(&m, "Discover"), 0);
    EXPECT_STREQ(ComValue_ToString(&m.method), "STRING(Discover)");

    // 128 characters is the longest method name accepted. The pair of 128 and 129 pins the limit,
    // and the refused name must not disturb the one already stored.
    std::string longest(128, 'm');
    EXPECT_EQ(ComMessage_SetMethodString(&m, longest.c_str()), 0);
    EXPECT_EQ(std::string(m.method.value.string), longest);

    std::string tooLong(129, 'n');
    EXPECT_EQ(ComMessage_SetMethodString(&m, tooLong.c_str()), -1);
    EXPECT_EQ(std::string(m.method.value.string), longest);  // unchanged
    EXPECT_EQ(ComMessage_SetMethodString(&m, nullptr), -1);

    // An empty name is a success that clears the method: the value becomes type NONE instead of a
    // string of length zero.
    EXPECT_EQ(ComMessage_SetMethodString(&m, ""), 0);
    EXPECT_EQ(m.method.type, ComValue_Type_NONE);
}

TEST_F(ComMessageTest, ValuesRoundTripThroughTheBody)
{
    ComMessage m;
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1), 0);
    ComValue a, b, out;
    ASSERT_GT(ComValue_Parse("UI32(305419896)", &a), 0);
    ASSERT_GT(ComValue_Parse("STRING(hello)", &b), 0);
    ASSERT_EQ(ComMessage_WriteValue(&m, &a), 0);
    ASSERT_EQ(ComMessage_WriteValue(&m, &b), 0);
    // The stream is a type byte followed by the value: 03 and 12345678 (305419896 in big-endian
    // order), then 0c, the letters of "hello" and a closing zero. That makes 12 bytes, and other
    // readers of the format depend on this layout.
    EXPECT_EQ(BodyHex(m), "03123456780c68656c6c6f00");
    // Reads advance the body's own cursor, so values come back in the order they were written, and
    // the third read finds the body used up.
    ASSERT_EQ(ComMessage_ReadValue(&m, &out), 0);
    EXPECT_EQ(ComValue_Compare(&out, &a), 0);
    ASSERT_EQ(ComMessage_ReadValue(&m, &out), 0);
    EXPECT_EQ(ComValue_Compare(&out, &b), 0);
    EXPECT_NE(ComMessage_ReadValue(&m, &out), 0);  // nothing left
    ComMessage_Dispose(&m);
}

// ---- JSON body --------------------------------------------------------------------------

TEST_F(ComMessageTest, SetJSONNullIsEmptyObject)
{
    ComMessage m;
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, -1), 0);
    ASSERT_EQ(ComMessage_SetJSON(&m, nullptr), 0);
    EXPECT_EQ(m.content, (uint32_t)ComMessage_Content_JSON);
    EXPECT_EQ(BodyHex(m), "7b7d00");  // "{}" and its zero
    json_t *v = ComMessage_ReadJSON(&m);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(json_is_object(v));
    EXPECT_EQ(json_object_size(v), 0u);
    json_decref(v);
    ComMessage_Dispose(&m);
}

// Plain up to 499 bytes of text, compressed from 500 on; every size reads back.
TEST_F(ComMessageTest, SetJSONPlainOrCompressedBySize)
{
    // The rows sit on both sides of the switch at 500 bytes of text. With 499 the plain body is
    // 500 bytes including its zero; 9 is the shortest dump the helper makes with any filler.
    struct Row {
        size_t dumpLength;
        bool compressed;
    } rows[] = {{9, false}, {498, false}, {499, false}, {500, true}, {501, true}, {20000, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.dumpLength);
        json_t *value = ObjectOfDumpLength(row.dumpLength);
        char *dumped = json_dumps(value, JSON_COMPACT);
        ASSERT_EQ(strlen(dumped), row.dumpLength);
        std::string text = dumped;
        json_malloc_t mallocFn;
        json_free_t freeFn;
        // The dumped string belongs to Jansson's allocator, which may have been replaced, so it is
        // released with the matching function and not with plain free. The text is copied
        // beforehand.
        json_get_alloc_funcs(&mallocFn, &freeFn);
        freeFn(dumped);

        ComMessage m;
        ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, -1), 0);
        ASSERT_EQ(ComMessage_SetJSON(&m, value), 0);
        if (!row.compressed) {
            // An assertion that stops the test, because the comparison that follows reads exactly
            // this many bytes from the body.
            ASSERT_EQ(m.body.written, row.dumpLength + 1);
            EXPECT_EQ(std::string((const char *)m.body.memory, m.body.written), text + '\0');
        } else {
            // An independent reader: flag 0, big-endian length, zlib stream.
            std::string out = Test_RunPython(
                "import sys, struct, zlib\n"
                "b = bytes.fromhex(sys.stdin.read().strip())\n"
                "assert b[0] == 0\n"
                "(n,) = struct.unpack('>I', b[1:5])\n"
                "d = zlib.decompressobj()\n"
                "t = d.decompress(b[5:])\n"
                "assert d.eof and not d.unused_data\n"
                "assert len(t) == n, (len(t), n)\n"
                "print(t.decode())\n",
                BodyHex(m));
            EXPECT_EQ(Trim(out), text);
            // The flag and length add 5 bytes in front of the stream, so this also shows that
            // compression pays for its own header.
            EXPECT_LT(m.body.written, row.dumpLength);
        }
        json_t *back = ComMessage_ReadJSON(&m);
        ASSERT_NE(back, nullptr);
        // Compares the parsed values and not their texts, so the result does not depend on how the
        // reader or writer orders or spaces the JSON.
        EXPECT_TRUE(json_equal(back, value));
        EXPECT_EQ(m.body.unread, 0u);  // the whole body was taken
        json_decref(back);
        json_decref(value);
        ComMessage_Dispose(&m);
    }
}

// Bodies made by Python's zlib at any level are read.
TEST_F(ComMessageTest, ReadJSONFromPythonCompressedBody)
{
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        std::string hex = Trim(Test_RunPython(
            "import json, struct, zlib\n"
            "t = json.dumps({'list': list(range(300)), 'name': 'Zähler'}, separators=(',', ':')).encode()\n"
            "print((b'\\x00' + struct.pack('>I', len(t)) + zlib.compress(t, " +
            std::to_string(level) + ")).hex())\n"));
        std::string bytes = Unhex(hex);
        // Five bytes are the flag and the length alone, so anything longer confirms that Python
        // delivered a stream.
        ASSERT_GT(bytes.size(), 5u);
        ComMessage m;
        ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, -1), 0);
        ASSERT_EQ(Buffer_AddBuffer(&m.body, bytes.data(), (uint32_t)bytes.size()), 0);
        // The bytes were added directly and not through SetJSON, so the content kind must be set
        // by hand; ReadJSON refuses a body that is not marked as JSON.
        m.content = ComMessage_Content_JSON;
        json_t *v = ComMessage_ReadJSON(&m);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(json_array_size(json_object_get(v, "list")), 300u);
        EXPECT_STREQ(json_string_value(json_object_get(v, "name")), "Zähler");
        json_decref(v);
        ComMessage_Dispose(&m);
    }
}

TEST_F(ComMessageTest, ReadJSONPlainStopsAtZeroOrBodyEnd)
{
    ComMessage m;
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, -1), 0);
    m.content = ComMessage_Content_JSON;
    // No terminating zero: the text is the rest of the body.
    ASSERT_EQ(Buffer_AddBuffer(&m.body, "{\"a\":1}", 7), 0);
    json_t *v = ComMessage_ReadJSON(&m);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(v, "a")), 1);
    json_decref(v);

    // Two texts in a row: each read takes one, through its zero.
    ComMessage_Reset(&m);
    // Each text is 7 bytes plus a zero, 16 in total, so the explicit length keeps the embedded
    // zero and leaves out the literal's own terminator. The second read succeeds only if the first
    // one moved the cursor past its zero.
    ASSERT_EQ(Buffer_AddBuffer(&m.body, "{\"a\":2}\0{\"b\":3}\0", 16), 0);
    v = ComMessage_ReadJSON(&m);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(v, "a")), 2);
    json_decref(v);
    v = ComMessage_ReadJSON(&m);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(v, "b")), 3);
    json_decref(v);
    ComMessage_Dispose(&m);
}

// A text of exactly the largest body is read, plain and compressed.
TEST_F(ComMessageTest, ReadJSONTakesTheLargestBody)
{
    // The frame {"x":""} takes 8 bytes, so 65528 letters bring the text to the limit of 65536
    // exactly.
    const std::string text = "{\"x\":\"" + std::string(ComMessage_JSON_MAX_SIZE - 8, 'y') + "\"}";
    ASSERT_EQ(text.size(), ComMessage_JSON_MAX_SIZE);
    const std::string packed = Unhex(Trim(Test_RunPython(
        "import struct, sys, zlib\n"
        "t = sys.stdin.read().encode()\n"
        "print((b'\\x00' + struct.pack('>I', len(t)) + zlib.compress(t)).hex())\n",
        text)));
    // The plain body carries no terminating zero, so its size is the limit itself. The packed one
    // is a long run of a single letter, which also shows that the check on the compression ratio
    // lets strongly compressed but honest bodies through.
    for (const std::string &body : {text, packed}) {
        ComMessage m;
        ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, -1), 0);
        m.content = ComMessage_Content_JSON;
        ASSERT_EQ(Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size()), 0);
        json_t *v = ComMessage_ReadJSON(&m);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(strlen(json_string_value(json_object_get(v, "x"))), ComMessage_JSON_MAX_SIZE - 8);
        json_decref(v);
        ComMessage_Dispose(&m);
    }
}

// Every malformed body is refused with its own log line and nothing leaks.
TEST_F(ComMessageTest, ReadJSONRefusesBadBodies)
{
    // The text is 6 + 600 + 2 = 608 bytes, so the body begins 00 00 00 02 60. The variants below
    // are made by changing this header or the stream after it.
    std::string good = Unhex(Trim(Test_RunPython(
        "import struct, zlib\n"
        "t = b'{\"x\":\"' + b'y' * 600 + b'\"}'\n"
        "print((b'\\x00' + struct.pack('>I', len(t)) + zlib.compress(t)).hex())\n")));
    ASSERT_GT(good.size(), 10u);
    // The stream and its length are correct, but the letters are unquoted and the object is not
    // closed, so inflating succeeds and the JSON parser is what refuses it.
    std::string badText = Unhex(Trim(Test_RunPython(
        "import struct, zlib\n"
        "t = b'{\"x\":' + b'y' * 600\n"
        "print((b'\\x00' + struct.pack('>I', len(t)) + zlib.compress(t)).hex())\n")));
    std::string corrupt = good;
    // The stream starts at offset 5 with a two-byte zlib header, so offset 8 lies inside the
    // deflate data. The damage is found while inflating and reported as -3, zlib's data error.
    corrupt[8] = (char)(corrupt[8] ^ 0x55);
    std::string shortLength = good;
    // Changes the length bytes 00 00 02 60 to 00 00 00 0a, from 608 to 10.
    shortLength[3] = 0;  // declares fewer bytes than the stream holds
    shortLength[4] = 10;
    // Keeps the flag and the stream and replaces only the length, with 4294967295. The size limit
    // must reject it before a buffer of that size is requested.
    std::string huge = good.substr(0, 1) + std::string("\xff\xff\xff\xff", 4) + good.substr(5);
    // 60000 bytes from 20: below the largest body, beyond the deflate ratio.
    std::string overRatio = good.substr(0, 1) + std::string("\x00\x00\xea\x60", 4) + good.substr(5, 20);
    // A stream of 64 MiB of spaces inside a string, declared at the largest
    // body: inflating stops where the declared length ends.
    std::string bomb = Unhex(Trim(Test_RunPython(
        "import struct, zlib\n"
        "c = zlib.compressobj(9)\n"
        "z = c.compress(b'{\"x\":\"') + b''.join(c.compress(b' ' * (1 << 20)) for _ in range(64))\n"
        "z += c.compress(b'\"}') + c.flush()\n"
        "print((b'\\x00' + struct.pack('>I', 65536) + z).hex())\n")));
    ASSERT_GT(bomb.size(), 5u);
    // Comes to 6 + 65536 + 2 = 65544 bytes, the number expected in the log line. The plain path
    // has to apply the same limit as the compressed one.
    const std::string longPlain = "{\"x\":\"" + std::string(ComMessage_JSON_MAX_SIZE, 'y') + "\"}";

    // Each row pairs a body with the one line it must log. Code -5 is zlib's buffer error and
    // covers both directions: output that exceeds the declared length and input that ends early.
    // For the ratio row, deflate yields at most about 1032 bytes per input byte, so 20 bytes can
    // give roughly 20640, far below the claimed 60000. Strings with zeros inside are built with an
    // explicit length, which would otherwise stop at the first zero.
    struct Row {
        const char *name;
        uint32_t content;
        std::string body;
        std::string logLine;
    } rows[] = {
        {"not JSON", ComMessage_Content_RAW, "{}", "Message content is not JSON!"},
        {"empty", ComMessage_Content_JSON, "", "Failed to read JSON flag from message!"},
        {"bad plain text", ComMessage_Content_JSON, std::string("{\"a\":", 5) + '\0',
         "Failed to parse JSON (uncompressed) data from message!"},
        {"no length", ComMessage_Content_JSON, std::string("\0\0\0", 3),
         "Failed to read original JSON size from message!"},
        {"corrupt stream", ComMessage_Content_JSON, corrupt, "Decompression failed! Code: -3"},
        {"stream longer than declared", ComMessage_Content_JSON, shortLength,
         "Decompression failed! Code: -5"},
        {"truncated stream", ComMessage_Content_JSON, good.substr(0, good.size() - 6),
         "Decompression failed! Code: -5"},
        {"bad compressed text", ComMessage_Content_JSON, badText,
         "Failed to parse JSON (compressed) data from message!"},
        {"declared 4 GiB", ComMessage_Content_JSON, huge,
         "JSON body of 4294967295 bytes is larger than 65536 bytes!"},
        {"declared beyond the deflate ratio", ComMessage_Content_JSON, overRatio,
         "Compressed JSON claims 60000 bytes from 20 bytes of data!"},
        {"inflates beyond its declared length", ComMessage_Content_JSON, bomb, "Decompression failed! Code: -5"},
        {"plain text beyond the largest body", ComMessage_Content_JSON, longPlain,
         "JSON body of 65544 bytes is larger than 65536 bytes!"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        VLogLimit_ResetAll();  // each row's line is the first of its kind
        s_log.clear();
        ComMessage m;
        ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, -1), 0);
        m.content = row.content;
        ASSERT_EQ(Buffer_AddBuffer(&m.body, row.body.data(), (uint32_t)row.body.size()), 0);
        // Taken after the body has been filled, so that the body's own block is part of the
        // baseline and only what ReadJSON allocates is measured.
        int32_t live = g_WAllocator_Test.live;
        EXPECT_EQ(ComMessage_ReadJSON(&m), nullptr);
        EXPECT_EQ(g_WAllocator_Test.live, live);
        EXPECT_TRUE(Logged(std::string("ERR ComMessage ") + row.logLine))
            << (s_log.empty() ? std::string("nothing logged") : s_log.back());
        // A refused body is left to be looked at again.
        EXPECT_EQ(Buffer_GetReadAddress(&m.body), 0u);
        ComMessage_Dispose(&m);
    }
}

TEST_F(ComMessageTest, SetJSONFailures)
{
    ComMessage m;
    // A scalar has no compact object form.
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, -1), 0);
    // Jansson refuses to dump a bare scalar unless told to encode any value, which gives the
    // result -1 before the body is touched.
    json_t *scalar = json_integer(5);
    EXPECT_EQ(ComMessage_SetJSON(&m, scalar), -1);
    EXPECT_TRUE(Logged("ERR ComMessage Failed to dump JSON data!"));
    EXPECT_EQ(m.body.written, 0u);
    // SetJSON does not take over the caller's reference, so the value is still released here; the
    // same holds for the other values in this test.
    json_decref(scalar);
    ComMessage_Dispose(&m);

    // A fixed body too small for the text refuses it and keeps what it held.
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, 8), 0);
    ASSERT_EQ(Buffer_AddUInt16(&m.body, 0xBEEF), 0);
    json_t *value = json_pack("{s:s}", "key", "value");
    // {"key":"value"} needs 15 bytes and a zero, while only 6 of the 8 are left. The content kind
    // must stay RAW, because it may change only once the text has really been stored.
    EXPECT_EQ(ComMessage_SetJSON(&m, value), -2);
    EXPECT_EQ(BodyHex(m), "beef");
    EXPECT_EQ(m.content, (uint32_t)ComMessage_Content_RAW);
    ComMessage_Dispose(&m);

    // Compressed form into a body too small for it.
    json_t *large = ObjectOfDumpLength(3000);
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, 20), 0);
    EXPECT_EQ(ComMessage_SetJSON(&m, large), -2);
    EXPECT_EQ(m.body.written, 0u);
    ComMessage_Dispose(&m);

    // Allocation failing at every point of the compressed path: each result
    // is one of the documented ones, the body is untouched, nothing leaks.
    bool sawNoMemory = false, sawCompressionFailure = false;
    // Lets one more allocation succeed on each round, so the failure moves step by step through
    // SetJSON until a round finishes without meeting it. The loop ends at that first success.
    for (int failIn = 0; failIn < 40; failIn++) {
        SCOPED_TRACE(failIn);
        ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, -1), 0);
        // Room for the result is reserved in advance, so the injected failure hits SetJSON's own
        // working memory and not the growth of the body. That is why -2 is not among the accepted
        // results.
        ASSERT_EQ(Buffer_ExpandTo(&m.body, 8192), 0);
        int32_t live = g_WAllocator_Test.live;
        g_WAllocator_Test.failIn = failIn;
        int r = ComMessage_SetJSON(&m, large);
        // Disarmed directly after the call, so the checks and the next round's setup are not
        // affected by the injection.
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, live);
        if (r == 0) {
            ComMessage_Dispose(&m);
            break;
        }
        EXPECT_TRUE(r == -1 || r == -3 || r == -4) << r;
        sawNoMemory |= r == -3;
        sawCompressionFailure |= r == -4;
        EXPECT_EQ(m.body.written, 0u);
        ComMessage_Dispose(&m);
    }
    // Guards the loop itself: without these two flags it would also pass if the injected failures
    // never reached the working buffers or zlib.
    EXPECT_TRUE(sawNoMemory);
    EXPECT_TRUE(sawCompressionFailure);
    // Here -4 is zlib's own memory error, so the log shows the library's code; it happens to equal
    // the result that SetJSON returns.
    EXPECT_TRUE(Logged("ERR ComMessage Compression failed! Code: -4"));
    json_decref(large);
    json_decref(value);
}

// ---- event callbacks ----------------------------------------------------------------------

struct CallLog {
    std::vector<int> order;
    int results[4] = {0, 0, 0, 0};
    uint32_t lastEvent = 0;
    ComMessage *lastMessage = nullptr;
    ComMessage *lastAnswer = nullptr;
    uint64_t lastNow = 0;
};
CallLog s_calls;
// The address of an element identifies the callback's user, and its value is the tag that
// Recording writes down. The fifth element is for the user that finds no free slot.
int s_userTags[5] = {0, 1, 2, 3, 4};

int Recording(void *user, uint32_t event, ComMessage *message, ComMessage *answer, uint64_t now)
{
    int tag = *(int *)user;
    s_calls.order.push_back(tag);
    s_calls.lastEvent = event;
    s_calls.lastMessage = message;
    s_calls.lastAnswer = answer;
    s_calls.lastNow = now;
    // Only tags 0 to 3 have a prepared result; tag 4 would read past the array, so it yields 0.
    return tag < 4 ? s_calls.results[tag] : 0;
}

TEST_F(ComMessageTest, CallbackSlots)
{
    ComMessage m;
    ComMessage_Clear(&m);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(ComMessage_SetCallback(&m, Recording, &s_userTags[i]), 0);
    // A plain copy of the record is enough here, because it has no body and the two copies
    // therefore share no allocated block.
    ComMessage before = m;
    EXPECT_EQ(ComMessage_SetCallback(&m, Recording, &s_userTags[4]), -1);
    EXPECT_EQ(memcmp(before.callbacks, m.callbacks, sizeof(m.callbacks)), 0);
    EXPECT_EQ(ComMessage_SetCallback(&m, nullptr, &s_userTags[4]), -1);

    ComMessage_Callback found = nullptr;
    // Slots are found by their user pointer: 0 means found and 1 means that this user has no slot.
    EXPECT_EQ(ComMessage_GetCallback(&m, &s_userTags[2], &found), 0);
    EXPECT_EQ(found, &Recording);
    EXPECT_EQ(ComMessage_GetCallback(&m, &s_userTags[4], &found), 1);

    // A removed slot is the lowest empty one and is reused first.
    EXPECT_EQ(ComMessage_RemoveCallback(&m, &s_userTags[1]), 0);
    EXPECT_EQ(m.callbacks[1].callback, nullptr);
    // The output pointer may be null when only the presence of a user is of interest, as in this
    // lookup of one just removed.
    EXPECT_EQ(ComMessage_GetCallback(&m, &s_userTags[1], nullptr), 1);
    ASSERT_EQ(ComMessage_SetCallback(&m, Recording, &s_userTags[4]), 0);
    EXPECT_EQ(m.callbacks[1].user, &s_userTags[4]);

    // Every slot of one user goes at once.
    ComMessage_Clear(&m);
    ASSERT_EQ(ComMessage_SetCallback(&m, Recording, &s_userTags[0]), 0);
    ASSERT_EQ(ComMessage_SetCallback(&m, Recording, &s_userTags[1]), 0);
    ASSERT_EQ(ComMessage_SetCallback(&m, Recording, &s_userTags[0]), 0);
    EXPECT_EQ(ComMessage_RemoveCallback(&m, &s_userTags[0]), 0);
    // The same user filled slots 0 and 2, and both are emptied. Slot 1 stays where it is, so the
    // remaining slots are not moved together.
    EXPECT_EQ(m.callbacks[0].callback, nullptr);
    EXPECT_EQ(m.callbacks[1].callback, &Recording);
    EXPECT_EQ(m.callbacks[2].callback, nullptr);
}

TEST_F(ComMessageTest, EventCallbackNewestFirstStopsAtNonZero)
{
    ComMessage m, answer;
    ComMessage_Clear(&m);
    ComMessage_Clear(&answer);
    EXPECT_EQ(ComMessage_EventCallback(&m, ComMessage_Event_SENT, nullptr, 1), 0);  // none set

    ASSERT_EQ(ComMessage_SetCallback(&m, Recording, &s_userTags[0]), 0);
    ASSERT_EQ(ComMessage_SetCallback(&m, Recording, &s_userTags[1]), 0);

    s_calls = CallLog();
    // The time is larger than 32 bits can hold, so a value cut short on its way to the callback
    // would be noticed.
    EXPECT_EQ(ComMessage_EventCallback(&m, ComMessage_Event_RESPONSE, &answer, 123456789012ull), 0);
    EXPECT_EQ(s_calls.order, (std::vector<int>{1, 0}));
    EXPECT_EQ(s_calls.lastEvent, (uint32_t)ComMessage_Event_RESPONSE);
    EXPECT_EQ(s_calls.lastMessage, &m);
    EXPECT_EQ(s_calls.lastAnswer, &answer);
    EXPECT_EQ(s_calls.lastNow, 123456789012ull);

    s_calls = CallLog();
    s_calls.results[1] = 3;
    EXPECT_EQ(ComMessage_EventCallback(&m, ComMessage_Event_RESPONSE, &answer, 1), 3);
    EXPECT_EQ(s_calls.order, (std::vector<int>{1}));  // slot 0 not called

    s_calls = CallLog();
    s_calls.results[0] = -7;
    // Slot 1 returns 0 and lets the event go on, then slot 0 returns -7. Negative results are
    // passed back unchanged, like positive ones.
    EXPECT_EQ(ComMessage_EventCallback(&m, ComMessage_Event_DONE, nullptr, 1), -7);
    EXPECT_EQ(s_calls.order, (std::vector<int>{1, 0}));

    // Gaps are skipped: slots 0 and 3 set, 3 runs first.
    ComMessage_Clear(&m);
    // The slots are written directly to create a gap that SetCallback would have filled. The order
    // follows the slot number from high to low, so a callback placed in a freed low slot runs
    // after those in higher slots, even though it was added later.
    m.callbacks[0] = {&s_userTags[0], Recording};
    m.callbacks[3] = {&s_userTags[3], Recording};
    s_calls = CallLog();
    EXPECT_EQ(ComMessage_EventCallback(&m, ComMessage_Event_REMOVED, nullptr, 1), 0);
    EXPECT_EQ(s_calls.order, (std::vector<int>{3, 0}));
}

// ---- names, print and the header CRC -----------------------------------------------------

TEST_F(ComMessageTest, NameTables)
{
    // Ties the position of each name to the numeric value it stands for, so inserting an entry in
    // the middle of a table fails here. The protocol and event tables also end in a null entry.
    EXPECT_STREQ(ComMessage_Type_PRI[0], "NONE");
    EXPECT_STREQ(ComMessage_Type_PRI[8], "Request");
    EXPECT_STREQ(ComMessage_Type_PRI[13], "ConfirmSegmentResponse");
    EXPECT_STREQ(ComMessage_State_PRI[8], "RECEIVED");
    EXPECT_STREQ(ComMessage_ProtoType_PRI[1], "WCOM");
    EXPECT_STREQ(ComMessage_ProtoType_PRI[8], "NIMBLE");
    EXPECT_EQ(ComMessage_ProtoType_PRI[9], nullptr);
    EXPECT_STREQ(ComMessage_Content_PRI[2], "JSON");
    EXPECT_STREQ(ComMessage_Event_PRI[5], "TRANSFERING");
    EXPECT_STREQ(ComMessage_Event_PRI[17], "DECRYPTION_ERROR");
    EXPECT_EQ(ComMessage_Event_PRI[18], nullptr);
}

TEST_F(ComMessageTest, PrintShowsTheHeader)
{
    ComMessage m;
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, -1), 0);
    m.state = 99;  // not a state: printed without reading past the table
    m.cryptography.RSA_Signed = 1;
    ASSERT_EQ(ComMessage_SetMethodString(&m, "Read"), 0);
    ASSERT_EQ(Buffer_AddBuffer(&m.body, "\x01\x02\x03", 3), 0);
    (void)Buffer_ForwardRead(&m.body, 1);
    // The capture starts just before the print, so that output from the setup is not searched.
    testing::internal::CaptureStdout();
    ComMessage_Print("caption", &m);
    // Pushes buffered text out before the capture is read back.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // Each line is searched for on its own, so order and additional lines are free. One of the
    // three bytes was read beforehand, so BODY shows the 2 unread bytes and RAW shows all 3.
    for (const char *line : {"-----------caption-------------", "type(8): Request", "state(99): Unknown",
                             "method: STRING(Read)", "cryptography.RSA_Signed: True",
                             "cryptography.AES_Decrypted: False", "BODY(2b): 0203", "RAW(3b): 010203"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    ComMessage_Dispose(&m);
}

// Rebuilds the CRC independently from the printed form of seven header values. The dst, network
// and channel values are left unset on purpose of the chain: their texts are included as well.
TEST_F(ComMessageTest, HeaderCRCMatchesZlibChain)
{
    ComMessage m;
    ComMessage_Clear(&m);
    ASSERT_GT(ComValue_Parse("UI16(513)", &m.id), 0);
    ASSERT_GT(ComValue_Parse("UI32(7)", &m.src), 0);
    ASSERT_GT(ComValue_Parse("STRING(Core)", &m.function), 0);
    ASSERT_EQ(ComMessage_SetMethodString(&m, "Discover"), 0);
    // The retry count seeds the CRC, so the same header gives another value on each retry. The
    // rows take both ends of the 8-bit range and one value between them.
    for (uint8_t retry : {0, 3, 255}) {
        SCOPED_TRACE(retry);
        m.retryCount = retry;
        std::string texts;
        // The order is part of the result, since each text continues the CRC of those before it.
        // The line break only separates the texts for Python, which replaces it with the
        // terminating zero that is included in the sum.
        for (const ComValue *v : {&m.id, &m.src, &m.dst, &m.network, &m.function, &m.channel, &m.method})
            texts += std::string(ComValue_ToString(v)) + "\n";
        // zlib inverts the start value it is given, so passing ~retry makes its register begin at
        // the retry count itself: 3 is passed as 0xFFFFFFFC.
        std::string out = Test_RunPython(
            "import sys, zlib\n"
            "crc = (~" + std::to_string(retry) + ") & 0xFFFFFFFF\n"
            "for t in sys.stdin.read().splitlines():\n"
            "    crc = zlib.crc32(t.encode() + b'\\0', crc)\n"
            "print(crc)\n",
            texts);
        EXPECT_EQ(Trim(out), std::to_string(ComMessage_GetHeaderCRC(&m)));
    }
}

}  // namespace

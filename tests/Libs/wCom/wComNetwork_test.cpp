// The network layer: header bytes against the independent reader and writer
// in tests/peers/wcom_network.py, refusal of malformed headers, room
// accounting, and the "UTC" time broadcast on the manual clock.

#include "Libs/wCom/wComNetwork.h"

#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestPeer.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Gives two lowercase hex digits per byte with no separators, so results compare directly with the
// hex strings of the tests and of the Python peer, whose hex() prints the same form. For n = 0 it
// returns an empty string.
std::string Hex(const uint8_t *bytes, uint32_t n)
{
    std::string out;
    // Two digits and the terminating zero that snprintf writes.
    char pair[3];
    for (uint32_t i = 0; i < n; i++) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out += pair;
    }
    return out;
}

// The reverse of Hex. std::stoul throws on text that does not start with a hex digit, which ends
// the test with an error rather than with wrong bytes.
std::vector<uint8_t> Bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    // Testing i + 1 against the size avoids size() - 1, which would wrap around for an empty
    // string. A lone last digit is dropped: "0102f" gives the two bytes 01 and 02.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Runs the peer over one input line per case and gives back one output line
// per case.
std::vector<std::string> RunPeer(const std::string &mode, const std::vector<std::string> &lines)
{
    // The mode is pasted into the program text, so it must be a plain word without quotes;
    // "decode" reads hex, and anything else takes the encode branch. A HeaderError is printed as
    // an object with an "error" key, so a refused header still yields its one output line and the
    // results stay in step with the inputs. Any other exception ends the script and shows up in
    // the exit code.
    const std::string program =
        "import sys, json\n"
        "sys.path.insert(0, '" VESK_SOURCE_DIR "/tests/peers')\n"
        "import wcom_network as wn\n"
        "for line in sys.stdin:\n"
        "    line = line.strip()\n"
        "    if '" + mode + "' == 'decode':\n"
        "        try:\n"
        "            print(json.dumps(wn.decode(bytes.fromhex(line)), sort_keys=True))\n"
        "        except wn.HeaderError as e:\n"
        "            print(json.dumps({'error': str(e)}))\n"
        "    else:\n"
        "        print(wn.encode(json.loads(line)).hex())\n";
    std::string input;
    for (const std::string &l : lines)
        input += l + "\n";
    // Starts as a failure value, so a run that never stores an exit code does not pass for a
    // success.
    int code = -1;
    std::string out = Test_RunPython(program, input, &code);
    // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and cannot
    // stand in a function that returns one. The callers therefore check the number of lines with
    // ASSERT before they index the result.
    EXPECT_EQ(code, 0) << out;
    std::vector<std::string> result;
    std::istringstream ss(out);
    std::string line;
    while (std::getline(ss, line))
        result.push_back(line);
    return result;
}

// A frame message as a link hands it over or takes it: its body lies over
// the link's own bytes (no allocation).
struct Frame {
    uint8_t bytes[ComMessage_MAX_SIZE];
    ComMessage m;
    // With no body the frame is empty and ready to be built into; with one it looks like a frame
    // that has arrived. The body buffer points into this object's own bytes, so a Frame must not
    // be copied or moved: the copy's buffer would still point at the first object.
    explicit Frame(const std::vector<uint8_t> &body = {})
    {
        // Clearing comes first because it resets the whole message; the fields and the buffer set
        // below would be lost the other way round.
        ComMessage_Clear(&m);
        m.proto = ComMessage_ProtoType_WCOM;
        m.state = ComMessage_State_RECEIVED;
        (void)Buffer_Set(&m.body, bytes, sizeof bytes);
        if (!body.empty()) {
            // The byte array holds ComMessage_MAX_SIZE bytes and does not grow, so a longer test
            // body makes this check fail.
            EXPECT_EQ(Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size()), 0);
        }
    }
    std::string Written() const { return Hex(m.body.memory, m.body.written); }
};

// Meant for the unsigned types only: whatever is not UI8, UI16 or UI32 is stored through the
// 64-bit member. The casts cut n to the width of the type, so 0x1234 set as UI8 would become 0x34.
void SetUI(ComValue *v, uint8_t type, uint64_t n)
{
    ComValue_Clear(v);
    v->type = type;
    switch (type) {
    case ComValue_Type_UI8: v->value.ui8 = (uint8_t)n; break;
    case ComValue_Type_UI16: v->value.ui16 = (uint16_t)n; break;
    case ComValue_Type_UI32: v->value.ui32 = (uint32_t)n; break;
    default: v->value.ui64 = n; break;
    }
    (void)ComValue_GetSize(v);
}

// The function has to return void for ASSERT_EQ to compile. A failure leaves only this helper; the
// calling test carries on, though it is marked as failed.
void SetString(ComValue *v, const char *text)
{
    ASSERT_EQ(ComValue_SetString(v, text, 0), 0);
}

// Fills the 16 bytes with a run counting up from the seed: 0x10 gives 10 11 ... 1f. Seeds 16 apart
// give values with no byte in common, so network, src and dst cannot be mistaken for one another
// if they are swapped.
void SetUUID(ComValue *v, uint8_t seed)
{
    ComValue_Clear(v);
    v->type = ComValue_Type_UUID;
    for (int i = 0; i < 16; i++)
        v->value.id[i] = (uint8_t)(seed + i);
    v->size = 16;
}

// Compares a ComValue with the peer's [type name, value] form.
void ExpectSameValue(json_t *pair, const ComValue &v, const std::string &what)
{
    SCOPED_TRACE(what);
    ASSERT_TRUE(json_is_array(pair)) << "field missing in the peer's view";
    // The type name is compared first and fatally, because the switch below picks the union member
    // by v.type and would otherwise read the peer's value as the wrong kind. UI16 5 and UI32 5
    // therefore count as different.
    ASSERT_STREQ(json_string_value(json_array_get(pair, 0)), ComValue_Type_PRI[v.type]);
    json_t *value = json_array_get(pair, 1);
    switch (v.type) {
    case ComValue_Type_UI8: EXPECT_EQ(json_integer_value(value), v.value.ui8); break;
    case ComValue_Type_UI16: EXPECT_EQ(json_integer_value(value), v.value.ui16); break;
    case ComValue_Type_UI32: EXPECT_EQ(json_integer_value(value), v.value.ui32); break;
    // Jansson keeps integers as signed 64-bit numbers, so the cast brings a value back to the
    // unsigned form it is compared in.
    case ComValue_Type_UI64: EXPECT_EQ((uint64_t)json_integer_value(value), v.value.ui64); break;
    case ComValue_Type_I8: EXPECT_EQ(json_integer_value(value), v.value.i8); break;
    case ComValue_Type_I16: EXPECT_EQ(json_integer_value(value), v.value.i16); break;
    case ComValue_Type_I32: EXPECT_EQ(json_integer_value(value), v.value.i32); break;
    case ComValue_Type_I64: EXPECT_EQ(json_integer_value(value), v.value.i64); break;
    case ComValue_Type_BOOL: EXPECT_EQ(json_is_true(value), v.value.boolean == 1); break;
    case ComValue_Type_FLOAT: EXPECT_EQ((float)json_real_value(value), v.value.f); break;
    case ComValue_Type_DOUBLE: EXPECT_EQ(json_real_value(value), v.value.d); break;
    case ComValue_Type_STRING: EXPECT_STREQ(json_string_value(value), v.value.string); break;
    case ComValue_Type_BUFFER:
        EXPECT_EQ(json_string_value(value), Hex(v.value.buffer, v.size));
        break;
    case ComValue_Type_UUID: EXPECT_EQ(json_string_value(value), Hex(v.value.id, 16)); break;
    case ComValue_Type_MAC:
    case ComValue_Type_E48ID: EXPECT_EQ(json_string_value(value), Hex(v.value.mac, 6)); break;
    // Types without a value, such as NONE and IP, appear in the peer's form with null in the
    // second place.
    default: EXPECT_TRUE(json_is_null(value)); break;
    }
}

class wComNetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the layer is initialised, so that TearDown, which compares after the
        // dispose, also counts what the layer itself allocated. A test that allocates a message
        // body must dispose it for the same reason.
        live = g_WAllocator_Test.live;
        ASSERT_EQ(wComNetwork_Initialize(&net), 0);
        net.upper.user = this;
        net.upper.MessageReceived = [](void *user, ComMessage *m, uint64_t now) {
            // The callback is a plain function pointer, so the lambda cannot capture anything; the
            // fixture travels through the user pointer instead.
            auto *self = (wComNetworkTest *)user;
            self->received++;
            // A shallow copy: its body still points into the Frame, which is gone once Receive
            // returns. That is why the unread payload is turned into hex here, while the frame
            // exists, and tests look at seenPayload and not at seen.body.
            self->seen = *m;  // header fields only; the body is the frame's
            self->seenPayload = Hex(m->body.readPtr, m->body.unread);
            self->seenNow = now;
            // Each test can set what the layer above answers; the default 1 means that the message
            // was taken.
            return self->upperResult;
        };
    }
    void TearDown() override
    {
        wComNetwork_Dispose(&net);
        EXPECT_EQ(g_WAllocator_Test.live, live) << "memory left allocated";
    }

    // Parses a body and answers the result.
    int Receive(const std::vector<uint8_t> &body, uint64_t now = 1234)
    {
        // The frame lives only for this call, so nothing may keep a pointer into it afterwards.
        // Tests that need to look at the message after parsing make their own Frame.
        Frame f(body);
        return wComNetwork_MessageReceived(&net, &f.m, now);
    }

    wComNetwork net{};
    int32_t live = 0;
    int received = 0;
    int upperResult = 1;
    ComMessage seen{};
    std::string seenPayload;
    uint64_t seenNow = 0;
};

bool HavePython()
{
    return Test_PythonHas("json") && Test_PythonHas("struct");
}

// A message with every header part set.
void FillAll(ComMessage *m)
{
    ASSERT_EQ(ComMessage_Initialize(m, ComMessage_Type_SegmentRequest, 0), 0);
    m->proto = ComMessage_ProtoType_WCOM;
    m->content = ComMessage_Content_STRING;
    m->hops = 7;
    m->highSpeed = 1;
    SetUI(&m->id, ComValue_Type_UI16, 0x1234);
    SetUI(&m->sequence, ComValue_Type_UI32, 77);
    SetUUID(&m->network, 0x10);
    SetUUID(&m->src, 0x20);
    SetUUID(&m->dst, 0x30);
    SetString(&m->function, "Core");
    SetUI(&m->channel, ComValue_Type_UI8, 3);
    SetString(&m->method, "Discover");
    SetUI(&m->segment.id, ComValue_Type_UI16, 9);
    m->segment.address = 0x01020304;
    m->segment.size = 1200;
    m->cryptography.RSA_Signed = 1;
    m->cryptography.AES_Encrypted = 1;
}

}  // namespace

// ---- building ----------------------------------------------------------------------------

TEST_F(wComNetworkTest, HeaderOfARequestWithOnlyASequence)
{
    // The expected bytes read: 01 version, 02 flags with bit 1 for the sequence, 00 second flags,
    // 01 hops, 08 type Request, 01 protocol, 02 content JSON, then 02 for UI16 and 0005 as its
    // value, high byte first. That is seven fixed bytes and three for the sequence, 10 in all. The
    // message has hops 0 and the wire carries 1, as building adds one.
    ComMessage m;
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_Request, 0), 0);
    m.proto = ComMessage_ProtoType_WCOM;
    m.content = ComMessage_Content_JSON;
    SetUI(&m.sequence, ComValue_Type_UI16, 5);
    Frame f;
    ASSERT_EQ(wComNetwork_BuildMessage(&net, &f.m, &m), 0);
    EXPECT_EQ(f.Written(), "01020001080102020005");
    EXPECT_EQ(wComNetwork_GetHeaderSize(&m), 10);
    EXPECT_EQ(f.m.type, (uint32_t)ComMessage_Type_Request);  // header copied into the frame
}

TEST_F(wComNetworkTest, BuiltHeadersReadBackByTheIndependentReader)
{
    if (!HavePython())
        TEST_PEER_MISSING() << "python3 with json and struct is needed for the peer";
    // Each row fills a message in its own way and names the payload that follows the header. The
    // fill functions initialise the message themselves, so a row starts from the defaults of its
    // message type.
    struct Row {
        const char *name;
        std::function<void(ComMessage *)> fill;
        const char *payload;  // hex
    };
    const std::vector<Row> rows = {
        {"everything set", [](ComMessage *m) { FillAll(m); }, "cafe"},
        {"service broadcast, no values",
         [](ComMessage *m) { ASSERT_EQ(ComMessage_Initialize(m, ComMessage_Type_Service, 0), 0); },
         ""},
        {"hops 255 go out as 0",
         [](ComMessage *m) {
             ASSERT_EQ(ComMessage_Initialize(m, ComMessage_Type_UnAck, 0), 0);
             m->hops = 255;
             SetUI(&m->sequence, ComValue_Type_UI64, 1);
         },
         "00"},
        {"only RSA_Encrypted, validated and decrypted flags stay home",
         [](ComMessage *m) {
             ASSERT_EQ(ComMessage_Initialize(m, ComMessage_Type_Response, 0), 0);
             m->cryptography.RSA_Encrypted = 1;
             m->cryptography.RSA_Validated = 1;
             m->cryptography.RSA_Decrypted = 1;
             m->cryptography.AES_Decrypted = 1;
             m->cryptography.signer[0] = 0xEE;
         },
         "01"},
        {"assorted value types",
         [](ComMessage *m) {
             ASSERT_EQ(ComMessage_Initialize(m, ComMessage_Type_Ack, 0), 0);
             ComValue_Clear(&m->id);
             m->id.type = ComValue_Type_I64;
             m->id.value.i64 = -5000000000LL;
             ComValue_Clear(&m->src);
             m->src.type = ComValue_Type_MAC;
             memcpy(m->src.value.mac, "\x00\x11\x22\x33\x44\x55", 6);
             ComValue_Clear(&m->dst);
             m->dst.type = ComValue_Type_BUFFER;
             m->dst.size = 3;
             memcpy(m->dst.value.buffer, "\x01\x02\x03", 3);
             ComValue_Clear(&m->function);
             m->function.type = ComValue_Type_DOUBLE;
             m->function.value.d = -2.5e-3;
             ComValue_Clear(&m->channel);
             m->channel.type = ComValue_Type_BOOL;
             m->channel.value.boolean = 1;
             ComValue_Clear(&m->network);
             m->network.type = ComValue_Type_FLOAT;
             m->network.value.f = 21.5f;
             ComValue_Clear(&m->method);
             m->method.type = ComValue_Type_I16;
             m->method.value.i16 = -2;
         },
         "ffff"},
    };
    std::vector<std::string> lines;
    // The messages outlive the building loop because the peer is run once for all rows, and its
    // answers are then compared with the messages they came from.
    std::vector<ComMessage> built(rows.size());
    std::vector<int> headerSizes;
    for (size_t i = 0; i < rows.size(); i++) {
        rows[i].fill(&built[i]);
        // As the layer above does: it asks for the room before it sends.
        headerSizes.push_back(wComNetwork_GetHeaderSize(&built[i]));
        // The payload is copied into a body allocated for the row; ComMessage_Dispose at the end
        // of the comparing loop gives it back, which the count in TearDown depends on.
        std::vector<uint8_t> payload = Bytes(rows[i].payload);
        (void)Buffer_Allocate(&built[i].body, 16, 0);
        (void)Buffer_AddBuffer(&built[i].body, payload.data(), (uint32_t)payload.size());
        Frame f;
        ASSERT_EQ(wComNetwork_BuildMessage(&net, &f.m, &built[i]), 0) << rows[i].name;
        lines.push_back(f.Written());
    }
    std::vector<std::string> out = RunPeer("decode", lines);
    ASSERT_EQ(out.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        ComMessage &m = built[i];
        json_error_t err;
        // Both loops use the same index, so line i of the peer's output belongs to row i. The size
        // check above makes sure that no line is missing before they are paired.
        json_t *h = json_loads(out[i].c_str(), 0, &err);
        ASSERT_TRUE(h) << out[i];
        EXPECT_FALSE(json_object_get(h, "error")) << out[i];
        EXPECT_EQ(json_integer_value(json_object_get(h, "version")), 1);
        // The cast repeats the eight-bit wrap of the wire: hops 7 are expected as 8, and hops 255
        // as 0.
        EXPECT_EQ(json_integer_value(json_object_get(h, "hops")), (uint8_t)(m.hops + 1));
        EXPECT_EQ(json_integer_value(json_object_get(h, "type")), m.type);
        EXPECT_EQ(json_integer_value(json_object_get(h, "proto")), m.proto);
        EXPECT_EQ(json_integer_value(json_object_get(h, "content")), m.content);
        EXPECT_EQ(json_integer_value(json_object_get(h, "highSpeed")), m.highSpeed);
        // The second flag byte uses its lowest three bits at most; the mask 0xF8 checks that the
        // upper five are sent as zero.
        EXPECT_EQ(json_integer_value(json_object_get(h, "flags2")) & 0xF8, 0);
        const std::pair<const char *, ComValue *> values[] = {
            {"id", &m.id},         {"sequence", &m.sequence}, {"network", &m.network},
            {"src", &m.src},       {"dst", &m.dst},           {"function", &m.function},
            {"channel", &m.channel}, {"method", &m.method},
        };
        for (const auto &[name, v] : values) {
            // A value of type NONE is left out of the header, flag and all. The sequence is the
            // exception and is always expected: asking for the header size above has already
            // turned a NONE sequence into a UI64.
            if (v->type == ComValue_Type_NONE && std::string(name) != "sequence")
                EXPECT_FALSE(json_object_get(h, name)) << name << " sent though NONE";
            else
                ExpectSameValue(json_object_get(h, name), *v, name);
        }
        // The type of the segment id decides for the whole group: id, address and size are sent
        // together or not at all.
        if (m.segment.id.type != ComValue_Type_NONE) {
            ExpectSameValue(json_object_get(h, "segment_id"), m.segment.id, "segment id");
            EXPECT_EQ(json_integer_value(json_object_get(h, "segment_address")), m.segment.address);
            EXPECT_EQ(json_integer_value(json_object_get(h, "segment_size")), m.segment.size);
        } else {
            EXPECT_FALSE(json_object_get(h, "segment_id"));
        }
        // Only these three bits cause the crypto group to be sent. The validated and decrypted
        // marks and the signer are local results, so a message with nothing but those would go out
        // without the group.
        const bool crypto = m.cryptography.RSA_Signed || m.cryptography.RSA_Encrypted ||
                            m.cryptography.AES_Encrypted;
        EXPECT_EQ(json_object_get(h, "RSA_Signed") != nullptr, crypto);
        if (crypto) {
            EXPECT_EQ(json_integer_value(json_object_get(h, "RSA_Signed")), m.cryptography.RSA_Signed);
            EXPECT_EQ(json_integer_value(json_object_get(h, "RSA_Encrypted")),
                      m.cryptography.RSA_Encrypted);
            EXPECT_EQ(json_integer_value(json_object_get(h, "AES_Encrypted")),
                      m.cryptography.AES_Encrypted);
        }
        EXPECT_STREQ(json_string_value(json_object_get(h, "payload")), rows[i].payload);
        // The size the layer reports for the header is the size it writes.
        const size_t headerBytes = lines[i].size() / 2 - strlen(rows[i].payload) / 2;
        // Two hex digits make one byte, hence the halves. For a payload of "cafe" two bytes are
        // taken off the frame, and what remains must equal the size that was reported before
        // building.
        EXPECT_EQ((size_t)headerSizes[i], headerBytes);
        json_decref(h);
        ComMessage_Dispose(&m);
    }
}

TEST_F(wComNetworkTest, NoneSequenceTravelsAsItsTypeByteUntilTheHeaderSizeIsTaken)
{
    // Asking for the header size changes the message: a sequence of type NONE becomes a UI64. The
    // same message thus takes 8 bytes when built before the call (seven fixed and the type byte 0)
    // and 16 after it (seven, the type byte 04 and eight value bytes). A caller that reserves room
    // must ask first and build afterwards.
    ComMessage m;
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_UnAck, 0), 0);
    Frame before;
    ASSERT_EQ(wComNetwork_BuildMessage(&net, &before.m, &m), 0);
    EXPECT_EQ(before.Written(), "0102000105000000");  // flag bit 1 and the type byte 0

    EXPECT_EQ(wComNetwork_GetHeaderSize(&m), 16);
    EXPECT_EQ(m.sequence.type, ComValue_Type_UI64);
    Frame after;
    ASSERT_EQ(wComNetwork_BuildMessage(&net, &after.m, &m), 0);
    EXPECT_EQ(after.Written(), "01020001050000" "04" "0000000000000000");
}

TEST_F(wComNetworkTest, RoomIsTheLowerLayersLessTheHeaderNeverNegative)
{
    ComMessage m;
    FillAll(&m);
    // The room depends on the message, because each value that is set makes the header longer.
    // With no layer below to ask, the layer counts from ComMessage_MAX_SIZE.
    const int header = wComNetwork_GetHeaderSize(&m);
    EXPECT_EQ(wComNetwork_GetMaxSize(&net, &m), ComMessage_MAX_SIZE - header);

    // Static, because a lambda used as a plain function pointer can reach static variables but
    // cannot capture locals.
    static int lowerRoom;
    net.lower.GetMaxSize = [](void *, ComMessage *) { return lowerRoom; };
    lowerRoom = header + 10;
    EXPECT_EQ(wComNetwork_GetMaxSize(&net, &m), 10);
    // One byte less than the header needs would give -1 by plain subtraction; callers get 0 and
    // need not handle a negative room.
    lowerRoom = header - 1;
    EXPECT_EQ(wComNetwork_GetMaxSize(&net, &m), 0);
}

TEST_F(wComNetworkTest, PayloadThatDoesNotFitIsRefusedAndLeavesNoHalfHeader)
{
    ComMessage m;
    ASSERT_EQ(ComMessage_Initialize(&m, ComMessage_Type_UnAck, ComMessage_MAX_SIZE), 0);
    SetUI(&m.sequence, ComValue_Type_UI16, 1);
    // The header takes 10 bytes here, seven fixed and three for the UI16 sequence, so
    // ComMessage_MAX_SIZE - 10 bytes of payload is the most that fits. This payload makes the
    // whole one byte longer than the frame.
    std::vector<uint8_t> payload(ComMessage_MAX_SIZE - 10 + 1, 0x55);  // one byte too many
    ASSERT_EQ(Buffer_AddBuffer(&m.body, payload.data(), (uint32_t)payload.size()), 0);
    Frame f;
    testing::internal::CaptureStdout();  // the layer prints the message it drops
    EXPECT_EQ(wComNetwork_BuildMessage(&net, &f.m, &m), wComNetwork_Build_Payload);
    testing::internal::GetCapturedStdout();
    // A refused build leaves the frame's body empty, header bytes included, so a link cannot send
    // a header without its payload. The same frame is used again below for that reason.
    EXPECT_EQ(f.m.body.written, 0u);

    // Takes the last payload byte off again; header and payload now fill the frame to its last
    // byte, which must still be accepted.
    ASSERT_EQ(Buffer_ReverseWrite(&m.body, 1), 0);  // exactly the room
    EXPECT_EQ(wComNetwork_BuildMessage(&net, &f.m, &m), 0);
    EXPECT_EQ(f.m.body.written, (uint32_t)ComMessage_MAX_SIZE);
    ComMessage_Dispose(&m);
}

TEST_F(wComNetworkTest, NextMessagePullsFromAboveAndBuildsIntoTheFrame)
{
    // Chooses what the layer above does: 0 has nothing to send, 1 gives a small message, 2 gives
    // one too large for a frame.
    static int produce;
    net.upper.NextMessage = [](void *, ComMessage *m, uint64_t) {
        if (produce == 0)
            return 0;
        // The layer offers its own scratch message, of type UnAck and with an allocated body that
        // can hold a full frame. The layer above fills it in and answers 1 to have it sent.
        EXPECT_EQ(m->type, (uint32_t)ComMessage_Type_UnAck);
        EXPECT_GE(m->body.capacity, (uint32_t)ComMessage_MAX_SIZE);
        m->type = ComMessage_Type_Request;
        SetUI(&m->sequence, ComValue_Type_UI16, 5);
        m->proto = ComMessage_ProtoType_WCOM;
        m->content = ComMessage_Content_JSON;
        // The body alone is as long as a frame, so it fits the scratch message but leaves no room
        // for the 10 header bytes, and building has to fail.
        if (produce == 2)  // more than any frame carries
            for (int i = 0; i < ComMessage_MAX_SIZE; i++)
                (void)Buffer_AddUInt8(&m->body, 0);
        else
            (void)Buffer_AddString(&m->body, "{}");
        return 1;
    };
    Frame f;
    produce = 0;
    EXPECT_EQ(wComNetwork_NextMessage(&net, &f.m, 10), 0);
    EXPECT_EQ(f.m.body.written, 0u);

    produce = 1;
    EXPECT_EQ(wComNetwork_NextMessage(&net, &f.m, 10), 1);
    // The payload is 7b 7d 00: Buffer_AddString also puts the terminating zero of "{}" into the
    // body, and it travels with the message.
    EXPECT_EQ(f.Written(), "01020001080102020005" "7b7d00");

    Frame g;
    produce = 2;
    testing::internal::CaptureStdout();
    // A message that cannot be built is reported as 0, the same answer as for nothing to send, and
    // not as the build error. The link then simply finds an empty frame.
    EXPECT_EQ(wComNetwork_NextMessage(&net, &g.m, 10), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g.m.body.written, 0u);

    wComNetwork bare;
    ASSERT_EQ(wComNetwork_Initialize(&bare), 0);
    EXPECT_EQ(wComNetwork_NextMessage(&bare, &g.m, 10), 0);  // no layer above
}

// The layer above is handed the same scratch message while it has nothing to
// give, and a fresh one after each message it gave: nothing of a message that
// went out is offered to the next.
TEST_F(wComNetworkTest, EachMessageTakenLeavesAFreshScratchForTheNext)
{
    struct Seen {
        uint32_t type;
        uint8_t dstType;
        uint8_t methodType;
        uint64_t timeout;
        uint32_t written;
    };
    // This static list hides the fixture's member of the same name inside the test. It outlives
    // the test, so it is cleared below in case the test is run more than once in a process.
    static std::vector<Seen> seen;
    static int give;
    seen.clear();
    net.upper.NextMessage = [](void *, ComMessage *m, uint64_t) {
        // Recorded on entry, before the lambda changes anything, so the list holds the state in
        // which the layer handed the message over.
        seen.push_back({m->type, m->dst.type, m->method.type, m->timeout, m->body.written});
        if (give == 0)
            return 0;
        m->type = ComMessage_Type_Request;
        SetUI(&m->dst, ComValue_Type_UI16, 7);
        (void)ComMessage_SetMethodString(m, "Ping");
        m->timeout = 3000;
        (void)Buffer_AddString(&m->body, "{}");
        return 1;
    };
    Frame f;
    // Four calls make four entries: two with nothing given, one that gives a message, and one
    // after it. The last entry is the one that would show type Request, dst 7, method "Ping",
    // timeout 3000 or a filled body if the scratch message were not renewed.
    give = 0;
    EXPECT_EQ(wComNetwork_NextMessage(&net, &f.m, 10), 0);
    EXPECT_EQ(wComNetwork_NextMessage(&net, &f.m, 11), 0);
    give = 1;
    EXPECT_EQ(wComNetwork_NextMessage(&net, &f.m, 12), 1);
    give = 0;
    Frame g;
    EXPECT_EQ(wComNetwork_NextMessage(&net, &g.m, 13), 0);
    ASSERT_EQ(seen.size(), 4u);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.type, (uint32_t)ComMessage_Type_UnAck);
        EXPECT_EQ(s.dstType, ComValue_Type_NONE);
        EXPECT_EQ(s.methodType, ComValue_Type_NONE);
        EXPECT_EQ(s.timeout, 0u);
        EXPECT_EQ(s.written, 0u);
    }
    // The message that went out is in the frame, header fields included.
    EXPECT_EQ(f.m.type, (uint32_t)ComMessage_Type_Request);
    EXPECT_EQ(f.m.dst.type, ComValue_Type_UI16);
}

// ---- parsing -----------------------------------------------------------------------------

TEST_F(wComNetworkTest, ParsesHeadersWrittenByTheIndependentWriter)
{
    if (!HavePython())
        TEST_PEER_MISSING() << "python3 with json and struct is needed for the peer";
    // The numbers are picked at edges: 9007199254740993 is 2^53 + 1, which a double cannot hold,
    // and 4000000000 does not fit a signed 32-bit integer. Parts missing from an object are meant
    // to be absent on the wire or zero.
    const std::vector<std::string> headers = {
        // every part
        R"({"version":1,"hops":3,"type":11,"proto":1,"content":2,"highSpeed":1,)"
        R"("id":["UI16",4660],"sequence":["UI64",9007199254740993],)"
        R"("network":["UUID","000102030405060708090a0b0c0d0e0f"],)"
        R"("src":["E48ID","a1a2a3a4a5a6"],"dst":["UI32",4000000000],)"
        R"("function":["STRING","Core"],"channel":["I8",-3],"method":["STRING","Read"],)"
        R"("segment_id":["UI16",2],"segment_address":1,"segment_size":4096,)"
        R"("RSA_Signed":1,"RSA_Encrypted":1,"AES_Encrypted":1,"payload":"0badf00d"})",
        // hops 255 stay 255, the version is not checked beyond 0, no sequence
        R"({"version":7,"hops":255,"type":1,"proto":0,"content":0,"payload":""})",
        // IP values carry no payload on the wire
        R"({"hops":0,"type":5,"proto":1,"content":1,"src":["IP",null],"payload":"41"})",
    };
    std::vector<std::string> hex = RunPeer("encode", headers);
    ASSERT_EQ(hex.size(), headers.size());
    for (size_t i = 0; i < headers.size(); i++) {
        SCOPED_TRACE(headers[i]);
        json_error_t err;
        json_t *wanted = json_loads(headers[i].c_str(), 0, &err);
        ASSERT_TRUE(wanted);
        // Reset for each header, so that the check for exactly one delivery is not satisfied by an
        // earlier one.
        received = 0;
        ASSERT_EQ(Receive(Bytes(hex[i]), 4321), 1);
        ASSERT_EQ(received, 1);
        EXPECT_EQ(seenNow, 4321u);
        EXPECT_EQ(seen.time, 4321u);
        // Parsing hands up the hops as they were sent; the increment belongs to building alone. A
        // received 255 therefore stays 255.
        EXPECT_EQ(seen.hops, json_integer_value(json_object_get(wanted, "hops")));
        EXPECT_EQ(seen.type, json_integer_value(json_object_get(wanted, "type")));
        EXPECT_EQ(seen.proto, json_integer_value(json_object_get(wanted, "proto")));
        EXPECT_EQ(seen.content, json_integer_value(json_object_get(wanted, "content")));
        // Where the object has no such key, json_object_get gives NULL and json_integer_value
        // gives 0 for it. A missing "highSpeed" thus demands a zero field, and the crypto bits
        // below work in the same way.
        EXPECT_EQ(seen.highSpeed, json_integer_value(json_object_get(wanted, "highSpeed")));
        const std::pair<const char *, ComValue *> values[] = {
            {"id", &seen.id},           {"sequence", &seen.sequence}, {"network", &seen.network},
            {"src", &seen.src},         {"dst", &seen.dst},           {"function", &seen.function},
            {"channel", &seen.channel}, {"method", &seen.method},
        };
        for (const auto &[name, v] : values) {
            if (json_object_get(wanted, name))
                ExpectSameValue(json_object_get(wanted, name), *v, name);
            else
                EXPECT_EQ(v->type, ComValue_Type_NONE) << name;
        }
        if (json_object_get(wanted, "segment_id")) {
            ExpectSameValue(json_object_get(wanted, "segment_id"), seen.segment.id, "segment id");
            EXPECT_EQ(seen.segment.address,
                      json_integer_value(json_object_get(wanted, "segment_address")));
            EXPECT_EQ(seen.segment.size, json_integer_value(json_object_get(wanted, "segment_size")));
        } else {
            // Without a segment the fields must read as NONE and zeros, not as leftovers of the
            // header parsed before.
            EXPECT_EQ(seen.segment.id.type, ComValue_Type_NONE);
            EXPECT_EQ(seen.segment.address, 0u);
            EXPECT_EQ(seen.segment.size, 0u);
        }
        EXPECT_EQ(seen.cryptography.RSA_Signed, json_integer_value(json_object_get(wanted, "RSA_Signed")));
        EXPECT_EQ(seen.cryptography.RSA_Encrypted,
                  json_integer_value(json_object_get(wanted, "RSA_Encrypted")));
        EXPECT_EQ(seen.cryptography.AES_Encrypted,
                  json_integer_value(json_object_get(wanted, "AES_Encrypted")));
        EXPECT_EQ(seenPayload, json_string_value(json_object_get(wanted, "payload")));
        json_decref(wanted);
    }
}

TEST_F(wComNetworkTest, ReceivedCryptoGroupStartsClean)
{
    // A message whose frame arrives with stale verdicts of an earlier pass.
    Frame f(Bytes("01020401050102" "020005" "0101"));
    // The frame's crypto bits are 01, RSA_Signed alone. The marks set here stand for what must not
    // survive: if parsing only stored the received bits, a sender's message could be passed up as
    // already validated and decrypted.
    f.m.cryptography.RSA_Validated = 1;
    f.m.cryptography.RSA_Decrypted = 1;
    f.m.cryptography.AES_Decrypted = 1;
    f.m.cryptography.signer[5] = 9;
    ASSERT_EQ(wComNetwork_MessageReceived(&net, &f.m, 1), 1);
    // The first member is RSA_Signed, the only one the wire set. The whole group is compared, so
    // the signer bytes have to be zero as well.
    const ComMessage_Cryptography clean = {1, 0, 0, 0, 0, 0, {}};
    EXPECT_EQ(memcmp(&seen.cryptography, &clean, sizeof clean), 0);
}

TEST_F(wComNetworkTest, MalformedHeadersAreRefusedAndNeverHandedUp)
{
    struct Row {
        const char *name;
        const char *hex;
        int expected;
    };
    // Values follow the seven fixed bytes in the order of the flag bits, then segment and crypto,
    // and every part has its own error code. In the network row the flags 06 announce sequence and
    // network; the sequence is the single type byte 00, and the UUID after type 0e has only two of
    // its 16 bytes. An empty frame and version 0 give 0 and no error. The BUFFER rows differ in
    // reason: length 5 with one byte present, and length 255 above the limit.
    const Row rows[] = {
        {"empty frame", "", 0},
        {"version 0", "00020001080102020005", 0},
        {"version only", "01", wComNetwork_Parse_Flags},
        {"one flag byte", "0102", wComNetwork_Parse_Flags},
        {"flags, nothing else", "010200", wComNetwork_Parse_Fixed},
        {"three of the four fixed bytes", "010200010801", wComNetwork_Parse_Fixed},
        {"content 3", "01020001080103020005", wComNetwork_Parse_Content},
        {"type 14", "010200010e0102020005", wComNetwork_Parse_Type},
        {"type 255", "01020001ff0102020005", wComNetwork_Parse_Type},
        {"id flagged, absent", "01010001080102", wComNetwork_Parse_ID},
        {"id of unknown value type 18", "0101000108010212", wComNetwork_Parse_ID},
        {"sequence cut short", "010200010801020200", wComNetwork_Parse_Sequence},
        {"network UUID cut short", "0106000108010200" "0e0001", wComNetwork_Parse_Network},
        {"src missing", "010a0001080102" "020005", wComNetwork_Parse_Src},
        {"dst BUFFER longer than the frame", "0112000108010200" "0d0501", wComNetwork_Parse_Dst},
        {"dst BUFFER above 129 bytes", "0112000108010200" "0dff", wComNetwork_Parse_Dst},
        {"function missing", "0122000108010200", wComNetwork_Parse_Function},
        {"channel missing", "0142000108010200", wComNetwork_Parse_Channel},
        {"method STRING without its zero", "0182000108010200" "0c555443", wComNetwork_Parse_Method},
        {"segment id missing", "0102010108010200", wComNetwork_Parse_SegmentID},
        {"segment address cut short", "0102010108010200" "0200" "000000",
         wComNetwork_Parse_SegmentAddress},
        {"segment size missing", "0102010108010200" "020001" "00000001",
         wComNetwork_Parse_SegmentSize},
        {"crypto marker missing", "0102040108010200", wComNetwork_Parse_CryptoMarkerMissing},
        {"crypto marker 2", "0102040108010200" "0201", wComNetwork_Parse_CryptoMarker},
        {"crypto bits missing", "0102040108010200" "01", wComNetwork_Parse_CryptoBitsMissing},
        {"crypto bits 8", "0102040108010200" "0108", wComNetwork_Parse_CryptoBits},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        received = 0;
        Frame f(Bytes(row.hex));
        // A shallow copy is enough, since the checks compare the read pointer and header fields.
        // An unmoved read pointer means that the refused frame could still be read from its start.
        const ComMessage before = f.m;
        EXPECT_EQ(wComNetwork_MessageReceived(&net, &f.m, 5), row.expected);
        EXPECT_EQ(received, 0);
        // Refused: the frame is as the link handed it over.
        EXPECT_EQ(f.m.body.readPtr, before.body.readPtr);
        EXPECT_EQ(f.m.type, before.type);
        EXPECT_EQ(f.m.id.type, before.id.type);
    }
    // No refused header may reach the code that sets the wall clock.
    EXPECT_EQ(g_PlatformClockSteps.count, 0u);
}

TEST_F(wComNetworkTest, EveryCutOfACompleteHeaderIsRefused)
{
    ComMessage m;
    FillAll(&m);  // ends in the crypto bytes, so every byte of it is needed
    Frame whole;
    ASSERT_EQ(wComNetwork_BuildMessage(&net, &whole.m, &m), 0);
    const std::vector<uint8_t> all(whole.bytes, whole.bytes + whole.m.body.written);
    // Starts at 1 because an empty frame is answered with 0 and not with an error. Every other
    // length short of the full header must give a negative result, whichever part the cut falls
    // in.
    for (size_t n = 1; n < all.size(); n++) {
        SCOPED_TRACE(n);
        received = 0;
        EXPECT_LT(Receive(std::vector<uint8_t>(all.begin(), all.begin() + (long)n)), 0);
        EXPECT_EQ(received, 0);
    }
    // The uncut header is accepted even though no payload follows it, so the refusals above come
    // from the cuts alone.
    EXPECT_EQ(Receive(all), 1);
    EXPECT_EQ(received, 1);
}

TEST_F(wComNetworkTest, ResultOfTheLayerAboveIsPassedOnAsTakenOrNot)
{
    const std::vector<uint8_t> body = Bytes("01020001080102020005");
    upperResult = 1;
    EXPECT_EQ(Receive(body), 1);
    upperResult = 0;
    EXPECT_EQ(Receive(body), 0);
    // A negative answer from above is turned into 0, so the link sees negative results only for
    // headers this layer could not parse. With no callback set the message also counts as not
    // taken.
    upperResult = -3;
    EXPECT_EQ(Receive(body), 0);
    net.upper.MessageReceived = nullptr;
    EXPECT_EQ(Receive(body), 0);
}

// ---- the "UTC" broadcast -------------------------------------------------------------------

namespace {

// A "UTC" broadcast: Service, no network, src or dst, method STRING "UTC".
std::vector<uint8_t> UTCBroadcast(const std::string &payloadHex, const std::string &extraValues = "",
                                  uint8_t extraFlags = 0)
{
    std::string hex = "01";
    char flags[3];
    // 0x82 is bit 7 for the method and bit 1 for the sequence. A caller that adds values must pass
    // their flags too, or the parser would take the added bytes for the method.
    snprintf(flags, sizeof flags, "%02x", 0x82 | extraFlags);
    hex += flags;
    // The five bytes are second flags 00, hops 00, type 01 Service, protocol 01 and content 00; a
    // UI64 sequence of zero follows.
    hex += "0000010100" "04" "0000000000000000";
    // Extra values stand between sequence and method because that is their place on the wire:
    // network and dst both come before the method. The method itself is type 0c, the letters 55 54
    // 43 and their zero.
    hex += extraValues;
    hex += "0c55544300";
    hex += payloadHex;
    return Bytes(hex);
}

// Sixteen digits with leading zeros, most significant first, so the text always stands for exactly
// eight bytes: 1 gives 0000000000000001.
std::string UInt64Hex(uint64_t v)
{
    char out[17];
    snprintf(out, sizeof out, "%016" PRIx64, v);
    return out;
}

std::string DoubleHex(double d)
{
    return UInt64Hex(std::bit_cast<uint64_t>(d));  // IEEE 754 bits, printed most significant first
}

}  // namespace

// A wall clock after the earliest time the program believes.
const uint64_t kUTCWall = SystemTime_EarliestMS() + 86400000;

TEST_F(wComNetworkTest, UTCBroadcastSetsTheWallClockOnlyWhenItCarriesATime)
{
    // The broadcast is ahead of the own clock by 3600000 ms, and the statistics count own time
    // minus received time, which makes the expected difference -3600000.
    const uint64_t target = kUTCWall + 3600000;  // one hour ahead of a clock not yet set
    struct Row {
        const char *name;
        std::string payload;
        uint8_t accept;
        bool applied;
        uint64_t expectedWall;
    };
    // The form byte comes first: 02 for an eight-byte count and 01 for an eight-byte double. The
    // fraction 0.75 must be cut off, as rounding would give target + 1. The short rows keep 14 of
    // 16 digits, seven bytes, and 8 digits, four bytes. NaN, infinity, negative numbers and 1e30
    // have no valid integer form and must be caught before the conversion, which is undefined in
    // C++ for such values.
    const Row rows[] = {
        {"form 2, millisecond count", "02" + UInt64Hex(target), 1, true, target},
        {"form 1, double truncated", "01" + DoubleHex((double)target + 0.75), 1, true, target},
        {"accept-UTC cleared", "02" + UInt64Hex(target), 0, false, 0},
        {"unknown form 3", "03" + UInt64Hex(target), 1, false, 0},
        {"no form byte", "", 1, false, 0},
        {"form 2 cut short", "02" + UInt64Hex(target).substr(0, 14), 1, false, 0},
        {"form 1 cut short", "01" + DoubleHex((double)target).substr(0, 8), 1, false, 0},
        {"form 1 NaN", "01" + DoubleHex(std::numeric_limits<double>::quiet_NaN()), 1, false, 0},
        {"form 1 infinite", "01" + DoubleHex(std::numeric_limits<double>::infinity()), 1, false, 0},
        {"form 1 negative", "01" + DoubleHex(-1000.0), 1, false, 0},
        {"form 1 beyond 64 bits", "01" + DoubleHex(1e30), 1, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // An applied row moves the wall clock, so the clock, the step counter, the is-set mark and
        // the statistics are all put back for each row. Otherwise one row's result would decide
        // the next.
        Platform_SetClockKind(PlatformClock_Manual, kUTCWall, kTestMonoStartMs);
        g_PlatformClockSteps = {0, 0, 0};
        g_SystemTimeMS_IsSet = 0;
        net.acceptUTC = row.accept;
        net.utc = {};
        received = 0;
        // A refused time is still answered with 1 and not handed up: the layer keeps the broadcast
        // for itself whether or not it uses the time.
        EXPECT_EQ(Receive(UTCBroadcast(row.payload), 777), 1);  // consumed either way
        EXPECT_EQ(received, 0);
        EXPECT_EQ(g_PlatformClockSteps.count, row.applied ? 1u : 0u);
        EXPECT_EQ(net.utc.count, row.applied ? 1u : 0u);
        if (row.applied) {
            EXPECT_EQ(g_PlatformClockSteps.lastMs, row.expectedWall);
            EXPECT_EQ(SystemTimeMS(nullptr), row.expectedWall);
            EXPECT_EQ(net.utc.lastDifference, -3600000);
            // This is the now value given to Receive, not a reading of the wall clock, which the
            // broadcast has just changed.
            EXPECT_EQ(net.utc.lastReceived, 777u);
        } else {
            EXPECT_EQ(SystemTimeMS(nullptr), kUTCWall);
        }
    }
}

// Any peer can send the time: values outside what can be true or held are
// refused, and so is a long step of a clock that is set already (the rule
// of SystemTime_CheckPeerTime); each refusal kind is logged once a second.
TEST_F(wComNetworkTest, UTCBroadcastsOfInsaneTimesOrLongStepsAreRefused)
{
    VLog_Initialize();
    VLog_AddSink(&g_TestLog_TagSink);
    // Each row tells whether the clock counts as set and which refusal text is expected, or
    // nullptr where the time is applied. 1e19 lies above 2^63, about 9.22e18, but still below
    // 2^64, so it tests the limit of the signed range. The step limit is inclusive: exactly
    // SystemTime_PEER_STEP_MS in either direction is applied, one millisecond more is refused. A
    // clock not yet set may jump a whole year.
    struct Row {
        const char *name;
        std::string payload;
        bool clockSet;
        bool applied;
        const char *why;
    } rows[] = {
        {"form 2, all ones (-1 ms)", "02" + UInt64Hex(UINT64_MAX), false, false, "beyond what the clock holds"},
        {"form 2, 2^63 - 1", "02" + UInt64Hex(INT64_MAX), false, false, "beyond what the clock holds"},
        {"form 2, 2^63", "02" + UInt64Hex(1ull << 63), false, false, "beyond what the clock holds"},
        {"form 1, 1e19", "01" + DoubleHex(1e19), false, false, "beyond what the clock holds"},
        {"form 2, past the latest", "02" + UInt64Hex(SystemTime_LatestMS() + 1), false, false,
         "beyond what the clock holds"},
        {"form 2, zero", "02" + UInt64Hex(0), false, false, "before this software was made"},
        {"form 2, before the sources", "02" + UInt64Hex(SystemTime_EarliestMS() - 1), false, false,
         "before this software was made"},
        {"form 2, a year ahead of a clock not yet set", "02" + UInt64Hex(kUTCWall + 31536000000ull), false,
         true, nullptr},
        {"form 2, five minutes ahead of a set clock", "02" + UInt64Hex(kUTCWall + SystemTime_PEER_STEP_MS), true,
         true, nullptr},
        {"form 1, five minutes behind a set clock", "01" + DoubleHex((double)(kUTCWall - SystemTime_PEER_STEP_MS)),
         true, true, nullptr},
        {"form 2, a millisecond more", "02" + UInt64Hex(kUTCWall + SystemTime_PEER_STEP_MS + 1), true, false,
         "too far from the clock that is set"},
        {"form 1, an hour behind a set clock", "01" + DoubleHex((double)(kUTCWall - 3600000)), true, false,
         "too far from the clock that is set"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Several rows are refused for the same reason while the manual clock reads the same time,
        // so without this reset the limit of one line a second would swallow the later rows'
        // lines.
        VLogLimit_ResetAll();
        g_TestLog_TagLines.clear();
        Platform_SetClockKind(PlatformClock_Manual, kUTCWall, kTestMonoStartMs);
        g_PlatformClockSteps = {0, 0, 0};
        // The step rule only holds for a clock that is already set, so the mark is chosen by the
        // row and not left to the row before.
        g_SystemTimeMS_IsSet = row.clockSet ? 1 : 0;
        net.utc = {};
        EXPECT_EQ(Receive(UTCBroadcast(row.payload), 777), 1);
        EXPECT_EQ(g_PlatformClockSteps.count, row.applied ? 1u : 0u);
        EXPECT_EQ(net.utc.count, row.applied ? 1u : 0u);
        if (row.applied) {
            // An accepted time writes no line, and the checks on the refusal text do not apply to
            // it.
            EXPECT_TRUE(g_TestLog_TagLines.empty());
            continue;
        }
        EXPECT_EQ(SystemTimeMS(nullptr), kUTCWall);
        ASSERT_EQ(g_TestLog_TagLines.size(), 1u);
        // The text is checked in two pieces because the refused number stands between them.
        EXPECT_NE(g_TestLog_TagLines[0].find(std::string("wComNetwork|UTC broadcast of ")), std::string::npos);
        EXPECT_NE(g_TestLog_TagLines[0].find(std::string(" ms refused: ") + row.why), std::string::npos)
            << g_TestLog_TagLines[0];
        // The same kind again within the second: counted, not written.
        EXPECT_EQ(Receive(UTCBroadcast(row.payload), 778), 1);
        EXPECT_EQ(g_TestLog_TagLines.size(), 1u);
    }
    VLog_Shutdown();
}

TEST_F(wComNetworkTest, BroadcastThatIsNotPlainUTCGoesUp)
{
    // A valid time in form 2, so only the header can be the reason why these messages are not used
    // as time broadcasts.
    const std::string payload = "02" + UInt64Hex(kTestWallStartMs + 3600000);
    // with a destination (flags 1 bit 4) / with a network (bit 2)
    const std::vector<std::vector<uint8_t>> bodies = {
        UTCBroadcast(payload, "020001", 0x10),
        UTCBroadcast(payload, "020001", 0x04),
    };
    // Each body has the method "UTC" and one value more, a UI16 of 1 as dst or as network. Either
    // is enough to make it an ordinary message for the layer above.
    for (const auto &body : bodies) {
        received = 0;
        EXPECT_EQ(Receive(body), 1);
        EXPECT_EQ(received, 1);
    }
    // a method other than "UTC"
    received = 0;
    // The same header as UTCBroadcast writes, but the method bytes are 55 54 44, "UTD". Only the
    // last letter differs, so a comparison of the first letters would wrongly take it.
    EXPECT_EQ(Receive(Bytes("01820000010100" "04" "0000000000000000" "0c55544400" "02" +
                            UInt64Hex(kTestWallStartMs + 3600000))),
              1);
    EXPECT_EQ(received, 1);
    EXPECT_EQ(g_PlatformClockSteps.count, 0u);
}

TEST_F(wComNetworkTest, UTCStatisticsAreTakenAndStartAfresh)
{
    // Each broadcast lies in the past by a different amount (the clock is set
    // back to the start before each, so the difference is easy to tell).
    const int64_t behind[] = {5000, -2000, 12000};
    for (int64_t d : behind) {
        // Each accepted broadcast sets the wall clock to its own time. Without this line the
        // second one, 2000 ms ahead of kUTCWall, would be measured from kUTCWall - 5000 and give
        // -7000 instead of -2000.
        PlatformClock_SetWall(kUTCWall);
        // For d = -2000 the subtraction runs in unsigned arithmetic and wraps to kUTCWall + 2000,
        // a broadcast from the future. The steps are small, as the limit for a clock already set
        // applies here too.
        ASSERT_EQ(Receive(UTCBroadcast("02" + UInt64Hex(kUTCWall - d)), 900), 1);
    }
    wComNetwork_UTCStats s{};
    wComNetwork_TakeUTCStats(&net, &s);
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.lastDifference, 12000);
    EXPECT_EQ(s.smallestDifference, -2000);
    EXPECT_EQ(s.largestDifference, 12000);
    EXPECT_EQ(s.lastReceived, 900u);
    // Taking the statistics also empties them, so each call reports only the broadcasts since the
    // one before.
    EXPECT_EQ(net.utc.count, 0u);

    PlatformClock_SetWall(kUTCWall);
    // The new difference of 3000 lies between the old extremes -2000 and 12000. If those were
    // kept, smallest and largest would still show them, so this value proves that both start
    // afresh with the first broadcast.
    ASSERT_EQ(Receive(UTCBroadcast("02" + UInt64Hex(kUTCWall - 3000)), 950), 1);
    wComNetwork_TakeUTCStats(&net, &s);
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.smallestDifference, 3000);
    EXPECT_EQ(s.largestDifference, 3000);
}

// ---- life cycle --------------------------------------------------------------------------------

TEST_F(wComNetworkTest, InitializePtrAndDisposePtr)
{
    wComNetwork *n = nullptr;
    ASSERT_EQ(wComNetwork_InitializePtr(&n), 0);
    ASSERT_TRUE(n);
    // Time broadcasts are accepted by default; the tests above that do not set acceptUTC rely on
    // it.
    EXPECT_EQ(n->acceptUTC, 1);
    EXPECT_EQ(n->debugLevel, 0);
    EXPECT_FALSE(n->upper.MessageReceived);
    wComNetwork_DisposePtr(&n);
    // The pointer itself is cleared, and this is what makes the second call below harmless.
    EXPECT_FALSE(n);
    wComNetwork_DisposePtr(&n);  // twice is harmless

    // Makes the next allocation fail, to reach the path for lack of memory. It must be set back to
    // -1 at once, or later allocations in the process could fail as well.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(wComNetwork_InitializePtr(&n), -1);
    g_WAllocator_Test.failIn = -1;
    EXPECT_FALSE(n);
    // A missing place for the result has its own code, -2, so a caller can tell it from the -1 of
    // a failed allocation.
    EXPECT_EQ(wComNetwork_InitializePtr(nullptr), -2);
}

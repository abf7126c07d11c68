// wComNetwork: writes and parses the network header between a framing link and
// the transport above, and applies the "UTC" time broadcast to the wall clock.

#include "Libs/wCom/wComNetwork.h"

#include <cstring>

#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"

static const char *const s_Tag = "wComNetwork";

namespace {

constexpr uint8_t kVersion = 1;

// flags 1
constexpr uint8_t kFlagID = 0x01;
constexpr uint8_t kFlagSequence = 0x02;
constexpr uint8_t kFlagNetwork = 0x04;
constexpr uint8_t kFlagSrc = 0x08;
constexpr uint8_t kFlagDst = 0x10;
constexpr uint8_t kFlagFunction = 0x20;
constexpr uint8_t kFlagChannel = 0x40;
constexpr uint8_t kFlagMethod = 0x80;
// flags 2
constexpr uint8_t kFlagSegment = 0x01;
constexpr uint8_t kFlagHighSpeed = 0x02;
constexpr uint8_t kFlagCrypto = 0x04;

// crypto bits
constexpr uint8_t kCryptoRSASigned = 0x01;
constexpr uint8_t kCryptoRSAEncrypted = 0x02;
constexpr uint8_t kCryptoAESEncrypted = 0x04;
constexpr uint8_t kCryptoMarker = 1;

// Forms of the "UTC" broadcast payload.
constexpr uint8_t kUTCFormDouble = 1;
constexpr uint8_t kUTCFormUInt64 = 2;

// Codes above the table behave like NONE, so they are never put on the wire.
bool IsPresent(const ComValue &v)
{
    return v.type != ComValue_Type_NONE && v.type < ComValue_Type_Count;
}

// The payload bytes a value takes on the wire, as ComValue_GetSize counts
// them, plus the length byte in front of a BUFFER's bytes: without it the
// room given to the layer above would be one byte more than the frame has.
uint32_t PayloadSize(ComValue *v)
{
    uint32_t n = ComValue_GetSize(v);
    if (v->type == ComValue_Type_BUFFER)
        n += 1;
    return n;
}

bool HasCrypto(const ComMessage *m)
{
    return m->cryptography.RSA_Signed || m->cryptography.RSA_Encrypted ||
           m->cryptography.AES_Encrypted;
}

void SetSequenceZero(ComValue *v)
{
    ComValue_Clear(v);
    v->type = ComValue_Type_UI64;
    v->size = 8;
    v->value.ui64 = 0;
}

bool IsUTCBroadcast(const ComMessage *m)
{
    return m->type == ComMessage_Type_Service && m->network.type == ComValue_Type_NONE &&
           m->src.type == ComValue_Type_NONE && m->dst.type == ComValue_Type_NONE &&
           m->method.type == ComValue_Type_STRING &&
           std::strncmp(m->method.value.string, "UTC", sizeof m->method.value.string) == 0;
}

// Reads the time a "UTC" broadcast carries. False for an unknown form, a short
// payload, or a double that names no millisecond count (NaN, infinite,
// negative, 2^64 and above): converting those would be undefined.
bool ReadUTCTime(Buffer *b, uint64_t *ms)
{
    uint8_t form = 0;
    if (Buffer_ReadUInt8(b, &form) != 0)
        return false;
    if (form == kUTCFormDouble) {
        double d = 0;
        if (Buffer_ReadDouble(b, &d) != 0)
            return false;
        if (!(d >= 0.0 && d < 18446744073709551616.0))
            return false;
        *ms = (uint64_t)d;
        return true;
    }
    if (form == kUTCFormUInt64)
        return Buffer_ReadUInt64(b, ms) == 0;
    return false;
}

void ApplyUTC(wComNetwork *net, uint64_t received, uint64_t now)
{
    // Any peer can send one: only a sane time, and no long step of a clock
    // that is set, is taken.
    const int verdict = SystemTime_CheckPeerTime(received);
    if (verdict != 0) {
        static const char *const kWhy[] = {"before this software was made", "beyond what the clock holds",
                                           "too far from the clock that is set"};
        static VLogLimit s_Refused[3];  // one kind of line per reason
        const int why = -verdict - 1;
        VLogLimit_Write(&s_Refused[why], VLOG_WRN, s_Tag, __FILE__, __LINE__, "UTC broadcast of %llu ms refused: %s",
                        (unsigned long long)received, kWhy[why]);
        return;
    }
    const uint64_t wall = SystemTimeMS(nullptr);
    // Modular difference: a wall clock far from the received time still gives
    // a defined signed value.
    const int64_t diff = (int64_t)(wall - received);
    wComNetwork_UTCStats &s = net->utc;
    if (s.count == 0) {
        s.smallestDifference = diff;
        s.largestDifference = diff;
    } else {
        if (diff < s.smallestDifference)
            s.smallestDifference = diff;
        if (diff > s.largestDifference)
            s.largestDifference = diff;
    }
    s.count++;
    s.lastDifference = diff;
    s.lastReceived = now;
    (void)SetSystemTimeMS(&received);
}

// The values of flags 1 in their wire order.
struct HeaderField {
    uint8_t flag;
    ComValue ComMessage::*value;
    int failure;
};
constexpr HeaderField kFields[] = {
    {kFlagID, &ComMessage::id, wComNetwork_Parse_ID},
    {kFlagSequence, &ComMessage::sequence, wComNetwork_Parse_Sequence},
    {kFlagNetwork, &ComMessage::network, wComNetwork_Parse_Network},
    {kFlagSrc, &ComMessage::src, wComNetwork_Parse_Src},
    {kFlagDst, &ComMessage::dst, wComNetwork_Parse_Dst},
    {kFlagFunction, &ComMessage::function, wComNetwork_Parse_Function},
    {kFlagChannel, &ComMessage::channel, wComNetwork_Parse_Channel},
    {kFlagMethod, &ComMessage::method, wComNetwork_Parse_Method},
};

// Walks the header after the version byte without reading it into anything:
// 0 when all of it is readable, else the result naming the first part that
// is not. A frame is changed only once its whole header is known to be good.
int CheckHeader(const Buffer *b)
{
    const uint8_t *p = b->readPtr;
    const uint32_t n = b->unread;
    if (n < 2)
        return wComNetwork_Parse_Flags;
    const uint8_t flags1 = p[0];
    const uint8_t flags2 = p[1];
    if (n < 6)
        return wComNetwork_Parse_Fixed;
    const uint8_t type = p[3];
    const uint8_t content = p[5];
    if (content > ComMessage_Content_JSON)
        return wComNetwork_Parse_Content;
    // A type the stack does not know would be offered to devices and sessions
    // as if it were one of its own; it is refused here instead.
    if (type >= ComMessage_Type_Count)
        return wComNetwork_Parse_Type;
    uint32_t at = 6;
    for (const HeaderField &f : kFields) {
        if (!(flags1 & f.flag))
            continue;
        const uint32_t size = Buffer_MeasureComValue(b, at);
        if (size == 0)
            return f.failure;
        at += size;
    }
    if (flags2 & kFlagSegment) {
        const uint32_t size = Buffer_MeasureComValue(b, at);
        if (size == 0)
            return wComNetwork_Parse_SegmentID;
        at += size;
        if (n - at < 4)
            return wComNetwork_Parse_SegmentAddress;
        at += 4;
        if (n - at < 4)
            return wComNetwork_Parse_SegmentSize;
        at += 4;
    }
    if (flags2 & kFlagCrypto) {
        if (n - at < 1)
            return wComNetwork_Parse_CryptoMarkerMissing;
        if (p[at] != kCryptoMarker)
            return wComNetwork_Parse_CryptoMarker;
        at++;
        if (n - at < 1)
            return wComNetwork_Parse_CryptoBitsMissing;
        if (p[at] > (kCryptoRSASigned | kCryptoRSAEncrypted | kCryptoAESEncrypted))
            return wComNetwork_Parse_CryptoBits;
    }
    return 0;
}

// Reads a header that CheckHeader found good into the frame's fields.
void ReadHeader(Buffer *b, ComMessage *m)
{
    const uint8_t flags1 = b->readPtr[0];
    const uint8_t flags2 = b->readPtr[1];
    m->hops = b->readPtr[2];
    m->type = b->readPtr[3];
    m->proto = b->readPtr[4];
    m->content = b->readPtr[5];
    m->highSpeed = (flags2 & kFlagHighSpeed) ? 1 : 0;
    (void)Buffer_ForwardRead(b, 6);
    for (const HeaderField &f : kFields) {
        // A value that is read starts from a cleared record as well.
        if (!(flags1 & f.flag))
            ComValue_Clear(&(m->*f.value));
        else
            (void)Buffer_ReadComValue(b, &(m->*f.value));
    }

    std::memset(&m->segment, 0, sizeof m->segment);
    if (flags2 & kFlagSegment) {
        (void)Buffer_ReadComValue(b, &m->segment.id);
        (void)Buffer_ReadUInt32(b, &m->segment.address);
        (void)Buffer_ReadUInt32(b, &m->segment.size);
    }

    // What the session layer concluded about a message never travels: the
    // receiver starts from a clean crypto group.
    std::memset(&m->cryptography, 0, sizeof m->cryptography);
    if (flags2 & kFlagCrypto) {
        const uint8_t bits = b->readPtr[1];
        (void)Buffer_ForwardRead(b, 2);
        m->cryptography.RSA_Signed = (bits & kCryptoRSASigned) ? 1 : 0;
        m->cryptography.RSA_Encrypted = (bits & kCryptoRSAEncrypted) ? 1 : 0;
        m->cryptography.AES_Encrypted = (bits & kCryptoAESEncrypted) ? 1 : 0;
    }
}

}  // namespace

// ---- life cycle ---------------------------------------------------------------------

int wComNetwork_Initialize(wComNetwork *network)
{
    if (!network)
        return -1;
    std::memset(network, 0, sizeof *network);
    network->debugLevel = 0;
    network->acceptUTC = 1;
    ComMessage_Scratch_Initialize(&network->scratch);
    return 0;
}

int wComNetwork_InitializePtr(wComNetwork **out)
{
    if (!out)
        return -2;
    *out = nullptr;
    auto *network = (wComNetwork *)WAllocator_Alloc(sizeof(wComNetwork));
    if (!network)
        return -1;
    (void)wComNetwork_Initialize(network);
    *out = network;
    return 0;
}

void wComNetwork_Dispose(wComNetwork *network)
{
    (void)network;
}

void wComNetwork_DisposePtr(wComNetwork **holder)
{
    if (!holder || !*holder)
        return;
    wComNetwork_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- sizes ----------------------------------------------------------------------------

int wComNetwork_GetHeaderSize(ComMessage *message)
{
    if (!message)
        return 0;
    if (message->sequence.type == ComValue_Type_NONE)
        SetSequenceZero(&message->sequence);
    uint32_t size = 8 + PayloadSize(&message->sequence);
    ComValue *const others[] = {&message->id,       &message->network, &message->src,
                                &message->dst,      &message->function, &message->channel,
                                &message->method};
    for (ComValue *v : others)
        if (IsPresent(*v))
            size += 1 + PayloadSize(v);
    if (IsPresent(message->segment.id))
        size += 9 + PayloadSize(&message->segment.id);
    if (HasCrypto(message))
        size += 2;
    return (int)size;
}

int wComNetwork_GetMaxSize(void *network, ComMessage *message)
{
    auto *net = (wComNetwork *)network;
    int room = ComMessage_MAX_SIZE;
    if (net && net->lower.GetMaxSize)
        room = net->lower.GetMaxSize(net->lower.user, message);
    room -= wComNetwork_GetHeaderSize(message);
    return room > 0 ? room : 0;
}

// ---- sending ---------------------------------------------------------------------------

int wComNetwork_BuildMessage(wComNetwork *network, ComMessage *frame, ComMessage *message)
{
    (void)network;
    if (!frame || !message)
        return wComNetwork_Build_Missing;
    ComMessage_Set(frame, message);
    Buffer *b = &frame->body;
    const uint32_t start = b->written;

    uint8_t flags1 = kFlagSequence;
    if (IsPresent(message->id))
        flags1 |= kFlagID;
    if (IsPresent(message->network))
        flags1 |= kFlagNetwork;
    if (IsPresent(message->src))
        flags1 |= kFlagSrc;
    if (IsPresent(message->dst))
        flags1 |= kFlagDst;
    if (IsPresent(message->function))
        flags1 |= kFlagFunction;
    if (IsPresent(message->channel))
        flags1 |= kFlagChannel;
    if (IsPresent(message->method))
        flags1 |= kFlagMethod;
    uint8_t flags2 = 0;
    if (IsPresent(message->segment.id))
        flags2 |= kFlagSegment;
    if (message->highSpeed)
        flags2 |= kFlagHighSpeed;
    if (HasCrypto(message))
        flags2 |= kFlagCrypto;

    int result = 0;
    const uint8_t fixed[7] = {
        kVersion, flags1, flags2, (uint8_t)(message->hops + 1),
        (uint8_t)message->type, (uint8_t)message->proto, (uint8_t)message->content,
    };
    if (Buffer_AddBuffer(b, fixed, sizeof fixed) != 0)
        result = wComNetwork_Build_Fixed;

    struct Field {
        bool send;
        const ComValue *value;
        int failure;
    };
    const Field fields[] = {
        {IsPresent(message->id), &message->id, wComNetwork_Build_ID},
        // The sequence always travels; a NONE one as its type byte alone.
        {true, &message->sequence, wComNetwork_Build_Sequence},
        {IsPresent(message->network), &message->network, wComNetwork_Build_Network},
        {IsPresent(message->src), &message->src, wComNetwork_Build_Src},
        {IsPresent(message->dst), &message->dst, wComNetwork_Build_Dst},
        {IsPresent(message->function), &message->function, wComNetwork_Build_Function},
        {IsPresent(message->channel), &message->channel, wComNetwork_Build_Channel},
        {IsPresent(message->method), &message->method, wComNetwork_Build_Method},
    };
    for (const Field &f : fields) {
        if (result != 0)
            break;
        if (f.send && Buffer_AddComValue(b, f.value) != 0)
            result = f.failure;
    }

    if (result == 0 && (flags2 & kFlagSegment)) {
        if (Buffer_AddComValue(b, &message->segment.id) != 0)
            result = wComNetwork_Build_SegmentID;
        else if (Buffer_AddUInt32(b, message->segment.address) != 0)
            result = wComNetwork_Build_SegmentAddress;
        else if (Buffer_AddUInt32(b, message->segment.size) != 0)
            result = wComNetwork_Build_SegmentSize;
    }
    if (result == 0 && (flags2 & kFlagCrypto)) {
        uint8_t bits = 0;
        if (message->cryptography.RSA_Signed)
            bits |= kCryptoRSASigned;
        if (message->cryptography.RSA_Encrypted)
            bits |= kCryptoRSAEncrypted;
        if (message->cryptography.AES_Encrypted)
            bits |= kCryptoAESEncrypted;
        if (Buffer_AddUInt8(b, kCryptoMarker) != 0)
            result = wComNetwork_Build_CryptoMarker;
        else if (Buffer_AddUInt8(b, bits) != 0)
            result = wComNetwork_Build_CryptoBits;
    }
    if (result == 0 && Buffer_AddBuffer(b, message->body.memory, message->body.written) != 0) {
        ComMessage_Print("wComNetwork_BuildMessage", message);
        result = wComNetwork_Build_Payload;
    }

    // A half-written header must not be mistaken for a frame body.
    if (result != 0 && b->written > start)
        (void)Buffer_ReverseWrite(b, b->written - start);
    return result;
}

int wComNetwork_NextMessage(void *network, ComMessage *frame, uint64_t now)
{
    auto *net = (wComNetwork *)network;
    if (!net || !frame || !net->upper.NextMessage)
        return 0;
    // The scratch body lives on the stack: one frame's worth, no allocation.
    uint8_t bytes[ComMessage_MAX_SIZE];
    ComMessage &scratch = *ComMessage_Scratch_Offer(&net->scratch, bytes, sizeof bytes);
    const int produced = net->upper.NextMessage(net->upper.user, &scratch, now);
    int result = 0;
    if (produced == 1 && wComNetwork_BuildMessage(net, frame, &scratch) == 0) {
        result = 1;
        if ((net->debugLevel == 3 && frame->type != ComMessage_Type_Service) ||
            net->debugLevel >= 4)
            ComMessage_Print("wComNetwork_NextMessage", frame);
    }
    ComMessage_Scratch_Done(&net->scratch, produced);
    return result;
}

// ---- receiving --------------------------------------------------------------------------

int wComNetwork_MessageReceived(void *network, ComMessage *frame, uint64_t now)
{
    auto *net = (wComNetwork *)network;
    if (!net || !frame)
        return wComNetwork_Parse_Missing;
    Buffer *b = &frame->body;
    uint8_t *const start = b->readPtr;

    uint8_t version = 0;
    if (Buffer_ReadUInt8(b, &version) != 0 || version == 0) {
        if (b->readPtr != start)
            (void)Buffer_SetReadPtr(b, start);
        return 0;
    }
    const int r = CheckHeader(b);
    if (r != 0) {
        // A refused frame leaves the message as the link handed it over.
        (void)Buffer_SetReadPtr(b, start);
        return r;
    }
    ReadHeader(b, frame);

    if (IsUTCBroadcast(frame)) {
        uint64_t received = 0;
        if (net->acceptUTC && ReadUTCTime(b, &received))
            ApplyUTC(net, received, now);
        return 1;
    }

    frame->time = now;
    if (!net->upper.MessageReceived)
        return 0;
    return net->upper.MessageReceived(net->upper.user, frame, now) == 1 ? 1 : 0;
}

// ---- queries ------------------------------------------------------------------------------

void wComNetwork_TakeUTCStats(wComNetwork *network, wComNetwork_UTCStats *out)
{
    if (!network)
        return;
    if (out)
        *out = network->utc;
    network->utc.count = 0;
}

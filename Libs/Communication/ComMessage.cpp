// ComMessage: the message record shared by every layer of the device protocol,
// its body helpers, the JSON body codec (plain or zlib-compressed) and the
// per-message event callbacks.

#include "Libs/Communication/ComMessage.h"

#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Libs/JSON/JSON.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

// Builds, copies, fills, reads and tears down a message: a header of plain ComValue records, a
// body Buffer that owns memory, and a fixed set of callback slots. Initialization comes first,
// then the header and body are filled or read through the Buffer's cursor, and disposal comes
// last, because only the body needs freeing. SetJSON and ReadJSON are two halves of one format, in
// which the first body byte tells plain text from a compressed stream. Both undo their cursor
// moves on failure, so a caller finds the body where it was. Callbacks belong to one record and
// are not carried along when a message is copied.
static const char *const s_Tag = "ComMessage";

// A JSON text of this many bytes and more travels compressed.
static constexpr uint32_t kCompressFrom = 500;
// Deflate never packs more than 1032 bytes of output into one input byte, so
// a declared length above this ratio cannot be honest.
static constexpr uint64_t kInflateRatioMax = 1032;

// Indexed by type code, so the order must follow the enum. The length is fixed by the count: a
// code added without a name here would leave a null pointer, which NameOf would hand to printf.
const char *const ComMessage_Type_PRI[ComMessage_Type_Count] = {
    "NONE",    "Service",         "ServiceRequest", "ServiceResponse", "ConfirmServiceResponse",
    "UnAck",   "Ack",             "ConfirmAck",     "Request",         "Response",
    "ConfirmResponse", "SegmentRequest", "SegmentResponse", "ConfirmSegmentResponse",
};

const char *const ComMessage_State_PRI[ComMessage_State_Count] = {
    "INIT", "ENQUEUED", "WAITING", "DEQUEUED", "SEGMENTED", "TIMEOUT", "REMOVE", "ERROR", "RECEIVED",
};

// The closing nullptr lies one past the count, so a loop can stop on it, while NameOf, which is
// given the count alone, never returns it.
const char *const ComMessage_ProtoType_PRI[ComMessage_ProtoType_Count + 1] = {
    "NONE", "WCOM", "BACNET", "MODBUS", "LONWORKS", "MBUS", "SHELLY", "ZUNTAR", "NIMBLE", nullptr,
};

const char *const ComMessage_Content_PRI[ComMessage_Content_Count] = {"RAW", "STRING", "JSON"};

const char *const ComMessage_Event_PRI[ComMessage_Event_Count + 1] = {
    "SENDING",     "SENT",       "RESENT",    "SEGMENTED",  "REQUESTING",
    "TRANSFERING", "RESPONSE",   "SEGMENTEDRESPONSE", "CONFIRMED", "DONE",
    "TIMEOUT",     "ERROR",      "REMOVED",   "CHUNK_START", "CHUNK_NEXT",
    "CHUNK_SENT",  "CHUNK_END",  "DECRYPTION_ERROR", nullptr,
};

#define COMMESSAGE_ERR(...) VLOG(VLOG_ERR, s_Tag, __VA_ARGS__)
// For what a peer's body can make happen again and again.
#define COMMESSAGE_ERR_LIMITED(...) VLOG_LIMITED(VLOG_ERR, s_Tag, __VA_ARGS__)

// ---- life cycle -------------------------------------------------------------------

void ComMessage_Clear(ComMessage *message)
{
    if (message)
        memset(message, 0, sizeof(*message));
}

// The sign of capacity picks the body: above zero that many bytes, below zero 64 bytes with the
// last Buffer_Allocate argument set to 1, zero no memory at all. Any failure leaves the record all
// zero.
int ComMessage_Initialize(ComMessage *message, uint32_t type, int32_t capacity)
{
    if (!message)
        return -1;
    // This overwrites the body's pointer without freeing it, so a message that already owns a body
    // must go through ComMessage_Dispose before it is initialized again.
    ComMessage_Clear(message);
    if (capacity > 0) {
        if (Buffer_Allocate(&message->body, (uint32_t)capacity, 0) != 0) {
            ComMessage_Clear(message);
            return -1;
        }
    } else if (capacity < 0) {
        if (Buffer_Allocate(&message->body, 64, 1) != 0) {
            ComMessage_Clear(message);
            return -1;
        }
    }
    message->type = type;
    message->highSpeed = 0;
    return 0;
}

// Returns -1 for a missing out pointer or no memory for the record, and -2 when the record was
// obtained but its body was not; the record is then given back. Except for the missing pointer,
// *out is null after every failure. A message made here is released with ComMessage_DisposePtr.
int ComMessage_InitializePtr(uint32_t type, int32_t capacity, ComMessage **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    ComMessage *message = (ComMessage *)WAllocator_Alloc(sizeof(ComMessage));
    if (!message)
        return -1;
    if (ComMessage_Initialize(message, type, capacity) != 0) {
        WAllocator_Free(message);
        return -2;
    }
    *out = message;
    return 0;
}

// Frees the body only. The ComValue fields own nothing, and the header and callbacks keep their
// contents, so this does not return the record to its initial state.
void ComMessage_Dispose(ComMessage *message)
{
    if (message)
        Buffer_Free(&message->body);
}

void ComMessage_DisposePtr(ComMessage **holder)
{
    if (!holder || !*holder)
        return;
    // The body goes first, since its pointer lives inside the record freed next. Setting the
    // holder to null then makes a second call do nothing.
    ComMessage_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

void ComMessage_Scratch_Initialize(ComMessage_Scratch *scratch)
{
    if (!scratch)
        return;
    (void)ComMessage_Initialize(&scratch->message, ComMessage_Type_UnAck, 0);
    scratch->taken = 0;
}

// Wraps the given bytes as the body of a reusable record and returns that record, which stays part
// of the scratch. Each Offer is to be paired with ComMessage_Scratch_Done. The scratch must not be
// null here, unlike in the initializer.
ComMessage *ComMessage_Scratch_Offer(ComMessage_Scratch *scratch, void *body, uint32_t size)
{
    // The costly clearing of the whole record happens only after a pass that ended with produced
    // 1. After any other result the header is reused as it stands, so code that filled header
    // fields must report 1, or the next body is seen with those old fields.
    if (scratch->taken)
        ComMessage_Scratch_Initialize(scratch);
    (void)Buffer_Set(&scratch->message.body, body, size);
    return &scratch->message;
}

void ComMessage_Scratch_Done(ComMessage_Scratch *scratch, int produced)
{
    if (produced == 1)
        scratch->taken = 1;
    ComMessage_Dispose(&scratch->message);
}

// ---- body -----------------------------------------------------------------------------

int ComMessage_Alloc(ComMessage *message, uint32_t size)
{
    if (!message)
        return -1;
    // The old body is released before the new one is requested, so a failed call leaves the
    // message without its former contents.
    Buffer_Free(&message->body);
    if (Buffer_Allocate(&message->body, size, 0) != 0)
        return -1;
    return 0;
}

void ComMessage_Reset(ComMessage *message)
{
    if (message)
        Buffer_Reset(&message->body);
}

void ComMessage_Free(ComMessage *message)
{
    ComMessage_Dispose(message);
}

int ComMessage_ReadValue(ComMessage *message, ComValue *value)
{
    // The same code Buffer_ReadComValue gives for a missing Buffer, so callers need not tell the
    // two cases apart; ComMessage_WriteValue does likewise with the -3 of Buffer_AddComValue.
    if (!message)
        return -4;
    return Buffer_ReadComValue(&message->body, value);
}

int ComMessage_WriteValue(ComMessage *message, const ComValue *value)
{
    if (!message)
        return -3;
    return Buffer_AddComValue(&message->body, value);
}

// ---- header ------------------------------------------------------------------------------

void ComMessage_Set(ComMessage *target, const ComMessage *source)
{
    if (!target || !source || target == source)
        return;
    target->highSpeed = source->highSpeed;
    target->type = source->type;
    target->proto = source->proto;
    target->content = source->content;
    // Header values are mostly short types, for which ComValue_Assign moves 24 bytes instead of
    // the full record; a STRING on either side makes it copy everything.
    ComValue_Assign(&target->id, &source->id);
    ComValue_Assign(&target->sequence, &source->sequence);
    ComValue_Assign(&target->network, &source->network);
    ComValue_Assign(&target->src, &source->src);
    ComValue_Assign(&target->dst, &source->dst);
    ComValue_Assign(&target->function, &source->function);
    ComValue_Assign(&target->channel, &source->channel);
    ComValue_Assign(&target->method, &source->method);
    ComValue_Assign(&target->segment.id, &source->segment.id);
    target->segment.size = source->segment.size;
    target->segment.address = source->segment.address;
    target->hops = source->hops;
    target->retryCount = source->retryCount;
    target->cryptography = source->cryptography;
}

int ComMessage_Copy(ComMessage *target, const ComMessage *source)
{
    if (!target || !source)
        return -1;
    // Needed before the reset below, which would otherwise empty the very body about to be copied.
    if (target == source)
        return 0;
    ComMessage_Set(target, source);
    Buffer_Reset(&target->body);
    // Takes everything written, including bytes the source has already read past. When this fails
    // the header has already been replaced, so the target is then a mix and should not be used as
    // a message.
    return Buffer_AddBuffer(&target->body, source->body.memory, source->body.written);
}

int ComMessage_Clone(ComMessage *target, const ComMessage *source)
{
    return ComMessage_Copy(target, source);
}

int ComMessage_SetMethodString(ComMessage *message, const char *text)
{
    if (!message || !text)
        return -1;
    // The scan stops one character past the limit, which is enough to recognise a text that is too
    // long without walking all of it. Such a text is refused before the old method is touched.
    size_t length = strnlen(text, ComMessage_METHOD_MAX + 1);
    if (length > (size_t)ComMessage_METHOD_MAX)
        return -1;
    ComValue_Clear(&message->method);
    // An empty text leaves the method as NONE, not as an empty STRING, so on the wire it costs
    // just the type byte.
    if (length > 0)
        ComValue_SetString(&message->method, text, 0);
    return 0;
}

// ---- JSON body -------------------------------------------------------------------------


// Deflates length bytes of text into out (room bytes) at level 6 as one zlib
// stream. Returns the zlib result (Z_OK on success) and the size made.
static int Deflate(const uint8_t *text, uint32_t length, uint8_t *out, uint32_t room,
                   uint32_t *made)
{
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    // Both zlib allocation hooks must be in place before the init call, which already allocates
    // through them; the zeroed stream supplies the null opaque pointer.
    zs.zalloc = WAllocator_ZlibAlloc;
    zs.zfree = WAllocator_ZlibFree;
    int r = deflateInit(&zs, 6);
    if (r != Z_OK)
        return r;
    zs.next_in = const_cast<Bytef *>(text);
    zs.avail_in = length;
    zs.next_out = out;
    zs.avail_out = room;
    r = deflate(&zs, Z_FINISH);
    *made = (uint32_t)zs.total_out;
    deflateEnd(&zs);
    // With Z_FINISH only Z_STREAM_END means the stream is complete. Z_OK means the output room ran
    // out, which must not pass for success, so it becomes Z_BUF_ERROR.
    return r == Z_STREAM_END ? Z_OK : (r == Z_OK ? Z_BUF_ERROR : r);
}

// Inflates one whole zlib stream from in into out (room bytes). Returns Z_OK
// with the size made; Z_BUF_ERROR when the stream ends early or holds more
// than room bytes; another zlib code for a broken stream.
static int Inflate(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t room, uint32_t *made)
{
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    zs.zalloc = WAllocator_ZlibAlloc;
    zs.zfree = WAllocator_ZlibFree;
    // zlib wants the input pointer and count set before inflateInit, unlike the output fields,
    // which may follow.
    zs.next_in = const_cast<Bytef *>(in);
    zs.avail_in = length;
    int r = inflateInit(&zs);
    if (r != Z_OK)
        return r;
    zs.next_out = out;
    zs.avail_out = room;
    r = inflate(&zs, Z_FINISH);
    *made = (uint32_t)zs.total_out;
    inflateEnd(&zs);
    // Input left over after the end of the stream is not an error here, and fewer than room bytes
    // may have been made; callers must go by made.
    if (r == Z_STREAM_END)
        return Z_OK;
    // Z_OK or Z_BUF_ERROR with Z_FINISH: input or output ran out first.
    return (r == Z_OK || r == Z_BUF_ERROR) ? Z_BUF_ERROR : r;
}

// Appends the value as JSON and marks the content as JSON. The caller keeps its reference to
// value. Returns 0; -1 when the value cannot be dumped, -2 for no message or no room in the body,
// -3 for a text too large or no memory, -4 when compression fails.
int ComMessage_SetJSON(ComMessage *message, json_t *value)
{
    if (!message)
        return -2;
    char *dumped = nullptr;
    // No value is sent as an empty object: the body gains the three bytes of "{}" and its NUL,
    // which ComMessage_ReadJSON turns back into an empty object.
    const char *text = "{}";
    if (value) {
        // Without JSON_ENCODE_ANY jansson dumps only objects and arrays at the top level, so a
        // bare number or string ends in the failure below.
        dumped = json_dumps(value, JSON_COMPACT);
        if (!dumped) {
            COMMESSAGE_ERR("Failed to dump JSON data!");
            return -1;
        }
        text = dumped;
    }
    size_t n = strlen(text);
    Buffer *body = &message->body;
    uint32_t start = body->written;
    int result = 0;
    // The plain form includes the NUL, which marks its end for the reader: 499 characters add 500
    // bytes. It needs no flag of its own, because JSON text never starts with a zero byte, and a
    // zero first byte is what announces the compressed form.
    if (n < kCompressFrom) {
        if (Buffer_AddBuffer(body, text, (uint32_t)n + 1) != 0)
            result = -2;
    } else if (n > UINT32_MAX - 64) {
        result = -3;  // beyond what a body's 32-bit sizes can describe
    } else {
        // compressBound gives the worst-case size, so the single Deflate call can finish even when
        // the text does not shrink.
        uLong bound = compressBound((uLong)n);
        uint8_t *packed = bound <= UINT32_MAX ? (uint8_t *)WAllocator_Alloc(bound) : nullptr;
        if (!packed) {
            result = -3;
        } else {
            uint32_t made = 0;
            int z = Deflate((const uint8_t *)text, (uint32_t)n, packed, (uint32_t)bound, &made);
            if (z != Z_OK) {
                COMMESSAGE_ERR("Compression failed! Code: %i", z);
                result = -4;
            } else if (Buffer_AddUInt8(body, 0) != 0 || Buffer_AddUInt32(body, (uint32_t)n) != 0 ||
                       Buffer_AddBuffer(body, packed, made) != 0) {
                // The compressed form is a zero byte, the 32-bit text length and the stream. If
                // the first two fit and the stream does not, five bytes are already in the body,
                // and the rollback below removes them.
                result = -2;
            }
            WAllocator_Free(packed);
        }
    }
    if (result != 0) {
        // Nothing half-written stays in the body.
        if (body->written > start)
            Buffer_ReverseWrite(body, body->written - start);
    } else {
        // Set on success alone, so a failed call leaves the content code as it was.
        message->content = ComMessage_Content_JSON;
    }
    jansson_free_dump(dumped);
    return result;
}

// Returns a new reference that the caller must release with json_decref, or null. Success moves
// the read cursor past the JSON; failure after the flag was read puts it back at startAddress, so
// the body can still be read another way.
json_t *ComMessage_ReadJSON(ComMessage *message)
{
    if (!message)
        return nullptr;
    if (message->content != ComMessage_Content_JSON) {
        COMMESSAGE_ERR_LIMITED("Message content is not JSON!");
        return nullptr;
    }
    Buffer *body = &message->body;
    uint32_t startAddress = Buffer_GetReadAddress(body);
    uint8_t flag = 0;
    if (Buffer_ReadUInt8(body, &flag) != 0) {
        COMMESSAGE_ERR_LIMITED("Failed to read JSON flag from message!");
        return nullptr;
    }
    json_error_t error;
    if (flag != 0) {
        // The non-zero byte was no separate flag but the first character of the text, so it is put
        // back before parsing.
        Buffer_ReverseRead(body, 1);
        const char *text = (const char *)Buffer_GetReadPtr(body);
        uint32_t unread = body->unread;
        const void *zero = memchr(text, 0, unread);
        // Without a NUL the whole unread rest is taken as text, and the search never goes beyond
        // it.
        uint32_t length = zero ? (uint32_t)((const char *)zero - text) : unread;
        if (length > ComMessage_JSON_MAX_SIZE) {
            COMMESSAGE_ERR_LIMITED("JSON body of %" PRIu32 " bytes is larger than %" PRIu32 " bytes!", length,
                                   ComMessage_JSON_MAX_SIZE);
            Buffer_SetReadAddress(body, startAddress);
            return nullptr;
        }
        json_t *value = json_loadb(text, length, 0, &error);
        if (!value) {
            COMMESSAGE_ERR_LIMITED("Failed to parse JSON (uncompressed) data from message!");
            Buffer_SetReadAddress(body, startAddress);
            return nullptr;
        }
        // The NUL is skipped too, so a value after the text can be read next: {"a":1} and its NUL
        // parse as 7 bytes and move the cursor by 8.
        Buffer_ForwardRead(body, zero ? length + 1 : length);
        return value;
    }
    uint32_t length = 0;
    if (Buffer_ReadUInt32(body, &length) != 0) {
        COMMESSAGE_ERR_LIMITED("Failed to read original JSON size from message!");
        Buffer_SetReadAddress(body, startAddress);
        return nullptr;
    }
    // The packed size is not on the wire; it is taken to be everything still unread. A compressed
    // JSON therefore has to be the last item in a body.
    uint32_t packedLength = body->unread;
    // The length comes from the wire before anything is authorised: neither
    // the allocation nor the time spent inflating may follow from it beyond
    // the largest body. No honest stream of packedLength bytes inflates
    // beyond the deflate ratio either.
    if (length > ComMessage_JSON_MAX_SIZE) {
        COMMESSAGE_ERR_LIMITED("JSON body of %" PRIu32 " bytes is larger than %" PRIu32 " bytes!", length,
                               ComMessage_JSON_MAX_SIZE);
        Buffer_SetReadAddress(body, startAddress);
        return nullptr;
    }
    // Ten packed bytes may claim at most 10320. The product is formed in 64 bits because from
    // 4161791 packed bytes on it would no longer fit in 32.
    if ((uint64_t)length > (uint64_t)packedLength * kInflateRatioMax) {
        COMMESSAGE_ERR_LIMITED("Compressed JSON claims %" PRIu32 " bytes from %" PRIu32 " bytes of data!",
                       length, packedLength);
        Buffer_SetReadAddress(body, startAddress);
        return nullptr;
    }
    // The extra byte holds the terminator written below. Inflate is told only length, so made can
    // never exceed it and scratch[made] stays inside the block.
    char *scratch = (char *)WAllocator_Alloc((size_t)length + 1);
    if (!scratch) {
        COMMESSAGE_ERR_LIMITED("Failed to allocate memory for decompression!");
        Buffer_SetReadAddress(body, startAddress);
        return nullptr;
    }
    uint32_t made = 0;
    int z = Inflate(Buffer_GetReadPtr(body), packedLength, (uint8_t *)scratch, length, &made);
    json_t *value = nullptr;
    if (z != Z_OK) {
        COMMESSAGE_ERR_LIMITED("Decompression failed! Code: %i", z);
    } else {
        scratch[made] = 0;
        // Parses the bytes really made, so a stream shorter than its declared length is still
        // accepted if its text is valid; a longer one has already failed in Inflate.
        value = json_loadb(scratch, made, 0, &error);
        if (!value)
            COMMESSAGE_ERR_LIMITED("Failed to parse JSON (compressed) data from message!");
    }
    // jansson copies what it keeps, so the text can go before the value is used.
    WAllocator_Free(scratch);
    if (value)
        Buffer_ForwardRead(body, packedLength);
    else
        Buffer_SetReadAddress(body, startAddress);
    return value;
}

// ---- event callbacks ------------------------------------------------------------------

int ComMessage_SetCallback(ComMessage *message, ComMessage_Callback callback, void *user)
{
    if (!message || !callback)
        return -1;
    for (ComMessage_CallbackSlot &slot : message->callbacks) {
        if (!slot.callback) {
            slot.callback = callback;
            slot.user = user;
            return 0;
        }
    }
    return -1;
}

// Returns 0 for a match and 1 for none, leaving out untouched in the latter case. With several
// slots for one user the lowest wins; out may be null to test for presence.
int ComMessage_GetCallback(ComMessage *message, void *user, ComMessage_Callback *out)
{
    if (!message)
        return 1;
    for (const ComMessage_CallbackSlot &slot : message->callbacks) {
        if (slot.callback && slot.user == user) {
            if (out)
                *out = slot.callback;
            return 0;
        }
    }
    return 1;
}

int ComMessage_EventCallback(ComMessage *message, uint32_t event, ComMessage *answer, uint64_t now)
{
    if (!message)
        return 0;
    // Slots run from the highest down, so with A in slot 0 and B in slot 1, B is called first. If
    // A is then removed and C registered, C takes slot 0 and still runs after B.
    for (int i = ComMessage_CALLBACK_SLOTS - 1; i >= 0; i--) {
        // Read the slot afresh: an earlier callback may have removed this one.
        ComMessage_Callback callback = message->callbacks[i].callback;
        if (!callback)
            continue;
        int r = callback(message->callbacks[i].user, event, message, answer, now);
        // The first non-zero result ends the round and becomes the return value; callbacks in
        // lower slots do not see the event.
        if (r != 0)
            return r;
    }
    return 0;
}

int ComMessage_RemoveCallback(ComMessage *message, void *user)
{
    if (!message)
        return 0;
    // Empties every slot of this user but moves none, which keeps the index in
    // ComMessage_EventCallback valid when a callback removes itself or another during an event.
    for (ComMessage_CallbackSlot &slot : message->callbacks) {
        if (slot.callback && slot.user == user) {
            slot.callback = nullptr;
            slot.user = nullptr;
        }
    }
    return 0;
}

// ---- debugging and checksums -------------------------------------------------------

static const char *NameOf(const char *const *table, uint32_t count, uint32_t value)
{
    return value < count ? table[value] : "Unknown";
}

static const char *TrueFalse(uint8_t flag)
{
    return flag ? "True" : "False";
}

static void PrintBytes(const uint8_t *bytes, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        printf("%02X", bytes[i]);
    printf("\r\n");
}

bool ComMessage_ArrivedDecrypted(const ComMessage *message)
{
    // Either kind of decryption counts, and a missing message gives false.
    return message && (message->cryptography.RSA_Decrypted || message->cryptography.AES_Decrypted);
}

void ComMessage_Print(const char *caption, const ComMessage *m)
{
    if (!m)
        return;
    printf("\r\n-----------%s-------------\r\n", caption ? caption : "");
    printf("type(%u): %s\r\n", (unsigned)m->type, NameOf(ComMessage_Type_PRI, ComMessage_Type_Count, m->type));
    printf("state(%u): %s\r\n", (unsigned)m->state,
           NameOf(ComMessage_State_PRI, ComMessage_State_Count, m->state));
    printf("proto(%u): %s\r\n", (unsigned)m->proto,
           NameOf(ComMessage_ProtoType_PRI, ComMessage_ProtoType_Count, m->proto));
    printf("content(%u): %s\r\n", (unsigned)m->content,
           NameOf(ComMessage_Content_PRI, ComMessage_Content_Count, m->content));
    printf("highSpeed: %s\r\n", TrueFalse(m->highSpeed));
    printf("hops: %u\r\n", (unsigned)m->hops);
    printf("retry: %u\r\n", (unsigned)m->retryCount);
    char timeText[64];
    ms_time_to_string(nullptr, m->time, 1, timeText, sizeof(timeText));
    printf("time: %" PRIu64 " (%s)\r\n", m->time, timeText);
    // ComValue_ToString shares one buffer, so each text is printed at once.
    printf("id: %s\r\n", ComValue_ToString(&m->id));
    printf("sequence: %s\r\n", ComValue_ToString(&m->sequence));
    printf("network: %s\r\n", ComValue_ToString(&m->network));
    printf("src: %s\r\n", ComValue_ToString(&m->src));
    printf("dst: %s\r\n", ComValue_ToString(&m->dst));
    printf("function: %s\r\n", ComValue_ToString(&m->function));
    printf("channel: %s\r\n", ComValue_ToString(&m->channel));
    printf("method: %s\r\n", ComValue_ToString(&m->method));
    printf("segment.id: %s\r\n", ComValue_ToString(&m->segment.id));
    printf("segment.address: %u\r\n", (unsigned)m->segment.address);
    printf("segment.size = %u\r\n", (unsigned)m->segment.size);
    const ComMessage_Cryptography &c = m->cryptography;
    printf("cryptography.RSA_Signed: %s\r\n", TrueFalse(c.RSA_Signed));
    printf("cryptography.RSA_Validated: %s\r\n", TrueFalse(c.RSA_Validated));
    printf("cryptography.RSA_Encrypted: %s\r\n", TrueFalse(c.RSA_Encrypted));
    printf("cryptography.RSA_Decrypted: %s\r\n", TrueFalse(c.RSA_Decrypted));
    printf("cryptography.AES_Encrypted: %s\r\n", TrueFalse(c.AES_Encrypted));
    printf("cryptography.AES_Decrypted: %s\r\n", TrueFalse(c.AES_Decrypted));
    const Buffer &b = m->body;
    // BODY shows only what is still unread from the cursor on, RAW everything written since the
    // start. After a partial read the first is therefore a tail of the second.
    printf("BODY(%ub): ", (unsigned)b.unread);
    PrintBytes(b.readPtr, b.readPtr ? b.unread : 0);
    printf("RAW(%ub): ", (unsigned)b.written);
    PrintBytes(b.memory, b.memory ? b.written : 0);
}

// Sums up the addressing fields and the retry count; type, sequence, segment and body do not
// enter. It overwrites g_StringBuffer, so a text the caller still holds there is lost.
uint32_t ComMessage_GetHeaderCRC(const ComMessage *m)
{
    if (!m)
        return 0;
    // The retry count is the seed, 0 giving 0xFFFFFFFF and 1 giving 0xFFFFFFFE, so a repeat of the
    // same header with another count starts from a different value.
    uint32_t crc = ~(uint32_t)m->retryCount;
    // The order of this list is part of the result: rearranging it changes the checksum of most
    // headers.
    const ComValue *fields[] = {&m->id, &m->src, &m->dst, &m->network,
                                &m->function, &m->channel, &m->method};
    for (const ComValue *v : fields) {
        const char *text = ComValue_ToString(v);
        // The text form carries the type name, so UI8(1) and UI16(1) feed different bytes, and the
        // included NUL keeps neighbouring fields apart. It must be consumed here, before the next
        // round reuses the shared buffer.
        crc = crc32(crc, (const void *)text, (uint32_t)strlen(text) + 1);
    }
    return crc;
}

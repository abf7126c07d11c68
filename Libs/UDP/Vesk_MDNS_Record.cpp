// Vesk_MDNS_Record: DNS message writer and reader. Both work on the caller's
// bytes only; every read and write is checked against the message or buffer
// length before it happens.
#include "Libs/UDP/Vesk_MDNS_Record.h"

#include <cstring>

#include "Libs/Buffer.h"

namespace {

// Begin refuses a buffer smaller than this, so the six 16-bit header fields always fit, and the
// reader's first record or question starts at this offset.
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabel = 63;
// Bounds the work DNS_ParseName does on one name. Pointers may lead backwards, forwards or to
// themselves, so without a limit a message whose pointers form a ring would keep the parser busy
// forever.
constexpr int kMaxPointers = 16;
// A pointer is two bytes with the top two bits set, which leaves 14 bits for the offset. A suffix
// at or beyond this offset cannot be pointed at, so it is not stored.
constexpr uint16_t kCompressionBase = 0x4000;  // pointers reach offsets below this
constexpr uint16_t kClassCacheFlush = 0x8001;  // IN with the mDNS cache-flush bit
constexpr uint16_t kClassTopBit = 0x8000;

int Memory_WriteUInt16(uint8_t *dest, uint16_t value)
{
    return Memory_UInt16ToBuffer(&value, dest);
}

uint16_t Read16(const uint8_t *p)
{
    uint16_t v = 0;
    Memory_ParseUInt16(p, &v);
    return v;
}

uint32_t Read32(const uint8_t *p)
{
    uint32_t v = 0;
    Memory_ParseUInt32(p, &v);
    return v;
}

// Folds ASCII letters only and does not depend on the locale. Bytes above 127 pass through
// unchanged, so UTF-8 text in names and keys must match exactly.
unsigned char Lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c - 'A' + 'a') : c;
}

// When one string ends first, its NUL differs from the other's character and the result is false,
// so neither pointer runs past its terminator.
bool EqualNoCase(const char *a, const char *b)
{
    for (;; a++, b++) {
        if (Lower((unsigned char)*a) != Lower((unsigned char)*b))
            return false;
        if (!*a)
            return true;
    }
}

// ---- writer helpers ---------------------------------------------------------------

int put_bytes(DNS_Builder *b, const void *bytes, size_t n)
{
    if (b->overflow)
        return -2;
    // Testing n against capacity first keeps capacity - n from wrapping below zero. With capacity
    // 100 and position 96, four bytes pass (96 > 96 is false) and five fail (96 > 95).
    if (n > b->capacity || b->position > b->capacity - n) {
        b->overflow = 1;
        return -2;
    }
    if (n)
        memcpy(b->buffer + b->position, bytes, n);
    b->position += (uint32_t)n;
    return 0;
}

int put_u8(DNS_Builder *b, uint8_t v)
{
    return put_bytes(b, &v, 1);
}

int put_u16(DNS_Builder *b, uint16_t v)
{
    uint8_t bytes[2];
    Memory_WriteUInt16(bytes, v);
    return put_bytes(b, bytes, 2);
}

int put_u32(DNS_Builder *b, uint32_t v)
{
    uint8_t bytes[4];
    Memory_UInt32ToBuffer(&v, bytes);
    return put_bytes(b, bytes, 4);
}

// Clears the builder and writes a header with the given flags.
int Begin(DNS_Builder *b, uint8_t *buffer, size_t capacity, uint16_t id, uint16_t flags)
{
    if (!b || !buffer || capacity < kHeaderSize)
        return -1;
    // Also resets overflow and the stored suffixes, so a builder can be reused. Suffixes left from
    // an earlier message would yield pointers to offsets that mean nothing in this one.
    memset(b, 0, sizeof(*b));
    b->buffer = buffer;
    b->capacity = capacity;
    put_u16(b, id);
    put_u16(b, flags);
    // The four section counts stay zero here, as they are not known yet. DNS_Builder_Finish fills
    // them in.
    put_u16(b, 0);
    put_u16(b, 0);
    put_u16(b, 0);
    put_u16(b, 0);
    return 0;
}

// Where a question or record started, so a failure other than overflow can
// take it back whole.
struct Mark {
    uint32_t position;
    int32_t nameCount;
};

// Question and record counts need no saving, because they are raised only as the last step, once
// everything else has succeeded.
Mark Save(const DNS_Builder *b)
{
    return Mark{b->position, b->nameCount};
}

// Passes result through so that callers can return it directly. The stored suffixes are rolled
// back together with the position, since otherwise a later name could point at bytes that have
// been taken back. After -2 nothing is restored, because overflow already makes every later write
// and DNS_Builder_Finish fail.
int Undo(DNS_Builder *b, const Mark &m, int result)
{
    if (result != -2) {
        b->position = m.position;
        b->nameCount = m.nameCount;
    }
    return result;
}

// Owner name, type, class and TTL of a record.
int rr_head(DNS_Builder *b, const char *owner, uint16_t type, uint16_t rclass, uint32_t ttl)
{
    int r = DNS_Builder_WriteName(b, owner);
    if (r == 0)
        r = put_u16(b, type);
    if (r == 0)
        r = put_u16(b, rclass);
    if (r == 0)
        r = put_u32(b, ttl);
    return r;
}

// Writes the data length in front of the data that starts at dataStart.
int patch_rdlen(DNS_Builder *b, uint32_t dataStart)
{
    uint32_t length = b->position - dataStart;
    if (length > 0xFFFF)
        return -5;
    // The two bytes before dataStart are the empty length that BeginRecord wrote. The length can
    // only be set now, because name compression makes the size of the data unknown beforehand.
    Memory_WriteUInt16(b->buffer + dataStart - 2, (uint16_t)length);
    return 0;
}

void bump_count(DNS_Builder *b, uint8_t additional)
{
    if (additional)
        b->additionalCount++;
    else
        b->answerCount++;
}

// Record head and an empty data length; *dataStart receives where the data
// begins.
int BeginRecord(DNS_Builder *b, const char *owner, uint16_t type, uint16_t rclass, uint32_t ttl,
                uint32_t *dataStart)
{
    int r = rr_head(b, owner, type, rclass, ttl);
    if (r == 0)
        r = put_u16(b, 0);
    *dataStart = b->position;
    // On failure *dataStart is still set, but it does not mark a valid data area. Callers must
    // check the result before they write data or call EndRecord.
    return r;
}

// Must come last in a record: the record is counted only after its length has been accepted, so a
// failed record never shows up in the header counts.
int EndRecord(DNS_Builder *b, uint32_t dataStart, uint8_t additional)
{
    int r = patch_rdlen(b, dataStart);
    if (r == 0)
        bump_count(b, additional);
    return r;
}

// Checks a dotted name before anything is written, so that a bad label never
// leaves half a name in the message. *length receives the length without a
// trailing dot. Returns 0, -3 or -4.
int CheckName(const char *name, size_t *length)
{
    size_t n = strlen(name);
    if (n > 0 && name[n - 1] == '.') {
        n--;
        if (n == 0)
            return -4;
    }
    *length = n;
    size_t label = 0;
    // The loop runs one step past the last character so that the end of the text closes the final
    // label just as a dot does. "a..b" meets the second dot with label 0 and gives -4, while
    // "a.b." has already been cut to "a.b" and passes. A lone "." is refused above, so the root
    // must be given as the empty string.
    for (size_t i = 0; i <= n; i++) {
        if (i == n || name[i] == '.') {
            if (n == 0)
                return 0;
            if (label == 0)
                return -4;
            if (label > kMaxLabel)
                return -3;
            label = 0;
        } else {
            label++;
        }
    }
    return 0;
}

}  // namespace

// ---- writing --------------------------------------------------------------------

int DNS_Builder_BeginQuery(DNS_Builder *b, uint8_t *buffer, size_t capacity, uint16_t id)
{
    return Begin(b, buffer, capacity, id, 0);
}

int DNS_Builder_BeginResponse(DNS_Builder *b, uint8_t *buffer, size_t capacity, uint16_t id)
{
    return Begin(b, buffer, capacity, id, 0x8400);
}

int DNS_Builder_WriteName(DNS_Builder *b, const char *name)
{
    if (!b || !name || !b->buffer)
        return -1;
    if (b->overflow)
        return -2;
    size_t length = 0;
    int r = CheckName(name, &length);
    if (r != 0)
        return r;
    size_t pos = 0;
    // Each round tries the whole remaining text against the stored suffixes, longest first, and
    // writes one label only when nothing matches. If "_shelly._tcp.local" was written at offset
    // 12, then "x._shelly._tcp.local" becomes the bytes 01 'x' followed by the pointer C0 0C.
    while (pos < length) {
        size_t rest = length - pos;
        // The remaining text as its own string, without a trailing dot.
        char suffix[DNS_NAME_SIZE];
        bool fits = rest < sizeof(suffix);
        if (fits) {
            memcpy(suffix, name + pos, rest);
            suffix[rest] = 0;
            for (int i = 0; i < b->nameCount; i++)
                if (EqualNoCase(b->names[i], suffix))
                    return put_u16(b, (uint16_t)(0xC000 | b->nameOffsets[i]));
            // The suffix is stored before its label is written, because the current position is
            // where that label's length byte will go. For "_shelly._tcp.local" at offset 12 this
            // stores offsets 12, 20 and 25. Once the table is full, names are still written
            // correctly, only with fewer chances to compress.
            if (b->position < kCompressionBase && b->nameCount < DNS_BUILDER_NAMES) {
                memcpy(b->names[b->nameCount], suffix, rest + 1);
                b->nameOffsets[b->nameCount] = (uint16_t)b->position;
                b->nameCount++;
            }
        }
        size_t end = pos;
        while (end < length && name[end] != '.')
            end++;
        r = put_u8(b, (uint8_t)(end - pos));
        if (r == 0)
            r = put_bytes(b, name + pos, end - pos);
        if (r != 0)
            return r;
        // Steps over the dot. After the last label pos becomes length + 1, which ends the loop.
        pos = end + 1;
    }
    return put_u8(b, 0);
}

int DNS_AppendQuestion(DNS_Builder *b, const char *name, uint16_t type, uint16_t qclass,
                       uint8_t unicastResponse)
{
    if (!b || !name)
        return -1;
    Mark m = Save(b);
    int r = DNS_Builder_WriteName(b, name);
    if (r == 0)
        r = put_u16(b, type);
    if (r == 0)
        r = put_u16(b, (uint16_t)(unicastResponse ? (qclass | kClassTopBit) : qclass));
    if (r != 0)
        return Undo(b, m, r);
    b->questionCount++;
    return 0;
}

int DNS_AppendPTR(DNS_Builder *b, const char *owner, const char *target, uint32_t ttl, uint8_t additional)
{
    if (!b || !owner || !target)
        return -1;
    Mark m = Save(b);
    uint32_t start = 0;
    // PTR alone leaves out the cache-flush bit. Several devices answer for the same service type,
    // and the bit would tell listeners to discard the other devices' records.
    int r = BeginRecord(b, owner, DNS_TYPE_PTR, DNS_CLASS_IN, ttl, &start);
    if (r == 0)
        r = DNS_Builder_WriteName(b, target);
    if (r == 0)
        r = EndRecord(b, start, additional);
    return r == 0 ? 0 : Undo(b, m, r);
}

int DNS_AppendSRV(DNS_Builder *b, const char *owner, uint16_t priority, uint16_t weight, uint16_t port,
                  const char *target, uint32_t ttl, uint8_t additional)
{
    if (!b || !owner || !target)
        return -1;
    Mark m = Save(b);
    uint32_t start = 0;
    int r = BeginRecord(b, owner, DNS_TYPE_SRV, kClassCacheFlush, ttl, &start);
    if (r == 0)
        r = put_u16(b, priority);
    if (r == 0)
        r = put_u16(b, weight);
    if (r == 0)
        r = put_u16(b, port);
    if (r == 0)
        r = DNS_Builder_WriteName(b, target);
    if (r == 0)
        r = EndRecord(b, start, additional);
    return r == 0 ? 0 : Undo(b, m, r);
}

int DNS_AppendTXT(DNS_Builder *b, const char *owner, const char *const *texts, int count, uint32_t ttl,
                  uint8_t additional)
{
    if (!b || !owner || count < 0 || (count > 0 && !texts))
        return -1;
    // All texts are checked before anything is written, since each length has to fit in one prefix
    // byte.
    for (int i = 0; i < count; i++) {
        if (!texts[i])
            return -1;
        if (strlen(texts[i]) > 255)
            return -5;
    }
    Mark m = Save(b);
    uint32_t start = 0;
    int r = BeginRecord(b, owner, DNS_TYPE_TXT, kClassCacheFlush, ttl, &start);
    // TXT data must hold at least one string, so an empty list becomes a single zero length byte
    // rather than no data at all.
    if (count == 0 && r == 0)
        r = put_u8(b, 0);
    for (int i = 0; i < count && r == 0; i++) {
        size_t n = strlen(texts[i]);
        r = put_u8(b, (uint8_t)n);
        if (r == 0)
            r = put_bytes(b, texts[i], n);
    }
    if (r == 0)
        r = EndRecord(b, start, additional);
    return r == 0 ? 0 : Undo(b, m, r);
}

int DNS_AppendA(DNS_Builder *b, const char *owner, const uint8_t address[4], uint32_t ttl, uint8_t additional)
{
    if (!b || !owner || !address)
        return -1;
    Mark m = Save(b);
    uint32_t start = 0;
    int r = BeginRecord(b, owner, DNS_TYPE_A, kClassCacheFlush, ttl, &start);
    if (r == 0)
        r = put_bytes(b, address, 4);
    if (r == 0)
        r = EndRecord(b, start, additional);
    return r == 0 ? 0 : Undo(b, m, r);
}

int DNS_AppendAAAA(DNS_Builder *b, const char *owner, const uint8_t address[16], uint32_t ttl,
                   uint8_t additional)
{
    if (!b || !owner || !address)
        return -1;
    Mark m = Save(b);
    uint32_t start = 0;
    int r = BeginRecord(b, owner, DNS_TYPE_AAAA, kClassCacheFlush, ttl, &start);
    if (r == 0)
        r = put_bytes(b, address, 16);
    if (r == 0)
        r = EndRecord(b, start, additional);
    return r == 0 ? 0 : Undo(b, m, r);
}

int DNS_AppendNSEC(DNS_Builder *b, const char *owner, const uint16_t *types, int count, uint32_t ttl,
                   uint8_t additional)
{
    if (!b || !owner || count < 0 || (count > 0 && !types))
        return -1;
    // One bit for each type 0 to 255, with the highest bit of a byte standing for the lowest type.
    // Types 1 and 28 set 0x40 in byte 0 and 0x08 in byte 3, which makes used 4. Only the bytes up
    // to the last one in use are sent. Duplicate types set the same bit again and do no harm.
    uint8_t bitmap[32] = {0};
    int used = 0;
    for (int i = 0; i < count; i++) {
        if (types[i] > 255)
            return -5;
        int index = types[i] / 8;
        bitmap[index] |= (uint8_t)(0x80 >> (types[i] % 8));
        if (index + 1 > used)
            used = index + 1;
    }
    Mark m = Save(b);
    uint32_t start = 0;
    int r = BeginRecord(b, owner, DNS_TYPE_NSEC, kClassCacheFlush, ttl, &start);
    // The owner has just been written as the record's name, so this normally comes out as a
    // two-byte pointer to it.
    if (r == 0)
        r = DNS_Builder_WriteName(b, owner);
    if (r == 0 && used > 0) {
        // Window number, then bitmap length, then the bitmap. With no types listed the whole block
        // is left out.
        r = put_u8(b, 0);
        if (r == 0)
            r = put_u8(b, (uint8_t)used);
        if (r == 0)
            r = put_bytes(b, bitmap, (size_t)used);
    }
    if (r == 0)
        r = EndRecord(b, start, additional);
    return r == 0 ? 0 : Undo(b, m, r);
}

int DNS_Builder_Finish(DNS_Builder *b)
{
    if (!b || !b->buffer)
        return -1;
    if (b->overflow)
        return -2;
    // Patches the header in place without moving position. Further records may be appended
    // afterwards, provided Finish is called again to refresh the counts.
    Memory_WriteUInt16(b->buffer + 4, b->questionCount);
    Memory_WriteUInt16(b->buffer + 6, b->answerCount);
    Memory_WriteUInt16(b->buffer + 8, 0);
    Memory_WriteUInt16(b->buffer + 10, b->additionalCount);
    return (int)b->position;
}

// ---- reading --------------------------------------------------------------------

int DNS_ParseName(const uint8_t *message, size_t length, size_t offset, char *out, size_t size)
{
    if (!message || !out || size == 0)
        return -1;
    out[0] = 0;
    size_t pos = offset;
    // Bytes the name takes up at offset, which is not the length of the text. It is fixed at the
    // first pointer, because whatever follows is read elsewhere in the message. A five-letter
    // label followed by a pointer occupies 6 + 2 = 8 bytes, however long the full name turns out
    // to be.
    size_t used = 0;
    int pointers = 0;
    size_t textLength = 0;
    for (;;) {
        if (pos >= length)
            return -4;
        uint8_t b = message[pos];
        if (b >= 0xC0) {
            if (pos + 1 >= length)
                return -4;
            size_t target = ((size_t)(b & 0x3F) << 8) | message[pos + 1];
            if (target >= length || ++pointers > kMaxPointers)
                return -4;
            if (pointers == 1)
                used = pos + 2 - offset;
            pos = target;
            continue;
        }
        // Length bytes from 0x40 to 0xBF are neither a plain label (at most 63) nor a pointer, so
        // the name is refused.
        if (b >= 0x40)
            return -4;
        if (b == 0) {
            if (pointers == 0)
                used = pos + 1 - offset;
            out[textLength] = 0;
            return (int)used;
        }
        if (pos + 1 + b > length)
            return -4;
        size_t add = (textLength ? 1 : 0) + (size_t)b;
        // The >= keeps one byte free for the NUL: a 256-byte buffer takes at most 255 characters.
        // The separating dot is counted in add for every label but the first.
        if (textLength + add >= size)
            return -4;
        if (textLength)
            out[textLength++] = '.';
        memcpy(out + textLength, message + pos + 1, b);
        textLength += b;
        out[textLength] = 0;
        pos += 1 + (size_t)b;
    }
}

int DNS_Query_Begin(DNS_Reader *r, const uint8_t *message, size_t length)
{
    if (!r || !message)
        return -1;
    if (length < kHeaderSize)
        return -4;
    memset(r, 0, sizeof(*r));
    r->data = message;
    r->length = length;
    r->position = kHeaderSize;
    r->id = Read16(message);
    r->questionCount = Read16(message + 4);
    r->answerCount = Read16(message + 6);
    r->authorityCount = Read16(message + 8);
    r->additionalCount = Read16(message + 10);
    return 0;
}

int DNS_Query_NextQuestion(DNS_Reader *r, DNS_Question *q)
{
    if (!r || !q || !r->data)
        return -1;
    if (r->questionsSkipped || r->questionsRead >= r->questionCount)
        return 0;
    // On failure q->name may already hold part of a name, while the reader's position and count
    // are untouched. Calling again gives the same -4, so a caller's loop must stop on it.
    int n = DNS_ParseName(r->data, r->length, r->position, q->name, sizeof(q->name));
    if (n < 0)
        return -4;
    size_t pos = r->position + (size_t)n;
    if (pos + 4 > r->length)
        return -4;
    uint16_t qclass = Read16(r->data + pos + 2);
    q->type = Read16(r->data + pos);
    q->qclass = qclass & 0x7FFF;
    q->unicastResponse = (qclass & kClassTopBit) ? 1 : 0;
    r->position = pos + 4;
    r->questionsRead++;
    return 1;
}

int DNS_Reader_NextRecord(DNS_Reader *r, DNS_Record *rec)
{
    if (!r || !rec || !r->data)
        return -1;
    // The skip runs once, on the first call. It walks a local position and stores it only after
    // every remaining question has parsed, so a bad question leaves the reader unmoved.
    if (!r->questionsSkipped) {
        size_t pos = r->position;
        char name[DNS_NAME_SIZE];
        for (uint32_t i = r->questionsRead; i < r->questionCount; i++) {
            int n = DNS_ParseName(r->data, r->length, pos, name, sizeof(name));
            if (n < 0 || pos + (size_t)n + 4 > r->length)
                return -4;
            pos += (size_t)n + 4;
        }
        r->position = pos;
        r->questionsRead = r->questionCount;
        r->questionsSkipped = 1;
    }
    // Added in 32 bits, since three 16-bit counts can exceed 65535. The three sections are read as
    // one run, and the record does not say which section it came from.
    uint32_t total = (uint32_t)r->answerCount + r->authorityCount + r->additionalCount;
    if (r->recordsRead >= total)
        return 0;

    // Clears the fields of other record types, so txt is null unless this record is a TXT, and
    // nothing is carried over from the previous record.
    memset(rec, 0, sizeof(*rec));
    int n = DNS_ParseName(r->data, r->length, r->position, rec->name, sizeof(rec->name));
    if (n < 0)
        return -4;
    size_t pos = r->position + (size_t)n;
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 = 10 bytes after the name.
    if (pos + 10 > r->length)
        return -4;
    uint16_t rclass = Read16(r->data + pos + 2);
    rec->type = Read16(r->data + pos);
    // The cache-flush bit is split off so that callers can compare the class directly: 0x8001
    // gives rclass 1 and cacheFlush 1.
    rec->rclass = rclass & 0x7FFF;
    rec->cacheFlush = (rclass & kClassTopBit) ? 1 : 0;
    rec->ttl = Read32(r->data + pos + 4);
    uint16_t rdlength = Read16(r->data + pos + 8);
    size_t data = pos + 10;
    if (data + rdlength > r->length)
        return -4;
    const uint8_t *p = r->data + data;
    switch (rec->type) {
    case DNS_TYPE_A:
        if (rdlength < 4)
            return -4;
        memcpy(rec->a, p, 4);
        break;
    case DNS_TYPE_AAAA:
        if (rdlength < 16)
            return -4;
        memcpy(rec->aaaa, p, 16);
        break;
    case DNS_TYPE_PTR:
        // Parsing gets the whole message rather than just the record's data, because a compressed
        // target points back to earlier names.
        if (DNS_ParseName(r->data, r->length, data, rec->ptr, sizeof(rec->ptr)) < 0)
            return -4;
        break;
    case DNS_TYPE_TXT:
        // Not copied: the pointer is valid only as long as the message buffer is kept and left
        // unchanged.
        rec->txt = p;
        rec->txtLength = rdlength;
        break;
    case DNS_TYPE_SRV:
        if (rdlength < 6)
            return -4;
        rec->srv.priority = Read16(p);
        rec->srv.weight = Read16(p + 2);
        rec->srv.port = Read16(p + 4);
        if (DNS_ParseName(r->data, r->length, data + 6, rec->srv.target, sizeof(rec->srv.target)) < 0)
            return -4;
        break;
    default:
        break;
    }
    // Advances by the stated data length, not by what was decoded. Unknown types are stepped over
    // this way, and so are extra bytes after an address.
    r->position = data + rdlength;
    r->recordsRead++;
    return 1;
}

// Walks the strings in order and returns the first match, so later duplicates of a key are
// ignored.
int DNS_TXT_Find(const uint8_t *data, size_t length, const char *key, const uint8_t **value,
                 size_t *valueLength)
{
    if ((!data && length > 0) || !key)
        return -1;
    size_t keyLength = strlen(key);
    // A string that starts with "=" has no key and is ignored by readers of
    // service TXT data, so an empty key finds nothing.
    if (keyLength == 0)
        return -6;
    size_t pos = 0;
    while (pos < length) {
        size_t n = data[pos];
        if (pos + 1 + n > length)
            return -6;
        const uint8_t *s = data + pos + 1;
        if (n >= keyLength) {
            bool same = true;
            for (size_t i = 0; i < keyLength && same; i++)
                same = Lower(s[i]) == Lower((unsigned char)key[i]);
            // The length test comes first, so s[keyLength] is read only when the string is longer
            // than the key. It also rejects mere prefixes: key "id" does not match "idx=1",
            // because 'x' stands where '=' is needed.
            if (same && (n == keyLength || s[keyLength] == '=')) {
                // For key "id" and the string "id=7", n is 4 and start is 3, giving the value "7"
                // of length 1. A bare "id" gives start 2 and length 0. The value has no
                // terminating NUL, so callers must use the length.
                size_t start = n == keyLength ? n : keyLength + 1;
                if (value)
                    *value = s + start;
                if (valueLength)
                    *valueLength = n - start;
                return 0;
            }
        }
        pos += 1 + n;
    }
    return -6;
}

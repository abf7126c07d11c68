// Vesk_MDNS_Record: a small writer and reader of DNS messages (RFC 1035
// wire format) with the multicast-DNS bits of RFC 6762.
//
// DNS_Builder appends a header, questions and resource records to the
// caller's buffer, compressing names against the suffixes already written in
// the same message, and never writes past the buffer. DNS_Reader walks the
// questions and the records of a received message and decodes the types that
// service discovery needs (A, AAAA, PTR, SRV, TXT), following compression
// pointers; every length is checked against the message. Neither side
// allocates, blocks or keeps anything beyond the records the caller owns.
// The mDNS browser builds its questions and reads what it hears here; the
// answer-record writers and DNS_TXT_Find serve the responder side.
#pragma once

#include <cstddef>
#include <cstdint>

// Record types and classes used by service discovery.
enum {
    DNS_TYPE_A = 1,
    DNS_TYPE_PTR = 12,
    DNS_TYPE_TXT = 16,
    DNS_TYPE_AAAA = 28,
    DNS_TYPE_SRV = 33,
    DNS_TYPE_NSEC = 47,
    DNS_CLASS_IN = 1,
};

constexpr int DNS_BUILDER_NAMES = 40;   // suffixes kept for compression
constexpr int DNS_NAME_SIZE = 256;      // bytes of a name text, NUL included

// The writer. The caller owns the record and the buffer; Begin* clears it.
struct DNS_Builder {
    uint8_t *buffer;     // caller's buffer
    size_t capacity;     // its size
    uint32_t position;   // bytes written so far
    char names[DNS_BUILDER_NAMES][DNS_NAME_SIZE];  // suffixes written, for compression
    uint16_t nameOffsets[DNS_BUILDER_NAMES];        // where each starts in the message
    int32_t nameCount;
    uint16_t questionCount;
    uint16_t answerCount;
    uint16_t additionalCount;
    uint8_t overflow;    // a write did not fit; every later write fails
};

// The reader. Fields are filled by DNS_Query_Begin; the message stays the
// caller's and must outlive the reader (TXT data points into it).
struct DNS_Reader {
    const uint8_t *data;
    size_t length;
    size_t position;          // next byte to read
    uint16_t id;
    uint16_t questionCount;
    uint16_t answerCount;
    uint16_t authorityCount;
    uint16_t additionalCount;
    uint32_t questionsRead;
    uint32_t recordsRead;
    uint8_t questionsSkipped;  // the records' walk has passed the questions
};

// One question. "class" is a word of the language, hence qclass.
struct DNS_Question {
    char name[DNS_NAME_SIZE];
    uint16_t type;
    uint16_t qclass;          // low 15 bits of the class field
    uint8_t unicastResponse;  // top bit of the class field (mDNS "QU")
};

// One resource record with the data of the types service discovery uses.
// Only the part that belongs to the record's type is filled.
struct DNS_Record {
    char name[DNS_NAME_SIZE];
    uint16_t type;
    uint16_t rclass;     // low 15 bits of the class field
    uint8_t cacheFlush;  // top bit of the class field
    uint32_t ttl;
    uint8_t a[4];        // A: address, network order
    uint8_t aaaa[16];    // AAAA: address, network order
    char ptr[DNS_NAME_SIZE];  // PTR: target name
    const uint8_t *txt;  // TXT: the record data inside the message
    uint16_t txtLength;  //      and its length
    struct {
        uint16_t priority;
        uint16_t weight;
        uint16_t port;
        char target[DNS_NAME_SIZE];
    } srv;               // SRV
};

// ---- writing --------------------------------------------------------------------
// Unless said otherwise every writer returns 0; -1 a missing builder or
// argument; -2 the buffer is full (the first write that does not fit sets
// overflow, and every later write fails with -2 too). A record or question
// that fails for another reason leaves the message as it was before it.

// Clears the builder and writes the header of a query (flags 0) with id.
// -1 also for a capacity below 12.
int DNS_Builder_BeginQuery(DNS_Builder *b, uint8_t *buffer, size_t capacity, uint16_t id);

// As DNS_Builder_BeginQuery for a response (flags 0x8400: QR and AA).
int DNS_Builder_BeginResponse(DNS_Builder *b, uint8_t *buffer, size_t capacity, uint16_t id);

// Writes a dotted name ("a.b.local", a trailing dot allowed; "" is the root),
// as a pointer to an earlier copy of its longest suffix written in this
// message where there is one. -3 a label longer than 63 characters; -4 an
// empty label.
int DNS_Builder_WriteName(DNS_Builder *b, const char *name);

// A question: name, type, class with the top bit set when unicastResponse.
int DNS_AppendQuestion(DNS_Builder *b, const char *name, uint16_t type, uint16_t qclass,
                       uint8_t unicastResponse);

// Answer records; additional 1 counts the record in the additional section
// instead of the answer section. -5 a data length above 65535.
// PTR: type 12, class 1 (shared), the target name as data.
int DNS_AppendPTR(DNS_Builder *b, const char *owner, const char *target, uint32_t ttl, uint8_t additional);
// SRV: type 33, class 0x8001 (IN with cache flush).
int DNS_AppendSRV(DNS_Builder *b, const char *owner, uint16_t priority, uint16_t weight, uint16_t port,
                  const char *target, uint32_t ttl, uint8_t additional);
// TXT: type 16, class 0x8001; each text as a length byte and its bytes, a
// single empty string with no texts. -5 a text longer than 255.
int DNS_AppendTXT(DNS_Builder *b, const char *owner, const char *const *texts, int count, uint32_t ttl,
                  uint8_t additional);
// A: type 1, class 0x8001, the 4 address bytes (network order).
int DNS_AppendA(DNS_Builder *b, const char *owner, const uint8_t address[4], uint32_t ttl, uint8_t additional);
// AAAA: type 28, class 0x8001, the 16 address bytes.
int DNS_AppendAAAA(DNS_Builder *b, const char *owner, const uint8_t address[16], uint32_t ttl,
                   uint8_t additional);
// NSEC: type 47, class 0x8001; next-domain name = owner, and a type bitmap
// (window 0) of the types listed. -5 a type above 255.
int DNS_AppendNSEC(DNS_Builder *b, const char *owner, const uint16_t *types, int count, uint32_t ttl,
                   uint8_t additional);

// Writes the question, answer and additional counts into the header.
// Returns the message length; -1 no builder; -2 after an overflow.
int DNS_Builder_Finish(DNS_Builder *b);

// ---- reading --------------------------------------------------------------------

// Starts reading message (length bytes): reads the header.
// Returns 0; -1 missing argument; -4 a message shorter than 12 bytes.
int DNS_Query_Begin(DNS_Reader *r, const uint8_t *message, size_t length);

// The next question. Returns 1 with it in *q; 0 when all are read (also once
// DNS_Reader_NextRecord has passed them); -1 missing argument; -4 malformed
// (the reader stays where it was).
int DNS_Query_NextQuestion(DNS_Reader *r, DNS_Question *q);

// The next record of the answer, authority and additional sections, the
// questions not yet read being skipped first. Returns 1 with it in *rec; 0
// when all are read; -1 missing argument; -4 malformed (the reader stays
// where it was).
int DNS_Reader_NextRecord(DNS_Reader *r, DNS_Record *rec);

// Reads the name at offset into out (size bytes) as dotted text without a
// trailing dot; the root is "". At most 16 compression pointers are followed.
// Returns the bytes the name occupies at offset; -1 missing argument or no
// room (size 0); -4 malformed, or a name that does not fit out.
int DNS_ParseName(const uint8_t *message, size_t length, size_t offset, char *out, size_t size);

// Looks key up in TXT data (length-prefixed strings): a string "key=value"
// or the bare "key", the key compared ignoring case.
// Returns 0 with the value (inside data) and its length (0 for a bare key);
// -6 not found or the data runs past its length; -1 missing argument.
int DNS_TXT_Find(const uint8_t *data, size_t length, const char *key, const uint8_t **value,
                 size_t *valueLength);

// Vesk_DNSClient: queries one resolver over a non-blocking UDP socket and
// caches the IPv4 answers; the worker task takes the answers in and times
// the queries out. See the header for the rules callers rely on.
#include "Libs/Vesk_DNSClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

Vesk_DNSClient *g_Vesk_DNSClient = nullptr;

namespace {

const char *const s_Tag = "Vesk_DNSClient";

constexpr uint16_t kFirstTransactionId = 1337;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxDatagram = 2048;   // bytes read of one answer
constexpr size_t kMaxHost = 254;        // characters of a name we ask for
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;        // characters of a name we read
constexpr uint16_t kMaxRecordData = 258;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kClassIN = 1;
// Links of a CNAME chain we follow inside one answer; real chains are short,
// and the bound keeps a chain that loops back on itself from spinning.
constexpr int kMaxChain = 8;

// One parsed resource record; rdata points into the datagram.
struct Answer {
    char name[kMaxName + 1];
    uint16_t type;
    uint16_t rclass;
    int32_t ttl;
    uint16_t rdlength;
    size_t rdata;  // offset of the data in the datagram
};

// The parts of a received datagram the client uses.
struct Datagram {
    const uint8_t *data;
    size_t length;
    uint16_t id;
    uint16_t answerCount;
    size_t answers;  // offset of the first answer record
};

uint16_t Get16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

uint32_t Get32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

void Put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

uint16_t Vesk_DNSClient_NextId(Vesk_DNSClient *c)
{
    return c->transactionCounter++;
}

bool SameName(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

// ---- writing a query ----------------------------------------------------------------

// Writes host as labels and the closing zero byte into out (room bytes).
// A trailing dot is allowed (an absolute name); an empty label would end the
// name early and leave the rest of the text as garbage after the question, so
// it is refused like an over-long one.
// Returns the bytes written; -1 a label over 63 characters; -2 an empty label,
// an empty or over-long name, or no room.
int Vesk_DNSClient_WriteName(const char *host, uint8_t *out, size_t room)
{
    size_t length = strlen(host);
    if (length > 0 && host[length - 1] == '.')
        length--;
    if (length == 0 || length > kMaxHost || room < length + 2)
        return -2;
    size_t written = 0;
    size_t start = 0;
    while (start <= length) {
        size_t end = start;
        while (end < length && host[end] != '.')
            end++;
        size_t label = end - start;
        if (label == 0)
            return -2;
        if (label > kMaxLabel)
            return -1;
        out[written++] = (uint8_t)label;
        memcpy(out + written, host + start, label);
        written += label;
        start = end + 1;
    }
    out[written++] = 0;
    return (int)written;
}

// Writes the header (id, recursion desired, one question).
void Vesk_DNSClient_WriteHeader(uint8_t *out, uint16_t id)
{
    Put16(out + 0, id);
    Put16(out + 2, 0x0100);
    Put16(out + 4, 1);
    Put16(out + 6, 0);
    Put16(out + 8, 0);
    Put16(out + 10, 0);
}

// Writes the question for host's A record after the header.
// Returns the bytes written, or the name's failure.
int Vesk_DNSClient_WriteQuestion(const char *host, uint8_t *out, size_t room)
{
    int n = Vesk_DNSClient_WriteName(host, out, room);
    if (n < 0)
        return n;
    if ((size_t)n + 4 > room)
        return -2;
    Put16(out + n, kTypeA);
    Put16(out + n + 2, kClassIN);
    return n + 4;
}

// Sends a fresh query for the item. Returns 0 when the whole datagram left,
// -1 a name that cannot be asked for, -2 no socket or the send failed.
int Vesk_DNSClient_Send(Vesk_DNSClient *c, Vesk_DNSClient_Item *item)
{
    uint8_t query[kHeaderSize + kMaxHost + 2 + 4];
    int n = Vesk_DNSClient_WriteQuestion(item->host, query + kHeaderSize, sizeof(query) - kHeaderSize);
    if (n < 0) {
        VLOG(VLOG_WRN, s_Tag, "Vesk_DNSClient_Send: \"%.64s\" is not a name that can be asked for", item->host);
        return -1;
    }
    if (c->socket < 0)
        return -2;
    item->id = Vesk_DNSClient_NextId(c);
    Vesk_DNSClient_WriteHeader(query, item->id);
    size_t total = kHeaderSize + (size_t)n;
    ssize_t sent = sendto(c->socket, query, total, 0, (const struct sockaddr *)&c->serverSockAddr,
                          sizeof(c->serverSockAddr));
    if (sent != (ssize_t)total) {
        VLOG(VLOG_WRN, s_Tag, "Vesk_DNSClient_Send: sendto failed: %s",
             sent < 0 ? strerror(errno) : "short datagram");
        return -2;
    }
    return 0;
}

// ---- reading an answer ----------------------------------------------------------------

// Reads the name at offset into out (kMaxName + 1 bytes). A compression
// pointer must point before itself, so a chain of pointers always ends.
// Returns the bytes the name occupies at offset, or -1 malformed.
int Vesk_DNSClient_ParseName(const uint8_t *data, size_t length, size_t offset, char *out)
{
    size_t pos = offset;
    size_t used = 0;  // bytes at offset, fixed by the first pointer
    bool jumped = false;
    size_t textLength = 0;
    out[0] = 0;
    for (;;) {
        if (pos >= length)
            return -1;
        uint8_t b = data[pos];
        if (b >= 0xC0) {
            if (pos + 1 >= length)
                return -1;
            size_t target = ((size_t)(b & 0x3F) << 8) | data[pos + 1];
            if (target >= pos)
                return -1;
            if (!jumped) {
                used = pos + 2 - offset;
                jumped = true;
            }
            pos = target;
            continue;
        }
        if (b >= 0x40)
            return -1;
        if (b == 0) {
            if (!jumped)
                used = pos + 1 - offset;
            out[textLength] = 0;
            return (int)used;
        }
        if (pos + 1 + b > length)
            return -1;
        size_t add = (textLength ? 1 : 0) + b;
        if (textLength + add > kMaxName)
            return -1;
        if (textLength)
            out[textLength++] = '.';
        memcpy(out + textLength, data + pos + 1, b);
        textLength += b;
        pos += 1 + (size_t)b;
    }
}

// Checks the header and reads the counts. Returns 0, or -1 malformed.
int Vesk_DNSClient_ParseHeader(const uint8_t *data, size_t length, Datagram *d)
{
    if (length < kHeaderSize)
        return -1;
    d->data = data;
    d->length = length;
    d->id = Get16(data);
    d->answerCount = Get16(data + 6);
    return 0;
}

// Skips one question at *offset. Returns 0, or -1 malformed.
int Vesk_DNSClient_ParseQuestion(const Datagram *d, size_t *offset)
{
    char name[kMaxName + 1];
    int n = Vesk_DNSClient_ParseName(d->data, d->length, *offset, name);
    if (n < 0 || *offset + (size_t)n + 4 > d->length)
        return -1;
    *offset += (size_t)n + 4;
    return 0;
}

// Reads the resource record at *offset and moves past it.
// Returns 0, or -1 malformed.
int Vesk_DNSClient_ParseAnswer(const Datagram *d, size_t *offset, Answer *a)
{
    int n = Vesk_DNSClient_ParseName(d->data, d->length, *offset, a->name);
    if (n < 0)
        return -1;
    size_t pos = *offset + (size_t)n;
    if (pos + 10 > d->length)
        return -1;
    a->type = Get16(d->data + pos);
    a->rclass = Get16(d->data + pos + 2);
    a->ttl = (int32_t)Get32(d->data + pos + 4);
    a->rdlength = Get16(d->data + pos + 8);
    a->rdata = pos + 10;
    if (a->rdlength > kMaxRecordData || a->rdata + a->rdlength > d->length)
        return -1;
    *offset = a->rdata + a->rdlength;
    return 0;
}

// Checks a whole datagram: header, questions and the first answer record.
// Returns 1 with the first answer in *first, 0 well-formed without answers,
// -1 malformed.
int Vesk_DNSClient_ParseDatagram(const uint8_t *data, size_t length, Datagram *d, Answer *first)
{
    if (Vesk_DNSClient_ParseHeader(data, length, d) != 0)
        return -1;
    size_t offset = kHeaderSize;
    uint16_t questions = Get16(data + 4);
    for (uint16_t i = 0; i < questions; i++)
        if (Vesk_DNSClient_ParseQuestion(d, &offset) != 0)
            return -1;
    d->answers = offset;
    if (d->answerCount == 0)
        return 0;
    if (Vesk_DNSClient_ParseAnswer(d, &offset, first) != 0)
        return -1;
    return 1;
}

// Prints a record's data in hexadecimal, for debugging.
void Vesk_DNSClient_PrintData(const uint8_t *data, uint16_t length)
{
    if (!VLog_ShouldLog(VLOG_TRC, s_Tag))
        return;
    static const char digits[] = "0123456789abcdef";
    char text[2 * kMaxRecordData + 1];
    for (uint16_t i = 0; i < length; i++) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 15];
    }
    text[2 * length] = 0;
    VLog_Write(VLOG_TRC, s_Tag, __FILE__, __LINE__, "RDDATA (%u): %s", (unsigned)length, text);
}

// Follows the CNAME chain that starts with the first answer to the A record
// it leads to in the same answer section. Resolvers send the chain in order,
// but nothing obliges them to, so every link is searched for in the whole
// section. Returns 1 with the A record in *out (its ttl lowered to the
// shortest ttl of the chain), 0 when the chain ends without an A record or is
// malformed.
int Vesk_DNSClient_FollowChain(const Datagram *d, const Answer *first, Answer *out)
{
    char target[kMaxName + 1];
    int32_t ttl = first->ttl;
    if (Vesk_DNSClient_ParseName(d->data, d->length, first->rdata, target) < 0)
        return 0;
    for (int link = 0; link < kMaxChain; link++) {
        size_t offset = d->answers;
        bool next = false;
        for (uint16_t i = 0; i < d->answerCount && !next; i++) {
            Answer a;
            if (Vesk_DNSClient_ParseAnswer(d, &offset, &a) != 0)
                return 0;
            if (!SameName(a.name, target))
                continue;
            if (a.type == kTypeA && a.rdlength == 4) {
                *out = a;
                if (ttl < out->ttl)
                    out->ttl = ttl;
                return 1;
            }
            if (a.type == kTypeCNAME) {
                if (Vesk_DNSClient_ParseName(d->data, d->length, a.rdata, target) < 0)
                    return 0;
                if (a.ttl < ttl)
                    ttl = a.ttl;
                next = true;
            }
        }
        if (!next)
            return 0;
    }
    return 0;
}

// ---- the cache --------------------------------------------------------------------------

Vesk_DNSClient_Item *Vesk_DNSClient_FindByHost(Vesk_DNSClient *c, const char *host)
{
    for (Vesk_DNSClient_Item &item : c->cache)
        if (item.host && strcmp(item.host, host) == 0)
            return &item;
    return nullptr;
}

Vesk_DNSClient_Item *Vesk_DNSClient_FindById(Vesk_DNSClient *c, uint16_t id)
{
    for (Vesk_DNSClient_Item &item : c->cache)
        if (item.host && item.id == id)
            return &item;
    return nullptr;
}

void Vesk_DNSClient_FreeItem(Vesk_DNSClient_Item *item)
{
    WAllocator_Free(item->host);
    memset(item, 0, sizeof(*item));
}

// Makes an item for host in the first free slot. With none free, the answered
// name that was asked for least recently gives up its slot: it only costs a
// new query should it be wanted again, whereas keeping every answer for the
// life of the process would lock out all names after the sixteenth. Names
// still being looked up keep their slots. Returns none when no slot can be
// had or memory runs out.
Vesk_DNSClient_Item *Vesk_DNSClient_MakeItem(Vesk_DNSClient *c, const char *host, uint64_t now)
{
    Vesk_DNSClient_Item *slot = nullptr;
    for (Vesk_DNSClient_Item &item : c->cache)
        if (!item.host) {
            slot = &item;
            break;
        }
    if (!slot) {
        for (Vesk_DNSClient_Item &item : c->cache)
            if (item.state == Vesk_DNSClient_Item_Answered && (!slot || item.lastUse < slot->lastUse))
                slot = &item;
        if (!slot)
            return nullptr;
        VLOG(VLOG_DBG, s_Tag, "Vesk_DNSClient_MakeItem: \"%s\" makes room for \"%.64s\"", slot->host, host);
    }
    size_t length = strlen(host);
    char *copy = (char *)WAllocator_Alloc(length + 1);
    if (!copy)
        return nullptr;
    memcpy(copy, host, length + 1);
    Vesk_DNSClient_FreeItem(slot);
    slot->host = copy;
    slot->state = Vesk_DNSClient_Item_Created;
    slot->time = now;
    slot->address = 0;
    slot->id = Vesk_DNSClient_NextId(c);
    return slot;
}

// Takes an answer in: the item it belongs to (by id alone) gets the address
// of the first answer record, or of the A record its CNAME chain leads to.
void Vesk_DNSClient_HandleAnswer(Vesk_DNSClient *c, const Datagram *d, const Answer *first, uint64_t now)
{
    Vesk_DNSClient_Item *item = Vesk_DNSClient_FindById(c, d->id);
    if (!item)
        return;
    Vesk_DNSClient_PrintData(d->data + first->rdata, first->rdlength);
    Answer chained;
    const Answer *a = first;
    if (first->type == kTypeCNAME) {
        if (!Vesk_DNSClient_FollowChain(d, first, &chained))
            return;
        a = &chained;
    }
    if (a->type != kTypeA)
        return;
    if (a->rdlength != 4) {
        VLOG(VLOG_WRN, s_Tag, "Warning! Wrong A type answer data length! > %u", (unsigned)a->rdlength);
        return;
    }
    item->address = Get32(d->data + a->rdata);
    item->ttl = a->ttl < Vesk_DNSClient_MIN_TTL ? Vesk_DNSClient_MIN_TTL : a->ttl;
    item->time = now;
    item->stale = 0;
    item->state = Vesk_DNSClient_Item_Answered;
}

// Receives one datagram. Returns 1 an answer was handled, 0 nothing waiting
// (or a datagram from elsewhere, dropped), -1 malformed (dropped), -2 socket
// error.
int Vesk_DNSClient_Recv(Vesk_DNSClient *c, uint64_t now)
{
    if (c->socket < 0)
        return -2;
    uint8_t buffer[kMaxDatagram];
    struct sockaddr_in from;
    socklen_t fromLength = sizeof(from);
    memset(&from, 0, sizeof(from));
    ssize_t n = recvfrom(c->socket, buffer, sizeof(buffer), 0, (struct sockaddr *)&from, &fromLength);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        // An ICMP port-unreachable from an earlier query shows up here; the
        // query itself times out as usual.
        if (errno == ECONNREFUSED)
            return 0;
        return -2;
    }
    if (fromLength < sizeof(from) || from.sin_family != AF_INET ||
        from.sin_addr.s_addr != c->serverSockAddr.sin_addr.s_addr || from.sin_port != c->serverSockAddr.sin_port)
        return 0;
    return Vesk_DNSClient_TakeAnswer(buffer, (size_t)n, now);
}

// Makes the socket non-blocking. Returns 0, or -1.
int Vesk_DNSClient_SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    return 0;
}

}  // namespace

// ---- life cycle -----------------------------------------------------------------

int Vesk_DNSClient_Initialize(uint32_t serverAddress, uint16_t port)
{
    Vesk_DNSClient_Dispose();
    Vesk_DNSClient *c = (Vesk_DNSClient *)WAllocator_Calloc(sizeof(Vesk_DNSClient));
    if (!c)
        return -1;
    c->serverAddress = serverAddress;
    c->serverPort = port;
    c->transactionCounter = kFirstTransactionId;
    c->serverSockAddr.sin_family = AF_INET;
    c->serverSockAddr.sin_port = htons(port);
    c->serverSockAddr.sin_addr.s_addr = htonl(serverAddress);
    c->task = StateMachineWorker_CreateTask(c, Vesk_DNSClient_Work, "Vesk_DNSClient", nullptr);
    if (!c->task) {
        WAllocator_Free(c);
        return -1;
    }
    // Nothing to do until the first query leaves.
    StateMachineWorker_SuspendTask(c->task, 0);
    g_Vesk_DNSClient = c;

    c->socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (c->socket >= 0 && Vesk_DNSClient_SetNonBlocking(c->socket) != 0) {
        close(c->socket);
        c->socket = -1;
    }
    if (c->socket < 0) {
        VLOG(VLOG_ERR, s_Tag, "Vesk_DNSClient_Initialize: no socket: %s", strerror(errno));
        return -2;
    }
    return 0;
}

void Vesk_DNSClient_Dispose(void)
{
    Vesk_DNSClient *c = g_Vesk_DNSClient;
    if (!c)
        return;
    g_Vesk_DNSClient = nullptr;
    if (c->task)
        StateMachineWorker_DeleteTask(c->task);
    for (Vesk_DNSClient_Item &item : c->cache)
        Vesk_DNSClient_FreeItem(&item);
    if (c->socket >= 0)
        close(c->socket);
    WAllocator_Free(c);
}

// ---- lookups --------------------------------------------------------------------

int Vesk_DNSClient_Resolve(const char *host, uint32_t *address)
{
    if (!host)
        return Vesk_DNSClient_Failure;
    if (strcmp(host, "localhost") == 0) {
        if (address)
            *address = 0x7F000001u;
        return Vesk_DNSClient_Address;
    }
    struct in_addr literal;
    if (inet_pton(AF_INET, host, &literal) == 1) {
        if (address)
            *address = ntohl(literal.s_addr);
        return Vesk_DNSClient_Address;
    }
    Vesk_DNSClient *c = g_Vesk_DNSClient;
    if (!c)
        return Vesk_DNSClient_Failure;

    uint64_t now = SystemMonotonicMS(nullptr);
    bool created = false;
    Vesk_DNSClient_Item *item = Vesk_DNSClient_FindByHost(c, host);
    if (item) {
        switch (item->state) {
        case Vesk_DNSClient_Item_Answered:
            if (now < item->time + (uint64_t)item->ttl * 1000u) {
                item->lastUse = ++c->useCounter;
                if (address)
                    *address = item->address;
                return Vesk_DNSClient_Address;
            }
            if (item->stale && address)
                *address = item->address;
            break;
        case Vesk_DNSClient_Item_Outstanding:
            item->lastUse = ++c->useCounter;
            // A refresh of a stale name keeps giving the old address until
            // the resolver answers or the query times out.
            if (item->stale) {
                if (address)
                    *address = item->address;
                return Vesk_DNSClient_Stale;
            }
            return Vesk_DNSClient_Pending;
        default:
            break;
        }
    } else {
        item = Vesk_DNSClient_MakeItem(c, host, now);
        if (!item)
            return Vesk_DNSClient_Failure;
        created = true;
    }
    item->lastUse = ++c->useCounter;

    if (Vesk_DNSClient_Send(c, item) != 0) {
        if (item->stale)
            return Vesk_DNSClient_Stale;
        // A name that never left would hold its slot until the task's next
        // step, and the task sleeps while nothing is outstanding.
        if (created)
            Vesk_DNSClient_FreeItem(item);
        return Vesk_DNSClient_Failure;
    }
    if (!item->stale)
        item->time = now;
    item->sent = now;
    item->state = Vesk_DNSClient_Item_Outstanding;
    StateMachineWorker_ResumeTask(c->task);
    return item->stale ? Vesk_DNSClient_Stale : Vesk_DNSClient_Pending;
}

// ---- answers --------------------------------------------------------------------

int Vesk_DNSClient_TakeAnswer(const uint8_t *data, size_t length, uint64_t now)
{
    Vesk_DNSClient *c = g_Vesk_DNSClient;
    if (!c || !data)
        return -2;
    Datagram d;
    Answer first;
    int r = Vesk_DNSClient_ParseDatagram(data, length, &d, &first);
    if (r < 0) {
        VLOG(VLOG_DBG, s_Tag, "Vesk_DNSClient_TakeAnswer: malformed answer (%u bytes) dropped", (unsigned)length);
        return -1;
    }
    if (r > 0)
        Vesk_DNSClient_HandleAnswer(c, &d, &first, now);
    return 1;
}

// ---- polling --------------------------------------------------------------------

int Vesk_DNSClient_Work(StateMachineTask *task, uint64_t now)
{
    Vesk_DNSClient *c = g_Vesk_DNSClient;
    if (!c || task != c->task)
        return 0;
    if (now < c->nextStep)
        return 0;
    c->nextStep = now + Vesk_DNSClient_STEP_MS;

    int r = Vesk_DNSClient_Recv(c, now);
    if (r == -2 && c->socket >= 0)
        VLOG(VLOG_WRN, s_Tag, "Vesk_DNSClient_Work: recvfrom failed: %s", strerror(errno));

    bool idle = true;
    for (Vesk_DNSClient_Item &item : c->cache) {
        if (!item.host)
            continue;
        switch (item.state) {
        case Vesk_DNSClient_Item_Outstanding:
            if (now < item.sent + Vesk_DNSClient_TIMEOUT_MS) {
                idle = false;
            } else if (item.address) {
                item.stale = 1;
                item.state = Vesk_DNSClient_Item_Answered;
            } else {
                item.state = Vesk_DNSClient_Item_Failed;
                item.time = now;
                idle = false;
            }
            break;
        case Vesk_DNSClient_Item_Failed:
            if (now < item.time + Vesk_DNSClient_TIMEOUT_MS)
                idle = false;
            else
                Vesk_DNSClient_FreeItem(&item);
            break;
        case Vesk_DNSClient_Item_Created:
            Vesk_DNSClient_FreeItem(&item);
            break;
        default:
            break;
        }
    }
    if (idle)
        StateMachineWorker_SuspendTask(task, 0);
    return 0;
}

// ModbusDaemon: the Modbus daemon program the controller starts, one process
// per master link and per slave device, on libmodbus.
//
//   ModbusDaemon --master PORT BAUD PARITY DATA STOP SOCKET
//   ModbusDaemon --master --tcp HOST PORT SOCKET
//   ModbusDaemon --slave PORT BAUD PARITY DATA STOP BITS IBITS REGS IREGS SOCKET
//   ModbusDaemon --slave --tcp HOST PORT BITS IBITS REGS IREGS SOCKET
//
// It listens on the Unix socket SOCKET, accepts the controller and speaks its
// frames (type u8, big-endian u16 length, payload). A master polls every
// subscribed range at its interval and reports values, errors and the online
// state of each slave id; on a serial line it has one request out at a time,
// flushes the line before each and waits for it to be quiet after an error,
// and asks a slave that did not answer twice in a row again only after a
// growing back-off. Due ranges of one slave, function and interval that
// overlap or touch are read in one request up to the protocol's limit, and
// each subscription gets its own words; ranges whose joint read the slave
// refuses are read one by one.
// A slave serves its four tables to remote masters (unit id 1 on a serial
// line, any unit id over TCP), takes register values from the controller and
// reports what remote masters write. One thread, one poll loop; SIGTERM ends
// it and removes the socket file.

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint8_t kSubscribe = 1, kUnsubscribe = 2, kWrite = 3, kValue = 4, kError = 5, kStatus = 6,
                  kSetRegister = 7, kSlaveWrite = 8;
constexpr uint8_t kTimedOutCode = 145;  // the unit's ETIMEDOUT: the controller marks the slave offline

volatile sig_atomic_t s_stop = 0;
int s_baud = 0;  // of a serial line
std::string s_socketPath;
int s_controller = -1;
std::vector<uint8_t> s_in;

void OnSignal(int)
{
    s_stop = 1;
}

uint64_t NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

uint16_t Get16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

void Put16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

void Send(uint8_t type, const std::vector<uint8_t> &payload)
{
    if (s_controller < 0 || payload.size() > 0xFFFF)
        return;
    std::vector<uint8_t> frame{type};
    Put16(frame, (uint16_t)payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = send(s_controller, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            s_stop = 1;  // the controller is gone: it starts a new daemon
            return;
        }
        done += (size_t)n;
    }
}

int Listen(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        close(fd);
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what the controller sent; calls handle for every complete frame.
// Returns 0, or -1 when the controller closed the socket.
template <typename Handle>
int ReadController(Handle handle)
{
    uint8_t chunk[4096];
    ssize_t n = recv(s_controller, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
        return -1;
    if (n > 0)
        s_in.insert(s_in.end(), chunk, chunk + n);
    size_t at = 0;
    while (s_in.size() - at >= 3) {
        size_t length = Get16(&s_in[at + 1]);
        if (s_in.size() - at < 3 + length)
            break;
        handle(s_in[at], &s_in[at + 3], length);
        at += 3 + length;
    }
    s_in.erase(s_in.begin(), s_in.begin() + (long)at);
    return 0;
}

// ---- master -----------------------------------------------------------------------

struct Subscription {
    uint8_t slave;
    uint8_t function;
    uint16_t start;
    uint16_t count;
    uint32_t interval;
    uint64_t due;
    bool alone;  // never read in one request with others (a merged read was refused)
};

struct Master {
    modbus_t *ctx = nullptr;
    bool tcp = false;
    int baud = 0;  // of a serial line
    bool connected = false;
    uint64_t retryAt = 0;
    std::vector<Subscription> subs;
    int online[256];
    // A slave that did not answer twice in a row is asked again only after
    // its back-off, so that the others on its line keep their rate; one
    // answer lost to noise costs nothing.
    uint8_t misses[256];
    uint32_t backoff[256];
    uint64_t heldUntil[256];
};

constexpr uint32_t kResponseTimeoutMs = 500;
constexpr uint32_t kLateAnswerMs = 2 * kResponseTimeoutMs;  // how long a slave is held after a time-out
constexpr uint32_t kFirstBackoffMs = 2000;
constexpr uint32_t kLongestBackoffMs = 32000;

// The silence that ends a frame on a serial line, in whole milliseconds: 3.5
// characters of 11 bits, and 1.75 ms above 19,200 Bd.
int FrameGapMs(int baud)
{
    if (baud <= 0 || baud > 19200)
        return 2;
    return (int)((3.5 * 11 * 1000 + baud - 1) / baud) + 1;
}

// After an error on a serial line nothing that still arrives may pass for the
// answer to the next request: what comes is dropped until the line has been
// quiet for a frame gap (for at most a second), and the buffers are flushed.
void Quiet(Master &m)
{
    const int fd = modbus_get_socket(m.ctx);
    if (fd < 0)
        return;
    const uint64_t until = NowMs() + 1000;
    while (NowMs() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, FrameGapMs(m.baud)) <= 0)
            break;
        uint8_t junk[256];
        if (read(fd, junk, sizeof junk) <= 0)
            break;
    }
    modbus_flush(m.ctx);
}

void Answered(Master &m, uint8_t slave)
{
    m.misses[slave] = 0;
    m.backoff[slave] = 0;
    m.heldUntil[slave] = 0;
}

void NotAnswered(Master &m, uint8_t slave)
{
    if (m.misses[slave] < 255)
        m.misses[slave]++;
    // Its answer may still come, and would fit the next request of the same
    // length: the slave is asked again only once such an answer has had two
    // time-outs' time to arrive and be flushed, or, on a shared line, to be
    // refused for its unit by a request to another slave.
    m.heldUntil[slave] = NowMs() + kLateAnswerMs;
    if (m.misses[slave] < 2)
        return;
    const uint32_t next = m.backoff[slave] ? std::min(m.backoff[slave] * 2, kLongestBackoffMs) : kFirstBackoffMs;
    m.backoff[slave] = next;
    m.heldUntil[slave] = NowMs() + next;
}

bool EnsureConnected(Master &m)
{
    if (m.connected)
        return true;
    if (NowMs() < m.retryAt)
        return false;
    if (modbus_connect(m.ctx) == 0) {
        m.connected = true;
        return true;
    }
    m.retryAt = NowMs() + 1000;
    return false;
}

void SetOnline(Master &m, uint8_t slave, int online)
{
    if (m.online[slave] == online)
        return;
    m.online[slave] = online;
    Send(kStatus, {slave, (uint8_t)(online ? 1 : 0)});
}

// Whether a failed read's errno is a Modbus exception: the slave answered,
// and refused.
bool IsException(int e)
{
    return e > MODBUS_ENOBASE && e < MODBUS_ENOBASE + 12;
}

void ReportError(Master &m, uint8_t slave, uint8_t function, uint16_t address)
{
    int e = errno;
    uint8_t code;
    if (e == ETIMEDOUT)
        code = kTimedOutCode;
    else if (e > MODBUS_ENOBASE && e < MODBUS_ENOBASE + 256)
        code = (uint8_t)(e - MODBUS_ENOBASE);  // a Modbus exception code
    else
        code = (uint8_t)e;
    std::vector<uint8_t> p{slave, function};
    Put16(p, address);
    p.push_back(code);
    Send(kError, p);
    if (!m.tcp)
        Quiet(m);
    if (e == ETIMEDOUT) {
        NotAnswered(m, slave);
        SetOnline(m, slave, 0);
    } else if (IsException(e)) {
        Answered(m, slave);  // an exception is an answer: the slave is there
    } else if (e < MODBUS_ENOBASE) {
        // the line or connection failed: start it afresh
        modbus_close(m.ctx);
        m.connected = false;
        m.retryAt = NowMs() + 1000;
        SetOnline(m, slave, 0);
    }
}

// Reads count registers or bits of one slave and function into words. The
// result of the library's read (negative with errno set on a failure).
int ReadSpan(Master &m, uint8_t slave, uint8_t function, uint16_t start, uint16_t count, std::vector<uint16_t> &words)
{
    modbus_set_slave(m.ctx, slave);
    // One request on the line at a time: whatever a line still holds is no
    // answer to this one.
    if (!m.tcp)
        modbus_flush(m.ctx);
    words.assign(count, 0);
    int rc = -1;
    if (function == 1 || function == 2) {
        std::vector<uint8_t> bits(count);
        rc = function == 1 ? modbus_read_bits(m.ctx, start, count, bits.data())
                           : modbus_read_input_bits(m.ctx, start, count, bits.data());
        for (size_t i = 0; i < bits.size(); i++)
            words[i] = bits[i];
    } else if (function == 3) {
        rc = modbus_read_registers(m.ctx, start, count, words.data());
    } else if (function == 4) {
        rc = modbus_read_input_registers(m.ctx, start, count, words.data());
    } else {
        errno = EMBXILFUN;
    }
    return rc;
}

// The most one read may ask for of a function.
uint16_t ReadLimit(uint8_t function)
{
    return function == 1 || function == 2 ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS;
}

bool SameRead(const Subscription &a, const Subscription &b)
{
    return a.slave == b.slave && a.function == b.function && a.interval == b.interval;
}

// Polls the subscription s and, in the same request, every other due one of
// its slave, function and interval whose range overlaps or touches the span
// read so far, up to the protocol's limit; each gets its own words. A merged
// read that the slave refuses with an exception is not merged again: its
// subscriptions are polled one by one from then on.
void Poll(Master &m, size_t index, uint64_t now)
{
    Subscription &s = m.subs[index];
    if (!EnsureConnected(m)) {
        s.due = NowMs() + s.interval;
        return;
    }
    std::vector<size_t> members{index};
    uint32_t lo = s.start, hi = (uint32_t)s.start + s.count;
    if (!s.alone) {
        for (bool grew = true; grew;) {
            grew = false;
            for (size_t i = 0; i < m.subs.size(); i++) {
                const Subscription &o = m.subs[i];
                if (o.alone || o.due > now || !SameRead(o, s) ||
                    std::find(members.begin(), members.end(), i) != members.end())
                    continue;
                const uint32_t olo = o.start, ohi = (uint32_t)o.start + o.count;
                if (ohi < lo || olo > hi || std::max(hi, ohi) - std::min(lo, olo) > ReadLimit(s.function))
                    continue;
                lo = std::min(lo, olo);
                hi = std::max(hi, ohi);
                members.push_back(i);
                grew = true;
            }
        }
    }
    std::vector<uint16_t> words;
    const int rc = ReadSpan(m, s.slave, s.function, (uint16_t)lo, (uint16_t)(hi - lo), words);
    const uint64_t after = NowMs();
    if (rc < 0) {
        const int e = errno;
        if (members.size() > 1 && IsException(e)) {
            // An exception for the span: each range on its own, at once.
            for (size_t i : members) {
                m.subs[i].alone = true;
                m.subs[i].due = after;
            }
            return;
        }
        errno = e;
        ReportError(m, s.slave, s.function, s.start);
        for (size_t i : members)
            m.subs[i].due = after + m.subs[i].interval;
        return;
    }
    for (size_t i : members) {
        Subscription &o = m.subs[i];
        std::vector<uint8_t> p{o.slave, o.function};
        Put16(p, o.start);
        Put16(p, o.count);
        for (uint16_t k = 0; k < o.count; k++)
            Put16(p, words[o.start - lo + k]);
        Send(kValue, p);
        // The interval runs from one due time to the next, not from the
        // answer: a poll keeps its rate, and one that the line cannot carry
        // as often goes again as soon as the line is free, without a burst.
        o.due = std::max<uint64_t>(o.due + o.interval, after);
    }
    Answered(m, s.slave);
    SetOnline(m, s.slave, 1);
}

void MasterFrame(Master &m, uint8_t type, const uint8_t *p, size_t n)
{
    if ((type == kSubscribe && n >= 10) || (type == kUnsubscribe && n >= 6)) {
        Subscription s{p[0], p[1], Get16(p + 2), Get16(p + 4), 0, 0, false};
        auto same = [&](const Subscription &o) {
            return o.slave == s.slave && o.function == s.function && o.start == s.start && o.count == s.count;
        };
        m.subs.erase(std::remove_if(m.subs.begin(), m.subs.end(), same), m.subs.end());
        if (type == kSubscribe && s.count > 0 && s.count <= 125) {
            s.interval = (uint32_t)p[6] << 24 | (uint32_t)p[7] << 16 | (uint32_t)p[8] << 8 | p[9];
            if (s.interval < 10)
                s.interval = 10;
            m.subs.push_back(s);
        }
        return;
    }
    if (type != kWrite || n < 6)
        return;
    uint8_t slave = p[0], function = p[1];
    uint16_t address = Get16(p + 2);
    size_t count = std::min<size_t>(Get16(p + 4), (n - 6) / 2);
    if (count == 0 || !EnsureConnected(m))
        return;
    std::vector<uint16_t> words(count);
    for (size_t i = 0; i < count; i++)
        words[i] = Get16(p + 6 + 2 * i);
    modbus_set_slave(m.ctx, slave);
    int rc;
    if (function == 5) {
        rc = modbus_write_bit(m.ctx, address, words[0] ? 1 : 0);
    } else if (function == 6) {
        rc = count == 1 ? modbus_write_register(m.ctx, address, words[0])
                        : modbus_write_registers(m.ctx, address, (int)count, words.data());
    } else if (function == 15) {
        std::vector<uint8_t> bits(words.begin(), words.end());
        rc = modbus_write_bits(m.ctx, address, (int)count, bits.data());
    } else if (function == 16) {
        rc = modbus_write_registers(m.ctx, address, (int)count, words.data());
    } else {
        errno = EMBXILFUN;  // read-only tables cannot be written
        rc = -1;
    }
    if (rc < 0)
        ReportError(m, slave, function, address);
}

int RunMaster(Master &m)
{
    for (int &o : m.online)
        o = -1;
    for (int i = 0; i < 256; i++) {
        m.misses[i] = 0;
        m.backoff[i] = 0;
        m.heldUntil[i] = 0;
    }
    modbus_set_response_timeout(m.ctx, 0, kResponseTimeoutMs * 1000);
    while (!s_stop) {
        uint64_t now = NowMs();
        for (size_t i = 0; i < m.subs.size(); i++) {
            const Subscription &s = m.subs[i];
            if (s.due <= now && m.heldUntil[s.slave] <= now)
                Poll(m, i, now);
        }
        uint64_t next = NowMs() + 200;
        for (const Subscription &s : m.subs)
            next = std::min(next, std::max(s.due, m.heldUntil[s.slave]));
        now = NowMs();
        pollfd fd{s_controller, POLLIN, 0};
        int wait = next > now ? (int)(next - now) : 0;
        if (poll(&fd, 1, wait) > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR))) {
            if (ReadController([&](uint8_t t, const uint8_t *p, size_t n) { MasterFrame(m, t, p, n); }) != 0)
                break;
        }
    }
    return 0;
}

// ---- slave --------------------------------------------------------------------------

struct Slave {
    modbus_t *ctx = nullptr;
    bool tcp = false;
    int baud = 0;
    modbus_mapping_t *map = nullptr;
    int listenFd = -1;
    int lineFd = -1;
    std::vector<int> clients;
    std::vector<uint8_t> line;  // bytes of the serial line not yet taken as a frame
    uint64_t lastByte = 0;      // when the last of them came
};

constexpr uint8_t kUnitId = 1;  // the unit id a slave answers on a serial line

// The CRC of a Modbus RTU frame (reflected polynomial 0xA001 from 0xFFFF,
// sent low byte first).
uint16_t Crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

// The length of the request that starts the bytes (unit id, function, ...),
// 0 while it cannot be told yet, -1 for a function this slave never serves.
int RequestLength(const std::vector<uint8_t> &b)
{
    if (b.size() < 2)
        return 0;
    switch (b[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6: return 8;
    case 15: case 16: return b.size() < 7 ? 0 : 9 + b[6];
    default: return -1;
    }
}

void SlaveFrame(Slave &s, uint8_t type, const uint8_t *p, size_t n)
{
    if (type != kSetRegister || n < 5)
        return;
    uint8_t function = p[0];
    unsigned address = Get16(p + 1);
    size_t count = std::min<size_t>(Get16(p + 3), (n - 5) / 2);
    for (size_t i = 0; i < count; i++) {
        unsigned a = address + (unsigned)i;
        uint16_t w = Get16(p + 5 + 2 * i);
        switch (function) {
        case 1: case 5: case 15:
            if (a < (unsigned)s.map->nb_bits)
                s.map->tab_bits[a] = w ? 1 : 0;
            break;
        case 2:
            if (a < (unsigned)s.map->nb_input_bits)
                s.map->tab_input_bits[a] = w ? 1 : 0;
            break;
        case 4:
            if (a < (unsigned)s.map->nb_input_registers)
                s.map->tab_input_registers[a] = w;
            break;
        default:
            if (a < (unsigned)s.map->nb_registers)
                s.map->tab_registers[a] = w;
            break;
        }
    }
}

// Tells the controller which registers a served write changed.
void ReportWrite(Slave &s, const uint8_t *query, int h)
{
    uint8_t function = query[h];
    uint16_t address = Get16(query + h + 1);
    uint16_t count = 1;
    if (function == 15 || function == 16)
        count = Get16(query + h + 3);
    bool coils = function == 5 || function == 15;
    bool regs = function == 6 || function == 16;
    if (!coils && !regs)
        return;
    std::vector<uint8_t> p{(uint8_t)(coils ? 1 : 3)};
    Put16(p, address);
    std::vector<uint16_t> words;
    for (unsigned i = 0; i < count; i++) {
        unsigned a = address + i;
        if (coils && a < (unsigned)s.map->nb_bits)
            words.push_back(s.map->tab_bits[a]);
        else if (regs && a < (unsigned)s.map->nb_registers)
            words.push_back(s.map->tab_registers[a]);
        else
            break;
    }
    if (words.empty())
        return;  // refused with an exception: nothing was written
    Put16(p, (uint16_t)words.size());
    for (uint16_t w : words)
        Put16(p, w);
    Send(kSlaveWrite, p);
}

// Serves one request; reports the registers a write changed. -1 when the
// peer is gone.
int Serve(Slave &s, int fd)
{
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    modbus_set_socket(s.ctx, fd);
    int rc = modbus_receive(s.ctx, query);
    if (rc == 0)
        return 0;  // not for us (another unit id on the line)
    if (rc < 0)
        return s.tcp ? -1 : 0;
    int h = modbus_get_header_length(s.ctx);
    if (modbus_reply(s.ctx, query, rc, s.map) < 0)
        return s.tcp ? -1 : 0;
    ReportWrite(s, query, h);
    return 0;
}

// Reads the serial line and serves the requests addressed to this slave. The
// frames are told apart by their own lengths and CRCs, so a request to
// another unit (or another slave's answer on a shared line) is passed over
// and the next frame for this slave is met in step; a frame that does not
// check out is passed over one byte at a time, and what a silence of two
// frame gaps and 20 ms (for the scheduler) leaves incomplete is dropped.
void ServeLine(Slave &s)
{
    uint8_t chunk[256];
    const ssize_t n = read(s.lineFd, chunk, sizeof chunk);
    const uint64_t now = NowMs();
    if (n > 0) {
        if (!s.line.empty() && now - s.lastByte > (uint64_t)(2 * FrameGapMs(s.baud)) + 20)
            s.line.clear();
        s.line.insert(s.line.end(), chunk, chunk + n);
        s.lastByte = now;
    }
    while (!s.line.empty()) {
        const int length = RequestLength(s.line);
        if (length == 0 || (length > 0 && s.line.size() < (size_t)length))
            return;
        if (length < 0 || length > MODBUS_RTU_MAX_ADU_LENGTH ||
            Crc16(s.line.data(), (size_t)length - 2) !=
                (uint16_t)(s.line[(size_t)length - 2] | s.line[(size_t)length - 1] << 8)) {
            s.line.erase(s.line.begin());
            continue;
        }
        std::vector<uint8_t> frame(s.line.begin(), s.line.begin() + length);
        s.line.erase(s.line.begin(), s.line.begin() + length);
        if (frame[0] != kUnitId && frame[0] != 0)
            continue;  // for another unit on the line
        // A broadcast (unit 0) is carried out; the library sends it no answer.
        if (modbus_reply(s.ctx, frame.data(), length, s.map) >= 0)
            ReportWrite(s, frame.data(), modbus_get_header_length(s.ctx));
    }
}

int RunSlave(Slave &s)
{
    Send(kStatus, {0, 1});
    while (!s_stop) {
        std::vector<pollfd> fds{{s_controller, POLLIN, 0}};
        if (s.listenFd >= 0)
            fds.push_back({s.listenFd, POLLIN, 0});
        if (s.lineFd >= 0)
            fds.push_back({s.lineFd, POLLIN, 0});
        for (int c : s.clients)
            fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 500) <= 0)
            continue;
        for (const pollfd &f : fds) {
            if (!(f.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (f.fd == s_controller) {
                if (ReadController([&](uint8_t t, const uint8_t *p, size_t n) { SlaveFrame(s, t, p, n); }) != 0)
                    return 0;
            } else if (f.fd == s.listenFd) {
                int c = accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    s.clients.push_back(c);
            } else if (f.fd == s.lineFd) {
                ServeLine(s);
            } else if (Serve(s, f.fd) != 0) {
                close(f.fd);
                s.clients.erase(std::find(s.clients.begin(), s.clients.end(), f.fd));
            }
        }
    }
    return 0;
}

int Usage()
{
    fprintf(stderr,
            "usage: ModbusDaemon --master PORT BAUD PARITY DATA STOP SOCKET\n"
            "       ModbusDaemon --master --tcp HOST PORT SOCKET\n"
            "       ModbusDaemon --slave PORT BAUD PARITY DATA STOP BITS IBITS REGS IREGS SOCKET\n"
            "       ModbusDaemon --slave --tcp HOST PORT BITS IBITS REGS IREGS SOCKET\n");
    return 2;
}

int Number(const char *text, int *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || !end || *end || v < 0 || v > 10000000)
        return -1;
    *out = (int)v;
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2)
        return Usage();
    bool master = args[0] == "--master";
    if (!master && args[0] != "--slave")
        return Usage();
    bool tcp = args[1] == "--tcp";
    size_t expected = (tcp ? 5 : 7) + (master ? 0 : 4);
    if (args.size() != expected)
        return Usage();

    int port = 0, baud = 0, dataBits = 0, stopBits = 0;
    int sizes[4] = {0, 0, 0, 0};
    modbus_t *ctx = nullptr;
    size_t at;
    if (tcp) {
        if (Number(args[3].c_str(), &port) != 0 || port > 65535)
            return Usage();
        ctx = modbus_new_tcp(args[2].c_str(), port);
        at = 4;
    } else {
        if (Number(args[2].c_str(), &baud) != 0 || args[3].size() != 1 || Number(args[4].c_str(), &dataBits) != 0 ||
            Number(args[5].c_str(), &stopBits) != 0)
            return Usage();
        ctx = modbus_new_rtu(args[1].c_str(), baud, args[3][0], dataBits, stopBits);
        s_baud = baud;
        at = 6;
    }
    if (!master)
        for (int i = 0; i < 4; i++)
            if (Number(args[at + i].c_str(), &sizes[i]) != 0)
                return Usage();
    s_socketPath = args.back();
    if (!ctx) {
        fprintf(stderr, "ModbusDaemon: %s\n", modbus_strerror(errno));
        return 1;
    }

    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Slave slave;
    // A start that fails gives back what it made before it ends.
    auto failed = [&]() {
        if (slave.listenFd >= 0)
            close(slave.listenFd);
        if (slave.map)
            modbus_mapping_free(slave.map);
        modbus_close(ctx);
        modbus_free(ctx);
        return 1;
    };
    if (!master) {
        slave.ctx = ctx;
        slave.tcp = tcp;
        slave.baud = s_baud;
        slave.map = modbus_mapping_new(sizes[0], sizes[1], sizes[2], sizes[3]);
        if (!slave.map) {
            fprintf(stderr, "ModbusDaemon: %s\n", modbus_strerror(errno));
            return failed();
        }
        if (tcp) {
            slave.listenFd = modbus_tcp_listen(ctx, 5);
            if (slave.listenFd < 0) {
                fprintf(stderr, "ModbusDaemon: listen on %s:%d: %s\n", args[2].c_str(), port, modbus_strerror(errno));
                return failed();
            }
        } else {
            modbus_set_slave(ctx, 1);
            if (modbus_connect(ctx) != 0) {
                fprintf(stderr, "ModbusDaemon: %s: %s\n", args[1].c_str(), modbus_strerror(errno));
                return failed();
            }
            slave.lineFd = modbus_get_socket(ctx);
        }
    }

    int server = Listen(s_socketPath);
    if (server < 0) {
        fprintf(stderr, "ModbusDaemon: cannot listen on %s: %s\n", s_socketPath.c_str(), strerror(errno));
        return failed();
    }
    while (!s_stop && s_controller < 0) {
        s_controller = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (s_controller < 0 && errno != EINTR)
            break;
    }
    close(server);

    int rc = 0;
    if (s_controller >= 0) {
        if (master) {
            Master m;
            m.ctx = ctx;
            m.tcp = tcp;
            m.baud = s_baud;
            rc = RunMaster(m);
        } else {
            rc = RunSlave(slave);
        }
    }
    for (int c : slave.clients)
        close(c);
    if (slave.listenFd >= 0)
        close(slave.listenFd);
    if (slave.map)
        modbus_mapping_free(slave.map);
    modbus_close(ctx);
    modbus_free(ctx);
    if (s_controller >= 0)
        close(s_controller);
    unlink(s_socketPath.c_str());
    return rc;
}

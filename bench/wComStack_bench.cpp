// Two device-protocol stacks in one process, their serial links joined by
// byte pipes in memory: how many requests per second are encoded, framed,
// parsed, paired with their answers and confirmed, whole and in segments.
//
// Beside mosquitto: BM_wComStack_BesideMosquitto alternates rounds of
// exchanges through the two stacks (a Request of the payload, answered by an
// empty Response, every answer confirmed; 4 KiB goes in segments) with QoS 1
// round trips of the same payload through an MQTT broker on loopback (a
// client publishes to a topic it subscribes to: PUBLISH, PUBACK, PUBLISH,
// PUBACK), and reports the processor time per payload byte of each and their
// median ratio. Ours is this thread's time; the broker's is the client
// thread's time plus the broker process's (/proc/PID/schedstat). The broker
// is started for the run (Debian package: mosquitto). VESK_BENCH_ROUNDS sets
// the rounds (15). Rounds are short (a few tens of milliseconds each side) so
// that the two sides of one round see the same load on a shared machine; the
// ratio is the median of the rounds' ratios, best_ratio that of the fastest
// round of each side.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchPeers.h"

#include "Libs/Buffer.h"
#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

namespace {

// One direction of the line.
struct Pipe {
    std::vector<uint8_t> bytes;
    size_t readAt = 0;
};

struct Carrier {
    Pipe *in = nullptr;
    Pipe *out = nullptr;
};

int PipeRead(void *user, uint8_t *buffer, uint32_t size)
{
    Pipe *p = ((Carrier *)user)->in;
    const size_t left = p->bytes.size() - p->readAt;
    const uint32_t n = left < size ? (uint32_t)left : size;
    std::memcpy(buffer, p->bytes.data() + p->readAt, n);
    p->readAt += n;
    if (p->readAt == p->bytes.size()) {
        p->bytes.clear();
        p->readAt = 0;
    }
    return (int)n;
}

int PipeWrite(void *user, const uint8_t *data, uint32_t size)
{
    Pipe *p = ((Carrier *)user)->out;
    p->bytes.insert(p->bytes.end(), data, data + size);
    return (int)size;
}

struct Stack {
    Carrier carrier;
    wComLink link{};
    wComNetwork network{};
    wComTransport transport{};
    wComDevice *device = nullptr;
    wComSession *session = nullptr;
    uint32_t answerSize = 0;  // the body of the Responses this stack gives
};

ComValue Id(uint8_t tag)
{
    ComValue v{};
    v.type = ComValue_Type_UUID;
    v.size = 16;
    for (int i = 0; i < 16; i++)
        v.value.id[i] = (uint8_t)(tag + i);
    return v;
}

ComValue Function()
{
    ComValue v{};
    (void)ComValue_SetString(&v, "Bench", 0);
    return v;
}

// The answering side: every Request gets a Response, confirmed.
int Answer(void *user, ComMessage *m, uint64_t)
{
    auto *s = (Stack *)user;
    if (m->type != ComMessage_Type_Request)
        return 1;
    ComMessage *r = nullptr;
    if (wComDevice_CreateResponseMessage(s->device, -1, m, &r) != 0)
        return 1;
    r->proto = ComMessage_ProtoType_WCOM;
    static std::string body(64 * 1024, 'r');
    (void)Buffer_AddBuffer(&r->body, body.data(), s->answerSize);
    if (wComDevice_SendMessage(s->device, r, 3000, 3) != 0)
        wComDevice_DestroyMessage(s->device, r);
    return 1;
}

void Start(Stack &s, Pipe *in, Pipe *out, uint8_t tag)
{
    s.carrier = {in, out};
    (void)wComLink_Initialize(&s.link, &s.carrier, nullptr, PipeRead, PipeWrite, nullptr);
    (void)wComNetwork_Initialize(&s.network);
    (void)wComTransport_Initialize(&s.transport);
    s.link.upper = {0, &s.network, wComNetwork_NextMessage, wComNetwork_MessageReceived, nullptr};
    s.network.lower = {0, &s.link, wComLink_GetMaxSize};
    s.network.upper = {0, &s.transport, wComTransport_NextMessage, wComTransport_MessageReceived,
                       nullptr};
    s.transport.lower = {0, &s.network, wComNetwork_GetMaxSize};
    const ComValue id = Id(tag);
    (void)wComTransport_CreateDevice(&s.transport, &id, nullptr, &s.device);
    const ComValue function = Function();
    (void)wComDevice_CreateSession(s.device, nullptr, &function, nullptr, nullptr, &s.session);
    s.session->upper = {0, &s, nullptr, Answer, nullptr};
}

void Stop(Stack &s)
{
    wComTransport_Dispose(&s.transport);
    wComSession_Dispose(s.session);
    wComNetwork_Dispose(&s.network);
    wComLink_Dispose(&s.link);
}

int Done(void *user, uint32_t event, ComMessage *, ComMessage *, uint64_t)
{
    if (event == ComMessage_Event_RESPONSE || event == ComMessage_Event_TIMEOUT)
        *(int *)user = event == ComMessage_Event_RESPONSE ? 1 : -1;
    return 0;
}

// One Request of requestSize bytes from a to b, answered by b; the clock
// moves stepMs per pass. 1 when the Response came, else 0.
int Exchange(Stack &a, Stack &b, const std::string &body, uint64_t stepMs, uint64_t *passes)
{
    ComMessage *m = nullptr;
    if (wComDevice_CreateMessage(a.device, ComMessage_Type_Request, -1, &m) != 0)
        return 0;
    m->dst = b.device->deviceID;
    m->function = Function();
    (void)Buffer_AddBuffer(&m->body, body.data(), (uint32_t)body.size());
    int outcome = 0;
    (void)ComMessage_SetCallback(m, Done, &outcome);
    (void)wComDevice_SendMessage(a.device, m, 3000, 3);
    for (int i = 0; outcome == 0 && i < 100000; i++) {
        PlatformClock_Advance(stepMs);
        const uint64_t now = SystemMonotonicMS(nullptr);
        wComLink_Work(&a.link, now);
        wComTransport_Work(&a.transport, now);
        wComLink_Work(&b.link, now);
        wComTransport_Work(&b.transport, now);
        (*passes)++;
    }
    return outcome == 1 ? 1 : 0;
}

// One Request of requestSize bytes from a to b and its Response of
// answerSize bytes, per iteration; the clock moves stepMs per pass.
void RoundTrips(benchmark::State &state, uint32_t requestSize, uint32_t answerSize, uint64_t stepMs)
{
    Platform_SetClockKind(PlatformClock_Manual, 1767225600000ull, 5000000ull);
    Pipe ab, ba;
    Stack a, b;
    Start(a, &ba, &ab, 0x10);
    Start(b, &ab, &ba, 0x40);
    b.answerSize = answerSize;
    const std::string body(requestSize, 'q');
    uint64_t passes = 0;
    for (auto _ : state) {
        if (!Exchange(a, b, body, stepMs, &passes)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.SetBytesProcessed((int64_t)state.iterations() * (requestSize + answerSize));
    state.counters["passes/request"] =
        benchmark::Counter((double)passes / (double)(state.iterations() ? state.iterations() : 1));
    Stop(a);
    Stop(b);
}

// A request and its answer in one frame each, plus the confirm.
void BM_wComStack_WholeMessages(benchmark::State &state)
{
    RoundTrips(state, 64, 64, 1);
}
BENCHMARK(BM_wComStack_WholeMessages);

// 4 KiB each way, in segments. The clock moves faster per pass so that the
// answers to the segments (kept one second each) do not fill the queue.
void BM_wComStack_SegmentedMessages(benchmark::State &state)
{
    RoundTrips(state, 4096, 4096, 5);
}
BENCHMARK(BM_wComStack_SegmentedMessages);

// 4 KiB in segments one way, an empty answer back: the exchange that the
// comparison with the broker below measures.
void BM_wComStack_SegmentedRequest(benchmark::State &state)
{
    RoundTrips(state, 4096, 0, 5);
}
BENCHMARK(BM_wComStack_SegmentedRequest);

// ---- beside mosquitto --------------------------------------------------------------

// A broker started for the run on a free loopback port, and an MQTT 3.1.1
// client of it (written from the protocol's description; only what a QoS 1
// round trip needs).
struct Broker {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string folder;
};

uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &length) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

int ConnectTo(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool StartBroker(Broker *broker)
{
    const std::string program = bench_peers::FindProgram("mosquitto", {"/usr/sbin/mosquitto"});
    if (program.empty())
        return false;
    char folder[] = "/tmp/vesk-bench-mqtt-XXXXXX";
    if (!mkdtemp(folder))
        return false;
    broker->folder = folder;
    broker->port = FreePort();
    const std::string conf = broker->folder + "/mosquitto.conf";
    FILE *f = fopen(conf.c_str(), "w");
    if (!f)
        return false;
    fprintf(f, "listener %u 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n",
            (unsigned)broker->port);
    fclose(f);
    broker->pid = fork();
    if (broker->pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execl(program.c_str(), program.c_str(), "-c", conf.c_str(), (char *)nullptr);
        _exit(127);
    }
    if (broker->pid < 0)
        return false;
    // Up once it takes a connection.
    for (int i = 0; i < 100; i++) {
        int fd = ConnectTo(broker->port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        poll(nullptr, 0, 20);
    }
    return false;
}

void StopBroker(Broker *broker)
{
    if (broker->pid > 0) {
        kill(broker->pid, SIGTERM);
        waitpid(broker->pid, nullptr, 0);
        broker->pid = -1;
    }
    if (!broker->folder.empty()) {
        unlink((broker->folder + "/mosquitto.conf").c_str());
        rmdir(broker->folder.c_str());
    }
}

struct MqttClient {
    int fd = -1;
    std::vector<uint8_t> in;
    uint16_t nextId = 1;
};

void AddLength(std::vector<uint8_t> &out, size_t n)
{
    do {
        uint8_t digit = (uint8_t)(n % 128);
        n /= 128;
        out.push_back(n > 0 ? (uint8_t)(digit | 0x80) : digit);
    } while (n > 0);
}

void AddText(std::vector<uint8_t> &out, const std::string &text)
{
    out.push_back((uint8_t)(text.size() >> 8));
    out.push_back((uint8_t)text.size());
    out.insert(out.end(), text.begin(), text.end());
}

bool SendPacket(MqttClient *c, uint8_t head, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> packet{head};
    AddLength(packet, body.size());
    packet.insert(packet.end(), body.begin(), body.end());
    size_t at = 0;
    while (at < packet.size()) {
        ssize_t n = send(c->fd, packet.data() + at, packet.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += (size_t)n;
    }
    return true;
}

// The next whole packet: its first byte and its body.
bool ReadPacket(MqttClient *c, uint8_t *head, std::vector<uint8_t> *body)
{
    for (;;) {
        if (c->in.size() >= 2) {
            size_t length = 0, at = 1, shift = 0;
            bool whole = false;
            while (at < c->in.size() && at < 5) {
                length |= (size_t)(c->in[at] & 0x7F) << shift;
                shift += 7;
                if ((c->in[at++] & 0x80) == 0) {
                    whole = true;
                    break;
                }
            }
            if (whole && c->in.size() >= at + length) {
                *head = c->in[0];
                body->assign(c->in.begin() + (long)at, c->in.begin() + (long)(at + length));
                c->in.erase(c->in.begin(), c->in.begin() + (long)(at + length));
                return true;
            }
        }
        uint8_t buffer[65536];
        ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        c->in.insert(c->in.end(), buffer, buffer + n);
    }
}

const char kTopic[] = "vesk/bench";

bool MqttOpen(MqttClient *c, uint16_t port)
{
    c->fd = ConnectTo(port);
    if (c->fd < 0)
        return false;
    std::vector<uint8_t> connect;
    AddText(connect, "MQTT");
    connect.push_back(4);     // protocol level 3.1.1
    connect.push_back(0x02);  // clean session
    connect.push_back(0);
    connect.push_back(60);    // keep alive
    AddText(connect, "vesk-bench");
    uint8_t head = 0;
    std::vector<uint8_t> body;
    if (!SendPacket(c, 0x10, connect) || !ReadPacket(c, &head, &body) || head != 0x20 || body.size() != 2 ||
        body[1] != 0)
        return false;
    std::vector<uint8_t> subscribe{0, 1};
    AddText(subscribe, kTopic);
    subscribe.push_back(1);  // QoS 1
    return SendPacket(c, 0x82, subscribe) && ReadPacket(c, &head, &body) && head == 0x90;
}

// One QoS 1 publish to the client's own subscription, until both its PUBACK
// and the delivery have come and the delivery is acknowledged.
bool MqttRoundTrip(MqttClient *c, const std::string &payload)
{
    const uint16_t id = c->nextId++;
    if (c->nextId == 0)
        c->nextId = 1;
    std::vector<uint8_t> publish;
    AddText(publish, kTopic);
    publish.push_back((uint8_t)(id >> 8));
    publish.push_back((uint8_t)id);
    publish.insert(publish.end(), payload.begin(), payload.end());
    if (!SendPacket(c, 0x32, publish))
        return false;
    bool acked = false, delivered = false;
    while (!acked || !delivered) {
        uint8_t head = 0;
        std::vector<uint8_t> body;
        if (!ReadPacket(c, &head, &body))
            return false;
        if ((head & 0xF0) == 0x40 && body.size() == 2 && ((body[0] << 8) | body[1]) == id) {
            acked = true;
        } else if ((head & 0xF0) == 0x30) {
            // Topic, then the broker's packet id (QoS 1), then the payload.
            if (body.size() < 2)
                return false;
            const size_t topic = (size_t)((body[0] << 8) | body[1]);
            if (body.size() < 2 + topic + 2 || body.size() - (2 + topic + 2) != payload.size())
                return false;
            if (!SendPacket(c, 0x40, {body[2 + topic], body[2 + topic + 1]}))
                return false;
            delivered = true;
        }
    }
    return true;
}

void BM_wComStack_BesideMosquitto(benchmark::State &state)
{
    const uint32_t size = (uint32_t)state.range(0);
    const uint64_t stepMs = size > 400 ? 5 : 1;
    Broker broker;
    if (!StartBroker(&broker)) {
        StopBroker(&broker);
        state.SkipWithError("no mosquitto broker could be started (Debian package: mosquitto)");
        return;
    }
    MqttClient client;
    if (!MqttOpen(&client, broker.port)) {
        StopBroker(&broker);
        state.SkipWithError("the broker did not take the client");
        return;
    }
    Platform_SetClockKind(PlatformClock_Manual, 1767225600000ull, 5000000ull);
    Pipe ab, ba;
    Stack a, b;
    Start(a, &ba, &ab, 0x10);
    Start(b, &ab, &ba, 0x40);
    const std::string body(size, 'q');
    const int count = size > 400 ? 500 : 5000;
    std::vector<double> ours, theirs, ratio;
    bool failed = false;
    for (auto _ : state) {
        for (int round = 0; round < bench_peers::Rounds(15) && !failed; round++) {
            uint64_t passes = 0;
            double start = bench_peers::ThreadCpuSeconds();
            for (int i = 0; i < count && !failed; i++)
                failed = !Exchange(a, b, body, stepMs, &passes);
            const double o = (bench_peers::ThreadCpuSeconds() - start) / count;

            start = bench_peers::ThreadCpuSeconds();
            const double brokerStart = bench_peers::ProcessCpuSeconds(broker.pid);
            for (int i = 0; i < count && !failed; i++)
                failed = !MqttRoundTrip(&client, body);
            const double t = (bench_peers::ThreadCpuSeconds() - start +
                              bench_peers::ProcessCpuSeconds(broker.pid) - brokerStart) /
                             count;
            ours.push_back(o);
            theirs.push_back(t);
            ratio.push_back(o / t);
        }
    }
    close(client.fd);
    StopBroker(&broker);
    Stop(a);
    Stop(b);
    if (failed) {
        state.SkipWithError("an exchange did not complete");
        return;
    }
    state.counters["ns/byte"] = bench_peers::Median(ours) * 1e9 / size;
    state.counters["mosquitto_ns/byte"] = bench_peers::Median(theirs) * 1e9 / size;
    state.counters["us/exchange"] = bench_peers::Median(ours) * 1e6;
    state.counters["mosquitto_us/exchange"] = bench_peers::Median(theirs) * 1e6;
    state.counters["ratio"] = bench_peers::Median(ratio);
    // The fastest round of each side: what each costs when the machine
    // leaves it alone (a shared machine slows both, ours the more).
    state.counters["best_ratio"] = *std::min_element(ours.begin(), ours.end()) /
                                   *std::min_element(theirs.begin(), theirs.end());
}
BENCHMARK(BM_wComStack_BesideMosquitto)->Arg(64)->Arg(4096)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

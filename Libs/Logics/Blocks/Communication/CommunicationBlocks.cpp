// CommunicationBlocks: the carrier, link and network blocks. Each block
// rewrites the hooks between its layer and its neighbours on every pass; the
// framing link is stepped by a priority task, the datagram links by their own
// tasks and by the block's pass.
#include "Libs/Logics/Blocks/Communication/CommunicationBlocks.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "Libs/Logics/Blocks/BlockTerminals.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/UDP/UDPBroadcast.h"
#include "Libs/UDP/UDPMulticast.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLogLimit.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComNetwork.h"

namespace {

// Connects carriers, links and networks through structs of function pointers that live inside the
// block instances. A carrier block publishes open, read, write and close; the data link builds its
// framing link on them; a line between two layers carries lower hooks written by the block below
// and upper hooks written by the block above. Since both sides refresh their half in Work, the
// order in which blocks run matters only for the first passes. A failed start is kept in each
// block's error flag, and one clock guard is shared by the network blocks.
constexpr const char *kCarrier = LogicBlock_CARRIER_LINE;
constexpr const char *kLine = LogicBlock_NETWORK_LINE;
constexpr const char *kBool = LogicBlock_BOOL;

constexpr uint16_t kDefaultUDPPort = 47241;
constexpr uint16_t kDefaultTCPPort = 80;
constexpr uint32_t kDefaultBaud = 115200;

// A number constant as an unsigned whole number up to max; the default when
// it is missing, not a number, or does not fit.
uint32_t WholeConstant(const LogicBlock *block, const char *name, uint32_t fallback, uint32_t max)
{
    double v = 0;
    // The negated range test turns NaN into the fallback as well. Adding 1 to max admits a
    // fraction that the cast then drops: with max 65535, 65535.9 gives 65535 while 65536 gives the
    // fallback.
    if (!LogicBlock_GetConstant_WLDEC(block, name, &v) || !(v >= 0.0 && v < (double)max + 1.0))
        return fallback;
    return (uint32_t)v;
}

// A text constant into s; empty when it is missing or not a text.
int TextConstant(const LogicBlock *block, const char *name, wString *s)
{
    const char *text = "";
    (void)LogicBlock_GetConstant_STRING(block, name, &text);
    // The string is initialized even when the constant is missing, so a failure here means the
    // string itself could not be set up, and the constructors then dispose the block.
    if (wString_Initialize(s, 16) != 0)
        return -1;
    return wString_Set(s, text) == 0 ? 0 : -1;
}

// Turns a null text into an empty one, so callers can pass it on or look at its first character
// without a check.
const char *Text(const wString &s)
{
    return s.text ? s.text : "";
}

// Copies the words the block above put on a line into a layer's upper hooks.
void TakeUpper(wComUpperInterface *hooks, const LogicsNetworkLine &line)
{
    hooks->user = line.upper.user;
    hooks->NextMessage = line.upper.NextMessage;
    hooks->MessageReceived = line.upper.MessageReceived;
    hooks->JSONMessageReceived = line.upper.JSONMessageReceived;
}

// The counterpart of TakeUpper: it tells the block above whom to ask for the largest message size.
// The user pointer must be the object that getMaxSize expects.
void PublishLower(LogicsNetworkLine *line, void *user, int (*getMaxSize)(void *, ComMessage *))
{
    line->lower.user = user;
    line->lower.GetMaxSize = getMaxSize;
}

// ---- serial carrier operations -------------------------------------------------------------

int SerialOpen(void *h)
{
    // These adapters give the Serial functions the void pointer signature of a carrier line. The
    // handle must be a Serial, which holds because the serial carrier pairs them with its own
    // serial member.
    return Serial_Open(static_cast<Serial *>(h));
}
int SerialFlushRX(void *h)
{
    return Serial_FlushRX(static_cast<Serial *>(h));
}
int SerialFlushTX(void *h)
{
    return Serial_FlushTX(static_cast<Serial *>(h));
}
int SerialRead(void *h, uint8_t *buffer, uint32_t size)
{
    return Serial_Read(static_cast<Serial *>(h), buffer, size);
}
int SerialWrite(void *h, const uint8_t *data, uint32_t size)
{
    return Serial_Write(static_cast<Serial *>(h), data, size);
}
int SerialClose(void *h)
{
    return Serial_Close(static_cast<Serial *>(h));
}
int SerialBaud(void *h)
{
    return Serial_GetBaudRate(static_cast<Serial *>(h));
}

// An output row gives the offset of the line struct itself, so a consumer's slot ends up pointing
// into this instance. An input row, as in s_DataLinkIn, gives the offset of a pointer member that
// the wiring fills.
const BlockTerminal s_SerialOut[] = {{kCarrier, "Carrier", offsetof(Logics_SerialCarrier, carrier)}};
const BlockTerminal s_TCPOut[] = {
    {kCarrier, "Carrier", offsetof(Logics_TCPCarrier, carrier)},
    {kBool, "Error", offsetof(Logics_TCPCarrier, error)},
};
const BlockTerminal s_DataLinkIn[] = {
    {kCarrier, "Carrier", offsetof(Logics_wComDataLink, carrierIn)},
    {kBool, "DisableRX", offsetof(Logics_wComDataLink, disableRX)},
    {kBool, "DisableTX", offsetof(Logics_wComDataLink, disableTX)},
};
const BlockTerminal s_DataLinkOut[] = {
    {kLine, "Network", offsetof(Logics_wComDataLink, line)},
    {kBool, "Error", offsetof(Logics_wComDataLink, error)},
};
const BlockTerminal s_UDPOut[] = {
    {kLine, "Network", offsetof(Logics_UDPDataLink, line)},
    {kBool, "Error", offsetof(Logics_UDPDataLink, error)},
};
const BlockTerminal s_NetworkIn[] = {{kLine, "Network", offsetof(Logics_wComNetwork, lineIn)}};
const BlockTerminal s_NetworkOut[] = {
    {kLine, "Network", offsetof(Logics_wComNetwork, line)},
    {kBool, "Error", offsetof(Logics_wComNetwork, error)},
};

// ---- the clock guard ---------------------------------------------------------------------------

struct ClockGuard {
    uint8_t stepped;    // a broadcast of a logic stack has stepped the clock
    uint64_t lastStep;  // monotonic ms of that step
};
// One guard serves all network blocks: a step accepted through one of them holds back the
// broadcasts arriving through the others too.
ClockGuard s_Guard;

// The type of the method is tested before its string is read, and the comparison is bounded by the
// size of the field, so it does not run past it.
bool IsUTCBroadcast(const ComMessage *m)
{
    return m->type == ComMessage_Type_Service && m->method.type == ComValue_Type_STRING &&
           std::strncmp(m->method.value.string, "UTC", sizeof m->method.value.string) == 0;
}

}  // namespace

// Forgets the last step, so the next broadcast is allowed whatever the gap.
void LogicsClock_ResetGuard(void)
{
    s_Guard = ClockGuard{};
}

// Wraps wComNetwork_MessageReceived so that broadcasts cannot step the clock again within
// LogicsClock_STEP_GAP_MS. It sets acceptUTC before the call and compares utc.count before and
// after it to learn whether a time was applied.
int Logics_wComNetwork_MessageReceived(void *network, ComMessage *frame, uint64_t now)
{
    wComNetwork *net = static_cast<wComNetwork *>(network);
    if (!net)
        return wComNetwork_MessageReceived(network, frame, now);
    // The gap is measured on the monotonic clock, because the wall clock is the very thing a
    // broadcast moves.
    const uint64_t mono = SystemMonotonicMS(nullptr);
    // A clock that was never set accepts a broadcast at once; otherwise the first step is free and
    // later ones wait for the gap.
    const bool allowed = !g_SystemTimeMS_IsSet || !s_Guard.stepped || mono - s_Guard.lastStep >= LogicsClock_STEP_GAP_MS;
    net->acceptUTC = allowed ? 1 : 0;
    const uint32_t applied = net->utc.count;
    const int r = wComNetwork_MessageReceived(network, frame, now);
    // Put back at once, so the refusal covers this one frame and does not linger in the network
    // object.
    net->acceptUTC = 1;
    if (net->utc.count != applied) {
        // The clock is left alone within a second of the offer: only a real
        // step uses up the gap.
        const int64_t d = net->utc.lastDifference;
        // Differences are in milliseconds: 400 leaves the guard as it was, while 1500 or -1500
        // starts a new gap.
        if (d >= 1000 || d <= -1000) {
            s_Guard.stepped = 1;
            s_Guard.lastStep = mono;
        }
    } else if (!allowed && r == 1 && frame && IsUTCBroadcast(frame)) {
        // Logged only for a frame that was handled, was a UTC broadcast and met a closed guard;
        // other frames in the gap pass silently.
        VLOG_LIMITED(VLOG_WRN, "wComNetwork",
                     "UTC broadcast refused: a broadcast stepped the clock %llu s ago, the next step may come after %llu s",
                     (unsigned long long)((mono - s_Guard.lastStep) / 1000),
                     (unsigned long long)(LogicsClock_STEP_GAP_MS / 1000));
    }
    return r;
}

// ---- SerialCarrier ------------------------------------------------------------------------------

int Logics_SerialCarrier_GetInputPtr(void *, const char *, const char *, void ***)
{
    return 0;
}

int Logics_SerialCarrier_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return BlockTerminals_Serve(instance, s_SerialOut, type, name, out);
}

// Nothing to do per pass: the data link calls the carrier through the published hooks.
void Logics_SerialCarrier_Work(void *, double, int32_t) {}

// Also the clean-up path of the constructor, so it has to cope with an instance that is only
// partly set up.
void Logics_SerialCarrier_Dispose(void *instance)
{
    Logics_SerialCarrier *c = static_cast<Logics_SerialCarrier *>(instance);
    if (!c)
        return;
    Serial_Dispose(&c->serial);
    wString_Dispose(&c->port);
    WAllocator_Free(c);
}

int Logics_SerialCarrier_Initialize(LogicBlock *block, void **instance)
{
    Logics_SerialCarrier *c = BLOCK_TERMINALS_NEW(Logics_SerialCarrier, SerialCarrier);
    if (!c)
        return -1;
    uint8_t parity = 0;
    (void)LogicBlock_GetConstant_BOOL(block, "Parity", &parity);
    c->parity = parity;
    // Capped at INT32_MAX because the rate is passed on as an int.
    c->baud = WholeConstant(block, "Baud", kDefaultBaud, INT32_MAX);
    c->stopBits = (uint8_t)WholeConstant(block, "StopBits", 1, 255);
    c->dataBits = (uint8_t)WholeConstant(block, "DataBits", 8, 255);
    // The zeroed instance would hold descriptor 0, which is a valid descriptor on POSIX systems.
    // Setting -1 first matters because Dispose can run before Serial_Initialize does, when the
    // port text fails.
    c->serial.descriptor = -1;
    if (TextConstant(block, "Port", &c->port) != 0 ||
        Serial_Initialize(&c->serial, Text(c->port), (int)c->baud, c->parity ? 'y' : 'n', c->dataBits,
                          c->stopBits) != 0) {
        Logics_SerialCarrier_Dispose(c);
        return -1;
    }
    // The handle points into this instance, so the line is usable only while the block lives.
    c->carrier = LogicsCarrierLine{
        .handle = &c->serial,
        .Open = SerialOpen,
        .FlushRX = SerialFlushRX,
        .FlushTX = SerialFlushTX,
        .Read = SerialRead,
        .Write = SerialWrite,
        .Close = SerialClose,
        .BaudRate = SerialBaud,
    };
    *instance = c;
    return 0;
}

// ---- TCPCarrier ---------------------------------------------------------------------------------

int Logics_TCPCarrier_GetInputPtr(void *, const char *, const char *, void ***)
{
    return 0;
}

int Logics_TCPCarrier_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return BlockTerminals_Serve(instance, s_TCPOut, type, name, out);
}

void Logics_TCPCarrier_Work(void *, double, int32_t) {}

void Logics_TCPCarrier_Dispose(void *instance)
{
    Logics_TCPCarrier *c = static_cast<Logics_TCPCarrier *>(instance);
    if (!c)
        return;
    TCPClient_DisposePtr(&c->client);
    wString_Dispose(&c->address);
    WAllocator_Free(c);
}

// A failed address text fails the constructor, but a failed client does not: the block stays with
// Error at 1 and a zeroed carrier. A data link wired to it finds no Read or Write and keeps
// waiting.
int Logics_TCPCarrier_Initialize(LogicBlock *block, void **instance)
{
    Logics_TCPCarrier *c = BLOCK_TERMINALS_NEW(Logics_TCPCarrier, TCPCarrier);
    if (!c)
        return -1;
    if (TextConstant(block, "Address", &c->address) != 0) {
        Logics_TCPCarrier_Dispose(c);
        return -1;
    }
    const uint32_t port = WholeConstant(block, "Port", kDefaultTCPPort, 65535);
    c->port = port;
    if (TCPClient_InitializePtr(Text(c->address), (uint16_t)port, &c->client) != 0) {
        c->client = nullptr;
        c->error = 1;
    } else {
        // The flush and baud rate hooks stay null for TCP, so a user of a carrier line must check
        // them before calling.
        c->carrier = LogicsCarrierLine{
            .handle = c->client,
            .Open = TCPClient_Connect,
            .FlushRX = nullptr,
            .FlushTX = nullptr,
            .Read = TCPClient_Read,
            .Write = TCPClient_Write,
            .Close = TCPClient_Disconnect,
            .BaudRate = nullptr,
        };
    }
    *instance = c;
    return 0;
}

// ---- wComDataLink -------------------------------------------------------------------------------

BLOCK_TERMINALS_SERVE(wComDataLink, s_DataLinkIn, s_DataLinkOut)

int Logics_wComDataLink_TaskWork(StateMachineTask *task, uint64_t now)
{
    Logics_wComDataLink *l = static_cast<Logics_wComDataLink *>(task->context);
    // The task can be stepped before Work has finished starting the link, or after Dispose has
    // cleared the context; both cases do nothing.
    if (l && l->started)
        wComLink_Work(&l->link, now);
    return 0;
}

// Starts in stages: it waits for a usable carrier, then creates the link and its task in one pass,
// and from the next pass on refreshes the hooks. An error ends this for good, as nothing here
// clears the flag.
void Logics_wComDataLink_Work(void *instance, double, int32_t)
{
    Logics_wComDataLink *l = static_cast<Logics_wComDataLink *>(instance);
    if (l->error)
        return;
    if (!l->started) {
        // A missing or unfilled carrier is not an error; the check is repeated on the next pass,
        // so the carrier may be wired or ready later.
        const LogicsCarrierLine *c = static_cast<const LogicsCarrierLine *>(l->carrierIn);
        if (!c || !c->Read || !c->Write)
            return;
        if (wComLink_Initialize(&l->link, c->handle, c->Open, c->Read, c->Write, c->Close) != 0) {
            l->error = 1;
            return;
        }
        l->task = StateMachineWorker_CreatePrio(l, Logics_wComDataLink_TaskWork);
        if (!l->task) {
            l->error = 1;
            return;
        }
        // Set last, so the task leaves the link alone until both the link and the task pointer are
        // in place.
        l->started = 1;
        return;
    }
    PublishLower(&l->line, &l->link, wComLink_GetMaxSize);
    TakeUpper(&l->link.upper, l->line);
    // The input is inverted: reading 1 stops reception, 0 allows it. Unwired, the link's own
    // setting stays, and the same holds for sending below.
    if (l->disableRX)
        l->link.rx.enabled = LogicBlock_ReadBool(l->disableRX, 0) == 0 ? 1 : 0;
    if (l->disableTX)
        l->link.tx.enabled = LogicBlock_ReadBool(l->disableTX, 0) == 0 ? 1 : 0;
}

void Logics_wComDataLink_Dispose(void *instance)
{
    Logics_wComDataLink *l = static_cast<Logics_wComDataLink *>(instance);
    if (!l)
        return;
    // The task goes first: the worker must never step a link whose memory
    // is gone.
    if (l->task) {
        // Cleared before the deletion, so a step that still reads the context finds null and
        // returns.
        l->task->context = nullptr;
        StateMachineWorker_DeleteTask(l->task);
        l->task = nullptr;
    }
    l->started = 0;
    // Runs even if the link was never started; its fields are then still the zeros of the
    // allocation.
    wComLink_Dispose(&l->link);
    WAllocator_Free(l);
}

// Only allocates: the carrier is not known until wiring is done, so Work creates the link.
int Logics_wComDataLink_Initialize(LogicBlock *block, void **instance)
{
    Logics_wComDataLink *l = BLOCK_TERMINALS_NEW(Logics_wComDataLink, wComDataLink);
    if (!l)
        return -1;
    *instance = l;
    return 0;
}

// ---- UDPDataLink --------------------------------------------------------------------------------

int Logics_UDPDataLink_GetInputPtr(void *, const char *, const char *, void ***)
{
    return 0;
}

int Logics_UDPDataLink_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    return BlockTerminals_Serve(instance, s_UDPOut, type, name, out);
}

// Drives whichever datagram client the constructor made. The hooks are refreshed before the client
// works, so messages handled in this pass reach the block currently wired above.
void Logics_UDPDataLink_Work(void *instance, double now, int32_t)
{
    Logics_UDPDataLink *u = static_cast<Logics_UDPDataLink *>(instance);
    if (u->error)
        return;
    const uint64_t ms = now > 0 ? (uint64_t)(now * 1000.0) : 0;
    if (u->multicast) {
        TakeUpper(&u->multicast->upper, u->line);
        PublishLower(&u->line, u->multicast, UDPMulticast_GetMaxSize);
        UDPMulticast_Work(u->multicast, nullptr, ms);
    } else if (u->broadcast) {
        TakeUpper(&u->broadcast->upper, u->line);
        PublishLower(&u->line, u->broadcast, UDPBroadcast_GetMaxSize);
        UDPBroadcast_Work(u->broadcast, nullptr, ms);
    }
}

void Logics_UDPDataLink_Dispose(void *instance)
{
    Logics_UDPDataLink *u = static_cast<Logics_UDPDataLink *>(instance);
    if (!u)
        return;
    // At most one of the two clients exists, and after a failed start neither does, so both calls
    // must accept a null pointer.
    UDPBroadcast_DisposePtr(&u->broadcast);
    UDPMulticast_DisposePtr(&u->multicast);
    wString_Dispose(&u->group);
    WAllocator_Free(u);
}

int Logics_UDPDataLink_Initialize(LogicBlock *block, void **instance)
{
    Logics_UDPDataLink *u = BLOCK_TERMINALS_NEW(Logics_UDPDataLink, UDPDataLink);
    if (!u)
        return -1;
    if (TextConstant(block, "GroupIP", &u->group) != 0) {
        Logics_UDPDataLink_Dispose(u);
        return -1;
    }
    const uint16_t port = (uint16_t)WholeConstant(block, "Port", kDefaultUDPPort, 65535);
    u->port = port;
    // A group address selects multicast and its absence selects broadcast. The choice is made
    // once, and Work later follows whichever pointer is set.
    const bool multicast = Text(u->group)[0] != '\0';
    const int r = multicast ? UDPMulticast_InitializePtr(Text(u->group), port, &u->multicast)
                            : UDPBroadcast_InitializePtr(nullptr, port, &u->broadcast);
    // The block is kept with Error at 1 and 0 is returned, so the application still loads and can
    // react to the output. The pointers are cleared so that Dispose finds no client.
    if (r != 0) {
        u->multicast = nullptr;
        u->broadcast = nullptr;
        VLOG(VLOG_ERR, "UDPDataLink", "LogicsUDPDataLink: Failed to initialize %s client! Errorcode: %i",
             multicast ? "UDPMulticast" : "UDPBroadcast", r);
        u->error = 1;
    }
    *instance = u;
    return 0;
}

// ---- wComNetwork --------------------------------------------------------------------------------

BLOCK_TERMINALS_SERVE(wComNetwork, s_NetworkIn, s_NetworkOut)

void Logics_wComNetwork_Work(void *instance, double, int32_t)
{
    Logics_wComNetwork *n = static_cast<Logics_wComNetwork *>(instance);
    if (n->error)
        return;
    // Sits in the middle of a stack: it writes its own functions into the line below and copies
    // that line's lower hooks. If the block below has not run yet, those are still null and are
    // picked up on a later pass. With no line wired, the network keeps its previous lower hooks.
    if (LogicsNetworkLine *below = static_cast<LogicsNetworkLine *>(n->lineIn)) {
        below->upper.user = n->network;
        below->upper.NextMessage = wComNetwork_NextMessage;
        // The guarded wrapper is installed here instead of wComNetwork_MessageReceived; replacing
        // it would let each broadcast step the clock.
        below->upper.MessageReceived = Logics_wComNetwork_MessageReceived;
        below->upper.JSONMessageReceived = nullptr;
        n->network->lower.user = below->lower.user;
        n->network->lower.GetMaxSize = below->lower.GetMaxSize;
    }
    // The network's own line is handled the same way, which lets another network block be stacked
    // on top.
    TakeUpper(&n->network->upper, n->line);
    PublishLower(&n->line, n->network, wComNetwork_GetMaxSize);
}

void Logics_wComNetwork_Dispose(void *instance)
{
    Logics_wComNetwork *n = static_cast<Logics_wComNetwork *>(instance);
    if (!n)
        return;
    wComNetwork_DisposePtr(&n->network);
    WAllocator_Free(n);
}

int Logics_wComNetwork_Initialize(LogicBlock *block, void **instance)
{
    Logics_wComNetwork *n = BLOCK_TERMINALS_NEW(Logics_wComNetwork, wComNetwork);
    if (!n)
        return -1;
    // A failed network leaves the block alive with Error at 1. Work returns early on that flag,
    // which is what protects its unchecked uses of the network pointer.
    if (wComNetwork_InitializePtr(&n->network) != 0) {
        n->network = nullptr;
        n->error = 1;
    }
    *instance = n;
    return 0;
}

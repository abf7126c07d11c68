/*
 * Moves files between the unit and a remote server, one drupClientFile per path, each a state
 * machine that drupClient_Work steps on every pass. To send, a transfer asks over the encrypted
 * cloud session for a URL and keys, then PUTs the file; to receive, it fetches a known URL into a
 * scratch file. Callbacks mostly just set the state, and the next pass acts on it. A ticket stands
 * between each running request and its transfer, so either may end first. Holders are registered
 * pointers that keep a transfer alive; without one it expires after the watchdog time.
 */
#include "Libs/Bundles/drupClient.h"

#include <cstdio>
#include <strings.h>
#include <cstring>
#include <initializer_list>

#include "Libs/Buffer.h"
#include "Libs/EventHooks.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/HTTP/yuarel.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/hex.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"
#include "Libs/wCom/wComSession_Encrypt.h"

// Set before drupClient_Start runs and cleared as the last step of drupClient_Dispose, because
// Start, Stop and EndTicket reach the client through it. A held transfer can outlive it, so the
// helpers check for null.
drupClient *g_DrupClient = nullptr;

// An HTTP request's link to its transfer: the transfer lets go of it when it
// goes away first, and the request's last event frees it.
struct drupClientTicket {
    // Null once the transfer has gone away (LetGo); both callbacks test it before they touch the
    // transfer.
    drupClientFile *file;
    uint8_t kind;        // Ticket_*
    // Kept in the ticket and not in the transfer, so that HttpEvent can still remove the partial
    // file after the transfer was freed.
    char scratch[1024];  // a download's scratch file
};

namespace {

const char s_Tag[] = "drupClientFile";

// The kind decides who ends the ticket: a request ticket is listed in the client's requests and
// ends on the REMOVED event or in drupClient_Stop; the two HTTP kinds are in no list and end on
// the first event that is not progress.
enum { Ticket_Request = 0, Ticket_Upload = 1, Ticket_Download = 2 };
#define DRUP_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// Creates the client on first use. A result that is not null does not mean a connection:
// drupClient_Initialize returns 0 even when drupClient_Start failed.
drupClient *Client()
{
    if (!g_DrupClient && drupClient_Initialize() != 0)
        return nullptr;
    return g_DrupClient;
}

bool FileExists(const char *path)
{
    FILE *f = nullptr;
    if (File_Open(&f, path, "rb") != 0)
        return false;
    File_Close(f);
    return true;
}

// Does nothing with the events; the hook it is registered under is kept in the client so that
// drupClient_Stop can take it off again.
int HookEvent(EventHooks *, int32_t, EventHook *, void *)
{
    return 0;
}

int PlainReceived(void *, ComMessage *message, uint64_t)
{
    ComMessage_Print("drupClient_MessageReceived", message);
    return 0;
}

// Logs only messages whose method is not a STRING, and never sets a reply.
int JsonReceived(void *, ComMessage *message, json_t *, json_t **, uint64_t)
{
    if (message && message->method.type != ComValue_Type_STRING)
        ComMessage_Print("drupClient_JSONMessageReceived", message);
    return 0;
}

// Succeeds only when both the sync and the close succeed, since a download must not take its final
// name before its bytes are on the disk.
bool SyncFile(const char *path)
{
    FILE *f = nullptr;
    if (File_Open(&f, path, "rb") != 0)
        return false;
    const bool synced = File_SyncHandle(f) == 0;
    return File_Close(f) == 0 && synced;
}

// ---- the answer to "req" -----------------------------------------------------------

drupClientTicket *NewTicket(drupClientFile *f, uint8_t kind)
{
    auto *t = (drupClientTicket *)WAllocator_Alloc(sizeof(drupClientTicket));
    if (!t)
        return nullptr;
    t->file = f;
    t->kind = kind;
    // A request ticket must be in the requests list, or drupClient_Stop could not find it to
    // withdraw its callbacks; without a client, or when the list cannot take it, no ticket is
    // made.
    if (kind == Ticket_Request && (!g_DrupClient || LinkedList_AddLast(&g_DrupClient->requests, t) != 0)) {
        WAllocator_Free(t);
        return nullptr;
    }
    (kind == Ticket_Request ? f->request : f->http) = t;
    return t;
}

// Ends a ticket: its transfer no longer points to it, and it is freed.
void EndTicket(drupClientTicket *t)
{
    // Clears the one field that points to this ticket. For a request this also opens the way for
    // the next one, as SendRequest waits while f->request is set.
    if (t->file)
        (t->kind == Ticket_Request ? t->file->request : t->file->http) = nullptr;
    if (t->kind == Ticket_Request && g_DrupClient)
        (void)LinkedList_Remove(&g_DrupClient->requests, t);
    WAllocator_Free(t);
}

// Takes the events of one "req" message. Timeout, error and response only change the transfer's
// state; the ticket stays valid through all of them and is freed on REMOVED alone, so no other
// branch may end it.
int Answered(void *user, uint32_t event, ComMessage *, ComMessage *answer, uint64_t)
{
    auto *ticket = (drupClientTicket *)user;
    if (event == ComMessage_Event_REMOVED) {
        EndTicket(ticket);
        return 0;
    }
    drupClientFile *f = ticket->file;
    // The transfer is gone: a response is still reported as taken (1), but nothing in it is read.
    if (!f)
        return event == ComMessage_Event_RESPONSE ? 1 : 0;
    // Work turns this state back into Request, yet the new request goes out only after REMOVED has
    // cleared f->request.
    if (event == ComMessage_Event_TIMEOUT) {
        f->state = drupClientFile_State_RequestTimeout;
        return 0;
    }
    if (event == ComMessage_Event_ERROR) {
        f->state = drupClientFile_State_Error;
        return 0;
    }
    if (event != ComMessage_Event_RESPONSE || !answer)
        return 0;
    // Body layout: version (1), signed result code, URL text, 16 bytes of read key and, for code 0
    // only, 16 bytes of write key. Everything is read into locals first, so a short answer leaves
    // the transfer's URL and keys as they were.
    Buffer *b = &answer->body;
    uint8_t version = 0;
    int8_t code = -1;
    if (Buffer_ReadUInt8(b, &version) != 0 || version != 1 || Buffer_ReadInt8(b, &code) != 0) {
        f->state = drupClientFile_State_Failed;
        return 1;
    }
    // Code 0 means the file has to be uploaded, code 1 that the server has it already; other codes
    // fail the transfer, and Work retries it later.
    if (code != 0 && code != 1) {
        DRUP_LOG(VLOG_ERR, "Failed to request a drupTransfer! Server returned errorcode: %i", (int)code);
        f->state = drupClientFile_State_Failed;
        return 1;
    }
    char *url = nullptr;
    if (Buffer_ReadString(b, &url) != 0 || !url) {
        DRUP_LOG(VLOG_ERR, "Failed to read url from drupServer response!");
        f->state = drupClientFile_State_Failed;
        return 1;
    }
    uint8_t readKey[16], writeKey[16] = {};
    if (Buffer_ReadBuffer(b, readKey, 16) != 16) {
        DRUP_LOG(VLOG_ERR, "Failed to read readKey from drupServer response!");
        f->state = drupClientFile_State_Failed;
        return 1;
    }
    if (code == 0 && Buffer_ReadBuffer(b, writeKey, 16) != 16) {
        DRUP_LOG(VLOG_ERR, "Failed to read writeKey from drupServer response!");
        f->state = drupClientFile_State_Failed;
        return 1;
    }
    if (wString_Set(&f->url, url) != 0) {
        f->state = drupClientFile_State_Failed;
        return 1;
    }
    std::memcpy(f->readKey, readKey, 16);
    std::memcpy(f->writeKey, writeKey, 16);
    // Code 1 goes to Stored, which Work turns into Done without any HTTP; code 0 goes to Upload,
    // where the next pass starts the PUT.
    f->state = code == 1 ? drupClientFile_State_Stored : drupClientFile_State_Upload;
    return 1;
}

// ---- HTTP ----------------------------------------------------------------------------

void HttpEvent(void *user, int event, SimpleHTTPClient *client)
{
    auto *ticket = (drupClientTicket *)user;
    drupClientFile *f = ticket->file;
    if (event == SimpleHTTPClient_Event_Progress) {
        // A length that is unknown or zero leaves the progress unchanged and avoids a division by
        // zero. With 250 of 1000 bytes transferred the result is 25.0.
        if (f && client && client->contentLength > 0)
            f->progress = (float)client->transferred / (float)client->contentLength * 100.0f;
        return;
    }
    bool done = event == SimpleHTTPClient_Event_Done;
    if (ticket->kind == Ticket_Download) {
        // The download lands on its scratch name and takes the file's name
        // whole, synced, or not at all; nobody wants it once its transfer
        // went away.
        done = done && f && SyncFile(ticket->scratch) && File_Rename(ticket->scratch, f->path.text) == 0;
        // Syncing the parent folder makes the rename itself durable; syncing the file covers only
        // its contents.
        if (done)
            File_SyncParentDirectory(Folder_GetFullPath(f->path.text));
        else
            (void)File_Remove(ticket->scratch);
    }
    if (f) {
        if (done) {
            f->progress = 100.0f;
            f->state =
                ticket->kind == Ticket_Upload ? drupClientFile_State_Uploaded : drupClientFile_State_Downloaded;
        } else {
            // Failed covers a failed sync or rename as well as a failed transfer, and leads to a
            // retry after drupClient_RETRY_MS.
            f->state = drupClientFile_State_Failed;
        }
    }
    EndTicket(ticket);
}

// The upload URL: the server URL's scheme, host, port and path under the
// write key. The key is a secret: a URL that is not HTTPS gets none (logged).
bool UploadURL(drupClientFile *f, char *out, size_t size)
{
    yuarel parts{};
    if (yuarel_init(&parts, f->url.text) != 0 || !parts.host || !parts.scheme) {
        yuarel_dispose(&parts);
        DRUP_LOG(VLOG_ERR, "drupServer returned a URL that does not parse: \"%s\"", f->url.text);
        return false;
    }
    if (strcasecmp(parts.scheme, "https") != 0) {
        DRUP_LOG(VLOG_ERR, "drupServer returned a %s URL: the write key goes over https only", parts.scheme);
        yuarel_dispose(&parts);
        return false;
    }
    // Only host, port and path are carried over; a query in the server's URL is dropped and the
    // key takes its place. Port 443 and path "up/7" give ":443/up/7?key=" and 32 hexadecimal
    // characters after the host.
    const int n = std::snprintf(out, size, "https://%s:%d/%s?key=%s", parts.host, (int)parts.port,
                                parts.path ? parts.path : "", hex_toString(f->writeKey, 16));
    // Disposed only after the formatting, which still reads the host and path from the parsed
    // parts.
    yuarel_dispose(&parts);
    // A length of size or more means the text was cut, which would cut the key, so it counts as
    // failure.
    return n > 0 && (size_t)n < size;
}

// The ticket is made only once the URL is good. After a successful PUT call it belongs to
// HttpEvent; when the call fails it is ended here.
void StartUpload(drupClientFile *f)
{
    char url[1024];
    drupClientTicket *t = nullptr;
    if (!UploadURL(f, url, sizeof url) || !(t = NewTicket(f, Ticket_Upload))) {
        f->state = drupClientFile_State_Failed;
        return;
    }
    if (SimpleHTTPClient_PUT(url, f->path.text, drupClient_HTTP_TIMEOUT_MS, HttpEvent, t) != 0) {
        EndTicket(t);
        f->state = drupClientFile_State_Failed;
        return;
    }
    f->state = drupClientFile_State_Uploading;
}

void StartDownload(drupClientFile *f)
{
    SimpleHTTPClient_Config c{};
    std::snprintf(c.url, sizeof c.url, "%s", f->url.text ? f->url.text : "");
    c.timeoutMs = drupClient_HTTP_TIMEOUT_MS;
    c.onEvent = HttpEvent;
    // The expected hash is copied when the download starts, so drupClientFile_ExpectMD5 has no
    // effect on one already running.
    if (f->checkMd5)
        std::memcpy(c.md5, f->md5, sizeof c.md5);
    drupClientTicket *t = NewTicket(f, Ticket_Download);
    if (!t) {
        f->state = drupClientFile_State_Failed;
        return;
    }
    // The scratch name is the final path with ".tmp" added, so it lies in the same folder and can
    // be renamed into place. A name that would not fit is refused, as a cut one could name another
    // file.
    if (std::snprintf(t->scratch, sizeof t->scratch, "%s.tmp", f->path.text ? f->path.text : "") >=
        (int)sizeof t->scratch) {
        EndTicket(t);
        f->state = drupClientFile_State_Failed;
        return;
    }
    // Copies as many bytes as filePath holds, so scratch must never be made smaller than that
    // field.
    std::memcpy(c.filePath, t->scratch, sizeof c.filePath);
    c.user = t;
    if (SimpleHTTPClient_DOWNLOAD(&c) != 0) {
        EndTicket(t);
        f->state = drupClientFile_State_Failed;
        return;
    }
    f->state = drupClientFile_State_Downloading;
}

// ---- the request ------------------------------------------------------------------------

void SendRequest(drupClientFile *f)
{
    drupClient *client = f->client;
    // (A request that is over but not yet out of the queue is waited for.)
    if (!client || !client->session || !client->session->session || f->request ||
        client->session->session->encryptionState != wComSession_Encryption_Encrypted)
        return;
    FILE *file = nullptr;
    const int opened = File_Open(&file, f->path.text, "r+b");
    if (opened != 0) {
        DRUP_LOG(VLOG_ERR, "File_Open(\"%s\") failed! (%i)", f->path.text, opened);
        // Unlike Failed, Error is not retried by Work: the transfer stays there until
        // drupClientFile_Send is called or it expires without holders.
        f->state = drupClientFile_State_Error;
        return;
    }
    uint8_t md5[16];
    const int64_t size = File_GetSize(file);
    // The size is tested before hashing, so that a file over the limit is not read through just to
    // be refused.
    const bool hashed = size >= 0 && size <= drupClient_FILE_MAX && File_Hash(file, nullptr, md5) == 0;
    File_Close(file);
    if (!hashed) {
        f->state = drupClientFile_State_Error;
        return;
    }
    ComMessage *m = nullptr;
    drupClientTicket *t = nullptr;
    if (CloudClientSession_CreateMessage(client->session, ComMessage_Type_Request, "req", -1, &m) != 0 ||
        !m || !(t = NewTicket(f, Ticket_Request))) {
        // The message may exist although its ticket could not be made; then it is destroyed here,
        // since nothing was sent.
        if (m)
            wComSession_DestroyMessage(client->session->session, m);
        f->state = drupClientFile_State_Error;
        return;
    }
    // Body layout: version (1), size, a byte of 1, the 16 bytes of MD5 and the path. The order is
    // part of the protocol.
    const bool written = Buffer_AddUInt8(&m->body, 1) == 0 && Buffer_AddUInt32(&m->body, (uint32_t)size) == 0 &&
                         Buffer_AddUInt8(&m->body, 1) == 0 && Buffer_AddBuffer(&m->body, md5, 16) == 0 &&
                         Buffer_AddString(&m->body, f->path.text) == 0;
    // Until the send succeeds, message and ticket are released here; afterwards the ticket belongs
    // to Answered.
    if (!written || CloudClientSession_SendMessage(client->session, m, drupClient_REQUEST_TIMEOUT_MS,
                                                   drupClient_REQUEST_TRIES, Answered, t) != 0) {
        wComSession_DestroyMessage(client->session->session, m);
        EndTicket(t);
        f->state = drupClientFile_State_Error;
        return;
    }
    f->state = drupClientFile_State_Requested;
}

drupClientFile *NewFile(void)
{
    auto *f = (drupClientFile *)WAllocator_Alloc(sizeof(drupClientFile));
    if (!f)
        return nullptr;
    // Zeroing gives the defaults the other code relies on: no tickets, no client, a deadline still
    // to be set and no retry delay.
    std::memset(f, 0, sizeof *f);
    if (wString_Initialize(&f->path, 64) != 0 || wString_Initialize(&f->url, 128) != 0) {
        wString_Dispose(&f->path);
        WAllocator_Free(f);
        return nullptr;
    }
    LinkedList_Initialize(&f->holders);
    return f;
}

// Requests still running for a transfer that goes away report to nobody.
void LetGo(drupClientFile *f)
{
    for (drupClientTicket *t : {f->request, f->http})
        if (t)
            t->file = nullptr;
    f->request = f->http = nullptr;
}

}  // namespace

// ---- the client ---------------------------------------------------------------------

int drupClient_Initialize(void)
{
    if (g_DrupClient)
        return 0;
    auto *c = (drupClient *)WAllocator_Alloc(sizeof(drupClient));
    if (!c)
        return -1;
    std::memset(c, 0, sizeof *c);
    (void)ComValue_Parse(drupClient_NETWORK, &c->networkId);
    LinkedList_Initialize(&c->queue);
    LinkedList_Initialize(&c->requests);
    c->task = StateMachineWorker_CreateTask(c, drupClient_Work, "drupClient", nullptr);
    // Must come before drupClient_Start, which works on the global. A failed start is not fatal:
    // transfers wait in Request, and drupClient_Start can be called again.
    g_DrupClient = c;
    (void)drupClient_Start();
    return 0;
}

int drupClient_Start(void)
{
    drupClient *c = g_DrupClient;
    if (!c)
        return -1;
    if (c->network)
        return 1;
    if (CloudClient_NewNetwork(nullptr, &c->networkId, &c->network) != 0) {
        c->network = nullptr;
        return -1;
    }
    ComValue function, channel, remote;
    ComValue_Clear(&function);
    ComValue_Clear(&channel);
    ComValue_Clear(&remote);
    (void)ComValue_Parse("STRING(Core)", &function);
    (void)ComValue_Parse("STRING(Drup)", &channel);
    (void)ComValue_Parse(drupClient_SERVER, &remote);
    // Without a usable session the network is given up too, because a network that is set makes
    // drupClient_Start return 1 at once.
    if (CloudClientNetwork_OpenSession(c->network, &function, &channel, &remote, &c->session) != 0 || !c->session ||
        !c->session->session) {
        c->session = nullptr;
        CloudClient_RemoveNetwork(nullptr, &c->network);
        return -1;
    }
    wComSession *s = c->session->session;
    c->hook = EventHooks_Hook(&s->events, c, HookEvent);
    (void)wComSession_Encrypt(s);
    s->upper.user = c;
    s->upper.MessageReceived = PlainReceived;
    s->upper.JSONMessageReceived = JsonReceived;
    return 0;
}

// Takes the connection down but leaves the queue alone, so transfers wait in Request until the
// next drupClient_Start. The order matters: hook and callbacks go while the session still exists,
// then the session, then its network.
void drupClient_Stop(void)
{
    drupClient *c = g_DrupClient;
    if (!c)
        return;
    wComSession *s = c->session ? c->session->session : nullptr;
    if (s && c->hook)
        (void)EventHooks_Unhook(&s->events, c->hook);
    // Requests still in flight answer nobody once the session is gone.
    while (auto *t = (drupClientTicket *)LinkedList_GetFirst(&c->requests)) {
        // The callbacks carry the ticket as their user pointer, so they are withdrawn before it is
        // freed. EndTicket then takes it off the list, which is what lets the loop finish.
        if (s && s->device && s->device->transport)
            wComTransport_RemoveCallbacks(s->device->transport, t);
        EndTicket(t);
    }
    c->hook = nullptr;
    if (c->network && c->session)
        CloudClientNetwork_CloseSession(c->network, c->session);
    c->session = nullptr;
    if (c->network)
        CloudClient_RemoveNetwork(nullptr, &c->network);
    c->network = nullptr;
}

void drupClient_Dispose(void)
{
    drupClient *c = g_DrupClient;
    if (!c)
        return;
    // The task goes first, so that drupClient_Work cannot step through a queue that is being
    // emptied.
    if (c->task)
        StateMachineWorker_DeleteTask(c->task);
    drupClient_Stop();
    // Held transfers are their holders' to free; nobody else would free one
    // that nobody holds.
    while (auto *f = (drupClientFile *)LinkedList_RemoveFirst(&c->queue)) {
        // A held transfer outlives the client, so its pointer back must not dangle.
        f->client = nullptr;
        if (f->holders.count == 0)
            drupClientFile_DisposePtr(&f);
    }
    LinkedList_Dispose(&c->queue);
    LinkedList_Dispose(&c->requests);
    WAllocator_Free(c);
    g_DrupClient = nullptr;
}

int drupClient_Work(StateMachineTask *, uint64_t now)
{
    drupClient *c = g_DrupClient;
    if (!c)
        return 0;
    for (LinkedListNode *n = c->queue.first; n;) {
        auto *f = (drupClientFile *)n->item;
        // The next node is taken before the work, as disposing an expired transfer removes its own
        // node from the queue.
        n = n->next;
        drupClientFile_Work(f, now);
        if (f->state == drupClientFile_State_Expired)
            drupClientFile_DisposePtr(&f);
    }
    return 0;
}

// ---- transfers ----------------------------------------------------------------------

int drupClient_QueueFile(drupClientFile *file)
{
    drupClient *c = Client();
    if (!c || !file)
        return -1;
    // Queuing a transfer twice is harmless and counts as success.
    if (LinkedList_IndexOf(&c->queue, file) >= 0)
        return 0;
    if (c->queue.count > (int32_t)drupClient_QUEUE_MAX)
        return -2;
    if (LinkedList_AddLast(&c->queue, file) != 0)
        return -2;
    file->client = c;
    return 0;
}

void drupClient_DequeueFile(drupClientFile *file)
{
    if (!file || !g_DrupClient)
        return;
    (void)LinkedList_Remove(&g_DrupClient->queue, file);
}

// Finds a queued transfer by its exact path text. Returns 0 when found, 1 when not; the result is
// borrowed, and only drupClientFile_Attach keeps it from expiring.
int drupClient_GetFile(const char *path, drupClientFile **out)
{
    drupClient *c = Client();
    if (!c || !path)
        return 1;
    for (LinkedListNode *n = c->queue.first; n; n = n->next) {
        auto *f = (drupClientFile *)n->item;
        if (f->path.text && std::strcmp(f->path.text, path) == 0) {
            if (out)
                *out = f;
            return 0;
        }
    }
    return 1;
}

// Makes a sending transfer and queues it. The file need not exist yet: then the state is WaitFile
// and Work looks for it on every pass. Returns -1 on failure and -2 for a file over the limit.
int drupClientFile_InitializePtr(const char *path, drupClientFile **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    drupClientFile *f = NewFile();
    if (!f)
        return -1;
    if (drupClient_QueueFile(f) != 0) {
        drupClientFile_DisposePtr(&f);
        return -1;
    }
    bool exists = false;
    if (path) {
        if (wString_Set(&f->path, path) != 0) {
            drupClientFile_DisposePtr(&f);
            return -1;
        }
        FILE *file = nullptr;
        if (File_Open(&file, path, "r+b") == 0) {
            exists = true;
            const int64_t size = File_GetSize(file);
            File_Close(file);
            if (size < 0 || size > drupClient_FILE_MAX) {
                drupClientFile_DisposePtr(&f);
                return -2;
            }
            f->size = (int32_t)size;
        }
    } else {
        // Without a path, Work never leaves WaitFile by itself.
        f->noPath = 1;
    }
    // The Send that follows moves Created on to Request but refuses WaitFile, which keeps waiting
    // for the file.
    f->state = exists ? drupClientFile_State_Created : drupClientFile_State_WaitFile;
    (void)drupClientFile_Send(f);
    *out = f;
    return 0;
}

int drupClientFile_InitializeReceivePtr(const char *path, const char *url, drupClientFile **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (!path || !url)
        return -3;
    drupClientFile *f = NewFile();
    if (!f)
        return -1;
    if (drupClient_QueueFile(f) != 0 || wString_Set(&f->path, path) != 0 || wString_Set(&f->url, url) != 0) {
        drupClientFile_DisposePtr(&f);
        return -1;
    }
    f->receive = 1;
    f->state = drupClientFile_State_Download;
    *out = f;
    return 0;
}

// Shares the queued transfer of the same path or makes a new one, then registers the holder; two
// callers for one path thus cause one transfer.
int drupClient_OpenFile(const char *path, drupClientFile **holder)
{
    if (!holder)
        return -1;
    drupClientFile *f = nullptr;
    if (drupClient_GetFile(path, &f) != 0 && drupClientFile_InitializePtr(path, &f) != 0)
        return -1;
    drupClientFile_Attach(f, holder);
    return 0;
}

int drupClient_OpenFileForReceive(const char *path, const char *url, drupClientFile **holder)
{
    if (!path || !url || !holder)
        return -2;
    drupClientFile *f = nullptr;
    // The URL is used only for a new transfer; one already queued for the path is joined as it
    // stands.
    if (drupClient_GetFile(path, &f) != 0 && drupClientFile_InitializeReceivePtr(path, url, &f) != 0)
        return -1;
    drupClientFile_Attach(f, holder);
    return 0;
}

void drupClient_CloseFile(drupClientFile **holder)
{
    if (holder && *holder)
        drupClientFile_Detach(*holder, holder);
}

// Registers the address of the caller's pointer, so that disposing the transfer can null it. That
// pointer must therefore stay at its address until it is detached.
void drupClientFile_Attach(drupClientFile *file, drupClientFile **holder)
{
    if (!file || !holder)
        return;
    // Zero makes the next Work pass set a fresh watchdog time.
    file->deadline = 0;
    if (LinkedList_IndexOf(&file->holders, holder) < 0)
        (void)LinkedList_AddLast(&file->holders, holder);
    *holder = file;
}

// Frees nothing: once the last holder is gone, Work expires the transfer at its deadline, which
// may already have passed while it was held.
void drupClientFile_Detach(drupClientFile *file, drupClientFile **holder)
{
    if (!file || !holder)
        return;
    (void)LinkedList_Remove(&file->holders, holder);
    *holder = nullptr;
}

// Asks for the file to be sent, or sent again after Done or Error. Returns 0 when a request is
// due, 1 when one is already under way and -2 while the file is still awaited.
int drupClientFile_Send(drupClientFile *file)
{
    if (!file)
        return -1;
    switch (file->state) {
    case drupClientFile_State_Request:
    case drupClientFile_State_Requested:
    case drupClientFile_State_Uploading:
        return 1;
    case drupClientFile_State_WaitFile:
        return -2;
    default:
        file->state = drupClientFile_State_Request;
        return 0;
    }
}

// Call it after opening a receiving transfer and before the next Work pass, which may start the
// download.
int drupClientFile_ExpectMD5(drupClientFile *file, const uint8_t md5[16])
{
    if (!file || !file->receive || !md5)
        return -1;
    std::memcpy(file->md5, md5, sizeof file->md5);
    file->checkMd5 = 1;
    return 0;
}

int drupClientFile_Receive(drupClientFile *file)
{
    if (!file || !file->receive)
        return -1;
    if (file->state == drupClientFile_State_Download || file->state == drupClientFile_State_Downloading)
        return 1;
    file->state = drupClientFile_State_Download;
    return 0;
}

// The text lies in one static buffer that the next call overwrites. With which equal to 1 it
// carries the write key, otherwise the read key.
const char *drupClientFile_GetURL(drupClientFile *file, int which)
{
    static char s_Url[1200];
    if (!file)
        return "";
    std::snprintf(s_Url, sizeof s_Url, "%s?key=%s", file->url.text ? file->url.text : "",
                  hex_toString(which == 1 ? file->writeKey : file->readKey, 16));
    return s_Url;
}

void drupClientFile_Work(drupClientFile *f, uint64_t now)
{
    if (!f)
        return;
    if (f->deadline == 0)
        f->deadline = now + drupClient_WATCHDOG_MS;
    // During a retry delay nothing below runs, not even the expiry check, so an unheld transfer is
    // not disposed before the delay ends.
    if (f->notBefore) {
        if (now < f->notBefore)
            return;
        f->notBefore = 0;
    }
    switch (f->state) {
    case drupClientFile_State_WaitFile:
        if (!f->noPath && FileExists(f->path.text))
            f->state = drupClientFile_State_Request;
        break;
    case drupClientFile_State_Request:
        SendRequest(f);
        break;
    case drupClientFile_State_RequestTimeout:
        DRUP_LOG(VLOG_ERR, "drupClient failed to send file! Timeout occured when requesting to send file!");
        f->state = drupClientFile_State_Request;
        break;
    case drupClientFile_State_Upload:
        StartUpload(f);
        break;
    case drupClientFile_State_Unused:
        f->state = drupClientFile_State_Error;
        break;
    case drupClientFile_State_Stored:
    case drupClientFile_State_Uploaded:
    case drupClientFile_State_Downloaded:
        f->state = drupClientFile_State_Done;
        break;
    // A failure at time t sets notBefore to t + drupClient_RETRY_MS. The first pass at or after
    // that time clears it and leaves RetryWait for Download or Request, and the pass after that
    // starts the new attempt.
    case drupClientFile_State_Failed:
        f->notBefore = now + drupClient_RETRY_MS;
        f->state = drupClientFile_State_RetryWait;
        break;
    case drupClientFile_State_RetryWait:
        f->state = f->receive ? drupClientFile_State_Download : drupClientFile_State_Request;
        break;
    case drupClientFile_State_Download:
        StartDownload(f);
        break;
    default:
        break;
    }
    if (f->holders.count == 0 && now >= f->deadline) {
        // While a request or HTTP transfer is running, the deadline moves one watchdog period on
        // instead; any other state, Done and Error included, expires, and drupClient_Work disposes
        // it in the same pass.
        if (f->state == drupClientFile_State_Requested || f->state == drupClientFile_State_Uploading ||
            f->state == drupClientFile_State_Downloading) {
            f->deadline = now + drupClient_WATCHDOG_MS;
            DRUP_LOG(VLOG_WRN, "Pushed drupFile timeout 10 seconds forward!");
        } else {
            f->state = drupClientFile_State_Expired;
        }
    }
}

// Releases what the transfer owns but not its memory. All holders become null, and running
// requests are not cancelled, only cut off: a download still in flight later finds no transfer and
// removes its scratch file.
void drupClientFile_Dispose(drupClientFile *file)
{
    if (!file)
        return;
    while (auto **holder = (drupClientFile **)LinkedList_RemoveFirst(&file->holders))
        *holder = nullptr;
    LinkedList_Dispose(&file->holders);
    LetGo(file);
    drupClient_DequeueFile(file);
    wString_Dispose(&file->path);
    wString_Dispose(&file->url);
}

// The argument must not be an attached holder: drupClientFile_Dispose nulls the holders, and the
// pointer is read again afterwards to free the memory.
void drupClientFile_DisposePtr(drupClientFile **file)
{
    if (!file || !*file)
        return;
    drupClientFile_Dispose(*file);
    WAllocator_Free(*file);
    *file = nullptr;
}

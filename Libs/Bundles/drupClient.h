// drupClient: moves files between the data volume and the maker's
// file-transfer server.
//
// Sending a file takes two steps: over an encrypted session of the device
// protocol the unit asks the server for a transfer of the file ("req": its
// size and MD5, its path), and the server answers with the file's URL and
// keys; the unit then uploads the file with an HTTP PUT under the write key,
// and hands out the URL with the read key to whoever reads the file.
// Receiving a file is an HTTP download from a URL the caller gives. Every
// file in flight is a drupClientFile in one queue that one task advances.
//
// Callers hold transfers through holder slots (drupClient_OpenFile, ...):
// while a transfer has holders it never expires; once the last holder lets
// go, a transfer that is not moving bytes expires after 10 s and is freed.
//
// The upload goes to the scheme, host, port and path of the server's URL,
// and only over HTTPS (the server checked against the CA bundle): the write
// key in its query is a secret. A receiving transfer whose MD5 is known
// (drupClientFile_ExpectMD5) keeps a download only when it matches.
//
// One thread (the main loop). Log tag "drupClientFile".
#pragma once

#include <cstdint>

#include "Libs/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/wString.h"

struct CloudClientNetwork;
struct CloudClientSession;
struct EventHook;
struct StateMachineTask;
struct drupClientFile;

constexpr const char *drupClient_NETWORK = "UUID(019b54a7-fbc4-6df7-af37-1f020c52e6ba)";
constexpr const char *drupClient_SERVER = "UUID(53455256-0000-0000-0000-445255500a01)";
constexpr uint32_t drupClient_QUEUE_MAX = 1000;        // a new transfer is refused above this count
constexpr int32_t drupClient_FILE_MAX = 10485760;     // the largest file sent (10 MiB)
constexpr uint64_t drupClient_WATCHDOG_MS = 10000;
constexpr uint64_t drupClient_RETRY_MS = 5000;
constexpr uint64_t drupClient_REQUEST_TIMEOUT_MS = 4000;
constexpr int32_t drupClient_REQUEST_TRIES = 4;
constexpr uint64_t drupClient_HTTP_TIMEOUT_MS = 10000;

enum drupClientFile_State : uint32_t {
    drupClientFile_State_Created = 0,
    drupClientFile_State_WaitFile = 1,
    drupClientFile_State_Request = 2,
    drupClientFile_State_RequestTimeout = 3,
    drupClientFile_State_Requested = 4,
    drupClientFile_State_Upload = 5,
    drupClientFile_State_Unused = 6,
    drupClientFile_State_Stored = 7,
    drupClientFile_State_Uploading = 8,
    drupClientFile_State_Uploaded = 9,
    drupClientFile_State_Expired = 10,
    drupClientFile_State_Failed = 11,
    drupClientFile_State_RetryWait = 12,
    drupClientFile_State_Error = 13,
    drupClientFile_State_Done = 14,
    drupClientFile_State_Download = 15,
    drupClientFile_State_Downloading = 16,
    drupClientFile_State_Downloaded = 17,
};

struct drupClient {
    ComValue networkId;
    StateMachineTask *task;
    CloudClientNetwork *network;
    CloudClientSession *session;
    EventHook *hook;
    LinkedList queue;  // drupClientFile, in the order they were queued
    LinkedList requests;  // drupClientTicket of the "req" requests in flight
};

// What a request to the server or an HTTP request reports to: the transfer,
// or none once the transfer went away while the request ran.
struct drupClientTicket;

struct drupClientFile {
    drupClient *client;
    wString path;          // relative path on the data volume; the transfer's identity
    wString url;           // sent: the server's URL; received: the URL downloaded
    uint32_t noPath;       // a sending transfer made without a path
    uint32_t receive;      // 1 receiving
    int32_t size;          // the local file's size when the sending transfer was made
    uint32_t state;        // drupClientFile_State
    uint64_t deadline;     // the watchdog's time; 0 not armed
    uint64_t notBefore;    // nothing happens before this time; 0 none
    uint8_t writeKey[16];
    uint8_t readKey[16];
    float progress;        // percent of the HTTP transfer done
    uint8_t md5[16];       // receiving: the file's MD5 when checkMd5 is set
    uint8_t checkMd5;
    LinkedList holders;    // drupClientFile ** slots that point here
    drupClientTicket *request;  // of the "req" request in flight, or none
    drupClientTicket *http;     // of the HTTP request running, or none
};

extern drupClient *g_DrupClient;

// ---- the client ---------------------------------------------------------------------

// Makes the client once and starts it. 0; -1 out of memory. Every other
// drupClient_ operation makes the client first when there is none.
int drupClient_Initialize(void);
// Opens the session to the server on the file-transfer network. 1 the
// network exists already; 0 started; -1 failure.
int drupClient_Start(void);
void drupClient_Stop(void);
// Deletes the task, stops, empties the queue and frees the client; a
// transfer still queued is freed when nobody holds it, else left to its
// holders.
void drupClient_Dispose(void);
// The task: works every transfer in queue order and frees expired ones.
int drupClient_Work(StateMachineTask *task, uint64_t now);

// ---- transfers ----------------------------------------------------------------------

// The queued transfer of the path, or a new sending one, attached to the
// holder. 0; -1 it could not be made (out of memory, the queue full, a file
// above 10 MiB).
int drupClient_OpenFile(const char *path, drupClientFile **holder);
// The queued transfer of the path, or a new receiving one from the URL,
// attached to the holder. 0; -1 it could not be made; -2 an argument missing.
int drupClient_OpenFileForReceive(const char *path, const char *url, drupClientFile **holder);
// Detaches the holder (which becomes empty); the transfer stays queued.
void drupClient_CloseFile(drupClientFile **holder);
// 0 with *out the queued transfer of the path; 1 none.
int drupClient_GetFile(const char *path, drupClientFile **out);
// 0 queued (also when it was); -2 the queue is full.
int drupClient_QueueFile(drupClientFile *file);
void drupClient_DequeueFile(drupClientFile *file);

// A sending transfer of the path (none: no path), queued and moved on to its
// request. 0 with *out; -1 refused by the queue or out of memory; -2 a file
// above 10 MiB.
int drupClientFile_InitializePtr(const char *path, drupClientFile **out);
// A receiving transfer. 0 with *out; -1 refused; -3 no path or URL.
int drupClientFile_InitializeReceivePtr(const char *path, const char *url, drupClientFile **out);
void drupClientFile_Attach(drupClientFile *file, drupClientFile **holder);
void drupClientFile_Detach(drupClientFile *file, drupClientFile **holder);
// 1 already on its way (Request, Requested, Uploading); -2 waiting for its
// file; else 0 after moving to Request.
int drupClientFile_Send(drupClientFile *file);
// A receiving transfer keeps its download only when it has this MD5 (a
// mismatch fails it, and it is tried again). 0; -1 not a receiving transfer.
int drupClientFile_ExpectMD5(drupClientFile *file, const uint8_t md5[16]);
// -1 a sending transfer; 1 already downloading; else 0 after moving to
// Download.
int drupClientFile_Receive(drupClientFile *file);
// The reader's URL ("<url>?key=<read key in hex>"; which 1: the write key),
// in one buffer that the next call overwrites.
const char *drupClientFile_GetURL(drupClientFile *file, int which);
void drupClientFile_Work(drupClientFile *file, uint64_t now);
// Empties the holders, leaves the queue and releases the texts; the second
// also frees the transfer and clears the pointer.
void drupClientFile_Dispose(drupClientFile *file);
void drupClientFile_DisposePtr(drupClientFile **file);

// DeviceCalendar: a device calendar's folder "calendars/<uuid>" with its
// metadata "calendar.json", one iCalendar file per event, the journalled
// transactions that change it, and its link to a booking system.
//
// Schedule layer. The record of an open calendar keeps a sorted index of the
// event files (name, CRC-32, size), from which clients' etags ("%08lx-%lu" of
// CRC and length) come. Every change of event files is one transaction:
// the new contents go to scratch files (.t<n>, ".tcal") that are synced,
// then a journal (".journal", put in place by one rename) names every rename
// and removal, and only then are they done and the journal deleted; whoever
// opens or next touches the folder finishes a journal left there and
// removes scratch files that none names. So a cut leaves the old state or
// the new one, whole. The booking link ("bas" in "calendar.json") replaces
// the booking files (bas-<id>.ics) in the same way. Names are checked before
// they become paths: event names are made of key characters only, and a
// journal may name nothing outside its folder. One thread; a folder may be
// held by two records, and each notices the other's journal before its
// next operation. Log tag "DeviceCalendar".
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"

constexpr uint32_t DeviceCalendar_MAX_FILES = 512;
constexpr uint32_t DeviceCalendar_MAX_FILE = 8192;
constexpr uint32_t DeviceCalendar_MAX_META = 65536;
constexpr uint32_t DeviceCalendar_MAX_TXIDS = 32;
constexpr uint32_t DeviceCalendar_MAX_OPS = 512;
constexpr uint32_t DeviceCalendar_MAX_COMMIT_BYTES = 131072;
constexpr uint32_t DeviceCalendar_MAX_RESOURCES = 16;

// Results.
enum {
    DeviceCalendar_BadArgument = -1,
    DeviceCalendar_Missing = -2,
    DeviceCalendar_Corrupt = -3,
    DeviceCalendar_OutOfMemory = -4,
    DeviceCalendar_TooLarge = -6,
    DeviceCalendar_Storage = -7,
    DeviceCalendar_Reserved = -8,
    DeviceCalendar_Unknown = -10,
    DeviceCalendar_Conflict = -409,
};

struct DeviceCalendarIndexEntry {
    char *name;        // an index name, owned
    uint32_t crc;
    uint32_t size;
    uint8_t source;    // 0 local, 1 booking
    uint8_t override;  // the name has a "~" stamp
};

struct DeviceCalendarTxid {
    char txid[65];
    uint64_t revision;
};

struct DeviceCalendar {
    char id[37];
    char dir[256];
    char *name;
    uint64_t created;
    uint64_t revision;
    json_t *bas;                    // the stored connection, or none
    DeviceCalendarIndexEntry *index;
    uint32_t indexCount, indexCapacity;
    DeviceCalendarTxid txids[DeviceCalendar_MAX_TXIDS];  // oldest first
    uint32_t txidCount;
    uint64_t burned[DeviceCalendar_MAX_TXIDS];           // FNV-1a 64 of ids declared unknown
    uint32_t burnedCount;
    uint8_t pendingJournal;
    uint8_t reloadNeeded;
    int32_t indexGeneration;
    void *stateCache;               // the control state's
    uint64_t synced;
    uint64_t onlineTimeout;
    int32_t lastStatus;
    char *lastError;
    int32_t basGeneration;
    uint8_t migrated;
    uint8_t userName;
};

// ---- names and keys -----------------------------------------------------------------------------

int DeviceCalendar_IsUUID(const char *text);
int DeviceCalendar_IsDisplayName(const char *text);
int DeviceCalendar_IsTxID(const char *text);
int DeviceCalendar_IsProviderID(const char *text);
int DeviceCalendar_IsBasName(const char *name);
// 0 a local name (key length and override flag out, each may be none); -2 a
// name of that form beginning "bas-" in any case; -1 otherwise.
int DeviceCalendar_CheckLocalName(const char *name, size_t *keyLength, int *override);
// 1 a booking name or a local name.
int DeviceCalendar_IsIndexName(const char *name);
// The key of an event UID (buffer of at least 121 bytes): the UID itself
// when it is a key, else "x" and 16 hex digits of two hashes of its UTF-16
// code units (also for a UID that has the form of such a hashed key, which
// no other UID can then claim). 0; -1 no buffer, no UID, or not valid UTF-8.
int DeviceCalendar_FileKeyFor(const char *uid, size_t length, char *key);
int DeviceCalendar_CompareNames(const char *a, const char *b);
// Etags ("%08lx-%lu"), into a buffer of at least 20 bytes.
void DeviceCalendar_Etag(uint32_t crc, uint32_t length, char *etag);
void DeviceCalendar_EtagOf(const void *bytes, uint32_t length, char *etag);
// Strict UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF).
int DeviceCalendar_IsUtf8(const char *bytes, size_t length);

// ---- the store ---------------------------------------------------------------------------------------

// Opens "calendars/<uuid in lower case>": recovers an interrupted commit,
// loads the metadata (a missing one is made, a corrupt one set aside as
// "calendar.corrupt" and rebuilt), and builds the index. created: the wall
// clock now (epoch ms). Returns 0 with a new record; -1 not a uuid; -4; -7.
[[nodiscard]] int DeviceCalendar_Open(const char *uuidText, const char *defaultName, uint64_t created,
                                      DeviceCalendar **out);
// Frees the record (and the control state's cache). None is ignored.
void DeviceCalendar_Dispose(DeviceCalendar *calendar);
// The file at an index position: 0 with an owned NUL-terminated copy (freed
// with WAllocator_Free); -1; -4; -6 larger than 8192 bytes; -7 gone or stale.
[[nodiscard]] int DeviceCalendar_ReadFile(DeviceCalendar *calendar, int32_t position, char **bytes,
                                          uint32_t *length);
// ReadFile and DeviceCalendarIcs_Parse (the file's key as the fallback UID).
[[nodiscard]] int DeviceCalendar_ParseFile(DeviceCalendar *calendar, int32_t position, const char *zoneName,
                                           DeviceCalendarEvent *event);
int32_t DeviceCalendar_OverrideCount(const DeviceCalendar *calendar, int32_t position);
int32_t DeviceCalendar_Find(const DeviceCalendar *calendar, const char *name);
// 0 stored; -1 not a display name; -4; -7. SetAutoName: 1 when a user named it.
int DeviceCalendar_SetName(DeviceCalendar *calendar, const char *name);
int DeviceCalendar_SetAutoName(DeviceCalendar *calendar, const char *name);

// Internal to the calendar's modules.
int DeviceCalendar_LoadMeta(DeviceCalendar *calendar);
int DeviceCalendar_SaveMeta(DeviceCalendar *calendar);
// The text of "calendar.json" for a revision, with one more transaction id
// (none: none) and a connection (none: null). An owned text, or none.
char *DeviceCalendar_MetaText(const DeviceCalendar *calendar, uint64_t revision, const char *txid,
                              const json_t *bas);
int DeviceCalendar_Scan(DeviceCalendar *calendar);
int DeviceCalendar_Reserve(DeviceCalendar *calendar, uint32_t more);
// Updates or inserts an entry (taking the owned name when it inserts; it
// frees it otherwise); room must have been reserved.
void DeviceCalendar_IndexPut(DeviceCalendar *calendar, const char *name, char *ownedName, uint32_t crc,
                             uint32_t size);
void DeviceCalendar_IndexRemove(DeviceCalendar *calendar, int32_t position);
void DeviceCalendar_ClearIndex(DeviceCalendar *calendar);
// dir, "/" and the name; -1 and the empty text when it does not fit 256 bytes.
int DeviceCalendar_Path(const DeviceCalendar *calendar, const char *name, char *out);
int DeviceCalendar_PathIn(const char *dir, const char *name, char *out);
int DeviceCalendar_DirOf(const char *uuidText, char *out);
// A whole file of at most limit bytes: 0 (owned NUL-terminated copy); -2 missing
// or unreadable; -4; -6 larger.
int DeviceCalendar_ReadAll(const char *path, uint32_t limit, char **bytes, uint32_t *length);

// ---- transactions ------------------------------------------------------------------------------------

struct DeviceCalendarOp {
    int32_t kind;              // 1 put, 2 remove
    const char *name;
    const char *data;          // put
    uint32_t length;           // put
    const char *ifMatch;       // an etag, or none
};
enum { DeviceCalendarOp_Put = 1, DeviceCalendarOp_Remove = 2 };

struct DeviceCalendarCommitResult {
    int32_t code;
    int32_t index;             // the refused operation; -1 the whole commit
    const char *message;       // static; none on success
    char etag[20];             // the file's etag when an ifMatch failed
    uint64_t revision;
};

// Returns 0 committed; 1 the txid was committed before (nothing changed);
// negative refused (nothing changed; the result says why).
int DeviceCalendar_Commit(DeviceCalendar *calendar, const DeviceCalendarOp *ops, uint32_t count, const char *txid,
                          uint8_t hasIfRevision, uint64_t ifRevision, const char *zoneName,
                          DeviceCalendarCommitResult *result);
// 0 committed (its revision); -2 unknown, and now declared unknown; -1 not a
// transaction id; -7 an earlier journal cannot be finished.
int DeviceCalendar_QueryTx(DeviceCalendar *calendar, const char *txid, uint64_t *revision);
int DeviceCalendar_FindTx(const DeviceCalendar *calendar, const char *txid, uint64_t *revision);
int DeviceCalendar_IsBurnedTx(const DeviceCalendar *calendar, const char *txid);
int DeviceCalendar_FinishJournal(DeviceCalendar *calendar);
// Finishes or cleans up an interrupted transaction in the folder of a
// calendar that is not open. 0 (also without a folder); -1; -4; -7.
int DeviceCalendar_Recover(const char *uuidText);
int DeviceCalendar_RecoverDir(const char *dir);
// Writes the new metadata text (".tcal") and the journal, puts the journal
// in place (*decided set) and applies it. scratch: .t0 .. .t<scratch-1>
// written already. 0; -4; -7.
int DeviceCalendar_Seal(DeviceCalendar *calendar, uint32_t scratch, const char *metaText, const json_t *journal,
                        uint8_t *decided);
// Checks, then performs a journal in a folder: 0; -1 malformed (nothing
// done); -7.
int DeviceCalendar_ApplyJournal(const char *dir, const json_t *journal);
int DeviceCalendar_Settle(DeviceCalendar *calendar, int checkForeign);
int DeviceCalendar_WriteDurable(const char *path, const void *bytes, uint32_t length);
void DeviceCalendar_SyncDir(const char *dir);
void DeviceCalendar_DropScratch(const char *dir, uint32_t n);
uint64_t DeviceCalendar_Fnv1a64(const char *text);

// ---- the booking-system link ----------------------------------------------------------------------------

struct BasConnection {
    char provider[65];
    char customer[37];
    char resources[DeviceCalendar_MAX_RESOURCES][37];
    uint32_t resourceCount;
    int32_t daysAhead;
    uint64_t synced;
};

struct BasBookingView {
    const char *id;
    const char *resource;
    int64_t start, end;
    int64_t created;
    int32_t heat;
    const char *title;
    const char *signature;
};

struct BasBookingSource {
    uint32_t count;
    int (*read)(void *context, uint32_t index, BasBookingView *view);
    void *context;
};

struct BasReplaceStats {
    uint32_t written, unchanged, removed, keptBeyond, dropped, skipped;
    uint8_t changed;
};

extern int32_t g_DeviceCalendar_BasGenerations;
// The booking engine's hooks; empty while no engine runs.
extern int (*g_DeviceCalendar_SyncHook)(DeviceCalendar *calendar);
extern int (*g_DeviceCalendar_MigrateHook)(DeviceCalendar *calendar, const char *customer, const char *resources,
                                           int32_t daysAhead);
extern json_t *(*g_DeviceCalendarService_ProvidersHook)(void);
extern uint64_t (*g_DeviceCalendarService_OnlineTimeoutHook)(void);

int32_t DeviceCalendar_NextBasGeneration(void);
// 0 valid (connection filled when given); -1 invalid.
int DeviceCalendar_BasFromJSON(const json_t *bas, BasConnection *connection);
json_t *DeviceCalendar_BasToJSON(const BasConnection *connection);
// 0 valid; -1 invalid; -2 no calendar or no connection.
int DeviceCalendar_GetBas(const DeviceCalendar *calendar, BasConnection *connection);
// Stores (or with none removes) the connection; another source's booking
// files go in one transaction. 0; -1; -4; -7.
int DeviceCalendar_SetBas(DeviceCalendar *calendar, const BasConnection *connection);
int DeviceCalendar_BasSameSource(const BasConnection *a, const BasConnection *b);
void DeviceCalendar_SetBasStatus(DeviceCalendar *calendar, int32_t status, const char *text);
int DeviceCalendar_BasFileName(const char *id, char *out);
// Replaces the booking files by the source's bookings (sorted on start) in
// one transaction. 0; -1; -4; -7; nothing changes unless 0.
int DeviceCalendar_ReplaceBasEvents(DeviceCalendar *calendar, const BasBookingSource *source, uint64_t windowStart,
                                    uint64_t windowEnd, uint64_t now, BasReplaceStats *stats);

// DeviceCalendar: journalled transactions, recovery, settling and the
// client commit (see DeviceCalendar.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/strlib.h"

// Makes a set of changes to a calendar directory take effect as a whole or not at all. A commit
// checks its operations against the in-memory index, writes new contents to numbered scratch
// files, and then renames a finished journal into place; that rename decides the commit. Applying
// the journal moves the scratch files to their final names, deletes removed files and drops the
// journal last, so an interrupted run can be repeated from disk. Recovery replays such a journal
// before it sweeps leftovers, and settling uses it to bring disk and memory back into step before
// new work. Recorded transaction ids let a repeated commit get its first answer again, while
// burned ids are refused.
#define CAL_LOG(level, ...) VLOG(level, "DeviceCalendar", __VA_ARGS__)

// ---- files ----------------------------------------------------------------------------------------------

int DeviceCalendar_WriteDurable(const char *path, const void *bytes, uint32_t length)
{
    FILE *f = nullptr;
    if (File_OpenScratch(&f, path) != 0) {
        CAL_LOG(VLOG_ERR, "could not open \"%s\" for writing", path);
        return DeviceCalendar_Storage;
    }
    // An empty file is valid: the write is skipped for length 0 and only the step check, sync and
    // close decide the result.
    bool ok = File_Step(FileStep_Write, Folder_GetFullPath(path)) == 0 &&
              (length == 0 || std::fwrite(bytes, 1, length, f) == length);
    // The contents are synced before the caller goes on, because a journal may only name files
    // whose bytes are already on disk.
    ok = ok && File_SyncHandle(f) == 0;
    // The close stands left of the && so that the handle is closed even after a failed write, and
    // a failing close turns success into failure.
    ok = File_Close(f) == 0 && ok;
    // On failure no partial file stays behind under this path.
    if (!ok) {
        CAL_LOG(VLOG_ERR, "could not write \"%s\"", path);
        (void)File_Remove(path);
        return DeviceCalendar_Storage;
    }
    return 0;
}

// File_SyncParentDirectory works on the parent of the path it gets, so a made-up child name "x"
// makes dir itself the target.
void DeviceCalendar_SyncDir(const char *dir)
{
    char full[1024];
    std::snprintf(full, sizeof full, "%s/x", Folder_GetFullPath(dir));
    File_SyncParentDirectory(full);
}

// Removes .t0 up to .t(n-1) and both fixed scratch names, skipping those that do not exist, so it
// fits any stage of a failed write; n = 3 tries .t0, .t1 and .t2. Call it only while no journal is
// in place: after that point the scratch files hold the only copy of the new contents.
void DeviceCalendar_DropScratch(const char *dir, uint32_t n)
{
    char name[32], path[256];
    for (uint32_t i = 0; i < n; i++) {
        std::snprintf(name, sizeof name, ".t%u", i);
        if (DeviceCalendar_PathIn(dir, name, path) == 0 && File_Exist(path))
            (void)File_Remove(path);
    }
    for (const char *scratch : {".tcal", ".jtmp"})
        if (DeviceCalendar_PathIn(dir, scratch, path) == 0 && File_Exist(path))
            (void)File_Remove(path);
}

// FNV-1a over the bytes up to the terminator; null gives the same hash as an empty text.
uint64_t DeviceCalendar_Fnv1a64(const char *text)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char *c = (const unsigned char *)text; c && *c; c++)
        h = (h ^ *c) * 0x100000001b3ull;
    return h;
}

// ---- journals ------------------------------------------------------------------------------------------------

namespace {

// Accepts .tcal or .t followed by one to six digits, which is what a length of 3 to 8 leaves room
// for: .t511 passes, .t and .t12a do not. Null is refused, and the journal check relies on that.
bool ScratchName(const char *t)
{
    if (!t)
        return false;
    if (std::strcmp(t, ".tcal") == 0)
        return true;
    const size_t n = std::strlen(t);
    if (n < 3 || n > 8 || t[0] != '.' || t[1] != 't')
        return false;
    for (size_t i = 2; i < n; i++)
        if (t[i] < '0' || t[i] > '9')
            return false;
    return true;
}

// Limits what a journal read from disk may replace or delete to the metadata file and names that
// are valid in the index. Null is refused here too.
bool JournalTarget(const char *t)
{
    return t && (std::strcmp(t, "calendar.json") == 0 || DeviceCalendar_IsIndexName(t));
}

// The whole journal checked before anything is done.
bool JournalOk(const char *dir, const json_t *journal)
{
    const json_t *renames = json_object_get(journal, "renames"), *removes = json_object_get(journal, "removes");
    // A missing key gives null, which is not an array, so both lists must be present even when
    // they are empty.
    if (!json_is_array(renames) || !json_is_array(removes))
        return false;
    char path[256];
    for (size_t i = 0; i < json_array_size(renames); i++) {
        const json_t *pair = json_array_get(renames, i);
        // Reading before the shape is checked works because the JSON getters return null for a
        // wrong type or a missing element, and both name checks refuse null.
        const char *from = json_string_value(json_array_get(pair, 0)), *to = json_string_value(json_array_get(pair, 1));
        if (!json_is_array(pair) || json_array_size(pair) != 2 || !ScratchName(from) || !JournalTarget(to) ||
            DeviceCalendar_PathIn(dir, from, path) != 0 || DeviceCalendar_PathIn(dir, to, path) != 0)
            return false;
    }
    for (size_t i = 0; i < json_array_size(removes); i++) {
        const char *name = json_string_value(json_array_get(removes, i));
        // calendar.json may be the target of a rename but never of a removal.
        if (!JournalTarget(name) || std::strcmp(name, "calendar.json") == 0 ||
            DeviceCalendar_PathIn(dir, name, path) != 0)
            return false;
    }
    return true;
}

}  // namespace

// Carries out the renames, then the removals, then deletes the journal. BadArgument means the
// check refused the journal before any file was touched; Storage means some steps may be done.
// Each step skips work already done, so the same journal can be applied again after a failure or a
// restart.
int DeviceCalendar_ApplyJournal(const char *dir, const json_t *journal)
{
    if (!dir || !JournalOk(dir, journal))
        return DeviceCalendar_BadArgument;
    const json_t *renames = json_object_get(journal, "renames"), *removes = json_object_get(journal, "removes");
    char from[256], to[256];
    for (size_t i = 0; i < json_array_size(renames); i++) {
        const json_t *pair = json_array_get(renames, i);
        (void)DeviceCalendar_PathIn(dir, json_string_value(json_array_get(pair, 0)), from);
        (void)DeviceCalendar_PathIn(dir, json_string_value(json_array_get(pair, 1)), to);
        // A missing source counts as a rename finished by an earlier run: if that run stopped
        // after moving .t0, this one skips .t0 and goes on with .t1.
        if (!File_Exist(from))
            continue;
        if (File_Rename(from, to) != 0) {
            CAL_LOG(VLOG_ERR, "journal %s: could not rename %s", dir, to);
            return DeviceCalendar_Storage;
        }
    }
    for (size_t i = 0; i < json_array_size(removes); i++) {
        (void)DeviceCalendar_PathIn(dir, json_string_value(json_array_get(removes, i)), to);
        // A file that is already gone counts as removed, for the same reason.
        if (File_Exist(to) && File_Remove(to) != 0) {
            CAL_LOG(VLOG_ERR, "journal %s: could not remove %s", dir, to);
            return DeviceCalendar_Storage;
        }
    }
    // The new directory entries must reach the disk before the journal goes; otherwise a power
    // loss could keep the old names and lose the list needed to finish.
    DeviceCalendar_SyncDir(dir);
    (void)DeviceCalendar_PathIn(dir, ".journal", to);
    if (File_Remove(to) != 0) {
        CAL_LOG(VLOG_ERR, "journal %s: could not remove the journal", dir);
        return DeviceCalendar_Storage;
    }
    DeviceCalendar_SyncDir(dir);
    return 0;
}

int DeviceCalendar_RecoverDir(const char *dir)
{
    // The journal is handled before the sweep below, since the sweep deletes the very scratch
    // files that an unfinished journal still has to rename.
    if (!dir)
        return DeviceCalendar_BadArgument;
    char path[256];
    if (DeviceCalendar_PathIn(dir, ".journal", path) == 0 && File_Exist(path)) {
        char *bytes = nullptr;
        uint32_t length = 0;
        const int read = DeviceCalendar_ReadAll(path, 1048576, &bytes, &length);
        // Running out of memory says nothing about the journal's contents, so it stays on disk for
        // a later attempt.
        if (read == DeviceCalendar_OutOfMemory)
            return read;
        json_error_t e;
        json_t *journal = read == 0 ? json_loadb(bytes, length, 0, &e) : nullptr;
        WAllocator_Free(bytes);
        if (!journal) {
            CAL_LOG(VLOG_ERR, "%s: unreadable journal removed", dir);
            (void)File_Remove(path);
            DeviceCalendar_SyncDir(dir);
        } else {
            const char *txid = json_string_value(json_object_get(journal, "txid"));
            CAL_LOG(VLOG_WRN, "%s: finishing the interrupted commit %s", dir, txid ? txid : "-");
            const int r = DeviceCalendar_ApplyJournal(dir, journal);
            json_decref(journal);
            // The check refused this journal without touching a file, and would do so each time,
            // so it is removed and its scratch files fall to the sweep.
            if (r == DeviceCalendar_BadArgument) {
                CAL_LOG(VLOG_ERR, "%s: malformed journal removed", dir);
                (void)File_Remove(path);
                DeviceCalendar_SyncDir(dir);
            } else if (r != 0) {
                // Returning here skips the sweep, so the journal and the scratch files it needs
                // are kept for the next attempt.
                return r;
            }
        }
    }
    // Each round finds one leftover, closes the listing and only then changes the directory. With
    // .t0 and .tcal left over, two rounds delete them and the third finds nothing and stops; the
    // bound keeps the loop finite.
    for (int round = 0; round < 2048; round++) {
        FolderListing listing;
        char leftover[256] = "";
        if (Folder_Open(&listing, dir) == 0) {
            for (; Folder_HasNext(&listing) && !leftover[0]; Folder_Next(&listing)) {
                FolderItem item;
                // Names too long for the leftover buffer are passed over rather than cut, because
                // a cut name would point at a different file.
                if (Folder_ReadItem(&listing, &item) != 0 || item.isDirectory || std::strlen(item.name) >= 256)
                    continue;
                // Apart from .journal, a plain file starting with a dot counts as scratch, so
                // nothing lasting may be stored here under such a name.
                if ((item.name[0] == '.' && std::strcmp(item.name, ".journal") != 0) ||
                    std::strcmp(item.name, "calendar.tmp") == 0)
                    std::snprintf(leftover, sizeof leftover, "%s", item.name);
            }
        }
        Folder_Close(&listing);
        if (!leftover[0])
            break;
        char json[256];
        if (DeviceCalendar_PathIn(dir, leftover, path) != 0)
            return DeviceCalendar_Storage;
        (void)DeviceCalendar_PathIn(dir, "calendar.json", json);
        // Without calendar.json, calendar.tmp is the copy to keep and is renamed into place; when
        // calendar.json exists, calendar.tmp is deleted like other leftovers.
        if (std::strcmp(leftover, "calendar.tmp") == 0 && !File_Exist(json)) {
            if (File_Rename(path, json) != 0)
                return DeviceCalendar_Storage;
            CAL_LOG(VLOG_WRN, "%s: calendar.json restored from calendar.tmp", dir);
        } else {
            CAL_LOG(VLOG_WRN, "%s: removing the leftover %s of an interrupted write", dir, leftover);
            if (File_Remove(path) != 0)
                return DeviceCalendar_Storage;
        }
    }
    DeviceCalendar_SyncDir(dir);
    return 0;
}

int DeviceCalendar_Recover(const char *uuidText)
{
    char dir[256];
    if (DeviceCalendar_DirOf(uuidText, dir) != 0)
        return DeviceCalendar_BadArgument;
    // A calendar with no directory has nothing to recover, which is success.
    if (!Folder_Exists(dir))
        return 0;
    return DeviceCalendar_RecoverDir(dir);
}

int DeviceCalendar_Settle(DeviceCalendar *c, int checkForeign)
{
    if (!c)
        return DeviceCalendar_BadArgument;
    char journal[256];
    (void)DeviceCalendar_Path(c, ".journal", journal);
    // The commit that set this flag has already updated the index and revision in memory, so only
    // the disk has to catch up and no reload is asked for.
    if (c->pendingJournal) {
        const int r = DeviceCalendar_RecoverDir(c->dir);
        if (r != 0) {
            CAL_LOG(VLOG_ERR, "%s: the journal of an earlier commit still cannot be finished (%d)", c->id, r);
            return DeviceCalendar_Storage;
        }
        c->pendingJournal = 0;
    } else if ((checkForeign || c->reloadNeeded) && File_Exist(journal)) {
        CAL_LOG(VLOG_WRN, "%s: a journal this calendar did not write is on disk, finished first", c->id);
        // Set before recovery starts: if recovery fails, the flag survives and the next call looks
        // for the journal again even with checkForeign at 0.
        c->reloadNeeded = 1;
        const int r = DeviceCalendar_RecoverDir(c->dir);
        if (r != 0) {
            CAL_LOG(VLOG_ERR, "%s: the journal of an earlier commit still cannot be finished (%d)", c->id, r);
            return DeviceCalendar_Storage;
        }
    }
    // Reloading comes after the journal is finished, so memory is built from the final files. The
    // flag is cleared only when both the metadata and the scan succeed.
    if (c->reloadNeeded) {
        int r = DeviceCalendar_LoadMeta(c);
        if (r == 0)
            r = DeviceCalendar_Scan(c);
        if (r != 0) {
            CAL_LOG(VLOG_ERR, "%s: could not reload the calendar (%d)", c->id, r);
            return DeviceCalendar_Storage;
        }
        c->reloadNeeded = 0;
    }
    return 0;
}

int DeviceCalendar_FinishJournal(DeviceCalendar *calendar)
{
    return calendar ? DeviceCalendar_Settle(calendar, 1) : DeviceCalendar_BadArgument;
}

// Expects the .t files to be written already. The decided flag tells the caller on which side of
// the commit point a failure fell: at 0 the scratch files are dropped and the calendar's own files
// are unchanged; at 1 the commit stands, even if the return value is an error.
int DeviceCalendar_Seal(DeviceCalendar *c, uint32_t scratch, const char *metaText, const json_t *journal,
                        uint8_t *decided)
{
    *decided = 0;
    char tcal[256], jtmp[256], final[256];
    (void)DeviceCalendar_Path(c, ".tcal", tcal);
    (void)DeviceCalendar_Path(c, ".jtmp", jtmp);
    (void)DeviceCalendar_Path(c, ".journal", final);
    char *text = json_dumps(journal, JSON_COMPACT);
    if (!text) {
        DeviceCalendar_DropScratch(c->dir, scratch);
        return DeviceCalendar_OutOfMemory;
    }
    // The metadata scratch file is written and its directory synced before the journal that names
    // it.
    int r = DeviceCalendar_WriteDurable(tcal, metaText, (uint32_t)std::strlen(metaText));
    if (r == 0) {
        DeviceCalendar_SyncDir(c->dir);
        r = DeviceCalendar_WriteDurable(jtmp, text, (uint32_t)std::strlen(text));
    }
    jansson_free_dump(text);
    // A journal already there stands for another commit still to be finished, so it must not be
    // replaced.
    if (r == 0 && File_Exist(final)) {
        CAL_LOG(VLOG_ERR, "%s: a journal is already in place, the commit is refused", c->id);
        r = DeviceCalendar_Storage;
    }
    // This is the commit point. The journal is written in full under .jtmp first, so .journal
    // appears complete or not at all.
    if (r == 0 && File_Rename(jtmp, final) != 0)
        r = DeviceCalendar_Storage;
    if (r != 0) {
        DeviceCalendar_DropScratch(c->dir, scratch);
        return DeviceCalendar_Storage;
    }
    // The journal's name must be on disk before the first rename it describes, or a power loss
    // could leave a half-applied commit with nothing to finish it.
    DeviceCalendar_SyncDir(c->dir);
    *decided = 1;
    r = DeviceCalendar_ApplyJournal(c->dir, journal);
    // One repeat is possible because steps that already succeeded are skipped.
    if (r == DeviceCalendar_Storage) {
        CAL_LOG(VLOG_ERR, "%s: applying the journal failed, retrying once", c->id);
        r = DeviceCalendar_ApplyJournal(c->dir, journal);
    }
    return r == DeviceCalendar_BadArgument ? DeviceCalendar_Storage : r;
}

// ---- transaction ids ---------------------------------------------------------------------------------------------

int DeviceCalendar_FindTx(const DeviceCalendar *c, const char *txid, uint64_t *revision)
{
    // A null calendar or id ends the loop at once and is reported as Missing.
    for (uint32_t i = 0; c && txid && i < c->txidCount; i++)
        if (std::strcmp(c->txids[i].txid, txid) == 0) {
            if (revision)
                *revision = c->txids[i].revision;
            return 0;
        }
    return DeviceCalendar_Missing;
}

int DeviceCalendar_IsBurnedTx(const DeviceCalendar *c, const char *txid)
{
    if (!c || !txid)
        return 0;
    // The burned list holds only hashes, so ids are compared by their 64-bit hash and not by text.
    const uint64_t h = DeviceCalendar_Fnv1a64(txid);
    for (uint32_t i = 0; i < c->burnedCount; i++)
        if (c->burned[i] == h)
            return 1;
    return 0;
}

// A Missing answer is binding: the id is burned, and a later commit using it is refused with -10
// while it stays in the list. A caller told that its commit is unknown can therefore start over
// under a new id without the old one still taking effect.
int DeviceCalendar_QueryTx(DeviceCalendar *c, const char *txid, uint64_t *revision)
{
    if (!c || !DeviceCalendar_IsTxID(txid))
        return DeviceCalendar_BadArgument;
    if (DeviceCalendar_FindTx(c, txid, revision) == 0)
        return 0;
    if (DeviceCalendar_IsBurnedTx(c, txid))
        return DeviceCalendar_Missing;
    // A journal on disk may belong to this very id, so it is finished and the ids are searched
    // again before burning. With pendingJournal set, memory already contains that commit and there
    // is no need to wait for the disk.
    if (!c->pendingJournal) {
        const int s = DeviceCalendar_Settle(c, 1);
        if (s != 0)
            return s;
        if (DeviceCalendar_FindTx(c, txid, revision) == 0)
            return 0;
    }
    // The list is ordered oldest first; when it is full the oldest hash is dropped, and that id is
    // no longer refused.
    if (c->burnedCount >= DeviceCalendar_MAX_TXIDS) {
        std::memmove(c->burned, c->burned + 1, sizeof(uint64_t) * (DeviceCalendar_MAX_TXIDS - 1));
        c->burnedCount--;
    }
    c->burned[c->burnedCount++] = DeviceCalendar_Fnv1a64(txid);
    return DeviceCalendar_Missing;
}

// ---- the commit ---------------------------------------------------------------------------------------------------

namespace {

// The end state of one file name after the operations seen so far; several operations on a name
// share one entry. The name and data pointers are borrowed from the caller's operations and must
// stay valid until the commit returns.
struct Plan {
    const char *name;
    uint8_t put;
    uint8_t exists;
    // Index position before the commit, negative for a file that is not there yet. Later
    // operations leave it alone, so it tells a new file from a replaced one.
    int32_t position;
    const char *data;
    uint32_t length;
    // Describe the contents as planned so far and give the etag; they mean nothing while exists is
    // 0.
    uint32_t crc, size;
    uint32_t scratch;
    // Heap copy of the name for a new file, owned by the plan until the index takes it over.
    char *newName;
};

// Fills the result and hands back the code, so a check can refuse in one statement. The message is
// kept as a pointer and must outlive the result, as string literals do; index -1 means the commit
// as a whole.
int Refuse(DeviceCalendarCommitResult *r, int code, int index, const char *message)
{
    r->code = code;
    r->index = index;
    r->message = message;
    return code;
}

// The checks of a put's text; 0 or the refusal.
int CheckPut(const Plan &p, size_t keyLength, int override, const char *zoneName, DeviceCalendarCommitResult *r,
             int j)
{
    if (!p.data || p.length == 0)
        return Refuse(r, -1, j, "empty .ics");
    if (p.length > DeviceCalendar_MAX_FILE)
        return Refuse(r, -6, j, "file larger than 8192 bytes");
    if (std::memchr(p.data, 0, p.length) || !DeviceCalendar_IsUtf8(p.data, p.length))
        return Refuse(r, -1, j, "the .ics is not UTF-8 text");
    // One event is shared by all calls, so nothing in it may be kept after returning, and two
    // threads must not run this at the same time.
    static DeviceCalendarEvent e;
    const int parsed = DeviceCalendarIcs_Parse(&e, p.data, p.length, nullptr, zoneName);
    if (parsed != 0)
        return Refuse(r, -1, j,
                      parsed == -4   ? "no complete VEVENT"
                      : parsed == -5 ? "no valid DTSTART"
                      : parsed == -6 ? "UID too long"
                                     : "invalid .ics");
    if (e.flags & DeviceCalendarIcs_Flag_UidMissing)
        return Refuse(r, -1, j, "UID required");
    char key[121];
    // The key derived from the UID must equal the first keyLength characters of the name. The
    // lengths are compared first because the name continues after the key: with keyLength 3 and a
    // name starting with abc, a UID giving abcd is refused.
    if (DeviceCalendar_FileKeyFor(e.uid, std::strlen(e.uid), key) != 0 || std::strlen(key) != keyLength ||
        std::memcmp(key, p.name, keyLength) != 0)
        return Refuse(r, -1, j, "the UID does not match the file name");
    if (override && !e.isOverride)
        return Refuse(r, -1, j, "an override file (<key>~<stamp>.ics) needs a RECURRENCE-ID");
    if (!override && e.isOverride)
        return Refuse(r, -1, j, "a RECURRENCE-ID belongs in <key>~<stamp>.ics");
    if (e.fromBas)
        return Refuse(r, -8, j, "X-VESK-SOURCE:BAS is reserved for the booking system");
    return 0;
}

}  // namespace

// Returns 0 for a new commit, 1 if this txid was already committed, with that commit's revision in
// the result, and otherwise a refusal code. Everything that can be refused is checked before the
// first scratch file is written. Once the journal is in place the commit counts as made and
// returns 0, even if some files still have to be moved by a later settle.
int DeviceCalendar_Commit(DeviceCalendar *c, const DeviceCalendarOp *ops, uint32_t count, const char *txid,
                          uint8_t hasIfRevision, uint64_t ifRevision, const char *zoneName,
                          DeviceCalendarCommitResult *result)
{
    DeviceCalendarCommitResult scratchResult;
    DeviceCalendarCommitResult *r = result ? result : &scratchResult;
    *r = {0, -1, nullptr, "", c ? c->revision : 0};
    if (!c)
        return Refuse(r, -1, -1, "no calendar");
    if (!txid)
        return Refuse(r, -1, -1, "txid required");
    if (!DeviceCalendar_IsTxID(txid))
        return Refuse(r, -1, -1, "invalid txid");
    uint64_t earlier = 0;
    // Looked up before the operations are examined, so a repeated request is answered from the
    // record whatever it carries.
    if (DeviceCalendar_FindTx(c, txid, &earlier) == 0) {
        r->revision = earlier;
        return 1;
    }
    if (DeviceCalendar_IsBurnedTx(c, txid))
        return Refuse(r, -10, -1, "txid was declared unknown");
    if (!ops || count == 0)
        return Refuse(r, -1, -1, "no operations");
    if (count > DeviceCalendar_MAX_OPS)
        return Refuse(r, -6, -1, "more than 512 operations");
    // The sum is 64 bits wide, so 512 lengths of 32 bits each cannot wrap past the limit.
    uint64_t bytes = 0;
    for (uint32_t j = 0; j < count; j++)
        if (ops[j].kind == DeviceCalendarOp_Put)
            bytes += ops[j].length;
    if (bytes > DeviceCalendar_MAX_COMMIT_BYTES)
        return Refuse(r, -6, -1, "more than 131072 bytes of .ics in one commit");
    const int settled = DeviceCalendar_Settle(c, 1);
    if (settled != 0)
        return Refuse(r, settled, -1, "an earlier commit could not be finished on disk; nothing was changed");
    r->revision = c->revision;
    // Settling may have reloaded the calendar from a journal that carried this txid, so the
    // revision is taken again and the id searched once more.
    if (DeviceCalendar_FindTx(c, txid, &earlier) == 0) {
        r->revision = earlier;
        return 1;
    }
    // Compared only after the txid lookups; otherwise repeating a successful commit would be
    // refused because that commit itself raised the revision.
    if (hasIfRevision && ifRevision != c->revision)
        return Refuse(r, -409, -1, "the calendar has changed (ifRevision)");

    std::vector<Plan> plan;
    plan.reserve(count);
    // No newName is set until the plan is complete, so earlier refusals need no clean-up; from
    // then on each failure path has to call this.
    auto dropNames = [&plan] {
        for (Plan &p : plan)
            WAllocator_Free(p.newName);
    };
    for (uint32_t j = 0; j < count; j++) {
        const DeviceCalendarOp &op = ops[j];
        if (op.kind != DeviceCalendarOp_Put && op.kind != DeviceCalendarOp_Remove)
            return Refuse(r, -1, (int)j, "op must be put or remove");
        size_t keyLength = 0;
        int override = 0;
        const int local = DeviceCalendar_CheckLocalName(op.name, &keyLength, &override);
        if (local == -2)
            return Refuse(r, -8, (int)j, "bas- names are reserved for the booking system");
        if (local != 0)
            return Refuse(r, -1, (int)j, "invalid file name");
        Plan *entry = nullptr;
        // Finding an earlier entry makes a later operation see the effect of the previous one on
        // the same name.
        for (Plan &p : plan)
            if (std::strcmp(p.name, op.name) == 0)
                entry = &p;
        if (!entry) {
            const int32_t at = DeviceCalendar_Find(c, op.name);
            // On a file system that ignores case, two such names would be one file, so a new name
            // is compared with both the index and the names planned so far.
            if (at < 0) {
                for (uint32_t i = 0; i < c->indexCount; i++)
                    if (strcmpi(c->index[i].name, op.name) == 0)
                        return Refuse(r, -1, (int)j, "the name differs only in case from another file");
                for (const Plan &p : plan)
                    if (strcmpi(p.name, op.name) == 0)
                        return Refuse(r, -1, (int)j, "the name differs only in case from another file");
            }
            Plan p{op.name, 0, (uint8_t)(at >= 0), at, nullptr, 0, at >= 0 ? c->index[at].crc : 0,
                   at >= 0 ? c->index[at].size : 0, 0, nullptr};
            plan.push_back(p);
            entry = &plan.back();
        }
        // The etag is compared with the state after earlier operations in this commit: if
        // operation 0 replaces a file with different contents, operation 1 on it must give the new
        // etag, not the one on disk. On a mismatch the result carries the current etag, or an
        // empty text if the file does not exist.
        if (op.ifMatch) {
            char etag[20] = "";
            if (entry->exists)
                DeviceCalendar_Etag(entry->crc, entry->size, etag);
            if (!entry->exists || std::strcmp(etag, op.ifMatch) != 0) {
                std::snprintf(r->etag, sizeof r->etag, "%s", etag);
                return Refuse(r, -409, (int)j,
                              entry->exists ? "the file has changed (ifMatch)" : "the file does not exist (ifMatch)");
            }
        }
        if (op.kind == DeviceCalendarOp_Put) {
            Plan candidate = *entry;
            candidate.data = op.data;
            candidate.length = op.length;
            const int check = CheckPut(candidate, keyLength, override, zoneName, r, (int)j);
            if (check != 0)
                return check;
            entry->put = 1;
            entry->exists = 1;
            entry->data = op.data;
            entry->length = op.length;
            entry->crc = crc32(0, op.data, op.length);
            entry->size = op.length;
        } else {
            // Removing a file that does not exist is accepted; it changes no count, and applying
            // the journal skips it.
            entry->put = 0;
            entry->exists = 0;
            entry->data = nullptr;
            entry->length = 0;
        }
    }
    uint32_t scratch = 0, added = 0, removed = 0;
    // Only the net effect counts: replacing a file adds nothing, and a new file put and then
    // removed in the same commit is neither added nor removed.
    for (Plan &p : plan) {
        if (p.put) {
            p.scratch = scratch++;
            if (p.position < 0)
                added++;
        } else if (p.position >= 0) {
            removed++;
        }
    }
    // Additions and removals are weighed together: with 512 files, one added and one removed gives
    // 512 and passes, while one added alone gives 513 and is refused.
    if (c->indexCount + added - removed > DeviceCalendar_MAX_FILES)
        return Refuse(r, -6, -1, "more than 512 files in the calendar");
    // Index room and name copies are obtained before anything is written, so running out of memory
    // here can still be refused with nothing changed.
    if (DeviceCalendar_Reserve(c, added) != 0)
        return Refuse(r, -4, -1, "out of memory");
    for (Plan &p : plan)
        if (p.put && p.position < 0 && !(p.newName = strdup_(p.name))) {
            dropNames();
            return Refuse(r, -4, -1, "out of memory");
        }
    const uint64_t revision = c->revision + 1;
    char *meta = DeviceCalendar_MetaText(c, revision, txid, c->bas);
    json_t *journal = json_object();
    json_t *renames = json_array(), *removes = json_array();
    if (!meta || !journal || !renames || !removes) {
        WAllocator_Free(meta);
        json_decref(journal);
        json_decref(renames);
        json_decref(removes);
        dropNames();
        return Refuse(r, -4, -1, "out of memory");
    }
    char scratchName[16];
    for (const Plan &p : plan) {
        if (p.put) {
            std::snprintf(scratchName, sizeof scratchName, ".t%u", p.scratch);
            json_array_append_new(renames, json_pack("[ss]", scratchName, p.name));
        } else {
            json_array_append_new(removes, json_string(p.name));
        }
    }
    // Placed last in the list, so calendar.json is replaced only after the new .ics files have
    // their final names.
    json_array_append_new(renames, json_pack("[ss]", ".tcal", "calendar.json"));
    json_object_set_new(journal, "txid", json_string(txid));
    json_object_set_new(journal, "revision", json_integer((json_int_t)revision));
    // The journal takes over both arrays here, so from now on releasing the journal releases them
    // too.
    json_object_set_new(journal, "renames", renames);
    json_object_set_new(journal, "removes", removes);
    int w = 0;
    for (const Plan &p : plan) {
        // Contents go to scratch names first; the files in use stay untouched until Seal has put
        // the journal in place.
        if (!p.put)
            continue;
        char path[256];
        std::snprintf(scratchName, sizeof scratchName, ".t%u", p.scratch);
        w = DeviceCalendar_Path(c, scratchName, path) == 0 ? DeviceCalendar_WriteDurable(path, p.data, p.length)
                                                            : DeviceCalendar_Storage;
        if (w != 0) {
            DeviceCalendar_DropScratch(c->dir, scratch);
            break;
        }
    }
    uint8_t decided = 0;
    if (w == 0)
        w = DeviceCalendar_Seal(c, scratch, meta, journal, &decided);
    WAllocator_Free(meta);
    json_decref(journal);
    // Not decided means memory and the calendar's own files are as before, so the commit can be
    // refused.
    if (w != 0 && !decided) {
        dropNames();
        return Refuse(r, w == DeviceCalendar_OutOfMemory ? -4 : -7, -1, "the calendar could not be written");
    }
    if (w != 0) {
        CAL_LOG(VLOG_ERR, "%s: commit %s is decided but its journal could not be finished (%d); it is finished before "
                          "the next operation",
                c->id, txid, w);
        // The commit stands, so memory is updated below as usual and the next settle finishes the
        // disk from the journal.
        c->pendingJournal = 1;
    }
    for (Plan &p : plan) {
        if (p.put) {
            DeviceCalendar_IndexPut(c, p.name, p.newName, p.crc, p.size);
            // The index has taken the name, so the plan gives up its pointer.
            p.newName = nullptr;
        } else if (p.position >= 0) {
            // The position is looked up again because earlier changes in this loop may have
            // shifted the index.
            DeviceCalendar_IndexRemove(c, DeviceCalendar_Find(c, p.name));
        }
    }
    c->revision = revision;
    // Oldest first again: a full list drops its first id, and repeating that old commit is then no
    // longer recognised from this list.
    if (c->txidCount >= DeviceCalendar_MAX_TXIDS) {
        std::memmove(c->txids, c->txids + 1, sizeof(DeviceCalendarTxid) * (DeviceCalendar_MAX_TXIDS - 1));
        c->txidCount--;
    }
    DeviceCalendarTxid &slot = c->txids[c->txidCount++];
    std::snprintf(slot.txid, sizeof slot.txid, "%s", txid);
    slot.revision = revision;
    r->revision = revision;
    return 0;
}

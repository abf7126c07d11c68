// VLog_Sink_File: buffered, rotating log files.
//
// The sink never logs itself and never calls the file module's logging
// operations: a line raised while it works would re-enter the logger and
// overwrite the record being written.

#include "Libs/VLog/VLog_Sink_File.h"

#include "Libs/Folder.h"
#include "Libs/SystemTime.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kBufferSize = 8192;
constexpr size_t kLineSize = 1152;
constexpr uint32_t kRotateSize = 1048576;
constexpr uint32_t kEmptySize = 2097152;
constexpr uint64_t kFlushAfterMs = 30000;

struct FileSink {
    char curPath[1024];
    char prevPath[1024];
    char buffer[kBufferSize];
    uint32_t used;
    uint64_t pendingMs;     // monotonic time of the oldest buffered line, 0 none
    FILE *file;             // opened for appending
    uint32_t size;          // bytes in the current file
    uint32_t lostBytes;
    uint32_t reportedLost;  // lost bytes already announced in the file
    uint8_t busy;           // set while the sink writes
};

FileSink s_File;
char s_Line[kLineSize];

FILE *OpenAppend(void)
{
    // Close-on-exec: shell commands started by the program must not inherit it.
    return fopen(s_File.curPath, "ae");
}

void Rotate(void)
{
    if (s_File.file) {
        fclose(s_File.file);
        s_File.file = nullptr;
    }
    if (rename(s_File.curPath, s_File.prevPath) != 0) {
        remove(s_File.prevPath);
        if (rename(s_File.curPath, s_File.prevPath) != 0) {
            if (s_File.size < kEmptySize)
                return;  // keep appending; the next flush tries again
            FILE *f = fopen(s_File.curPath, "we");
            if (!f)
                return;
            fclose(f);
            s_File.lostBytes += s_File.size;
        }
    }
    s_File.size = 0;
}

void Flush(void)
{
    if (s_File.used == 0)
        return;
    if (!s_File.file) {
        s_File.file = OpenAppend();
        if (!s_File.file)
            return;
        struct stat st;
        s_File.size = fstat(fileno(s_File.file), &st) == 0 ? (uint32_t)st.st_size : 0;
        if (s_File.size >= kRotateSize) {
            Rotate();
            if (!s_File.file)
                s_File.file = OpenAppend();
            if (!s_File.file)
                return;
        }
    }
    char notice[96];
    size_t noticeLen = 0;
    uint32_t lostNow = s_File.lostBytes;
    if (lostNow > s_File.reportedLost) {
        int n = snprintf(notice, sizeof notice, "--- VLog: ~%u bytes of buffered log lines lost here ---\n",
                         (unsigned)(lostNow - s_File.reportedLost));
        noticeLen = n > 0 ? (size_t)n : 0;
    }
    bool ok = noticeLen == 0 || fwrite(notice, 1, noticeLen, s_File.file) == noticeLen;
    ok = ok && fwrite(s_File.buffer, 1, s_File.used, s_File.file) == s_File.used;
    // A stream that failed part-way may still claim its counts; its error
    // flag tells.
    ok = ok && fflush(s_File.file) == 0 && !ferror(s_File.file);
    if (!ok) {
        s_File.lostBytes += s_File.used;
        fclose(s_File.file);
        s_File.file = nullptr;
    } else {
        s_File.size += (uint32_t)noticeLen + s_File.used;
        // Marked only once the notice is in the file, so a failed write does
        // not swallow the count.
        s_File.reportedLost = lostNow;
    }
    s_File.used = 0;
    s_File.pendingMs = 0;
    if (ok && s_File.size >= kRotateSize)
        Rotate();
}

void File_FlushCallback(VLog_Sink *)
{
    if (s_File.busy)
        return;
    s_File.busy = 1;
    Flush();
    s_File.busy = 0;
}

void File_Write(VLog_Sink *, const VLog_Record *record)
{
    if (!record || s_File.busy)
        return;
    s_File.busy = 1;
    const char *line;
    size_t len;
    if (record->tag || !record->text) {
        len = (size_t)VLog_FormatLine(record, s_Line, sizeof s_Line);
        line = s_Line;
    } else {
        line = record->text;
        len = record->length ? record->length : strlen(line);
    }
    if (len > 0) {
        if (len > kBufferSize - 1)
            len = kBufferSize - 1;
        if (s_File.used + len + 1 > kBufferSize) {
            Flush();
            if (s_File.used + len + 1 > kBufferSize) {
                s_File.lostBytes += s_File.used;
                s_File.used = 0;
                s_File.pendingMs = 0;
            }
        }
        memcpy(s_File.buffer + s_File.used, line, len);
        s_File.used += (uint32_t)len;
        if (line[len - 1] != '\n')
            s_File.buffer[s_File.used++] = '\n';
        if (s_File.pendingMs == 0)
            s_File.pendingMs = record->monotonic ? record->monotonic : SystemMonotonicMS(nullptr);
        if (record->level >= VLOG_ERR) {
            Flush();
            if (s_File.file)
                (void)fsync(fileno(s_File.file));
        } else if (record->monotonic != 0 && record->monotonic >= s_File.pendingMs &&
                   record->monotonic - s_File.pendingMs >= kFlushAfterMs) {
            Flush();
        }
    }
    s_File.busy = 0;
}

}  // namespace

VLog_Sink g_VLog_Sink_File = {
    .name = "file",
    .minimumLevel = VLOG_INF,
    .write = File_Write,          // buffers the line, flushes by size, time and level
    .flush = File_FlushCallback,  // writes out the buffer (VLog_FlushAll)
    .next = nullptr,
};

void VLog_Sink_File_Initialize(int minimumLevel)
{
    g_VLog_Sink_File.minimumLevel = minimumLevel;
    // Lines of an earlier use go to the file they were meant for first.
    Flush();
    if (s_File.file)
        fclose(s_File.file);
    s_File.file = nullptr;
    s_File.used = 0;
    s_File.pendingMs = 0;
    s_File.size = 0;
    s_File.lostBytes = 0;
    s_File.reportedLost = 0;
    s_File.busy = 0;
    snprintf(s_File.curPath, sizeof s_File.curPath, "%s", Folder_GetFullPath("N_cur.log"));
    snprintf(s_File.prevPath, sizeof s_File.prevPath, "%s", Folder_GetFullPath("N_prev.log"));
    VLog_AddSink(&g_VLog_Sink_File);
}

void VLog_Sink_File_Work(uint64_t now)
{
    if (s_File.busy || s_File.used == 0 || s_File.pendingMs > now || now - s_File.pendingMs < kFlushAfterMs)
        return;
    s_File.busy = 1;
    Flush();
    if (s_File.used > 0)
        s_File.pendingMs = now;
    s_File.busy = 0;
}

uint32_t VLog_Sink_File_DroppedCount(void)
{
    return s_File.lostBytes;
}

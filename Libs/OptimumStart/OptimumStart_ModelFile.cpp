// OptimumStart_ModelFile: the model's file "POS/<uuid>.pos" (see
// OptimumStart_Model.h). Little-endian:
//   0 "POSM", 4 file version 2, 6 model version 2, 8 term mask,
//   9 building type, 10 zero, 12 learned seconds (binary64), 20 updates,
//   24 outliers, 28 full-demand episodes, 32 gaps, 36 extension length E,
//   40 filter length F, 44 last epoch (u64), 52 zero, 56 the "PEKF" filter,
//   56 + F the planner's block, then the CRC-32 of everything before it.
// Written whole through a scratch copy; a file that fails a check is set
// aside as "<path>.bad" (one copy kept) and the model cold-starts.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/OptimumStart/OptimumStart_Bytes.h"
#include "Libs/OptimumStart/OptimumStart_Model.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

// Keeps one model's learned state on disk across restarts. Initializing zeroes the record,
// cold-starts it and then lays the file's contents over that, so each path that loads nothing
// still ends with a usable model. Saving builds the whole image in one heap buffer and hands it
// over for an atomic write, while Reset deletes the files and starts cold. The dirty flag links
// changes to Dispose, which saves only when it is set. The planner's block travels through the
// extension callbacks and is opaque here.
#define OS_LOG(level, ...) VLOG(level, "OptimumStart", __VA_ARGS__)

namespace {

constexpr uint32_t kHeader = 56;
// Limits both the read and, in Save, the size of the planner's block, so that a saved image does
// not outgrow what the next start will read.
constexpr uint32_t kLargest = 4096;
constexpr uint16_t kFileVersion = 2, kModelVersion = 2;

// snprintf returns the untruncated length, so a name that does not fit yields false instead of a
// cut path.
bool Scratch(const char *path, char (&out)[160])
{
    return std::snprintf(out, sizeof out, "%s.tmp", path) < (int)sizeof out;
}

// The reason a file is refused, or none.
const char *Check(OptimumStart_Model *m, const uint8_t *b, uint32_t size)
{
    // 60 is the 56-byte header plus the 4-byte CRC. Testing it first keeps the fixed offsets and
    // size - 4 inside the buffer.
    if (size < 60 || std::memcmp(b, "POSM", 4) != 0)
        return "not a model file";
    if (crc32(0, b, size - 4) != OptimumStart_Get32(b + size - 4))
        return "bad checksum";
    if ((b[4] | b[5] << 8) != kFileVersion)
        return "file version";
    if ((b[6] | b[7] << 8) != kModelVersion)
        return "model version";
    if (b[8] != m->termMask)
        return "term mask";
    if (b[9] != (uint8_t)m->installer.buildingType)
        return "building type";
    // Summed in 64 bits because 32 bits could wrap: F = 0xFFFFFFFF with E = size - 59 would then
    // add up to size and pass.
    const uint64_t E = OptimumStart_Get32(b + 36), F = OptimumStart_Get32(b + 40);
    if (60 + F + E != size)
        return "size";
    // Decodes straight into m->filter, so a refusal here or in the bounds check leaves the filter
    // altered and the caller must cold-start again.
    if (Predict_EKF_Deserialize(&m->filter, b + kHeader, (size_t)F) != (int)F)
        return "filter state";
    if (Predict_EKF_InBounds(&m->filter) != 1)
        return "state outside the bounds";
    return nullptr;
}

}  // namespace

// Returns -1 when the name is cut; the buffer then still holds the truncated text and must not be
// used.
int OptimumStart_Model_PathForBlock(char *buffer, int size, const char *uuid)
{
    if (!buffer || !uuid || size <= 0)
        return -1;
    const int n = std::snprintf(buffer, (size_t)size, "POS/%s.pos", uuid);
    return n > 0 && n < size ? 0 : -1;
}

// Without extension callbacks a planner block in the file is ignored on load and dropped by the
// next save.
int OptimumStart_Model_Initialize(OptimumStart_Model *m, const OptimumStart_Installer *installer, uint8_t termMask,
                                  const char *path)
{
    return OptimumStart_Model_InitializeEx(m, installer, termMask, path, nullptr);
}

// Returns 1 when the state came from the file, 0 after a cold start, and -1 for refused arguments,
// in which case m is untouched.
int OptimumStart_Model_InitializeEx(OptimumStart_Model *m, const OptimumStart_Installer *installer,
                                    uint8_t termMask, const char *path, const OptimumStart_ExtensionOps *extension)
{
    if (!m || !installer || (path && std::strlen(path) > 127))
        return -1;
    std::memset(m, 0, sizeof *m);
    m->installer = *installer;
    // Only bits 0 and 1 are kept; Check compares this masked value with the file's byte.
    m->termMask = termMask & 3;
    if (extension)
        m->extension = *extension;
    if (path)
        std::snprintf(m->path, sizeof m->path, "%s", path);
    OptimumStart_Model_ColdStart(m);
    if (!m->path[0])
        return 0;

    char scratch[160];
    if (!Scratch(m->path, scratch))
        return 0;
    if (File_RecoverTmp(m->path) != 1 && File_Exist(scratch) && File_Exist(m->path)) {
        OS_LOG(VLOG_WRN, "%s: removing the leftover scratch file of an interrupted save", scratch);
        (void)File_Remove(scratch);
    }
    if (!File_Exist(m->path))
        return 0;
    uint32_t size = 0;
    uint8_t *b = static_cast<uint8_t *>(File_ReadAllToHeap(m->path, kLargest, &size));
    if (!b) {
        OS_LOG(VLOG_WRN, "%s: could not be read, cold start", m->path);
        return 0;
    }
    if (const char *reason = Check(m, b, size)) {
        OS_LOG(VLOG_WRN, "%s: discarded (%s), cold start from installer parameters", m->path, reason);
        WAllocator_Free(b);
        char aside[160];
        if (std::snprintf(aside, sizeof aside, "%s.bad", m->path) < (int)sizeof aside)
            (void)File_Rename(m->path, aside);
        // Repeated because Check may already have overwritten the filter.
        OptimumStart_Model_ColdStart(m);
        return 0;
    }
    const double learned = OptimumStart_GetDouble(b + 12);
    m->learnedTime = std::isfinite(learned) && learned > 0 ? learned : 0;
    m->updates = OptimumStart_Get32(b + 20);
    m->outliers = OptimumStart_Get32(b + 24);
    m->fullDemandEpisodes = OptimumStart_Get32(b + 28);
    m->gaps = OptimumStart_Get32(b + 32);
    // Save writes lastEpoch at this offset, but loading puts it in savedEpoch, a separate field.
    m->savedEpoch = OptimumStart_Get64(b + 44);
    m->loaded = 1;
    const uint32_t E = OptimumStart_Get32(b + 36), F = OptimumStart_Get32(b + 40);
    // The model is complete by now, so a planner refusal costs only the planner's data. The buffer
    // must stay allocated until read returns.
    if (E > 0 && m->extension.read && m->extension.read(m->extension.context, b + kHeader + F, E) != 0)
        OS_LOG(VLOG_WRN, "%s: planner data discarded, model kept", m->path);
    WAllocator_Free(b);
    return 1;
}

// Returns 0 when saved or when there is no path, -1 without a model, -2 without memory, -3 on a
// failed write and -4 for a state out of bounds. Failures leave dirty as it was.
int OptimumStart_Model_Save(OptimumStart_Model *m)
{
    if (!m)
        return -1;
    if (!m->path[0])
        return 0;
    // Loading applies the same test, so writing such a state would replace the existing file with
    // one the next start refuses.
    if (Predict_EKF_InBounds(&m->filter) != 1) {
        OS_LOG(VLOG_WRN, "%s: state outside the bounds, not saved", m->path);
        return -4;
    }
    const uint32_t F = (uint32_t)Predict_EKF_SerializedSize(&m->filter);
    uint32_t E = 0;
    if (m->extension.size && m->extension.write) {
        const int size = m->extension.size(m->extension.context);
        // With F = 1000 the block may take 3036 bytes: 56 + 1000 + 3036 = 4092, leaving 4 for the
        // CRC. A larger block is left out and the model is saved alone.
        if (size >= 0 && kHeader + F + (uint32_t)size <= kLargest - 4)
            E = (uint32_t)size;
    }
    uint32_t length = 60 + F + E;
    // Zeroed memory supplies the bytes not set below: the high version bytes and the reserved
    // fields.
    uint8_t *b = static_cast<uint8_t *>(WAllocator_Calloc(length));
    if (!b)
        return -2;
    std::memcpy(b, "POSM", 4);
    b[4] = (uint8_t)kFileVersion;
    b[6] = (uint8_t)kModelVersion;
    b[8] = m->termMask;
    b[9] = (uint8_t)m->installer.buildingType;
    OptimumStart_PutDouble(b + 12, m->learnedTime);
    OptimumStart_Put32(b + 20, m->updates);
    OptimumStart_Put32(b + 24, m->outliers);
    OptimumStart_Put32(b + 28, m->fullDemandEpisodes);
    OptimumStart_Put32(b + 32, m->gaps);
    OptimumStart_Put32(b + 40, F);
    OptimumStart_Put64(b + 44, m->lastEpoch);
    (void)Predict_EKF_Serialize(&m->filter, b + kHeader, F);
    // A failed write cuts the block off again, which is why E and the CRC are stored only
    // afterwards, from the final length.
    if (E > 0 && m->extension.write(m->extension.context, b + kHeader + F, E) != 0) {
        E = 0;
        length = 60 + F;
    }
    OptimumStart_Put32(b + 36, E);
    OptimumStart_Put32(b + length - 4, crc32(0, b, length - 4));

    const char *slash = std::strrchr(m->path, '/');
    if (slash && slash > m->path) {
        char folder[128];
        std::snprintf(folder, sizeof folder, "%.*s", (int)(slash - m->path), m->path);
        if (Folder_Exists(folder) != 1)
            (void)Folder_Create(folder);
    }
    const int r = File_WriteAtomicTmp(m->path, b, (int)length);
    WAllocator_Free(b);
    if (r != 0) {
        OS_LOG(VLOG_ERR, "%s: save failed (%i)", m->path, r);
        return -3;
    }
    m->dirty = 0;
    return 0;
}

// Removes the scratch copy as well, so that no earlier state is left under either name. A
// "<path>.bad" copy stays.
int OptimumStart_Model_Reset(OptimumStart_Model *m)
{
    if (!m)
        return -1;
    if (m->path[0]) {
        char scratch[160];
        if (File_Exist(m->path))
            (void)File_Remove(m->path);
        if (Scratch(m->path, scratch) && File_Exist(scratch))
            (void)File_Remove(scratch);
    }
    m->filter.context = m;
    OptimumStart_Model_ColdStart(m);
    return 0;
}

void OptimumStart_Model_Dispose(OptimumStart_Model *m)
{
    if (m && m->dirty)
        (void)OptimumStart_Model_Save(m);
}

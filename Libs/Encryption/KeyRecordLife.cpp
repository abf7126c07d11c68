// KeyRecordLife: the shared steps of the key records' Initialize.
#include "Libs/Encryption/KeyRecordLife.h"

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ZPH_RSA.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"

namespace KeyRecordLife {

// Goes through the library, the id, the load and the type check in that order and returns at the
// first step that settles the outcome, since the load needs the id in place.
int Open(const Variant &variant, void *record, const Fields &fields, const char *id, uint8_t expectedType)
{
    if (ZPH_RSA_InitializeLib() != 0)
        return -1;
    if (!id || id[0] == '\0')
        return 0;
    uuid parsed;
    if (uuid_Parse(&parsed, id) != 0) {
        VLOG(VLOG_ERR, variant.tag, "uuid_Parse failed for id: \"%s\"", id);
        return -2;
    }
    uuid_Copy(fields.id, &parsed);
    const int loaded = variant.Load(record);
    if (loaded < 0)
        return loaded;
    // Load's 1 means nothing stored, while 1 from here means loaded, so it becomes 0.
    if (loaded > 0)
        return 0;
    // Taken before the reconcile, which gets the field's address, so the log shows the loaded
    // type.
    const uint8_t stored = *fields.keyType;
    if (ComKey_KeyType_Reconcile(fields.keyType, expectedType) != 0) {
        VLOG(VLOG_ERR, variant.tag, "Key %s is type %u, caller expected %u", fields.id->text, (unsigned)stored,
             (unsigned)expectedType);
        ComKey_DisposePtr(fields.key);
        return -4;
    }
    return 1;
}

}  // namespace KeyRecordLife

// KeyRecordLife: the life cycle that the private and public key records
// (ComPrivateKey, ComPublicKey) share: on Initialize the id, the load of what
// is stored for it and the key type check; the allocated record of
// InitializePtr; DisposePtr. What differs (the log tag, the load, the clearing
// of the record) stays with each record and comes in as a variant record.
#pragma once

#include <cstdint>

#include "Libs/WAllocator.h"

struct ComKey;
struct uuid;

namespace KeyRecordLife {

// What one kind of record does its own way.
struct Variant {
    const char *tag;  // log tag of the record's module
    // Loads what is stored for the record's id (already set). 0 loaded; 1
    // nothing stored; negative: the stored record is unusable (logged by the
    // load), the value Initialize answers.
    int (*Load)(void *record);
};

// The fields the shared steps touch in a record the caller has cleared.
struct Fields {
    uuid *id;          // set from the id text
    uint8_t *keyType;  // the expected type before the load; reconciled after it
    ComKey **key;      // the RSA key the load made; dropped on a type mismatch
};

// The steps of Initialize after the record is cleared and its expected type
// set: the RSA library, the id, the load and the type check.
// Returns 1 loaded; 0 no id, or nothing stored for it; -1 the RSA library
// failed; -2 the id does not parse (logged); -4 the stored type is not the
// expected one (logged; the key is dropped); or the load's negative value.
int Open(const Variant &variant, void *record, const Fields &fields, const char *id, uint8_t expectedType);

// Allocates (WAllocator) and initialises a record marked allocated.
// Returns initialize's result (1 or 0) with *out holding the record; -1 out of
// memory or no out; -2 initialize failed (the record is disposed, *out none).
template <class Record>
int InitializePtr(int (*initialize)(Record *, const char *, uint8_t), void (*dispose)(Record *),
                  const char *id, uint8_t expectedType, Record **out)
{
    if (!out)
        return -1;
    *out = nullptr;
    Record *record = static_cast<Record *>(WAllocator_Calloc(sizeof(Record)));
    if (!record)
        return -1;
    const int r = initialize(record, id, expectedType);
    record->allocated = 1;
    if (r < 0) {
        dispose(record);
        return -2;
    }
    *out = record;
    return r;
}

// Clears the holder, then disposes the record it held (which frees an
// allocated one). None, or a holder holding none, is ignored.
template <class Record>
void DisposePtr(void (*dispose)(Record *), Record **holder)
{
    if (!holder || !*holder)
        return;
    Record *record = *holder;
    *holder = nullptr;
    dispose(record);
}

}  // namespace KeyRecordLife

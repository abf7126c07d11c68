// Rights: the entry scanner over rights lists and the in-place edits of a
// list. Pure text work on the caller's buffers.
#include "Libs/OwnerTrust/Rights.h"

#include <cstring>

namespace {

// Room of an id while it is read: a prefix and a uuid text.
constexpr size_t kIdRoom = 38;
constexpr char kNilText[] = "00000000-0000-0000-0000-000000000000";

struct Entry {
    char id[kIdRoom + 1];
    size_t idLength;
    char perms[Rights_Slots + 1];
    size_t permLength;
};

// Drops an "A-", "G-", "N-" or "U-" prefix.
void DropPrefix(Entry *e)
{
    if (e->idLength >= 2 && e->id[1] == '-' && std::strchr("AGNU", e->id[0])) {
        std::memmove(e->id, e->id + 2, e->idLength - 2);
        e->idLength -= 2;
    }
    e->id[e->idLength] = '\0';
    e->perms[e->permLength] = '\0';
}

// Reads one entry starting at p. Returns the position after it; none when the
// scan ends before another entry closes (the end of the list, or an id that
// runs on past its room, which makes the rest of the list unreadable).
const char *ReadEntry(const char *p, Entry *e)
{
    *e = Entry{};
    bool inPerms = false;
    for (; *p; p++) {
        const char c = *p;
        if (!inPerms) {
            if (c == '#') {
                inPerms = true;
            } else if (c == ';') {
                // separators inside an id are ignored
            } else if (e->idLength < kIdRoom) {
                e->id[e->idLength++] = c;
            } else if (p[1] != '#') {
                return nullptr;
            }
            // (an id one character over its room loses that character)
            continue;
        }
        if (c == ';' || e->permLength == Rights_Slots) {
            DropPrefix(e);
            return p + 1;
        }
        e->perms[e->permLength++] = c;
    }
    if (!inPerms)
        return nullptr;
    // The last entry may end with the list instead of a ';'.
    DropPrefix(e);
    return p;
}

bool Counts(const Entry &e)
{
    return e.permLength == Rights_Slots;
}

// Walks the list entry by entry (an entry ends after its ';', the last one at
// the end of the list) and drops every entry that begins with idText and '#';
// with apply false nothing is written. Returns the length the list has (or
// would have) afterwards; *removed receives the number of entries dropped.
size_t Edit(char *text, const char *idText, bool apply, int *removed)
{
    const size_t n = std::strlen(idText);
    size_t read = 0, write = 0;
    *removed = 0;
    while (text[read]) {
        const char *semicolon = std::strchr(text + read, ';');
        const size_t end = semicolon ? (size_t)(semicolon - text) + 1 : std::strlen(text);
        const size_t length = end - read;
        const bool drop = length > n && std::strncmp(text + read, idText, n) == 0 && text[read + n] == '#';
        if (drop) {
            (*removed)++;
        } else {
            if (apply && write != read)
                std::memmove(text + write, text + read, length);
            write += length;
        }
        read = end;
    }
    if (apply)
        text[write] = '\0';
    return write;
}

}  // namespace

const char *Rights_GetNext(const char *text, uuid *id, char perms[Rights_Slots + 1])
{
    if (!text)
        return nullptr;
    Entry e;
    const char *p = text;
    while ((p = ReadEntry(p, &e)) != nullptr) {
        if (!Counts(e) || uuid_Validate(e.id) != 1)
            continue;
        if (id && uuid_Parse(id, e.id) != 0)
            continue;
        if (perms)
            std::memcpy(perms, e.perms, Rights_Slots + 1);
        return p;
    }
    return nullptr;
}

int Rights_Match(const uuid *id, const char *text, int slot)
{
    if (!id || !text || slot < 0 || slot >= Rights_Slots)
        return 1;
    char self[37];
    uuid_ToString(id->data, self);
    int result = 1;
    Entry e;
    const char *p = text;
    while ((p = ReadEntry(p, &e)) != nullptr) {
        if (!Counts(e) || (std::strcmp(e.id, kNilText) != 0 && std::strcmp(e.id, self) != 0))
            continue;
        const char c = e.perms[slot];
        if (c == 'X')
            return 0;
        if (c == Rights_Letters[slot])
            result = 2;
    }
    return result;
}

int Rights_Remove(char *text, const char *idText)
{
    if (!text || !idText)
        return 0;
    int removed = 0;
    Edit(text, idText, true, &removed);
    return removed;
}

int Rights_Set(char *text, size_t room, const char *idText, const char *perms)
{
    if (!text || !idText || !perms)
        return -1;
    int removed = 0;
    const size_t kept = Edit(text, idText, false, &removed);
    const size_t added = std::strlen(idText) + 1 + std::strlen(perms) + 1;
    if (kept + added + 1 > room)
        return -1;
    const size_t length = Edit(text, idText, true, &removed);
    std::memcpy(text + length, idText, std::strlen(idText));
    size_t at = length + std::strlen(idText);
    text[at++] = '#';
    std::memcpy(text + at, perms, std::strlen(perms));
    at += std::strlen(perms);
    text[at++] = ';';
    text[at] = '\0';
    return 0;
}

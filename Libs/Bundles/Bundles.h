// Bundles: content bundles, the signed zip archives that bring logic
// applications (".logic"), display pages (".oled") and display fonts
// (".font") to the unit.
//
// A bundle holds the publisher's public key ("publickey.cpk", certified by
// the master public key), a manifest ("manifest.json": id, name, version,
// the member list with SHA-256 hashes), the publisher's signature over the
// manifest's exact bytes ("signature.bin") and an optional icon. Every
// installed bundle is a file "bundles/<name>.bundle" on the data volume: at
// start each one whose key and signature hold is installed, its members
// checked against the manifest's hashes and registered with the logic
// service and the display service. The files are the state; the list of
// installed bundles is not stored.
//
// Members are read into memory, never written out, and each within a bound
// of its kind, so that an archive cannot make the unit hold more than that
// whatever sizes it declares.
//
// One thread (the main loop). Log tag "Bundles".
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/LinkedList.h"

struct ComMessage;
struct ComPublicKey;
struct drupClientFile;
struct wComSession;
typedef struct json_t json_t;

// Folders and files on the data volume.
constexpr const char *Bundles_FOLDER = "bundles";
constexpr const char *Bundles_STAGING = "bundles/.staging";
constexpr const char *Bundles_FACTORY_STAGED = "bundles/.staging/_factory.bundle";
constexpr const char *Bundles_FACTORY_MARKER = "bundles/_factory.json";

// The most one member may hold once inflated, by kind: room to spare over
// the largest a real bundle carries (an application of a few thousand
// blocks, a page of a few hundred elements, a font of every glyph of the
// panel's sizes, an icon of the panel's size), far below what a 10 MiB
// bundle could inflate to.
constexpr uint32_t Bundles_KEY_MAX = 4096;
constexpr uint32_t Bundles_SIGNATURE_MAX = 512;
constexpr uint32_t Bundles_MANIFEST_MAX = 1u << 20;
constexpr uint32_t Bundles_LOGIC_MAX = 4u << 20;
constexpr uint32_t Bundles_PAGE_MAX = 1u << 20;
constexpr uint32_t Bundles_FONT_MAX = 2u << 20;
constexpr uint32_t Bundles_ICON_MAX = 256u << 10;

// The bound of a member by the end of its path (".font", ".oled", ".logic",
// ".svg"); 0 for a member of no kind the unit reads.
uint32_t Bundles_MemberBound(const char *path);

// One installed bundle.
struct Bundle {
    char *id;           // the manifest's "uuid"
    char *name;         // the manifest's texts, "" when missing
    char *version;
    char *description;
    char *entry;
    char *path;         // the bundle file as it was installed
    uint8_t autostart;
    char **authors;     // owned texts
    int32_t authorCount;
    LinkedList logicIds;  // owned texts: the logic applications it registered
    char *iconPath;     // the staged icon file, or none
    drupClientFile *iconTransfer;  // holders of file transfers, or none
    drupClientFile *fileTransfer;
};

// The one manager.
struct Bundles {
    wComSession *session;  // "STRING(Bundles)", spawned from the core session; or none
    LinkedList bundles;    // Bundle, in installation order
};

constexpr const char *Bundles_SESSION_NAME = "Bundles";
constexpr const char *Bundles_SESSION_TYPE = "00000000-0000-0000-0000-000000000000";

extern Bundles *g_Bundles;

// ---- life cycle ----------------------------------------------------------------------

// Makes the manager, installs every bundle file of "bundles" whose publisher
// key the master key certifies (a master key that does not load installs
// nothing this run, logged) and opens the session "STRING(Bundles)" from the
// core session (without one, logged, the manager stays without session).
// Returns 1 when the manager exists already; -1 out of memory; else 0.
int Bundles_Initialize(void);

// The session's JSON handler: -1 for a message that did not arrive
// decrypted; no reply to a method that is not a STRING; -403 without body
// for a sender that is not authorised at scope 0; no reply to a method it
// does not know (it knows none yet: the cloud's listing, ordering, uploads
// and deletions are not built).
int Bundles_JSONMessageReceived(void *manager, ComMessage *message, json_t *body, json_t **reply, uint64_t now);

// Disposes every bundle record (its transfers closed, its staged icon file
// removed; logic applications and display pages stay registered) and frees
// the manager. Safe without one.
void Bundles_Dispose(void);

// ---- installing -----------------------------------------------------------------------

// Verifies and installs one bundle file with the master key. Returns 0 with
// the new bundle listed (and in *out when given); -1 no master key; -2 not a
// zip; -3 no "publickey.cpk"; -4 no "manifest.json"; -5 no "signature.bin";
// -6 the key record cannot be set up; -7 the key does not parse; -8 the key
// carries no certificate; -9 the certificate does not verify with the master
// key; -10 the manifest's signature does not verify; -11 the manifest is not
// JSON; -12 no "files" array; -13 out of memory; -14 an empty "uuid"; -15 a
// bundle of that id is installed already; -16 the "uuid" is not a uuid text
// (it names files); -17 a listed member is damaged or does not match its
// signed hash (nothing of the bundle is installed); -18 the publisher key is
// a device's, an owner's or a share recipient's key. A zip whose entries do
// not add up (their count, or sizes larger than the archive) gives -2. The
// id is kept in lower case. Members that fail on their own (not listed, over
// the bound, not parsing, without id, refused by their service) are logged
// and skipped.
int Bundles_ProcessFile(const char *path, const ComPublicKey *master, Bundle **out);

// Seeds a factory-default bundle from memory: staged, then moved to
// "bundles/<uuid>.bundle" unless the marker or the installed file has that
// version or a higher one, in one rename over the installed file. Returns 0
// seeded; 1 nothing to do; -1 no bytes; -2/-3 a folder cannot be made; -4 the
// staged file does not open; -5 a short write; -6 no readable manifest; -7
// the rename failed (the installed file stays); -8 the manifest's "uuid" is
// not a uuid text.
int Bundles_SeedFactoryDefault(const uint8_t *bytes, uint32_t size);

// ---- queries and helpers -----------------------------------------------------------------

Bundle *Bundles_FindByID(const char *id);

// Unregisters the bundle's pages and fonts and its logic applications, then
// unlists and disposes it (its file stays).
void Bundles_UnregisterLogicsAndRemove(Bundle *bundle);

// 1 when the text ends with the suffix without regard to case; else 0.
int Bundles_EndsWithCI(const char *text, const char *suffix);

// The name of a member: after its last '/', cut to size - 1 characters, then
// at its last '.'. 1 when not empty; else 0.
int Bundles_AssetNameFromPath(const char *path, char *buffer, size_t size);

// Compares "%d.%d.%d" versions (parts that do not read count 0): -1, 0, 1.
int Bundles_CompareVersions(const char *a, const char *b);

// Reads the manifest's "uuid" (up to 63 characters) and "version" (up to 31)
// without checking any signature. Buffers of 64 and 32 bytes. Returns 0; -1
// no path; -2 not a zip; -3 no manifest; -4 not JSON; -5 no or an empty uuid.
int Bundles_PeekManifestIdentity(const char *path, char *uuid, char *version);

// The "sha256" text of the first element of files whose "path" is the
// member path, or none.
const char *Bundles_LookupManifestHash(json_t *files, const char *memberPath);

// The SHA-256 of the bytes as 64 lower-case hexadecimal characters (the
// buffer holds 65).
void Bundles_Sha256Hex(const uint8_t *bytes, size_t length, char *buffer);

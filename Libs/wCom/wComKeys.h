// wComKeys: the key operations the session layer needs of the key store.
//
// Protocol layer. Signing, checking signatures, the encryption handshake and
// the answer to "Sign" need the keys the authentication client keeps for each
// id (Libs/Auth/Auth_Client.h). The session layer does not call that client:
// the client registers one constant record of these operations at its
// initialisation (Auth_Client_InitializeGlobal), and the session layer asks
// through the thin callers below, which answer "no key" for an empty slot or
// when nothing is registered.
#pragma once

struct ComKey;
struct ComPrivateKey;
struct ComPublicKey;
struct wComSession;

// The key objects of one id, as the key store holds them; both stay the
// store's and are valid until its entry for the id is reloaded or removed.
struct wComKeys_Entry {
    ComPrivateKey *privateKey;  // the id's private key record, or none
    ComPublicKey *publicKey;    // the id's public key record, or none
};

struct wComKeys_Ops {
    // The entry of an id, made (and, with fetch 1, fetched from the server
    // from then on) when there is none. 0 and *entry filled; negative: none.
    int (*AddKey)(const char *keyId, int fetch, wComKeys_Entry *entry);
    // AddKey, then the soft unlock of the entry's private key; none when no
    // key unlocks.
    ComKey *(*AddAndUnlockKey)(const char *keyId, int fetch);
    // Asks the server for its public key for a session that waits for it.
    // 0 asked; positive skipped; negative failed.
    int (*RequestServerKey)(wComSession *session);
};

// Makes ops the key store the session layer asks (none: nothing registered).
// The record is not copied; it must outlive the registration.
void wComKeys_Register(const wComKeys_Ops *ops);

// The registered record, or none.
const wComKeys_Ops *wComKeys_Registered(void);

// ---- the operations, with the answer of an empty slot ---------------------------------------

// 0 and *entry filled; -1 no key store (entry cleared).
int wComKeys_AddKey(const char *keyId, int fetch, wComKeys_Entry *entry);
// The unlocked private key, or none.
ComKey *wComKeys_AddAndUnlockKey(const char *keyId, int fetch);
// The store's answer; -1 no key store.
int wComKeys_RequestServerKey(wComSession *session);

// wComDevice_Auth: stand-in for the one call of the authentication client
// that the device layer makes (unlocking the unit's key to answer "Sign").
//
// The authentication client (Libs/Auth) is not in the tree yet. Until it is,
// Auth_Client_AddAndUnlockKey logs at WRN on every call that the client is not
// available and answers none, so a device answers no "Sign" request. When the
// client lands, delete this header and wComDevice_Auth.cpp; the device layer
// then includes the client's own header.
#pragma once

struct ComKey;

// The unlocked private key of the key entry with that id text (fetch flag 0
// or 1), owned by the authentication client; none when it is not available.
ComKey *Auth_Client_AddAndUnlockKey(const char *keyId, int fetch);

// Tests only: when set, Auth_Client_AddAndUnlockKey answers what this gives
// instead of the WRN line and none. Goes with the stand-in.
extern ComKey *(*g_wComDevice_AuthStandIn_Key)(const char *keyId, int fetch);

// VeskCore_Key: the unit's device key at start-up.
//
// The unit's identity is a 2048-bit RSA key pair whose key id is the device
// id text: the private key in "<id>.private", locked with the unit's 32-byte
// wrap key, the public key beside it in "<id>.public" (both in
// "/etc/vesk/certs"). Once per start, after the configuration and the
// authentication client and before ownership and trust, the core makes sure
// a usable pair exists: a stored key that does not unlock, does not load or
// is not 2048 bits is set aside as "<file>.bad" and a new pair is made. The
// key id is then registered with the authentication client, which hands the
// unlocked key to the session and device layers. The private key file is
// never written unlocked and the wrap key never reaches a log line. Logs
// under the tag "VeskCore".
#pragma once

// Makes sure a usable device key pair exists and registers its id with the
// authentication client.
//   0    an existing key is usable, or a new one was stored
//   -1   the wrap key could not be read
//   -3   the private key record could not be set up
//   -4   key generation failed
//   -6   the public key could not be exported
//   -8   the public key could not be saved
//   -9   a new wrap key could not be stored
//   -10  the private key could not be locked or saved
//   -11  the wrap key store gave an unexpected result
int VeskCore_InitializeKey(void);

// Sets aside the private and then the public key file of the key id.
void VeskCore_SetAsideKeyFiles(const char *keyId);

// Removes the stale scratch copy "<path>.tmp" and renames the file to
// "<path>.bad" (replacing an older one); when the rename fails, the file is
// removed. A path of 256 characters or more is left alone.
void VeskCore_SetAsideKeyFile(const char *path);

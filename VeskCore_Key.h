// VeskCore_Key: the unit's device key at start-up.
//
// The unit's identity is a 2048-bit RSA key pair whose key id is the device
// id text: the private key in "<id>.private", locked with the unit's 32-byte
// wrap key, the public key beside it in "<id>.public" (both in
// "/etc/vesk/certs"). Once per start, after the configuration and the
// authentication client and before ownership and trust, the core makes sure
// a usable pair exists: a stored key whose file reads whole but does not
// parse, does not unlock or is not 2048 bits is set aside as "<file>.bad"
// (each copy under a name of its own) and a new pair is made; so is one
// without a usable wrap key, after a wrap key that can never be right (the
// wrong size, a folder or a link) was set aside. A key file that cannot be
// opened or read this time is kept: the unit runs without its key and the
// start is tried again every 30 s from a task of the task worker. A good
// private key whose public file is missing, damaged or of another key gets
// its public file made again. The key id is then registered with the
// authentication client, which hands the unlocked key to the session and
// device layers. The private key file is never written unlocked and the wrap
// key never reaches a log line. Logs under the tag "VeskCore".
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
//   -12  the stored private key could not be opened or read this time
// After -1 and -12 the start is tried again later (VeskCore_DisposeKey ends
// that).
int VeskCore_InitializeKey(void);

// Ends the later tries of a start that could not read the stored key (the
// core's shutdown; tests call it before they dispose the task worker).
void VeskCore_DisposeKey(void);

// Sets aside the private and then the public key file of the key id.
void VeskCore_SetAsideKeyFiles(const char *keyId);

// Removes the stale scratch copy "<path>.tmp" and renames the file to
// "<path>.bad", or "<path>.bad.N" when earlier copies are there (they are
// never replaced); when the rename fails, the file is removed. A path of 256
// characters or more is left alone.
void VeskCore_SetAsideKeyFile(const char *path);

// wComSession_Signed: signed messages, the "PubKey" service and the
// validation of a session's remote with a signed challenge ("Sign").
//
// Part of the session layer (wComSession), on its record. A sender puts a
// signature prefix in front of a body; every receiving session reads it,
// verifies the payload and records the signer, so that the ownership
// subsystem can trust the signer uuid of a message whose RSA_Validated flag
// is set. An owner's signature is verified with the owner's pinned key alone;
// any other signer with the key the authentication client holds for it: the
// record on file for that id, which the client replaces with a copy from the
// authentication server only after its own acceptance checks. Asking for a
// signer the client does not know yet makes its key entry, which fetches the
// key while the client is online; until then the message stays unvalidated.
// Signatures are PKCS #1 v1.5 block type 1 over the bare SHA-256 digest
// (ComKey_CreateSignature). The pinned keys and the owners come from what
// ownership and trust registered (Libs/wCom/wComTrust.h), the other keys from
// the key store the authentication client registered (Libs/wCom/wComKeys.h).
//
// Signature prefix: signer id (16 bytes, the id of the private key record),
// signature length modulo 256 (128 for 1024-bit keys, 0 for 256), the
// signature, then the payload.
// "PubKey" answer: 1, i8 status (0 and the unit's public key record in its
// byte form; 1 no valid record).
// "Sign" challenge: 1, 16, 16 random bytes; answered by the remote's device
// layer with i8 status, and with 0 a length byte and the signature.
// Log tag: "wComSession".
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"

struct wComSession;
struct ComPrivateKey;

// Length of the validation challenge.
constexpr uint32_t wComSession_VALIDATION_NONCE_LENGTH = 16;
// Room for a signature (a 2048-bit key).
constexpr uint32_t wComSession_SIGNATURE_AREA = 256;

// Signs the unread body with the private key, puts the prefix in front of
// it, sets RSA_Signed and sends the message with wComSession_SendMessage (on
// an encrypted session the prefix is encrypted with the payload). On a
// failure the message stays the caller's to destroy.
// Returns 0 sent; -1 no key record; -2 the key does not unlock; -3 signing
// failed (logged); -4 the body cannot make room for the prefix (logged); -5
// sending failed (logged).
int wComSession_SendSignedMessage(wComSession *session, ComPrivateKey *key, ComMessage *message,
                                  uint64_t timeout, int32_t tries, ComMessage_Callback callback,
                                  void *user);

// Challenges the remote to sign 16 fresh random bytes ("Sign"). A recorded
// state other than 0 is returned as it is, unless force is set and no
// challenge is pending, which starts over. The timeout is at least 1000 ms
// (when below 2^32), with one try per 1000 ms of it.
// Returns the validation state after the call: 1 a challenge was sent; 2
// validated; 3 the signature did not verify; 4 failed (no remote, the
// challenge could not be made or sent, an error answer, no answer).
int wComSession_ValidateRemote(wComSession *session, int force, uint64_t timeout);

// The event callback of "Sign" (user: the session): RESPONSE verifies the
// signature over the nonce with the key the authentication client holds for
// the remote (state 2 and event 7, or 3); an error status gives 4, and so
// does REMOVED while the challenge is still pending. Always 0.
int wComSession_ValidateRemote_Callback(void *user, uint32_t event, ComMessage *request,
                                        ComMessage *answer, uint64_t now);

// ---- the session layer's steps -----------------------------------------------------------
// Called by wComSession only.

// Reads and verifies the signature prefix of a signed, not yet validated
// message; the read cursor is left at the payload. copy: the message is a
// decrypted copy, whose RSA_Signed flag is cleared when it stays unvalidated.
// Returns 0 to go on (validated or not); -1 the prefix is malformed (logged)
// and the message is dropped.
int wComSession_Signed_ReceiveSignature(wComSession *session, ComMessage *message, bool copy);

// Serves a "PubKey" request. Returns 0.
int wComSession_Signed_ReceivePubKey(wComSession *session, ComMessage *message);

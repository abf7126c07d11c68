// wComSession_Encrypt: confidential sessions. A session asks its remote for
// an encrypted sub-session ("Encrypt": a fresh AES-256 key wrapped with the
// remote's RSA public key); the remote opens a keyed sub-session under a new
// session id and answers with it, and from then on both ends exchange bodies
// that are AES-256-CBC encrypted under that key. A peer may also encrypt a
// single message to the unit with the unit's RSA public key.
//
// This is part of the session layer (wComSession) and works on its record:
// the asking side runs from the session's work step and the "Encrypt"
// request's callback, the answering side from the receive step. Key material
// comes from the key store the session layer is given (Libs/wCom/wComKeys.h:
// the authentication client's key entries). Sub-sessions the protocol ends are only
// flagged (release) and dispose themselves at their next work step.
//
// Formats, big-endian:
//   "Encrypt" key record (52 bytes, RSA-encrypted as the request body):
//     1, 1, key length 32, the key, nonce length 16, the asking nonce
//   "Encrypt" answer: i8 status; with 0 the session id (UUID ComValue);
//     with -4 the event hooks' merged result (i8)
//   encrypted body: 16-byte IV, AES-256-CBC/PKCS #7 of the plain body (an
//     empty body travels as 15 random bytes)
//   "EncryptRelease": 1, the session id (ComValue), nonce part (0, or 16 and
//     the nonce), after a nonce the key hash part (0, or 16 and the first 16
//     bytes of SHA-256 of the key)
// Log tag: "wComSession".
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"

struct wComSession;

// Retry intervals of the asking side: after a sent request, while the
// remote's key is being fetched, and after the own sub-session expired.
constexpr uint64_t wComSession_ENCRYPT_RETRY_MS = 8000;
constexpr uint64_t wComSession_ENCRYPT_KEYWAIT_MS = 5000;
constexpr uint64_t wComSession_ENCRYPT_RESTART_MS = 1000;
// The "Encrypt" request: timeout, and transmissions when it is signed.
constexpr uint64_t wComSession_ENCRYPT_TIMEOUT_MS = 8000;
constexpr int32_t wComSession_ENCRYPT_SIGNED_TRIES = 4;
// Answers of the session layer ("Encrypt", "PubKey") and "EncryptRelease".
constexpr uint64_t wComSession_SERVICE_TIMEOUT_MS = 1000;
// Sizes of the key, the nonce, the IV and the RSA output area.
constexpr uint32_t wComSession_KEY_LENGTH = 32;
constexpr uint32_t wComSession_NONCE_LENGTH = 16;
constexpr uint32_t wComSession_IV_LENGTH = 16;
constexpr uint32_t wComSession_RSA_AREA = 308;
// Random bytes that stand in for an empty body on a keyed sub-session.
constexpr uint32_t wComSession_EMPTY_BODY_LENGTH = 15;

// ---- asking for encryption ------------------------------------------------------------

// Asks for an encrypted sub-session to the session's remote: state 1, the
// first attempt due at once with a new key. The work step sends "Encrypt"
// once the remote's public key is known.
// Returns 0 started; 1 the state is not 0 (already asked or encrypted); -3
// the remote is not a UUID (logged) or no session.
int wComSession_Encrypt(wComSession *session);

// Turns a plain session into a keyed sub-session: the 32-byte key goes into
// the cipher record, state 4, event 2 with the session itself, keep-alive
// due at once.
// Returns 0; -1 the state is not 0 (or no session or key).
int wComSession_SetEncryptionKey(wComSession *session, const uint8_t key[32]);

// The event callback of the "Encrypt" request (user: the asking session).
// RESPONSE with status 0 opens the own encrypted sub-session (state 3, event
// 2); status 1 (refused) gives state 0 and event 5. REMOVED without success
// gives state 1 and event 3, so that the next attempt follows. Always 0.
int wComSession_Encrypt_Callback(void *user, uint32_t event, ComMessage *request,
                                 ComMessage *answer, uint64_t now);

// Sends "EncryptRelease" in plain for the sub-session to the session's remote
// (1000 ms, one try). Nothing without a sub-session, a device or a UUID
// remote.
void wComSession_SendEncryptRelease(wComSession *session, wComSession *sub);

// ---- decryption ------------------------------------------------------------------------

// Makes a plain copy of a received message: RSA with the unit's private key
// when RSA_Encrypted is set (AES is then not looked at), else AES with the
// session's key. The copy (WAllocator) is the caller's (ComMessage_DisposePtr).
// Returns 0 with *plain set; 1 nothing to decrypt (neither flag, or already
// decrypted); -1 no memory for the copy; -2 the unit's private key is not at
// hand; -3 RSA decryption failed; -4 an AES message on a session that is not
// keyed; -5 fewer than 16 bytes for the IV; -6 AES decryption failed. Failures
// are logged; on a failure no copy is left, and the message (its read cursor
// included) and the session's cipher record are as they were. On success the
// cipher record keeps the IV of the decrypted body.
int wComSession_DecryptMessage(wComSession *session, ComMessage *message, ComMessage **plain);

// The event callback a keyed sub-session adds to the Requests it sends (user:
// the sub-session). A RESPONSE that decrypts is handed to the request's
// callbacks as the plain copy, and the result is theirs (1 when they gave 0);
// a response that needs no decryption gives 0, so that the other callbacks
// see it as it is; one that does not decrypt is logged and given 0 too.
int wComSession_EncryptedMessageCallback(void *user, uint32_t event, ComMessage *request,
                                         ComMessage *answer, uint64_t now);

// ---- the session layer's steps -----------------------------------------------------------
// Called by wComSession only.

// Receive steps: the AES decryption of a message that arrived in a keyed
// sub-session, and the RSA decryption of one encrypted to the device key.
// *plain receives a plain copy that replaces the message for the later
// steps (none when nothing was decrypted).
// Returns 0 to go on; -1 when decryption failed and the message is dropped.
int wComSession_Encrypt_ReceiveAES(wComSession *session, ComMessage *message, ComMessage **plain,
                                   uint64_t now);
int wComSession_Encrypt_ReceiveRSA(wComSession *session, ComMessage *message, ComMessage **plain);

// "Encrypt" and "EncryptRelease" from a peer.
// Returns 1 for an "Encrypt" that was refused, else 0.
int wComSession_Encrypt_ReceiveMethod(wComSession *session, ComMessage *message, uint64_t now);

// Encrypts the body of a message a keyed sub-session sends, after its
// callback was attached; a Request also gets wComSession_EncryptedMessageCallback.
// Returns 0; -1 no memory; -6 the encryption failed (logged); -7 the body
// cannot hold the ciphertext.
int wComSession_Encrypt_EncryptBody(wComSession *session, ComMessage *message);

// The work step's part: the expiry of the own encrypted sub-session and the
// next encryption attempt.
void wComSession_Encrypt_Work(wComSession *session, uint64_t now);

// The peer-opened sub-session of the session or one of its parents through
// which a response to a request that arrived encrypted goes back (same
// function, the response's destination as remote), or none.
wComSession *wComSession_Encrypt_ReplySession(wComSession *session, const ComMessage *response);

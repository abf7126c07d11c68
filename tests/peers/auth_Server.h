// The authentication server as a test peer, and the keys the tests make.
//
// AuthServer sits on a wComDevice whose id is the server id (a node of an
// in-memory pair, or a device on the fake cloud router) and takes either the
// traffic no session of that device handles (AuthServer_Attach) or that of a
// session of its own, to which the unit can encrypt (AuthServer_Serve): "PubKey", "SetPublicKey", "SendMail",
// "SendNotification", "GetKey" and "GetPublicKey" addressed to function STRING "Core",
// channel STRING "Auth". It records every request and answers each as the
// unit expects, with keys the test made: a test master key installed as the
// unit's master record, a server key signed by it, and public key records of
// any id, signed as a row of a test asks.
//
// Keys are 1024 bits unless a test asks for 2048; each id's key is generated
// once per test binary.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"

struct wComDevice;
struct wComNetwork;
struct wComSession;

// ---- keys -----------------------------------------------------------------------------------

// The test master's id; installed by AuthKeys_InstallMaster.
constexpr const char *AuthKeys_MASTER_ID = "4d415354-0000-4000-8000-000000000001";

// The clear private key of an id (generated on first use, kept for the
// binary; sizeCode 1 = 1024, 2 = 2048 bits; the key type is 1).
ComPrivateKey *AuthKeys_Private(const std::string &idText, int sizeCode = 1);

// Installs the test master's self-signed record as the unit's master record.
void AuthKeys_InstallMaster(void);

// How a public key record is made.
struct AuthKeys_Record {
    std::string id;             // the record's id; also the key's (AuthKeys_Private)
    std::string keyOf;          // whose key it carries ("" = id's own)
    std::string signer;         // "" unsigned; else the signer's id (its private key signs)
    std::string signerKeyOf;    // "" = signer's own key signs; else that id's key does
    uint8_t version = 3;
    uint8_t keyType = 1;
    int sizeCode = 1;
    std::string mail;
};

// The byte form of the record (empty on a failure, with a test failure).
std::string AuthKeys_Bytes(const AuthKeys_Record &record);

// Writes the record as the public key file of its id.
void AuthKeys_WritePublic(const AuthKeys_Record &record);

// Writes the id's private key file, locked with the unit's wrap key (made
// and stored when there is none yet).
void AuthKeys_WritePrivate(const std::string &idText, int sizeCode = 1);

// Removes the id's ".public" and ".private" files.
void AuthKeys_RemoveFiles(const std::string &idText);

// The public key file of an id ("" when missing).
std::string AuthKeys_ReadPublic(const std::string &idText);

// ---- the server --------------------------------------------------------------------------------

struct AuthServer_Request {
    uint32_t type;
    std::string method;
    std::string body;   // the unread body
    bool encrypted = false;  // it came through an encrypted sub-session
};

struct AuthServer {
    wComDevice *device = nullptr;
    wComSession *session = nullptr;  // AuthServer_Serve's session, or none
    std::vector<AuthServer_Request> requests;
    // "PubKey": the answer's version, code and record bytes.
    uint8_t pubKeyVersion = 1;
    int8_t pubKeyCode = 0;
    std::string pubKeyRecord;
    // "GetKey": the answer body for a requested id text; ids without one get
    // version 2, code 1 (no key).
    std::map<std::string, std::string> getKeyAnswers;
    // "GetPublicKey": the answer body for a requested id text; ids without
    // one get version 1, result 1 (not found).
    std::map<std::string, std::string> getPublicKeyAnswers;
    // "SendNotification": the code of its answer.
    uint8_t notificationCode = 0;
    // Methods that get no answer (the unit then sees a timeout).
    std::vector<std::string> silent;
};

// Takes the device's unhandled traffic (its upper MessageReceived hook).
void AuthServer_Attach(AuthServer *server, wComDevice *device);

// Serves through a session on the device (function STRING "Core", channel
// STRING "Auth", any remote). Its session layer answers the unit's "Encrypt"
// with the server's private key, which must be on file
// (AuthKeys_WritePrivate of the server id); requests on the encrypted
// sub-session reach the server and are answered through it.
// Returns 0; -1 the session could not be made.
int AuthServer_Serve(AuthServer *server, wComDevice *device);

// Destroys AuthServer_Serve's session (before its device goes) and gives
// the network layer taken by AuthServer_TakePubKey its previous hook back.
void AuthServer_Stop(AuthServer *server);

// Service-family messages never reach a device's owner, and a session would
// answer "PubKey" with its own key: the server takes "PubKey" from the
// network layer under its device instead; every other message goes on to
// the layer's previous upper hook.
void AuthServer_TakePubKey(AuthServer *server, wComNetwork *network);

// The requests of a method, in arrival order.
std::vector<AuthServer_Request> AuthServer_Requests(const AuthServer *server, const std::string &method);

// Body of a "GetPublicKey" answer: version 1, result 0, the record.
std::string AuthServer_GetPublicKeyAnswer(const std::string &record);

// Body of a "GetKey" answer: version 2, code 0, no private key, the record.
std::string AuthServer_GetKeyAnswer(const std::string &record);

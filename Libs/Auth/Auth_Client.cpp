// Auth_Client: the session to the authentication server, the server's key,
// mails, notifications and the list of key entries. Runs as the task
// "Auth_Client", on the scheduler's timers and in the session's callbacks.

#include "Libs/Auth/Auth_Client.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "Libs/Buffer.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComKeys.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSession_Encrypt.h"
#include "Libs/VeskCoreRecord.h"

// s_Tag is looked up where the macro is expanded, so its definition may follow the macro.
#define AUTH_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

static const char *const s_Tag = "Auth_Client";

const char *Auth_Client_CONFIG_SERVERID = Auth_Client_DEFAULT_SERVERID;
const char *Auth_Client_CONFIG_NETWORK = Auth_Client_DEFAULT_NETWORK;

Auth_Client *g_AuthClient = nullptr;
// Kept outside the client because a request and its answer are handled without a client pointer.
// Auth_Client_InitializeGlobal resets it when it makes a new client.
Auth_Client_ServerKeyState g_Auth_Client_ServerKey = {0, 0};

namespace {

// Bounds the shift in AcceptServerKey: with at most 16 failures, 1u << saveFailures stays well
// inside 32 bits however long the saves keep failing.
constexpr uint8_t kServerKeySaveFailuresMax = 16;
constexpr uint32_t kServerKeySkipMax = 120;

// A queued mail; the timer that carries it owns it.
struct MailJob {
    // Borrowed, not owned. Auth_Client_Dispose drops the jobs that carry its pointer, so a
    // delivery can use this field without checking whether the client still lives.
    Auth_Client *client;
    char *recipient;
    char *subject;
    char *body;
    // Counts the re-armed timers, not the first one: a fresh job starts at 0 and is still at 0
    // when its first timer fires.
    int tries;
};

// Every mail job still waiting, so that a client that goes away can drop the
// jobs that point at it (their timers would otherwise run on a freed client).
LinkedList s_MailJobs;
// The list is set up by the first mail. Until then this flag keeps MailJob_Free and
// Auth_Client_Dispose away from an uninitialised list.
bool s_MailJobsReady = false;

void MailJobs_Ready(void)
{
    if (!s_MailJobsReady) {
        LinkedList_Initialize(&s_MailJobs);
        s_MailJobsReady = true;
    }
}

// Null means either that no text was given or that memory ran out. Auth_Client_SendMail reports
// both as -4. The caller owns the copy.
char *CopyText(const char *text)
{
    if (!text)
        return nullptr;
    const size_t n = std::strlen(text);
    char *copy = (char *)WAllocator_Alloc(n + 1);
    if (copy)
        std::memcpy(copy, text, n + 1);
    return copy;
}

// Also the clean-up path for a half-built job: Auth_Client_SendMail calls it when a text copy is
// null or when the job has not been listed yet. It does not touch the timer, so a job whose timer
// is still pending needs Scheduler_Remove first.
void MailJob_Free(MailJob *job)
{
    if (!job)
        return;
    if (s_MailJobsReady)
        LinkedList_Remove(&s_MailJobs, job);
    WAllocator_Free(job->recipient);
    WAllocator_Free(job->subject);
    WAllocator_Free(job->body);
    WAllocator_Free(job);
}

// A parsed bare uuid setting as a UUID value.
int ParseSetting(const char *setting, ComValue *out)
{
    if (!setting)
        return -1;
    // A 36-character uuid gives a text of 42 characters, "UUID(" and ")" adding six. The parse
    // result must equal that full length, so a setting with anything left over after the value is
    // refused.
    const std::string text = std::string("UUID(") + setting + ")";
    // Parsed into a local, so *out keeps its old content when the setting is refused.
    ComValue v;
    ComValue_Clear(&v);
    const int r = ComValue_Parse(text.c_str(), &v);
    if (r <= 0 || (size_t)r != text.size() || v.type != ComValue_Type_UUID)
        return -1;
    *out = v;
    return 0;
}

wComSession *ProtocolSession(const Auth_Client *client)
{
    // The cloud session wraps the protocol session that carries messages and events. Either may be
    // missing, so callers test the result, and they fetch it anew instead of storing it.
    return client && client->session ? client->session->session : nullptr;
}

// The unit's device id as uuid text.
void DeviceIdText(char out[37])
{
    // A uuid text is 36 characters; the 37th byte copied is the terminating zero.
    uuid u;
    ComID_ToUUID(&g_VeskCore.deviceId, &u);
    std::memcpy(out, u.text, 37);
}

void Unhook(Auth_Client *client)
{
    if (!client->hook)
        return;
    // The hook list is reached through client->session, so this has to run before that field is
    // cleared. If the protocol session is already gone, only the pointer is forgotten.
    wComSession *ps = ProtocolSession(client);
    if (ps)
        EventHooks_Unhook(&ps->events, client->hook);
    client->hook = nullptr;
}

// For "SetPublicKey" and "SendMail", whose answers and timeouts change nothing here. It ignores
// its context, so a late event does not touch the client.
int NoOp_Callback(void *, uint32_t, ComMessage *, ComMessage *, uint64_t)
{
    return 0;
}

// Makes the global client when it is missing; 0 when it exists.
int EnsureClient(void)
{
    if (g_AuthClient)
        return 0;
    // A failed attempt is not remembered, so the next key call tries to make the client again.
    return Auth_Client_InitializeGlobal() == 0 && g_AuthClient ? 0 : -1;
}

// A linear search with an exact, case-sensitive comparison of the id text. A null client or id
// simply finds nothing, which Auth_Client_RemoveKey relies on when there is no client.
Auth_ClientKey *FindKey(const Auth_Client *client, const char *keyId)
{
    if (!client || !keyId)
        return nullptr;
    for (LinkedListNode *n = LinkedList_GetFirstNode(&client->keys); n; n = n->next) {
        Auth_ClientKey *k = (Auth_ClientKey *)n->item;
        if (k && std::strcmp(k->keyId.text, keyId) == 0)
            return k;
    }
    return nullptr;
}

// ---- event 5: the server wants this unit's public key -------------------------------------

void SendOwnPublicKey(Auth_Client *client)
{
    char idText[37];
    DeviceIdText(idText);
    AUTH_LOG(VLOG_WRN, "Remote auth server wants this device public key. (%s)", idText);
    static const char *const kMissing =
        "Warning! Remote auth server wants this device public key, but we do not have it!";
    if (!client->network) {
        AUTH_LOG(VLOG_WRN, "%s", kMissing);
        return;
    }
    Auth_ClientKey *entry = nullptr;
    // Adding an entry that exists reloads it, so the key sent is the one now in the key file.
    // Success does not mean there is a key, hence the validity check that follows.
    if (Auth_Client_AddKey(idText, 1, &entry) != 0 || !entry)
        return;
    if (!ComPublicKey_IsValid(entry->publicKey)) {
        AUTH_LOG(VLOG_WRN, "%s", kMissing);
        return;
    }
    wComSession *ps = ProtocolSession(client);
    ComMessage *m = nullptr;
    if (!ps || wComSession_CreateMessage(ps, &ps->remote, ComMessage_Type_Ack, "SetPublicKey", -1, &m) != 0 ||
        !m)
        return;
    // The chain stops at the first failure, and the message is then destroyed here. After a
    // successful send it belongs to the session and must not be touched again.
    if (Buffer_AddUInt8(&m->body, 3) != 0 || ComPublicKey_ToBuffer(entry->publicKey, &m->body, nullptr) != 0 ||
        wComSession_SendMessage(ps, m, Auth_Client_MESSAGE_TIMEOUT_MS, Auth_Client_SETPUBLICKEY_TRIES,
                                NoOp_Callback, client) != 0) {
        wComSession_DestroyMessage(ps, m);
        return;
    }
    // Moves the next opening attempt in Auth_Client_Work from the usual one second to four, the
    // timeout of the message just sent, so that a lost session is not reopened at once.
    client->nextOpen = SystemMonotonicMS(nullptr) + Auth_Client_MESSAGE_TIMEOUT_MS;
}

// ---- the server key answer ------------------------------------------------------------------

void AcceptServerKey(ComMessage *answer)
{
    Buffer *b = &answer->body;
    uint8_t version = 0;
    int8_t code = 0;
    // The answer starts with a version byte, which must be 1, and a signed result code. The key
    // follows only when the code is 0, so the order of these reads matters.
    if (Buffer_ReadUInt8(b, &version) != 0 || version != 1 || Buffer_ReadInt8(b, &code) != 0)
        return;
    if (code != 0) {
        AUTH_LOG(VLOG_WRN, "Auth server has no public key to offer (code=%i)", (int)code);
        return;
    }
    ComPublicKey received;
    if (ComPublicKey_Initialize(&received, nullptr, 0) < 0)
        return;
    ComPublicKey master;
    // Tells the clean-up whether master was ever initialised. Several checks leave the block
    // before that point, and disposing it then would work on an indeterminate record.
    bool masterOpen = false;
    // Runs once; it exists so that every break reaches the clean-up of both keys below.
    do {
        if (ComPublicKey_FromBuffer(&received, b) != 0)
            break;
        uuid serverId;
        // Checked before any signature work: a key that is properly signed but belongs to another
        // id must not be stored as the server's.
        if (uuid_Parse(&serverId, Auth_Client_CONFIG_SERVERID ? Auth_Client_CONFIG_SERVERID : "") != 0 ||
            uuid_Compare(received.id.data, serverId.data) != 0) {
            AUTH_LOG(VLOG_WRN, "Refusing server key: id is %s, expected %s", received.id.text,
                     Auth_Client_CONFIG_SERVERID ? Auth_Client_CONFIG_SERVERID : "(null)");
            break;
        }
        uuid masterId;
        uuid_Clear(&masterId);
        (void)ComPublicKey_GetMasterUUID(&masterId);
        // Only a result of 1 together with a valid key is accepted. Without the master key nothing
        // can be verified, so the received key is dropped and not saved unchecked.
        const int loaded = ComPublicKey_Initialize(&master, masterId.text, 0);
        masterOpen = true;
        if (loaded != 1 || !ComPublicKey_IsValid(&master)) {
            AUTH_LOG(VLOG_ERR, "Master public key (%s) unavailable (result=%i) — refusing server key",
                     masterId.text, loaded);
            break;
        }
        // A key that names itself as signer proves nothing about the master key. This only reads
        // what the key claims; the cryptographic check comes next.
        if (!received.isSigned || uuid_Compare(received.signer.data, received.id.data) == 0) {
            AUTH_LOG(VLOG_WRN, "Refusing server key %s: not signed by the masterkey", received.id.text);
            break;
        }
        // Both the result and the verified flag must agree before the key may reach the disk.
        if (ComPublicKey_Verify(&received, ComPublicKey_GetKey(&master)) != 0 || !received.verified) {
            AUTH_LOG(VLOG_WRN, "Refusing server key %s: failed verification against the masterkey",
                     received.id.text);
            break;
        }
        const int saved = ComPublicKey_Save(&received);
        Auth_Client_ServerKeyState &s = g_Auth_Client_ServerKey;
        if (saved == 0) {
            s.saveFailures = 0;
            s.skip = 0;
            break;
        }
        if (s.saveFailures < kServerKeySaveFailuresMax)
            s.saveFailures++;
        // The pause doubles with each failure in a row: the first skips 1 request, the second 3,
        // the third 7 and the sixth 63. The seventh would give 127 and is cut to 120, where it
        // stays until a save succeeds.
        const uint32_t skip = (1u << s.saveFailures) - 1u;
        s.skip = skip > kServerKeySkipMax ? kServerKeySkipMax : skip;
        AUTH_LOG(VLOG_ERR, "ComPublicKey_Save: %i (failure %u in a row, skipping the next %u requests)", saved,
                 (unsigned)s.saveFailures, (unsigned)s.skip);
    } while (false);
    // Reached with masterOpen set even when loading the master key failed, because the record was
    // initialised all the same.
    if (masterOpen)
        ComPublicKey_Dispose(&master);
    ComPublicKey_Dispose(&received);
}

// ---- mail delivery ----------------------------------------------------------------------------

int MailDelivery(void *context, uint64_t, uint64_t, uint64_t);

bool MailTimer(MailJob *job)
{
    // The job is the timer's context. Auth_Client_Dispose passes the same pointer to
    // Scheduler_Remove to cancel the timer.
    return Scheduler_New(job, MailDelivery, Auth_Client_MAIL_RETRY_MS, 0) != nullptr;
}

int MailDelivery(void *context, uint64_t, uint64_t, uint64_t)
{
    MailJob *job = (MailJob *)context;
    Auth_Client *client = job->client;
    wComSession *ps = ProtocolSession(client);
    // encryptedSession serves as the sign of being online, while the message itself is created and
    // sent on the outer protocol session.
    if (ps && client->encryptedSession) {
        ComMessage *m = nullptr;
        if (wComSession_CreateMessage(ps, &ps->remote, ComMessage_Type_Request, "SendMail", -1, &m) == 0 && m) {
            if (Buffer_AddUInt8(&m->body, 1) != 0 || Buffer_AddString(&m->body, job->recipient) != 0 ||
                Buffer_AddString(&m->body, job->subject) != 0 || Buffer_AddString(&m->body, job->body) != 0 ||
                wComSession_SendMessage(ps, m, Auth_Client_MESSAGE_TIMEOUT_MS, 1, NoOp_Callback, client) != 0)
                wComSession_DestroyMessage(ps, m);
        }
        // The job ends here whether or not the send worked. The retries below cover only the wait
        // for the session to come online.
        MailJob_Free(job);
        return 0;
    }
    // The first run finds tries at 0 and arms another timer; the 61st run finds 60 and drops the
    // mail. If a timer cannot be made, the mail is dropped at once, since nothing would run the
    // job again.
    if (job->tries < Auth_Client_MAIL_TRIES) {
        job->tries++;
        if (MailTimer(job))
            return 0;
    }
    AUTH_LOG(VLOG_ERR, "SendMail: auth session not online after 60s, dropping mail to %s", job->recipient);
    MailJob_Free(job);
    return 0;
}

// ---- notifications -------------------------------------------------------------------------------

int SendNotificationForm(Auth_Client *client, int form, const uint8_t id[16], const char *title,
                         const char *text, const char *const *texts, int count)
{
    if (!client || !client->network)
        return -1;
    wComSession *ps = ProtocolSession(client);
    if (!client->session || !ps)
        return -2;
    ComMessage *m = nullptr;
    if (wComSession_CreateMessage(ps, &ps->remote, ComMessage_Type_Request, "SendNotification", -1, &m) != 0 ||
        !m)
        return -3;
    // Sent in place of an absent id, so that the field keeps its fixed width of 16 bytes and the
    // texts after it stay in position.
    static const uint8_t kNoId[16] = {0};
    Buffer *b = &m->body;
    bool ok = Buffer_AddUInt8(b, (uint8_t)form) == 0 && Buffer_AddBuffer(b, id ? id : kNoId, 16) == 0 &&
              Buffer_AddString(b, title ? title : "") == 0 && Buffer_AddString(b, text ? text : "") == 0;
    if (ok && form == 2) {
        // The count travels as one byte, so it is limited before the cast: 300 becomes 255 and the
        // remaining texts are left out, while -1 or a missing list becomes 0.
        int n = (!texts || count < 0) ? 0 : count;
        if (n > Auth_Client_NOTIFICATION_TEXTS_MAX)
            n = Auth_Client_NOTIFICATION_TEXTS_MAX;
        ok = Buffer_AddUInt8(b, (uint8_t)n) == 0;
        for (int i = 0; ok && i < n; i++)
            ok = Buffer_AddString(b, texts[i] ? texts[i] : "") == 0;
    }
    if (!ok) {
        wComSession_DestroyMessage(ps, m);
        return -3;
    }
    if (wComSession_SendMessage(ps, m, Auth_Client_MESSAGE_TIMEOUT_MS, 1, Auth_Client_SendNotification_Callback,
                                client) != 0) {
        wComSession_DestroyMessage(ps, m);
        return -4;
    }
    return 0;
}

}  // namespace

// ---- life cycle ------------------------------------------------------------------------

namespace {

// The session layer's view of an entry: its two key objects.
int KeyStore_AddKey(const char *keyId, int fetch, wComKeys_Entry *entry)
{
    Auth_ClientKey *k = nullptr;
    const int r = Auth_Client_AddKey(keyId, fetch, &k);
    if (r != 0 || !k)
        return r != 0 ? r : -2;
    // Both pointers are lent, not handed over. The next add of the same id reloads the entry,
    // after which they must be fetched again.
    entry->privateKey = k->privateKey;
    entry->publicKey = k->publicKey;
    return 0;
}

// Has static storage because its address is given to wComKeys_Register and the registration
// outlives any one client.
const wComKeys_Ops s_KeyStore = {
    .AddKey = KeyStore_AddKey,                         // an entry's key objects
    .AddAndUnlockKey = Auth_Client_AddAndUnlockKey,    // an entry's unlocked private key
    .RequestServerKey = Auth_Client_RequestServerKey,  // "PubKey" to the server
};

}  // namespace

void Auth_Client_RegisterKeyStore(void)
{
    wComKeys_Register(&s_KeyStore);
}

int Auth_Client_InitializeGlobal(void)
{
    // Done before the check for an existing client, so the key store is registered on every call,
    // even when no client has to be made.
    Auth_Client_RegisterKeyStore();
    if (g_AuthClient)
        return 0;
    g_Auth_Client_ServerKey = {0, 0};
    Auth_Client *client = nullptr;
    const int r = Auth_Client_InitializePtr(&client);
    if (r == -1)
        return -1;
    if (r != 0) {
        AUTH_LOG(VLOG_ERR, "Auth_Client_Initialize failed: %i — the auth client will be unavailable", r);
        return -2;
    }
    // Published only after the initialisation succeeded, so other code sees either no client or a
    // complete one.
    g_AuthClient = client;
    return 0;
}

int Auth_Client_InitializePtr(Auth_Client **holder)
{
    if (!holder)
        return -1;
    *holder = nullptr;
    Auth_Client *client = (Auth_Client *)WAllocator_Calloc(sizeof(Auth_Client));
    if (!client)
        return -1;
    // The specific failure code is folded into -2. Since a failed initialisation leaves nothing to
    // dispose, freeing the record is enough.
    if (Auth_Client_Initialize(client) != 0) {
        WAllocator_Free(client);
        return -2;
    }
    *holder = client;
    return 0;
}

int Auth_Client_Initialize(Auth_Client *client)
{
    if (!client)
        return -1;
    // Overwrites the record without releasing anything, so a client in use must be disposed before
    // it is initialised again.
    std::memset(client, 0, sizeof *client);
    LinkedList_Initialize(&client->keys);
    if (Folder_Create(Platform_Path("/etc/vesk/certs").c_str()) < 0)
        return -1;
    if (ParseSetting(Auth_Client_CONFIG_SERVERID, &client->serverId) != 0) {
        AUTH_LOG(VLOG_ERR, "Auth_Client: failed to parse CONFIG_SERVERID \"%s\" (must be a bare uuid)",
                 Auth_Client_CONFIG_SERVERID ? Auth_Client_CONFIG_SERVERID : "(null)");
        return -2;
    }
    if (ParseSetting(Auth_Client_CONFIG_NETWORK, &client->networkId) != 0) {
        AUTH_LOG(VLOG_ERR, "Auth_Client: failed to parse CONFIG_NETWORK \"%s\" (must be a bare uuid)",
                 Auth_Client_CONFIG_NETWORK ? Auth_Client_CONFIG_NETWORK : "(null)");
        return -3;
    }
    // Created last, after every check that can fail. The earlier returns therefore have no task to
    // delete, and the task never runs on a client with unparsed ids.
    client->task = StateMachineWorker_CreateTask(client, Auth_Client_Work, "Auth_Client", nullptr);
    if (!client->task)
        return -4;
    // Zero makes the first pass of the task due at once.
    client->nextOpen = 0;
    return 0;
}

void Auth_Client_Dispose(Auth_Client *client)
{
    if (!client)
        return;
    while (Auth_ClientKey *k = (Auth_ClientKey *)LinkedList_RemoveFirst(&client->keys))
        Auth_ClientKey_Dispose(k);
    if (s_MailJobsReady) {
        for (LinkedListNode *n = LinkedList_GetFirstNode(&s_MailJobs); n;) {
            MailJob *job = (MailJob *)n->item;
            // The next node is read first, because MailJob_Free takes the current one out of the
            // list.
            n = n->next;
            if (job && job->client == client) {
                // The timer goes before the job, which is its context; the other way round it
                // could fire on freed memory.
                Scheduler_Remove(job);
                MailJob_Free(job);
            }
        }
    }
    if (client->network) {
        // Unhooked before the close, so that closing the session does not call
        // Auth_Client_SessionEvent on a client that is being taken apart.
        Unhook(client);
        if (client->session) {
            CloudClientSession *session = client->session;
            client->session = nullptr;
            CloudClientNetwork_CloseSession(client->network, session);
        }
        // The owning cloud client is reached through the network itself, so client->network must
        // still be set here. The session on it has been closed by now.
        CloudClient_RemoveNetwork(client->network->client, &client->network);
        client->network = nullptr;
    }
    client->hook = nullptr;
    client->session = nullptr;
    client->encryptedSession = nullptr;
    if (client->task) {
        StateMachineWorker_DeleteTask(client->task);
        client->task = nullptr;
    }
    LinkedList_Dispose(&client->keys);
}

void Auth_Client_DisposePtr(Auth_Client **holder)
{
    if (!holder || !*holder)
        return;
    Auth_Client_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

void Auth_Client_DisposeGlobal(void)
{
    Auth_Client_DisposePtr(&g_AuthClient);
}

int Auth_Client_IsOnline(void)
{
    return g_AuthClient && g_AuthClient->encryptedSession ? 1 : 0;
}

// ---- the task and the session ------------------------------------------------------------

int Auth_Client_Work(StateMachineTask *task, uint64_t now)
{
    Auth_Client *client = task ? (Auth_Client *)task->context : nullptr;
    if (!client)
        return 0;

    // 1. Open what is missing, once a second.
    if (now >= client->nextOpen) {
        // Set before the attempt, so a failure also waits a full second and does not repeat on
        // every pass.
        client->nextOpen = now + Auth_Client_REOPEN_MS;
        // One step per due pass: the network first, and the session a second later at the
        // earliest, since it is opened on that network.
        if (!client->network) {
            CloudClientNetwork *network = nullptr;
            if (CloudClient_NewNetwork(g_CloudClient, &client->networkId, &network) == 0)
                client->network = network;
        } else if (!client->session) {
            ComValue function;
            ComValue_Clear(&function);
            ComValue_SetString(&function, "Core", 0);
            ComValue channel;
            ComValue_Clear(&channel);
            const ComValue *parsed = ComValue_QuickParse("STRING(Auth)");
            if (parsed)
                channel = *parsed;
            CloudClientSession *session = nullptr;
            if (CloudClientNetwork_OpenSession(client->network, &function, parsed ? &channel : nullptr,
                                               &client->serverId, &session) == 0 &&
                session) {
                // Stored before ProtocolSession is called, which reads this field.
                client->session = session;
                wComSession *ps = ProtocolSession(client);
                if (ps) {
                    // Hooked before encryption is requested; otherwise an event raised during the
                    // request would be missed and the client might never count as online.
                    client->hook = EventHooks_Hook(&ps->events, client, Auth_Client_SessionEvent);
                    (void)wComSession_Encrypt(ps);
                }
            }
        }
    }

    // 2.-3. Encrypted, or for how long not.
    wComSession *ps = ProtocolSession(client);
    // Fetched again above because this pass may just have opened the session. Both the recorded
    // sub-session and the current state must say encrypted.
    if (client->encryptedSession && ps && ps->encryptionState == wComSession_Encryption_Encrypted) {
        client->unencryptedSince = 0;
        client->warned = 0;
        client->unanswered = 0;
    } else if (client->unencryptedSince == 0) {
        // Zero means that no outage is being timed, so the first unencrypted pass starts the
        // clock. With a start at 10000 ms the warnings fall due at 40000 and 100000 ms and report
        // 30 and 90 seconds.
        client->unencryptedSince = now;
        client->nextWarning = now + Auth_Client_FIRST_WARNING_MS;
    } else if (now >= client->nextWarning) {
        client->nextWarning = now + Auth_Client_WARNING_MS;
        client->warned = 1;
        // Names the first missing link in the order in which they are built: network, session,
        // encryption. Timed-out "PubKey" requests separate a silent server from an encryption that
        // failed otherwise.
        const char *reason = !client->network   ? "no cloud network could be opened"
                             : !client->session ? "no session to the server could be opened"
                             : client->unanswered == 0
                                 ? "the session never became encrypted"
                                 : "the server does not answer (its PubKey requests time out)";
        AUTH_LOG(VLOG_ERR,
                 "No encrypted session to the auth server %s on network %s for %" PRIu64
                 " s: %s (%u unanswered PubKey requests). Keys this device does not hold cannot be "
                 "fetched, so encryption to other services (drup, ...) will not start. Check "
                 "Auth_Client_CONFIG_SERVERID and Auth_Client_CONFIG_NETWORK in config and that the "
                 "server is reachable.",
                 Auth_Client_CONFIG_SERVERID ? Auth_Client_CONFIG_SERVERID : "(null)",
                 Auth_Client_CONFIG_NETWORK ? Auth_Client_CONFIG_NETWORK : "(null)",
                 (uint64_t)((now - client->unencryptedSince) / 1000), reason, (unsigned)client->unanswered);
    }

    // 4. The key entries, in list order.
    for (LinkedListNode *n = LinkedList_GetFirstNode(&client->keys); n; n = n->next)
        Auth_ClientKey_Work((Auth_ClientKey *)n->item, now);
    return 0;
}

int Auth_Client_SessionEvent(EventHooks *, int32_t event, EventHook *hook, void *data)
{
    Auth_Client *client = hook ? (Auth_Client *)hook->context : nullptr;
    if (!client)
        return 0;
    switch (event) {
    case wComSession_Event_Encrypted:
        // This one pointer switches the client online: Auth_Client_IsOnline and the waiting mails
        // test it.
        client->encryptedSession = (wComSession *)data;
        break;
    case wComSession_Event_EncryptFailed:
    case wComSession_Event_Expired:
        // Only the online state is lost. The session and the hook stay, so a later Encrypted event
        // can bring the client back online.
        client->encryptedSession = nullptr;
        break;
    case wComSession_Event_Disposing:
        // Must come before the session is cleared, because the hook is removed through it. With
        // the session field empty, the task opens a new one when the next attempt is due.
        Unhook(client);
        client->encryptedSession = nullptr;
        client->session = nullptr;
        break;
    case wComSession_Event_EncryptRefused:
        SendOwnPublicKey(client);
        break;
    default:
        break;
    }
    return 0;
}

// ---- the server's key ----------------------------------------------------------------------

int Auth_Client_RequestServerKey(wComSession *session)
{
    ComValue serverId;
    // Parsed from the setting on each call and not taken from the client, so the request also
    // works while no client exists.
    if (ParseSetting(Auth_Client_CONFIG_SERVERID, &serverId) != 0)
        return -1;
    // The type is checked first because value.id holds a uuid only for that type. Sessions to
    // other parties leave here and so do not use up the skip count below.
    if (!session || session->remote.type != ComValue_Type_UUID ||
        uuid_Compare(session->remote.value.id, serverId.value.id) != 0)
        return 1;
    if (g_Auth_Client_ServerKey.skip > 0) {
        g_Auth_Client_ServerKey.skip--;
        return 2;
    }
    ComMessage *m = nullptr;
    if (wComSession_CreateMessage(session, &session->remote, ComMessage_Type_ServiceRequest, "PubKey", -1, &m) !=
            0 ||
        !m)
        return -2;
    if (Buffer_AddUInt8(&m->body, 1) != 0) {
        wComSession_DestroyMessage(session, m);
        return -2;
    }
    // No client is passed along; the callback looks at g_AuthClient when the event arrives, as the
    // client may have been disposed or replaced by then.
    if (wComSession_SendMessage(session, m, Auth_Client_MESSAGE_TIMEOUT_MS, 1, Auth_Client_PubKey_Callback,
                                nullptr) != 0) {
        wComSession_DestroyMessage(session, m);
        return -3;
    }
    return 0;
}

int Auth_Client_PubKey_Callback(void *, uint32_t event, ComMessage *, ComMessage *answer, uint64_t)
{
    if (event == ComMessage_Event_TIMEOUT) {
        // Feeds the reason and the count in the warning of Auth_Client_Work, which sets it back to
        // 0 once the session is encrypted.
        if (g_AuthClient)
            g_AuthClient->unanswered++;
    } else if (event == ComMessage_Event_RESPONSE && answer) {
        AcceptServerKey(answer);
    }
    return 0;
}

// ---- key entries ----------------------------------------------------------------------------

int Auth_Client_GetKey(const char *keyId, Auth_ClientKey **holder)
{
    // Cleared first, so that the caller holds no stale entry after a failure. Without a holder the
    // call merely tells whether the entry exists.
    if (holder)
        *holder = nullptr;
    if (EnsureClient() != 0) {
        AUTH_LOG(VLOG_ERR, "Auth client unavailable — cannot look up key \"%s\"", keyId ? keyId : "(null)");
        return -1;
    }
    Auth_ClientKey *k = FindKey(g_AuthClient, keyId);
    if (!k)
        return 1;
    if (holder)
        *holder = k;
    return 0;
}

int Auth_Client_AddKey(const char *keyId, int fetch, Auth_ClientKey **holder)
{
    if (holder)
        *holder = nullptr;
    if (EnsureClient() != 0) {
        AUTH_LOG(VLOG_ERR, "Auth client unavailable — cannot add key \"%s\"", keyId ? keyId : "(null)");
        return -1;
    }
    Auth_ClientKey *k = FindKey(g_AuthClient, keyId);
    // The result of the reload is ignored and the entry is returned either way. Success therefore
    // promises an entry, not a usable key, and callers must check the key objects. The fetch
    // argument has no effect on an existing entry.
    if (k) {
        (void)Auth_ClientKey_Reload(k);
    } else {
        if (Auth_ClientKey_InitializePtr(g_AuthClient, keyId, fetch, &k) != 0 || !k)
            return -2;
        if (LinkedList_AddLast(&g_AuthClient->keys, k) != 0) {
            // The list did not take the entry, so nobody else would free it.
            Auth_ClientKey_DisposePtr(&k);
            return -2;
        }
    }
    if (holder)
        *holder = k;
    return 0;
}

ComKey *Auth_Client_AddAndUnlockKey(const char *keyId, int fetch)
{
    Auth_ClientKey *k = nullptr;
    if (Auth_Client_AddKey(keyId, fetch, &k) != 0 || !k || !k->privateKey)
        return nullptr;
    // An entry can exist without a private key on this device, for example one kept for another
    // party's public key.
    if (!ComPrivateKey_IsValid(k->privateKey))
        return nullptr;
    return ComPrivateKey_SoftUnlock(k->privateKey);
}

int Auth_Client_RemoveKey(const char *keyId)
{
    // Looks in the current client directly, without EnsureClient, so that a removal does not
    // create a client just to find it empty.
    Auth_ClientKey *k = FindKey(g_AuthClient, keyId);
    if (!k)
        return 1;
    // Taken out of the list before it is freed, so the walk in Auth_Client_Work cannot meet a dead
    // entry. The files are deleted while the entry still exists, and the result is kept for the
    // return value.
    LinkedList_Remove(&g_AuthClient->keys, k);
    const int deleted = Auth_ClientKey_Delete(k);
    Auth_ClientKey_DisposePtr(&k);
    return deleted == 0 ? 0 : -1;
}

// ---- mail and notifications -------------------------------------------------------------------

int Auth_Client_SendMail(Auth_Client *client, const char *recipient, const char *subject, const char *body)
{
    if (!client || !client->network)
        return -1;
    // A session is enough here; it need not be encrypted yet, since the queued job waits for that.
    if (!client->session)
        return -2;
    MailJob *job = (MailJob *)WAllocator_Calloc(sizeof(MailJob));
    if (!job)
        return -3;
    job->client = client;
    // Copied because delivery happens later from a timer, when the caller's texts may be gone.
    job->recipient = CopyText(recipient);
    job->subject = CopyText(subject);
    job->body = CopyText(body);
    if (!job->recipient || !job->subject || !job->body) {
        MailJob_Free(job);
        return -4;
    }
    MailJobs_Ready();
    // Listed before the timer is made, so that every job with a running timer can be found by
    // Auth_Client_Dispose.
    if (LinkedList_AddLast(&s_MailJobs, job) != 0) {
        MailJob_Free(job);
        return -3;
    }
    // Even when the client is online already, the first delivery attempt comes from this timer
    // after one second and not from this call.
    if (!MailTimer(job)) {
        MailJob_Free(job);
        return -5;
    }
    return 0;
}

int Auth_Client_SendNotification(Auth_Client *client, const uint8_t id[16], const char *title, const char *text)
{
    // Form 1 carries no list, so the null and 0 are not read.
    return SendNotificationForm(client, 1, id, title, text, nullptr, 0);
}

int Auth_Client_SendNotificationEx(Auth_Client *client, const uint8_t id[16], const char *title, const char *text,
                                   const char *const *texts, int count)
{
    return SendNotificationForm(client, 2, id, title, text, texts, count);
}

int Auth_Client_SendNotification_Callback(void *, uint32_t event, ComMessage *, ComMessage *answer, uint64_t)
{
    if (event == ComMessage_Event_RESPONSE && answer) {
        uint8_t unused = 0, code = 0;
        // The first byte is read only to get past it; the second is the result code. An answer too
        // short for both, or one with code 0, is passed over without a log line.
        if (Buffer_ReadUInt8(&answer->body, &unused) == 0 && Buffer_ReadUInt8(&answer->body, &code) == 0 &&
            code != 0)
            AUTH_LOG(VLOG_ERR, "SendNotification: server returned error (code=%i)", (int)code);
    } else if (event == ComMessage_Event_TIMEOUT) {
        AUTH_LOG(VLOG_WRN, "SendNotification: no server response (timeout) — message did not reach/complete at "
                           "the server");
    } else if (event == ComMessage_Event_ERROR) {
        AUTH_LOG(VLOG_ERR, "SendNotification: transport error sending to server");
    }
    return 0;
}

// TLSClient: an outgoing TLS connection (mbedtls) to a host name and port.
//
// The library is given non-blocking send and receive callbacks over the
// socket, so a handshake or a record that cannot go on now comes back as
// "want read/write" and is picked up again on a later pass of the loop.

#include "Libs/TCP/TLSClient.h"

#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Vesk_DNSClient.h"
#include "Libs/WAllocator.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char s_Tag[] = "TLSClient";

// Personalisation of the generator's seed: any fixed text of this client.
const unsigned char s_Personalisation[9] = {'v', 'e', 's', 'k', '-', 't', 'l', 's', 'c'};

constexpr uint32_t kHostStep = 64;

// One library call moves at most this much, so that the count fits the int result.
constexpr uint32_t kMaxTransfer = INT_MAX;

// Puts the five library contexts into their empty state without allocating for a connection.
// TLSClient_Dispose frees them unconditionally, so they must have been through here even when
// Connect is never called.
void InitContexts(TLSClient *client)
{
    mbedtls_ssl_init(&client->ssl);
    mbedtls_ssl_config_init(&client->conf);
    mbedtls_ctr_drbg_init(&client->ctrDrbg);
    mbedtls_entropy_init(&client->entropy);
    mbedtls_x509_crt_init(&client->caChain);
}

// Shared failure exit of TLSClient_Connect. Only the state changes: a socket still held, the
// seeded generator and the loaded certificates stay. As Failed is not Connecting, the next Connect
// looks the host up again and opens a new socket.
int Fail(TLSClient *client)
{
    client->state = TLSClient_State_Failed;
    return TLSClient_Connect_Failure;
}

// mbedtls 3 has mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
// in 2.28 TLS 1.2 is protocol version 3.3.
void ConfMinTLS12(mbedtls_ssl_config *conf)
{
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
}

}  // namespace

// Has the non-blocking connect finished? 1 connected, 0 still connecting, -1
// failed (or no socket).
static int tlsclient_tcp_connected(Socket *socket)
{
    return Socket_ConnectProgress(socket);
}

// Send callback that mbedtls calls while writing or shaking hands; user is the TLSClient given to
// mbedtls_ssl_set_bio. It turns the socket's convention (0 for "would block") into the library's,
// where that case needs its own error code. A short count is fine, as the library sends the
// remainder itself.
static int tlsclient_bio_send(void *user, const unsigned char *data, size_t length)
{
    TLSClient *client = static_cast<TLSClient *>(user);
    uint32_t count = length > kMaxTransfer ? kMaxTransfer : static_cast<uint32_t>(length);
    int n = Socket_Write(client->socket, data, count);
    if (n > 0)
        return n;
    if (n == 0)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    // Saved first, because the progress check below makes system calls that can overwrite errno
    // before it is logged.
    int error = errno;
    if (tlsclient_tcp_connected(client->socket) == 0)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    VLOG(VLOG_ERR, s_Tag, "TLSClient: send failed, errno %d", error);
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

// Receive counterpart of tlsclient_bio_send, with the same clamp and the same translation of 0
// into a "want" code.
static int tlsclient_bio_recv(void *user, unsigned char *buffer, size_t size)
{
    TLSClient *client = static_cast<TLSClient *>(user);
    uint32_t count = size > kMaxTransfer ? kMaxTransfer : static_cast<uint32_t>(size);
    int n = Socket_Read(client->socket, buffer, count);
    if (n > 0)
        return n;
    if (n == 0)
        return MBEDTLS_ERR_SSL_WANT_READ;
    int error = errno;
    if (tlsclient_tcp_connected(client->socket) == 0)
        return MBEDTLS_ERR_SSL_WANT_READ;
    VLOG(VLOG_ERR, s_Tag, "TLSClient: recv failed, errno %d", error);
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

// ---- life cycle -------------------------------------------------------------------

int TLSClient_Initialize(TLSClient *client, const char *host, uint16_t port)
{
    if (!client)
        return -1;
    // Zeroing also clears the socket pointer, the bundle path and the drbgSeeded and caLoaded
    // flags, which Connect relies on to know what is still to be done.
    memset(client, 0, sizeof *client);
    if (wString_Initialize(&client->host, kHostStep) != 0) {
        memset(client, 0, sizeof *client);
        return -1;
    }
    if (host && wString_Set(&client->host, host) != 0) {
        wString_Dispose(&client->host);
        memset(client, 0, sizeof *client);
        return -1;
    }
    client->port = port;
    client->state = TLSClient_State_Idle;
    // Comes last, so the failure returns above have only the host text to release.
    InitContexts(client);
    return 0;
}

int TLSClient_InitializePtr(const char *host, uint16_t port, TLSClient **out)
{
    if (!out)
        return -1;
    TLSClient *client = static_cast<TLSClient *>(WAllocator_Calloc(sizeof(TLSClient)));
    if (!client)
        return -1;
    // Unlike SocketClient_InitializePtr, which answers -2 here, a failed initialisation is also
    // reported as -1.
    if (TLSClient_Initialize(client, host, port) != 0) {
        WAllocator_Free(client);
        return -1;
    }
    *out = client;
    return 0;
}

int TLSClient_SetCABundle(TLSClient *client, const char *path)
{
    if (!client || !path)
        return -1;
    // Only stores the path; the file is opened by the first Connect that gets that far. Once
    // caLoaded is set, a path given later is not read unless the client is initialised again.
    snprintf(client->caBundlePath, sizeof client->caBundlePath, "%s", path);
    return 0;
}

void TLSClient_Dispose(TLSClient *client)
{
    if (!client)
        return;
    // Must precede the frees: the closing alert still needs the session and the socket.
    TLSClient_Disconnect(client);
    mbedtls_x509_crt_free(&client->caChain);
    mbedtls_ssl_free(&client->ssl);
    mbedtls_ssl_config_free(&client->conf);
    mbedtls_ctr_drbg_free(&client->ctrDrbg);
    mbedtls_entropy_free(&client->entropy);
    wString_Dispose(&client->host);
    // Resets the seeded and loaded flags along with the contexts they describe. The client needs
    // TLSClient_Initialize before it can be used again.
    memset(client, 0, sizeof *client);
}

void TLSClient_DisposePtr(TLSClient **holder)
{
    if (!holder || !*holder)
        return;
    TLSClient_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

// ---- carrier operations -------------------------------------------------------------

int TLSClient_Connect(void *user)
{
    // Runs in stages: seed, certificates, lookup, TCP connect, session setup. A call that has to
    // wait returns TryAgain, and the next one starts from the top, skipping what the flags and
    // state show as done. The TLS handshake is not run here; mbedtls performs it inside the first
    // reads and writes.
    TLSClient *client = static_cast<TLSClient *>(user);
    if (!client)
        return TLSClient_Connect_Failure;
    if (client->state == TLSClient_State_Ready)
        return TLSClient_Connect_Ready;

    int r;
    if (!client->drbgSeeded) {
        r = mbedtls_ctr_drbg_seed(&client->ctrDrbg, mbedtls_entropy_func, &client->entropy, s_Personalisation,
                                  sizeof s_Personalisation);
        if (r != 0) {
            VLOG(VLOG_ERR, s_Tag, "TLSClient: mbedtls_ctr_drbg_seed failed: %d", r);
            return Fail(client);
        }
        client->drbgSeeded = 1;
    }

    // Loaded once per client and kept across reconnects. Parsing again would append the same
    // certificates to the chain a second time.
    if (!client->caLoaded) {
        if (client->caBundlePath[0] == 0)
            return Fail(client);
        std::string path = Platform_Path(client->caBundlePath);
        // A positive result counts certificates that were skipped; the rest are usable.
        r = mbedtls_x509_crt_parse_file(&client->caChain, path.c_str());
        if (r < 0) {
            VLOG(VLOG_ERR, s_Tag, "TLSClient: mbedtls_x509_crt_parse_file failed: %d", r);
            return Fail(client);
        }
        client->caLoaded = 1;
    }

    // Only a connect already under way skips the lookup. From any other state, Lookup included,
    // the resolver is asked again.
    if (!(client->state == TLSClient_State_Connecting && client->socket)) {
        uint32_t address = 0;
        // An empty host counts as a failed lookup without asking the resolver.
        r = client->host.text && client->host.length > 0 ? Vesk_DNSClient_Resolve(client->host.text, &address)
                                                          : Vesk_DNSClient_Failure;
        if (r == Vesk_DNSClient_Pending) {
            client->state = TLSClient_State_Lookup;
            return TLSClient_Connect_TryAgain;
        }
        if (r != Vesk_DNSClient_Address && r != Vesk_DNSClient_Stale) {
            VLOG(VLOG_ERR, s_Tag, "TLSClient: DNS resolve failed: %i", r);
            return Fail(client);
        }
        // A setup step that failed after the TCP connect leaves its socket open; without this, the
        // new pointer would overwrite it and leak the descriptor.
        Socket_DisposePtr(&client->socket);
        r = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, client->port, -1, &client->socket);
        if (r != 0) {
            client->socket = nullptr;
            VLOG(VLOG_ERR, s_Tag, "TLSClient: Socket_InitializePtr failed: %d", r);
            return Fail(client);
        }
        client->state = TLSClient_State_Connecting;
    }

    r = tlsclient_tcp_connected(client->socket);
    // The state stays Connecting, so the next call resumes at this check with the same socket.
    if (r == 0)
        return TLSClient_Connect_TryAgain;
    if (r < 0) {
        VLOG(VLOG_ERR, s_Tag, "TLSClient: TCP connect to %s:%u failed",
             client->host.text ? client->host.text : "", static_cast<unsigned>(client->port));
        Socket_DisposePtr(&client->socket);
        return Fail(client);
    }

    // A client set up before (a connection that failed or was disconnected)
    // would leak the buffers of its old session in a second setup.
    mbedtls_ssl_free(&client->ssl);
    // The session is freed before the configuration it points to. Both need a fresh init before
    // being set up again.
    mbedtls_ssl_config_free(&client->conf);
    mbedtls_ssl_init(&client->ssl);
    mbedtls_ssl_config_init(&client->conf);

    r = mbedtls_ssl_config_defaults(&client->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "TLSClient: mbedtls_ssl_config_defaults failed: %d", r);
        return Fail(client);
    }
    // The handshake fails unless the server's certificate verifies against caChain and matches the
    // name set below.
    mbedtls_ssl_conf_authmode(&client->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    // The configuration keeps pointers to the generator and the chain, not copies, so both must
    // outlive it; they live in the same client record.
    mbedtls_ssl_conf_rng(&client->conf, mbedtls_ctr_drbg_random, &client->ctrDrbg);
    mbedtls_ssl_conf_ca_chain(&client->conf, &client->caChain, nullptr);
    ConfMinTLS12(&client->conf);

    r = mbedtls_ssl_setup(&client->ssl, &client->conf);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "TLSClient: mbedtls_ssl_setup failed: %d", r);
        return Fail(client);
    }
    // Used both for the server name sent in the handshake and for the name checked in the
    // certificate.
    r = mbedtls_ssl_set_hostname(&client->ssl, client->host.text);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "TLSClient: mbedtls_ssl_set_hostname failed: %d", r);
        return Fail(client);
    }
    // The callbacks receive this client pointer, so the record must not move while the session is
    // in use. They fetch client->socket on each call.
    mbedtls_ssl_set_bio(&client->ssl, client, tlsclient_bio_send, tlsclient_bio_recv, nullptr);
    client->state = TLSClient_State_Ready;
    return TLSClient_Connect_Ready;
}

int TLSClient_Read(void *user, uint8_t *buffer, uint32_t size)
{
    TLSClient *client = static_cast<TLSClient *>(user);
    // The library dereferences a context that was never set up.
    if (!client || client->state != TLSClient_State_Ready)
        return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    int r = mbedtls_ssl_read(&client->ssl, buffer, size > kMaxTransfer ? kMaxTransfer : size);
    if (r >= 0)
        return r;
    // Either direction can come up while reading, since a handshake may still be in progress and
    // has to send as well.
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE)
        return 0;
    // The peer's closing alert is a normal end, so it is returned as a negative code but not
    // logged. Other codes are printed as positive hex after a minus sign: -28928 appears as
    // -0x7100.
    if (r != MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
        VLOG(VLOG_ERR, s_Tag, "TLSClient: mbedtls_ssl_read failed: -0x%04X", static_cast<unsigned>(-r));
    return r;
}

int TLSClient_Write(void *user, const uint8_t *data, uint32_t length)
{
    TLSClient *client = static_cast<TLSClient *>(user);
    if (!client || client->state != TLSClient_State_Ready)
        return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    // May accept fewer bytes than given; the caller goes on with the rest.
    int r = mbedtls_ssl_write(&client->ssl, data, length > kMaxTransfer ? kMaxTransfer : length);
    if (r >= 0)
        return r;
    // After this 0 the library may hold a partly sent record, so the caller must repeat the write
    // with the same data and length.
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE)
        return 0;
    // The state stays Ready after an error, so Connect would still answer Ready; a new connection
    // needs TLSClient_Disconnect first.
    VLOG(VLOG_ERR, s_Tag, "TLSClient: mbedtls_ssl_write failed: -0x%04X", static_cast<unsigned>(-r));
    return r;
}

int TLSClient_Disconnect(void *user)
{
    TLSClient *client = static_cast<TLSClient *>(user);
    if (!client)
        return 1;
    // Only a set-up session has anything to close; the alert is a courtesy.
    if (client->state == TLSClient_State_Ready && client->socket)
        (void)mbedtls_ssl_close_notify(&client->ssl);
    Socket_DisposePtr(&client->socket);
    // Makes Read and Write refuse from now on, so the callbacks are not reached without a socket.
    // The session's buffers remain until the next Connect sets up a new session or Dispose frees
    // them.
    client->state = TLSClient_State_Disconnected;
    return 1;
}

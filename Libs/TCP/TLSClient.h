// TLSClient: an outgoing TLS connection (mbedtls) to a host name and port.
//
// The transport of the HTTP client's "https" requests. It opens a TCP socket
// the way TCPClient does (the host name through Vesk_DNSClient_Resolve), sets
// up a TLS 1.2-or-later client session that requires a server certificate
// chaining to the CA bundle and carrying the host name, and lets the library
// run the handshake a step at a time inside the first TLSClient_Write or
// TLSClient_Read. Nothing blocks: Connect, Read and Write each do what can be
// done now and report 2 or 0 when they want to be called again. Connect, Read,
// Write and Disconnect take the client as a carrier's user pointer. A client
// serves one connection. It owns its socket and every mbedtls context; the
// caller owns the client. Failures are logged at ERR under the tag "TLSClient".
#pragma once

#include "Libs/TCP/Socket.h"
#include "Libs/wString.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>

// TLSClient.state values.
enum {
    TLSClient_State_Failed = -1,
    TLSClient_State_Idle = 0,
    TLSClient_State_Lookup = 1,        // name lookup pending
    TLSClient_State_Ready = 3,         // TLS context set up; the handshake runs in the first read or write
    TLSClient_State_Disconnected = 4,
    TLSClient_State_Connecting = 5,    // TCP connect under way
};

// Results of TLSClient_Connect.
enum {
    TLSClient_Connect_Ready = 0,
    TLSClient_Connect_TryAgain = 2,
    TLSClient_Connect_Failure = 3,
};

// Longest CA bundle path kept, in characters.
constexpr uint32_t TLSClient_CA_PATH_MAX = 255;

struct TLSClient {
    wString host;          // host name; also the server name sent and matched against the certificate
    uint16_t port;         // TCP port
    int32_t state;         // TLSClient_State_*
    char caBundlePath[TLSClient_CA_PATH_MAX + 1];  // trusted CA certificates (a unit path); empty until set
    Socket *socket;        // the TCP socket under the TLS session, or none
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context ctrDrbg;  // random generator of the TLS session
    mbedtls_entropy_context entropy;   // seeds the generator
    mbedtls_x509_crt caChain;          // parsed CA bundle
    uint8_t drbgSeeded;    // 1 once the generator was seeded
    uint8_t caLoaded;      // 1 once the CA bundle was parsed
};

// ---- life cycle -------------------------------------------------------------------

// Sets up a client for the host (none leaves it empty) and port: state Idle,
// empty CA path, no socket, every mbedtls context initialised, both flags 0.
// Returns 0, or -1 when no record is given or the host text cannot be set up
// (the record is then zeroed and holds nothing).
[[nodiscard]] int TLSClient_Initialize(TLSClient *client, const char *host, uint16_t port);

// Allocates a zeroed record (WAllocator) and initialises it; *out receives it
// (TLSClient_DisposePtr).
// Returns 0, or -1 out of memory, no out, or initialisation failed (the record
// is freed).
[[nodiscard]] int TLSClient_InitializePtr(const char *host, uint16_t port, TLSClient **out);

// Sets the file of trusted CA certificates, a unit path such as
// "/etc/ssl/certs/ca-certificates.crt" (resolved under the platform root when
// the bundle is read). At most 255 characters are kept.
// Returns 0, or -1 when no client or no path is given.
int TLSClient_SetCABundle(TLSClient *client, const char *path);

// Disconnects, frees the CA chain, the TLS context and configuration, the
// generator, the entropy context and the host text, and zeroes the record.
// Safe to call twice and on a zero-filled record.
void TLSClient_Dispose(TLSClient *client);

// Disposes and frees the client held in *holder and clears the holder. None,
// or a holder holding none, is ignored.
void TLSClient_DisposePtr(TLSClient **holder);

// ---- carrier operations (user is the TLSClient) ------------------------------------

// One step of setting up the connection; call again until it answers 0 or 3.
// Seeds the generator and reads the CA bundle (once each), looks up the host,
// opens the TCP socket and, once its connect has completed, sets up the TLS
// session.
// Returns 0 ready (state Ready; also at once when already ready);
//         2 try again: the lookup is pending (state Lookup) or the TCP connect
//           is under way (state Connecting);
//         3 failure (state Failed): no CA bundle set (not logged), the bundle
//           could not be read or parsed, the generator could not be seeded,
//           the lookup failed, the socket could not be opened, the TCP connect
//           failed, or the TLS session could not be set up (each logged).
int TLSClient_Connect(void *client);

// Reads application data; the first call may run (part of) the handshake.
// Returns the bytes read; 0 when the library wants more input or output first
// (call again later); a negative mbedtls error code otherwise, logged except
// for the peer's close-notify (MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY). Before the
// session is set up (state not Ready): MBEDTLS_ERR_SSL_BAD_INPUT_DATA.
int TLSClient_Read(void *client, uint8_t *buffer, uint32_t size);

// Writes application data; the first call may run (part of) the handshake,
// and a failed server verification is reported here
// (MBEDTLS_ERR_X509_CERT_VERIFY_FAILED).
// Returns the bytes accepted; 0 when the library wants to read or write first
// (call again later with the same data); a negative mbedtls error code
// otherwise (logged). Before the session is set up (state not Ready):
// MBEDTLS_ERR_SSL_BAD_INPUT_DATA.
int TLSClient_Write(void *client, const uint8_t *data, uint32_t length);

// Sends the TLS close-notify alert (its result ignored), closes and frees the
// socket; state Disconnected. Returns 1.
int TLSClient_Disconnect(void *client);

// ShellyHttp: the HTTP GETs of the Shelly service and its devices, each
// remembered with its owner so that an owner that goes away can take its
// requests with it.
//
// Devices layer. Requests go through the HTTP client (SimpleHTTPClient) by
// default; a test puts a transport of its own in place and completes the
// requests it was handed. A completion reaches its callback only while the
// request is pending: ShellyHttp_CancelOwner aborts every request of an
// owner (the HTTP client then calls nothing more), so a reply that arrives
// after a device was destroyed never reaches it. One thread.
#pragma once

#include <cstddef>
#include <cstdint>

// What came back: ok 1 for a complete reply (any status), 0 for a failure;
// the body is a NUL-terminated text ("" when there is none), valid during the
// callback.
struct ShellyHttpReply {
    int ok;
    int status;
    const char *body;
};

typedef void (*ShellyHttp_Callback)(void *user, const ShellyHttpReply *reply);

// One request as the transport sees it.
struct ShellyHttpRequest {
    uint64_t id;
    const char *url;
    uint32_t timeoutMs;
    uint8_t quiet;
    const char *username;   // none: no credentials
    const char *password;
};

// A transport: start returns 0 when the request is under way (it completes
// later through ShellyHttp_Complete); cancel stops a running request.
struct ShellyHttpTransport {
    void *context;
    int (*start)(void *context, const ShellyHttpRequest *request);
    void (*cancel)(void *context, uint64_t id);
};

// Replaces the transport; none restores the HTTP client.
void ShellyHttp_SetTransport(const ShellyHttpTransport *transport);

// Starts a GET of url (at most 1023 characters). With a user name the
// password goes out only in the scheme the device's challenge names (Digest
// or Basic), after a first attempt without it.
// Returns 0 started (the callback comes later, once); -1 bad arguments; -2 out
// of memory; -3 the request could not be started.
[[nodiscard]] int ShellyHttp_Get(const char *url, uint32_t timeoutMs, int quiet, const char *username,
                                 const char *password, void *owner, ShellyHttp_Callback callback, void *user);

// Cancels every pending request of the owner: no callback comes for them.
void ShellyHttp_CancelOwner(void *owner);

// The number of pending requests (of the owner, or all for none).
int ShellyHttp_Pending(const void *owner);

// Hands a reply to a pending request (used by transports). Returns 0, or -1
// when no request with that id is pending.
int ShellyHttp_Complete(uint64_t id, int ok, int status, const char *body);

// Cancels every pending request and restores the HTTP client. Safe to call
// twice.
void ShellyHttp_Dispose(void);

// Pending Shelly requests and the HTTP client transport under them.

#include "Libs/Shelly/ShellyHttp.h"

#include "Libs/Buffer.h"
#include "Libs/HTTP/SimpleHTTPClient.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <string>

namespace {

// Keeps a list of started GETs and routes each outcome back to its callback by id. ShellyHttp_Get
// lists a request before handing it to the installed transport or, without one, to
// SimpleHTTPClient; both ways end in ShellyHttp_Complete, which removes the entry and then calls
// back. Cancelling removes the entry too, so a late completion finds no id and is dropped. The
// list, the id counter and the transport are plain statics without a lock, so the calls belong on
// one thread.
struct Pending {
    uint64_t id;
    void *owner;
    ShellyHttp_Callback callback;
    void *user;
    SimpleHTTPClient *client;  // with the HTTP client transport
};

std::list<Pending> s_Pending;
// Ids travel through the HTTP client as its user pointer, so they stay
// within a pointer's width (and wrap there, skipping 0).
uintptr_t s_NextId = 1;
ShellyHttpTransport s_Transport{};
bool s_HasTransport = false;

std::list<Pending>::iterator Find(uint64_t id)
{
    for (auto it = s_Pending.begin(); it != s_Pending.end(); ++it)
        if (it->id == id)
            return it;
    return s_Pending.end();
}

// ---- the HTTP client transport ---------------------------------------------------------

void ClientEvent(void *user, int event, SimpleHTTPClient *client)
{
    if (event == SimpleHTTPClient_Event_Progress)
        return;
    uint64_t id = reinterpret_cast<uintptr_t>(user);
    auto it = Find(id);
    if (it == s_Pending.end())
        return;
    it->client = nullptr;
    const char *body = "";
    // A failed request, or a finished one without a buffer, reports the empty text set above
    // instead of null.
    if (event == SimpleHTTPClient_Event_Done && client->response.memory != nullptr) {
        const char *p = reinterpret_cast<const char *>(Buffer_GetReadPtr(&client->response));
        if (p != nullptr)
            body = p;
    }
    ShellyHttp_Complete(id, event == SimpleHTTPClient_Event_Done, client->statusCode, body);
}

int ClientStart(const ShellyHttpRequest *r, SimpleHTTPClient **out)
{
    SimpleHTTPClient_Config c{};
    // snprintf returns the length it needed, so a URL that does not fit is refused here instead of
    // being requested cut short.
    if (snprintf(c.url, sizeof c.url, "%s", r->url) >= static_cast<int>(sizeof c.url))
        return -1;
    c.user = reinterpret_cast<void *>(static_cast<uintptr_t>(r->id));
    c.onEvent = ClientEvent;
    c.timeoutMs = r->timeoutMs;
    c.quiet = r->quiet;
    if (r->username != nullptr && r->username[0] != '\0') {
        c.authType = SimpleHTTPClient_Auth_AsNamed;
        snprintf(c.username, sizeof c.username, "%s", r->username);
        snprintf(c.password, sizeof c.password, "%s", r->password ? r->password : "");
    }
    int rc = SimpleHTTPClient_GETEx(&c, out);
    memset(c.password, 0, sizeof c.password);
    return rc;
}

}  // namespace

void ShellyHttp_SetTransport(const ShellyHttpTransport *transport)
{
    s_HasTransport = transport != nullptr;
    // The struct is copied, so the caller's own may go away; what its context points to must stay
    // valid while the transport is in place.
    s_Transport = transport ? *transport : ShellyHttpTransport{};
}

int ShellyHttp_Get(const char *url, uint32_t timeoutMs, int quiet, const char *username, const char *password,
                   void *owner, ShellyHttp_Callback callback, void *user)
{
    if (url == nullptr || callback == nullptr || strlen(url) > 1023)
        return -1;
    if (s_NextId == 0)
        s_NextId = 1;
    Pending p{s_NextId++, owner, callback, user, nullptr};
    ShellyHttpRequest r{p.id, url, timeoutMs, static_cast<uint8_t>(quiet ? 1 : 0), username, password};
    try {
        // The entry must be listed before the start, because a transport may complete the request
        // from within its start call and ShellyHttp_Complete has to find it.
        s_Pending.push_back(p);
    } catch (...) {
        return -2;
    }
    int rc;
    if (s_HasTransport) {
        rc = s_Transport.start ? s_Transport.start(s_Transport.context, &r) : -1;
    } else {
        SimpleHTTPClient *client = nullptr;
        rc = ClientStart(&r, &client);
        // Looked up again because the request may already have completed during the start, and its
        // entry is then gone.
        auto it = Find(p.id);
        if (rc == 0 && it != s_Pending.end())
            it->client = client;
    }
    if (rc != 0) {
        // An entry still listed is dropped without a callback, so the caller learns of the failure
        // from -3 alone.
        auto it = Find(p.id);
        if (it != s_Pending.end())
            s_Pending.erase(it);
        return -3;
    }
    return 0;
}

void ShellyHttp_CancelOwner(void *owner)
{
    for (auto it = s_Pending.begin(); it != s_Pending.end();) {
        if (it->owner != owner) {
            ++it;
            continue;
        }
        if (s_HasTransport) {
            if (s_Transport.cancel)
                s_Transport.cancel(s_Transport.context, it->id);
        } else if (it->client != nullptr) {
            SimpleHTTPClient_Abort(it->client);
        }
        it = s_Pending.erase(it);
    }
}

int ShellyHttp_Pending(const void *owner)
{
    int n = 0;
    for (const Pending &p : s_Pending)
        n += owner == nullptr || p.owner == owner;
    return n;
}

int ShellyHttp_Complete(uint64_t id, int ok, int status, const char *body)
{
    auto it = Find(id);
    if (it == s_Pending.end())
        return -1;
    // Copied and erased before the call, so the callback may itself start or cancel requests, and
    // a second completion of the same id gets -1.
    Pending p = *it;
    s_Pending.erase(it);
    ShellyHttpReply reply{ok, status, body ? body : ""};
    p.callback(p.user, &reply);
    return 0;
}

void ShellyHttp_Dispose(void)
{
    while (!s_Pending.empty()) {
        Pending &p = s_Pending.front();
        if (s_HasTransport) {
            if (s_Transport.cancel)
                s_Transport.cancel(s_Transport.context, p.id);
        } else if (p.client != nullptr) {
            SimpleHTTPClient_Abort(p.client);
        }
        s_Pending.pop_front();
    }
    // The transport is reset last, because the cancel calls above still go through it.
    ShellyHttp_SetTransport(nullptr);
}

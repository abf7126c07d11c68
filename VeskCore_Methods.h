// VeskCore_Methods: the requests the cloud sends to the controller as a whole.
//
// The core session ("STRING(Core)" on the unit's network) tells who the unit
// is ("Discover", "Hardware"), reads and writes the core configuration with
// every service's settings ("Read", "Write") and reads and writes the unit's
// rights string ("GetRights", "SetRights"). The session layer hands each JSON
// request to VeskCore_JSONMessageReceived and sends {"code", "data"} back. A
// second core session on the home network (whose id is the device id) answers
// "Network" to a client that knows only the device id; it answers only inside
// an encrypted sub-session and sends its reply itself through that
// sub-session. VeskCore_GetAlertMailList builds the list of addresses alerts go
// to, which the core sends to the cloud with its data.
//
// Who may do what is asked of ownership and trust (OwnerTrust_AuthorizeMessage,
// scope 0 ordinary use, 1 owner administration). Beyond the plain per-method
// gates: the owners' mail addresses in "Discover" go only to callers allowed at
// scope 0, the services' settings in "Read" only through an encrypted
// sub-session and those of owner-only services only to owners (scope 1), and
// a "Write" that changes the unit's identity ("network", "index", "id") needs
// an owner (scope 1).
//
// The core's state (configuration, network id, device id) is read from
// g_VeskCore; the configuration is changed only through VeskCore_Config.
// One thread; log tag "VeskCore".
#pragma once

#include <jansson.h>

#include <cstdint>

struct ComMessage;
struct wComSession;

// ---- result codes ------------------------------------------------------------------------

constexpr int VeskCore_Methods_UNAUTHORIZED = -403;  // the caller may not do this
constexpr int VeskCore_Methods_BAD_BODY = -400;      // the body or a member has the wrong type
constexpr int VeskCore_Methods_TOO_LARGE = -413;     // the settings to store are too large

// The most a "Write" stores in the core configuration: the compact text of
// the body without "services_data" (the settings file stays small; services
// check their own settings).
constexpr size_t VeskCore_Methods_WRITE_MAX = 16384;

// ---- core session ------------------------------------------------------------------------

// The JSON request hook of the core session. context and now are not used.
//   request: the received request; its method field names the method.
//   body:    the parsed body (borrowed).
//   reply:   receives a new value that the session layer takes over, or none.
// Returns, by method (-403 with no reply wherever the caller is refused):
//   any: -1 and no reply when the method is not a STRING value; -1 and the
//        text "Unknown method" for a method not listed here.
//   "Discover": 0; {"name", "location", "ownership"} (owners' mail addresses
//        empty unless the caller is allowed at scope 0).
//   "Hardware": 0; {"name", "hardware", "software", "connection"}.
//   "Read" (scope 0): 0 and the configuration with "services_data" (only for
//        a request that arrived AES-decrypted in an encrypted sub-session;
//        settings of owner-only services only at scope 1); -1 no configuration.
//   "Write" (scope 0; scope 1 to change "network", "index" or "id"): 0 and the
//        stored configuration; -400 the body is not an object or
//        "services_data" is not an array; -413 the core part is larger than
//        VeskCore_Methods_WRITE_MAX; the store's failure code (-1, -2, -3) and
//        the text "VeskCore_WriteConfig failed" (the configuration in memory
//        is then as before); -1 it cannot be read back.
//   "GetRights" (scope 1): 0; {"result": 0, "rights": text}.
//   "SetRights" (scope 1): 0; {"result": 0, "rights": text}, or {"result":
//        error, "error": "malformed" | "too_large" | "persist_failed"} when the
//        rights were not stored; -400 the body is not an object or "rights" is
//        neither a text nor null.
int VeskCore_JSONMessageReceived(void *context, ComMessage *request, json_t *body, json_t **reply,
                                 uint64_t now);

// ---- home network ------------------------------------------------------------------------

// Decides what the home session does with a request.
// Returns 0 accepted; 1 ignore (no request, its network is not the device id
// as a UUID, or it did not arrive AES-decrypted in an encrypted sub-session);
// 2 refused at scope 0; 3 the method is not the STRING "Network".
int VeskCore_HomeNetwork_Gate(const ComMessage *request);

// The JSON request hook of the home session. context: the home session.
// Answers through VeskCore_HomeNetwork_Reply: nothing for gate result 1,
// -403 for 2, -1 and "Unknown method" for 3, and for an accepted request 0 and
// {"network": network id text} ({"network": null} while the unit has none).
// Returns 0 with *reply none (the session layer sends nothing itself).
int VeskCore_HomeJSONMessageReceived(void *context, ComMessage *request, json_t *body,
                                     json_t **reply, uint64_t now);

// Sends {"code": code, "data": data} (no "data" for none) to a Request that
// arrived AES-decrypted, through the first peer-opened sub-session of the home
// session that is not being released, is keyed, and whose function and remote
// are the request's function and source. The data is released in every case.
// Returns 0 sent; 1 not sent: no home session or request, or the request is
// no Request or was not AES-decrypted; -1 no such sub-session (logged at WRN); -2 the reply could
// not be created; -3 it could not be sent (both logged at ERR).
int VeskCore_HomeNetwork_Reply(wComSession *home, const ComMessage *request, int code,
                               json_t *data);

// ---- alert mail list ---------------------------------------------------------------------

// The ";"-separated addresses alerts go to: the verified share holders' and
// the verified owner's, without repeating the owner.
// Returns the number of addresses (0 for an empty list); -1 no area or room
// not above 0; -2 the list does not fit (the area is then empty).
int VeskCore_GetAlertMailList(char *area, int room);

// Joins a ";"-separated list and one more address as the alert mail list
// does: the list alone when the address is empty or already in it (an entry
// that, after leading blanks, equals the address up to the address's first
// blank, letter case ignored), the address alone when the list is empty, else
// the list, ";" and the address. None counts as empty.
// Returns as VeskCore_GetAlertMailList.
int VeskCore_AlertMailList_Join(const char *list, const char *mail, char *area, int room);

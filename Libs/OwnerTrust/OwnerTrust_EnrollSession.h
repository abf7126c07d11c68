// OwnerTrust_EnrollSession: the carrier of the enrollment exchange, a
// device-protocol session on a temporary rendezvous network of the cloud
// client.
//
// Both sides derive the same network id from the setup code (a version-5
// uuid of a fixed namespace and the 16 code characters); the unit joins that
// network and opens one session with function "STRING(OwnerTrust)" and
// channel "UI8(0)". The first peer whose message the exchange handles is
// bound; from then on only it is heard and every reply goes to it as an
// UnAck message. The carrier exists only while the enrollment window is open.
// A close asked for while a message is being handled (the window's listener
// can run inside it) is deferred to the next work pass, which first sends
// what the exchange queued (the acknowledgement of a claim that closed the
// window) and then closes.
//
// Trust layer; reaches the cloud client of the protocol layer. Main-loop only.
#pragma once

#include <cstdint>

struct ComMessage;

constexpr int OwnerTrust_EnrollSession_Mtu = 2048;
constexpr int OwnerTrust_EnrollSession_FrameSize = 4097;
constexpr int OwnerTrust_EnrollSession_SendsPerPass = 4;

// The namespace of the rendezvous network ids.
extern const char OwnerTrust_EnrollSession_Namespace[];

// 0 and the id; -1 no code, or one that is not canonical; -2 the uuid could
// not be made.
int OwnerTrust_EnrollSession_NetworkIdFromCode(const char *code, uint8_t out[16]);

// 0 open; -1 bad code; -2 the exchange refused the MTU; -3 no cloud client or
// the network could not be joined; -4 the session could not be opened.
int OwnerTrust_EnrollSession_Open(const char *code);
// Closes (inside the receive hook: deferred to the next work pass).
void OwnerTrust_EnrollSession_Close(void);
// The per-pass driver: the deferred close (after flushing what is queued),
// the close of a carrier whose window has closed, and up to four sends.
void OwnerTrust_EnrollSession_Work(uint64_t nowMs);

// 1 while open.
int OwnerTrust_EnrollSession_IsOpen(void);
// 0 and the network id; -1 closed or no output.
int OwnerTrust_EnrollSession_GetNetworkId(uint8_t out[16]);

// The session's message-received hook: 1 when the exchange consumed it.
int OwnerTrust_EnrollSession_Received(void *context, ComMessage *message, uint64_t nowMs);
// The exchange's transport predicate: the open flag.
int OwnerTrust_EnrollSession_TransportPredicate(void *context);
// The window's hold predicate: OwnerTrust_Enrollment_SessionActive.
int OwnerTrust_EnrollSession_HoldPredicate(void *context);

// Bash: a shell on the unit for its owner, through the cloud.
//
// A sub-session of the core session, named "STRING(BASH)", accepts a command
// text ("run" with "cmd"), runs it with the system shell and answers with
// everything the command wrote to its standard output. Only requests that
// arrived encrypted and whose validated signer is a verified owner (ownership
// and trust, scope 1) run anything. The controller sets it up right after the
// core, so that it works even when the services of the other subsystems do
// not start.
//
// The command runs to its end while the main loop waits in Bash_Run: nothing
// else of the controller runs meanwhile, and a command that outlasts the
// supervisor's time-out gets the worker replaced. Output text is allocated
// through WAllocator. Log tag: "Bash".
#pragma once

#include <jansson.h>

#include <cstdint>

struct ComMessage;

// Session channel text and session type.
constexpr const char *Bash_CHANNEL = "STRING(BASH)";
constexpr const char *Bash_SESSION_TYPE = "63023745-73b3-453b-9553-de0fc3a77901";

// ---- life cycle -------------------------------------------------------------

// Spawns the "STRING(BASH)" session from the core session and hooks the
// request handler (Bash_MessageReceived) to it, with the holder as its
// context. Returns 1 already set up (a session exists); -1 out of memory (the
// holder could not be allocated); 0 otherwise, also when the spawn failed (no
// request is served then; a later call tries again).
int Bash_Init(void);

// Forgets the session; the session itself ends with the core session.
void Bash_Dispose(void);

// ---- running ----------------------------------------------------------------

// Runs the command through the system shell and collects its standard output.
// Waits until the command ends. Returns the output text (NUL-terminated,
// empty when the command wrote nothing), which the caller releases with
// WAllocator_Free; none when the command cannot be started or memory runs out
// (nothing is left allocated then).
char *Bash_Run(const char *command);

// ---- the session --------------------------------------------------------------

// The session's JSON request handler (context: the holder; body may be none;
// *reply receives the reply, owned by the session layer afterwards).
// Returns -1 the request arrived neither RSA- nor AES-decrypted (printed on
// standard output) or its method is not a STRING; 1 "status" (reply
// {"status": "ok"}); for "run": -403 the signer is not a verified owner (no
// reply), 1 with {"error": "Missing 'cmd' parameter"} or {"error": "Failed to
// run command"}, 0 with {"status": "ok", "output": text}; 0 with no reply for
// any other method.
int Bash_MessageReceived(void *context, ComMessage *message, json_t *body, json_t **reply,
                         uint64_t now);

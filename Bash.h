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
// The main loop never waits for a command: "run" starts it as a child
// process in a process group of its own, with standard input from /dev/null
// and standard output on a non-blocking pipe, and the task "Bash" (Bash_Work)
// collects the output in bounded slices on each pass. The answer goes back
// on the session when the command ends, as the response to the request, on
// the encrypted sub-session the request came through. A command is ended
// (its whole process group killed) when it runs longer than
// Bash_TIMEOUT_MS or writes more than Bash_MAX_OUTPUT bytes, and at
// Bash_Dispose, so no command outlives the worker or wedges it. Output text
// is allocated through WAllocator. Log tag: "Bash".
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

struct ComMessage;

// Session channel text, session type and task name.
constexpr const char *Bash_CHANNEL = "STRING(BASH)";
constexpr const char *Bash_SESSION_TYPE = "63023745-73b3-453b-9553-de0fc3a77901";
constexpr const char *Bash_TASK_NAME = "Bash";
// A command still running this long after its start is killed: the worker's
// supervisor gives a silent worker no longer either.
constexpr uint64_t Bash_TIMEOUT_MS = 20000;
// Output kept per command; a command that writes more is killed.
constexpr size_t Bash_MAX_OUTPUT = 65536;
// Commands that may run at the same time.
constexpr int Bash_MAX_RUNNING = 4;

// ---- life cycle -------------------------------------------------------------

// Spawns the "STRING(BASH)" session from the core session, hooks the request
// handler (Bash_MessageReceived) to it with the holder as its context, and
// creates the task that collects the output of running commands. Returns 1
// already set up (a session exists); -1 out of memory (the holder could not
// be allocated); 0 otherwise, also when the spawn failed (no request is
// served then; a later call tries again).
int Bash_Init(void);

// Kills every running command (its process group) and reaps it, drops the
// answers still due, deletes the task and forgets the session; the session
// itself ends with the core session. Safe to call twice, and when nothing
// was set up. Must run while the task worker still exists.
void Bash_Dispose(void);

// ---- running ----------------------------------------------------------------

// Runs the command through the system shell and collects its standard
// output, waiting until the command ends (at most Bash_TIMEOUT_MS of the
// monotonic clock; then it is killed and the output so far is returned; more
// than Bash_MAX_OUTPUT bytes also end it, with the first Bash_MAX_OUTPUT
// bytes returned). Returns the output text (NUL-terminated, empty when the
// command wrote nothing, bytes that are no valid UTF-8 replaced by '?'),
// which the caller releases with WAllocator_Free; none when the command
// cannot be started or memory runs out (nothing is left allocated then). The
// session does not use this: it never waits.
char *Bash_Run(const char *command);

// Collects output from the running commands (a bounded slice each), ends
// those past their time or their output limit, and sends the answers of
// those that ended. Called by the task on every pass; now is monotonic ms.
// Returns the number of commands still running.
int Bash_Work(uint64_t now);

// ---- the session --------------------------------------------------------------

// The session's JSON request handler (context: the holder; body may be none;
// *reply receives the reply, owned by the session layer afterwards).
// Returns -1 the request arrived neither RSA- nor AES-decrypted (printed on
// standard output) or its method is not a STRING; 1 "status" (reply
// {"status": "ok"}); for "run": -403 the signer is not a verified owner (no
// reply); 1 with {"error": "Missing 'cmd' parameter"}, {"error": "Failed to
// run command"} or {"error": "Too many commands running"}; 0 with no reply
// when the command started: its answer follows on the session when it ends
// (code 0 with {"status": "ok", "output": text}, plus "truncated": true when
// the output limit ended it; code 1 with {"error": "Command timed out",
// "output": what it wrote} when it ran too long; code 1 with {"error":
// "Failed to run command"} when memory ran out). 0 with no reply for any
// other method.
int Bash_MessageReceived(void *context, ComMessage *message, json_t *body, json_t **reply,
                         uint64_t now);

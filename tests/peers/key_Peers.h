// Peers of the key record tests: the independent Python reader and writer of
// the key formats (tests/peers/key_records.py), the openssl command, and a
// capture of the log lines, so that a test can show that no secret reached
// the log.
#pragma once

#include <jansson.h>

#include "tests/support/TestPeer.h"

#include <cstdint>
#include <string>
#include <vector>

// ---- the Python reader --------------------------------------------------------------

// Runs the reader over a JSON array of requests and returns its array of
// answers (the caller decrefs it); none, with a test failure added, when the
// reader did not run or answered no array.
json_t *KeyPeer_Run(json_t *requests);
// The same with another reader of tests/peers (its module name), which reads
// the same request array and answers in the same way.
json_t *KeyPeer_RunModule(const char *module, json_t *requests);

// One request (its reference is taken over), one answer (the caller decrefs
// it); an answer holding "error" adds a test failure.
json_t *KeyPeer_Ask(json_t *request);

// Fields of an answer: "" / -1 when missing.
std::string KeyPeer_String(json_t *answer, const char *field);
long long KeyPeer_Int(json_t *answer, const char *field);
bool KeyPeer_Bool(json_t *answer, const char *field);

// ---- openssl ------------------------------------------------------------------------

// True when the openssl command is installed.
bool KeyPeer_HaveOpenssl(void);

// Runs "openssl <args>" in the working directory; true when it exits 0
// (otherwise a test failure with its output is added).
bool KeyPeer_Openssl(const std::string &args);

#define KEYPEER_REQUIRE_OPENSSL()                                                               \
    do {                                                                                        \
        if (!KeyPeer_HaveOpenssl())                                                             \
            TEST_PEER_MISSING() << "the openssl command is not installed (Debian package: openssl)"; \
    } while (0)

// ---- log capture ----------------------------------------------------------------------

// Restarts the logger with one sink that keeps every line as "LVL tag text".
void KeyPeer_CaptureLog(void);
// Stops the logger and forgets the lines.
void KeyPeer_StopLog(void);
// The lines captured so far.
const std::vector<std::string> &KeyPeer_LogLines(void);
// True when a captured line equals the text.
bool KeyPeer_Logged(const std::string &line);
// All captured lines, one per line.
std::string KeyPeer_LogText(void);

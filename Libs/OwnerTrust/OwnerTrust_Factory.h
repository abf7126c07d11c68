// OwnerTrust_Factory: the factory provisioning console, one text command line
// in and one text reply out.
//
// Manufacturing provisions a unit in a fixed sequence: export the device
// public key ("factory.pubkey"), store the device certificate once the master
// key has signed it ("factory.cert"), write the commissioning verifier
// ("factory.verifier"), prove that the verifier works with a SPAKE2+ loop
// test ("factory.pake.begin", "factory.pake.step") and report the security
// configuration ("factory.audit"); "factory.wipe" clears ownership and the
// verifier. Replies are "OK", "OK <text>" or "ERR <code>". How a line reaches
// the console is not part of the unit: nothing in it calls the console.
//
// Trust layer. The console keeps its own passcode session and a flag that a
// wipe ran since start. Decoded key material, verifier bytes and the working
// copy of the line are wiped after use. Refusals and failed wipes are logged
// under the tag "OwnerTrust". Main-loop thread only.
#pragma once

#include <cstddef>

// Result codes.
enum {
    OwnerTrust_Factory_Ok = 0,
    OwnerTrust_Factory_NoCommand = -1,  // no line, a line over 2048 characters, a missing argument
    OwnerTrust_Factory_Unknown = -2,    // unknown command
    OwnerTrust_Factory_Refused = -3,    // refused by policy
    OwnerTrust_Factory_Malformed = -4,  // not base64, or the wrong shape
    OwnerTrust_Factory_Failed = -5,     // the operation failed
};

// Runs one command line and writes its reply into reply (size bytes,
// truncated to fit; nothing without a buffer). Returns the result code.
int OwnerTrust_Factory_Execute(const char *line, char *reply, size_t size);

// Per-boot state: clears the wiped-this-boot flag and ends the console's
// passcode session. Called by the core at start, after attestation.
void OwnerTrust_Factory_Initialize(void);

// 1 once "factory.wipe" ran since the last initialisation.
int OwnerTrust_Factory_WipedThisBoot(void);

// When the line starts with the word followed by its end, a blank or a tab:
// the argument after any blanks and tabs (possibly empty). Else none.
const char *OwnerTrust_Factory_Match(const char *line, const char *word);

// Writes "OK", "OK <text>" (code 0 with a text) or "ERR <code>" into reply.
void OwnerTrust_Factory_Reply(char *reply, size_t size, int code, const char *text);

// Shared helpers of the test binaries.
//
// Every test process starts in a fresh temporary folder that serves as the
// data volume (the working directory), with the platform root at "root" inside
// it and the manual clock selected, so no test reads or steps the machine's
// clock or touches its /etc, /dev or /sys.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// The process's temporary folder (the working directory at start).
const std::string &Test_TempDir(void);

// Wall and monotonic times that the manual clock starts at in every test.
constexpr uint64_t kTestWallStartMs = 1767225600000ull;  // 2026-01-01T00:00:00Z
constexpr uint64_t kTestMonoStartMs = 5000000ull;

// Runs a Python 3 program (the system's interpreter) with the given standard
// input and returns what it printed on standard output. exitCode receives its
// exit status (-1 when it could not be run).
std::string Test_RunPython(const std::string &program, const std::string &input = "",
                           int *exitCode = nullptr);

// True when the system's Python 3 can import the named module.
bool Test_PythonHas(const std::string &module);

// Writes a file (relative paths land in the working directory); true on success.
bool Test_WriteFile(const std::string &path, const std::string &content);
// Reads a whole file; empty when it cannot be read.
std::string Test_ReadFile(const std::string &path);

// Makes a descriptor non-blocking (a pty or socket end a test reads).
void Test_SetNonBlocking(int fd);
// Everything a non-blocking descriptor holds now, without waiting.
std::string Test_DrainNow(int fd);

// Entry of a peer process: a test that starts its own binary again with
// VESK_TEST_PEER set in the environment gets this instead of the tests, with
// the arguments it passed. A test file that does so defines it; the default
// answers 2.
int Test_PeerMain(int argc, char **argv);

// The environment for a process a test starts: this process's entries but
// those of the tests' own (VESK_*), and the sanitizers' options with their
// reports going to files that begin with sanitizerLog (extraAsan, when given,
// is added to AddressSanitizer's options). The test adds its own entries.
std::vector<std::string> Test_ChildEnvironment(const std::string &sanitizerLog, const std::string &extraAsan = "");

// This test binary's own path (from /proc/self/exe), to start it again as a
// peer; empty when it cannot be read.
std::string Test_SelfProgram(void);

// The sanitizer reports that processes started with Test_ChildEnvironment
// (sanitizerLog given as Test_TempDir() + "/" + prefix) left, each added as a
// test failure that names who: a test calls it after its children ended.
void Test_ExpectNoSanitizerReports(const std::string &prefix, const std::string &who);

// Replaces the process (a forked child) with args[0], given the arguments and
// the environment entries; ends the process with 127 when that fails.
[[noreturn]] void Test_Exec(const std::vector<std::string> &args, const std::vector<std::string> &env);

// Pseudo-random test bytes: the same seed gives the same bytes on every host.
std::string Test_Bytes(size_t n, uint32_t seed);
std::vector<uint8_t> Test_ByteVector(size_t n, uint32_t seed);

// The pieces one after another, and bytes with more bytes after them.
// Chains of operator+ on strings and inserts into short byte vectors make
// optimised GCC 12 builds warn of overflows that cannot happen (its known
// false positives inside the standard containers); one reserved result does
// not.
std::string Test_Cat(std::initializer_list<std::string_view> pieces);
std::vector<uint8_t> Test_Cat(std::vector<uint8_t> bytes, const std::vector<uint8_t> &more);

// Lower-case hex of bytes, and bytes of a hex text (pairs of digits).
std::string Test_ToHex(const void *bytes, size_t n);
inline std::string Test_ToHex(const std::string &bytes) { return Test_ToHex(bytes.data(), bytes.size()); }
inline std::string Test_ToHex(const std::vector<uint8_t> &bytes) { return Test_ToHex(bytes.data(), bytes.size()); }
std::vector<uint8_t> Test_FromHex(const std::string &hex);

// Every process whose environment holds exactly the entry "NAME=value" (tests
// mark the processes they start that way, to find and end them all).
std::vector<pid_t> Test_ProcessesWithEnv(const std::string &entry);

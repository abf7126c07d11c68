// Peers and private networks for the UDP and NTP tests.
//
// Child processes with their output on a pipe (Python peers, chronyd, or a
// forked copy of the test running one unit), and pairs of network namespaces
// joined by a veth pair. A namespace pair made here holds only its loopback
// device and one end of the veth, with 10.200.1.1/24 on side a and
// 10.200.1.2/24 on side b and, unless asked otherwise, a default route over the
// veth, so broadcasts and multicasts sent inside never reach another network.
// Every process started here is killed (by its pid) and reaped, and every
// namespace deleted, by the records' Stop/Delete operations and destructors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// ---- child processes ---------------------------------------------------------------

// A child process with its standard output (or, for a forked body, the
// descriptor handed to it) on a pipe.
struct UdpTestProcess {
    pid_t pid = -1;
    int outFd = -1;
    std::string output;  // what it printed so far
    int status = -1;     // exit status once reaped (-1 before, or when killed)
    ~UdpTestProcess();
};

// Starts argv[0] (a path) with argv; its standard error goes to logPath (none:
// inherited). True when it was started.
bool UdpTest_Start(UdpTestProcess *p, const std::vector<std::string> &argv, const std::string &logPath);

// Forks a child that enters the network namespace (none: stays) and runs body
// with the write end of its output pipe; the child ends with body's result.
// True when the child was started. Nothing of the test framework runs in the
// child.
bool UdpTest_Fork(UdpTestProcess *p, const std::string &netns, const std::function<int(int outFd)> &body);

// Waits (bounded, real time) for a line of output that starts with prefix and
// gives the first such line of the whole output, without its end. False on time-out or when the output
// ended first.
bool UdpTest_WaitLine(UdpTestProcess *p, const std::string &prefix, int timeoutMs, std::string *line);

// Waits (bounded, real time) until at least count lines of output start with
// prefix. False on time-out or when the output ended first.
bool UdpTest_WaitLines(UdpTestProcess *p, const std::string &prefix, size_t count, int timeoutMs);

// Reads the output until the child closes it and reaps the child (bounded,
// real time). True when it exited within the time; p->status holds its exit
// status. A child still running afterwards is killed.
bool UdpTest_WaitExit(UdpTestProcess *p, int timeoutMs);

// The lines of output that start with prefix, each without the prefix.
std::vector<std::string> UdpTest_Lines(const UdpTestProcess *p, const std::string &prefix);

// Kills the process (by its pid) and reaps it. Safe to call twice.
void UdpTest_Stop(UdpTestProcess *p);

// Writes all of text to a descriptor (for forked bodies). True when written.
bool UdpTest_WriteAll(int fd, const std::string &text);

// ---- namespaces -------------------------------------------------------------------------

// The namespaces a test made; deleted by UdpTest_DeleteNetns and the destructor.
struct UdpTestNetns {
    std::vector<std::string> names;
    std::string a, b;         // the two sides of a pair
    std::string vethA, vethB; // their veth ends
    ~UdpTestNetns();
};

// The ip program of iproute2, or "" when it is not installed.
std::string UdpTest_Ip(void);

// Runs a program to its end with its output captured (standard error
// included). Returns its exit status (-1 when it could not be run).
int UdpTest_Run(const std::vector<std::string> &argv, std::string *output);

// Makes two namespaces named "<prefix>-a" and "<prefix>-b" (prefix should
// hold the pid) joined by a veth pair, addresses as above, loopback up, and
// with withRoutes a default route over the veth on both sides.
// False with the reason in *why when a step failed (whatever was made is
// deleted again).
bool UdpTest_MakePair(UdpTestNetns *ns, const std::string &prefix, bool withRoutes, std::string *why);

// Runs ip with args inside the namespace. Returns its exit status.
int UdpTest_IpIn(const std::string &netns, const std::vector<std::string> &args, std::string *output);

// Deletes every namespace made through ns. Safe to call twice.
void UdpTest_DeleteNetns(UdpTestNetns *ns);

// ---- bytes ----------------------------------------------------------------------------------

std::string UdpTest_Hex(const uint8_t *bytes, size_t n);
std::vector<uint8_t> UdpTest_Bytes(const std::string &hex);

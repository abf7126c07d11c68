// Resolvers for the DNS client tests: Debian's dnsmasq and a misbehaving
// Python resolver (dns_peer.py), each a child process on 127.0.0.1.
//
// dnsmasq runs in the foreground on a free high port with a configuration the
// test writes (no resolv.conf, no hosts file, no pid file, its log in the
// test's folder), so it only ever answers from that configuration and never
// asks another server. Every process started here is killed and reaped by
// DnsTestProcess_Stop, which the record's destructor calls too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A child process with its standard output on a pipe.
struct DnsTestProcess {
    pid_t pid = -1;
    int outFd = -1;
    std::string output;  // what it printed so far
    ~DnsTestProcess();
};

// Starts program with args; its standard error goes to logPath. True when
// it was started.
bool DnsTestProcess_Start(DnsTestProcess *p, const std::string &program, const std::vector<std::string> &args,
                          const std::string &logPath);

// Waits (bounded, real time) for a line of its output that starts with
// prefix and gives the whole line. False on time-out or when it exited.
bool DnsTestProcess_WaitLine(DnsTestProcess *p, const std::string &prefix, int timeoutMs, std::string *line);

// True while the process runs.
bool DnsTestProcess_Running(DnsTestProcess *p);

// Kills the process (by its pid) and reaps it. Safe to call twice.
void DnsTestProcess_Stop(DnsTestProcess *p);

// The dnsmasq binary, or "" when it is not installed.
std::string DnsTest_Dnsmasq(void);

// Sends an A query for name to 127.0.0.1:port and waits up to timeoutMs (real
// time) for an answer with the query's id. True when one came.
bool DnsTest_Probe(uint16_t port, const char *name, int timeoutMs);

// Starts dnsmasq on 127.0.0.1 with the configuration text (written to
// folder/dnsmasq.conf) and waits until it answers a probe for probeName.
// *port receives its port. True when it serves.
bool DnsTest_StartDnsmasq(DnsTestProcess *p, const std::string &folder, const std::string &config,
                          const char *probeName, uint16_t *port);

// Starts tests/peers/dns_peer.py and reads its port. True when it listens.
bool DnsTest_StartPeer(DnsTestProcess *p, const std::string &folder, uint16_t *port);

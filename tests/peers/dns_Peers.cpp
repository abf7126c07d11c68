// Child-process resolvers for the DNS client tests.
#include "tests/peers/dns_Peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "tests/support/TestSupport.h"

namespace {

const char *const kDnsmasq = "/usr/sbin/dnsmasq";

// Reads the steady clock, so only differences between two calls mean anything, and a change of the
// wall clock can't stretch or cut a deadline.
int64_t RealMs(void)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A port on 127.0.0.1 that is free for both UDP and TCP right now (dnsmasq
// takes both). 0 when none was found.
uint16_t FreePort(void)
{
    for (int attempt = 0; attempt < 20; attempt++) {
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        if (u < 0)
            return 0;
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The zeroed sin_port asks the kernel to choose; getsockname writes the choice back into
        // a, which the TCP bind below reuses.
        if (bind(u, (struct sockaddr *)&a, sizeof a) != 0 || getsockname(u, (struct sockaddr *)&a, &len) != 0) {
            close(u);
            return 0;
        }
        int t = socket(AF_INET, SOCK_STREAM, 0);
        bool ok = t >= 0 && bind(t, (struct sockaddr *)&a, sizeof a) == 0;
        if (t >= 0)
            close(t);
        // The UDP socket holds the number until TCP has been tried. Both are closed before
        // returning, so nothing reserves the port for the caller.
        close(u);
        if (ok)
            return ntohs(a.sin_port);
    }
    return 0;
}

}  // namespace

DnsTestProcess::~DnsTestProcess()
{
    DnsTestProcess_Stop(this);
}

bool DnsTestProcess_Start(DnsTestProcess *p, const std::string &program, const std::vector<std::string> &args,
                          const std::string &logPath)
{
    // A record that still holds a child would lose its pid and pipe to the new one, so that child
    // is ended first.
    DnsTestProcess_Stop(p);
    // The pointers borrow from program and args, and the array ends with the null that execv
    // needs. It is built before fork, leaving the child little to do but system calls.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    if (pid == 0) {
        // Should the test process die, its resolver goes with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        int err = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0) {
            dup2(err, 2);
            close(err);
        }
        close(out[0]);
        close(out[1]);
        close(0);
        execv(program.c_str(), argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
        // from the test process. The parent has returned true regardless; callers notice through
        // DnsTestProcess_Running or the end of the output.
        _exit(127);
    }
    // If the parent kept this write end, reading would never report end of file after the child
    // exits.
    close(out[1]);
    p->pid = pid;
    p->outFd = out[0];
    p->output.clear();
    fcntl(p->outFd, F_SETFL, fcntl(p->outFd, F_GETFL, 0) | O_NONBLOCK);
    return true;
}

// Searches the collected output from its start on each turn and removes nothing, so a later call
// finds the same line again. Text counts as a line only once its newline has come: "PORT 53"
// without one is left for the next turn.
bool DnsTestProcess_WaitLine(DnsTestProcess *p, const std::string &prefix, int timeoutMs, std::string *line)
{
    int64_t end = RealMs() + timeoutMs;
    for (;;) {
        size_t start = 0;
        while (start < p->output.size()) {
            size_t nl = p->output.find('\n', start);
            if (nl == std::string::npos)
                break;
            std::string l = p->output.substr(start, nl - start);
            if (l.compare(0, prefix.size(), prefix) == 0) {
                if (line)
                    *line = l;
                return true;
            }
            start = nl + 1;
        }
        int64_t left = end - RealMs();
        if (left <= 0 || p->outFd < 0)
            return false;
        struct pollfd fd = {p->outFd, POLLIN, 0};
        if (poll(&fd, 1, (int)(left < 50 ? left : 50)) <= 0)
            continue;
        char buffer[512];
        ssize_t n = read(p->outFd, buffer, sizeof buffer);
        // End of file: the write end is closed, so no further line can come. A negative result,
        // such as nothing to read, just takes another turn.
        if (n == 0)
            return false;
        if (n > 0)
            p->output.append(buffer, (size_t)n);
    }
}

bool DnsTestProcess_Running(DnsTestProcess *p)
{
    if (p->pid <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(p->pid, &status, WNOHANG);
    if (r == p->pid) {
        // waitpid has reaped the child, and its pid may be given to another process; clearing it
        // keeps DnsTestProcess_Stop from signalling that one. The pipe stays open for output not
        // yet read.
        p->pid = -1;
        return false;
    }
    return r == 0;
}

void DnsTestProcess_Stop(DnsTestProcess *p)
{
    if (p->pid > 0) {
        kill(p->pid, SIGTERM);
        int status = 0;
        // A bounded wait for it to go, then the hard way.
        int64_t end = RealMs() + 2000;
        pid_t r = 0;
        while ((r = waitpid(p->pid, &status, WNOHANG)) == 0 && RealMs() < end) {
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        if (r == 0) {
            kill(p->pid, SIGKILL);
            while (waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        p->pid = -1;
    }
    if (p->outFd >= 0) {
        close(p->outFd);
        p->outFd = -1;
    }
}

std::string DnsTest_Dnsmasq(void)
{
    return access(kDnsmasq, X_OK) == 0 ? kDnsmasq : "";
}

// Any packet of at least a header's 12 bytes with the same id counts, even an error reply: it
// shows that the server is up, not that the name exists.
bool DnsTest_Probe(uint16_t port, const char *name, int timeoutMs)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    uint8_t q[300] = {0x4B, 0x1D, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t n = 12;
    const char *label = name;
    // Writes each label as a length byte and its characters: "ab.test" becomes 2 a b 4 t e s t,
    // and the zero below ends the name.
    while (*label && n < 280) {
        const char *dot = strchr(label, '.');
        size_t len = dot ? (size_t)(dot - label) : strlen(label);
        q[n++] = (uint8_t)len;
        memcpy(q + n, label, len);
        n += len;
        label += len + (dot ? 1 : 0);
    }
    q[n++] = 0;
    q[n++] = 0;
    q[n++] = 1;
    q[n++] = 0;
    q[n++] = 1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    int64_t end = RealMs() + timeoutMs;
    while (!answered && RealMs() < end) {
        // Sent again on each turn, because a query sent before the server has bound its port is
        // lost.
        if (sendto(s, q, n, 0, (struct sockaddr *)&a, sizeof a) != (ssize_t)n)
            break;
        struct pollfd fd = {s, POLLIN, 0};
        if (poll(&fd, 1, 100) > 0) {
            uint8_t r[1500];
            ssize_t got = recv(s, r, sizeof r, 0);
            answered = got >= 12 && r[0] == q[0] && r[1] == q[1];
        }
    }
    close(s);
    return answered;
}

bool DnsTest_StartDnsmasq(DnsTestProcess *p, const std::string &folder, const std::string &config,
                          const char *probeName, uint16_t *port)
{
    if (DnsTest_Dnsmasq().empty())
        return false;
    std::filesystem::create_directories(folder);
    std::string conf = folder + "/dnsmasq.conf";
    std::string log = folder + "/dnsmasq.log";
    if (!Test_WriteFile(conf, config))
        return false;
    // A port found free can be taken before dnsmasq binds it; try again then.
    for (int attempt = 0; attempt < 3; attempt++) {
        uint16_t chosen = FreePort();
        if (chosen == 0)
            return false;
        std::vector<std::string> args = {"--keep-in-foreground",
                                         "--conf-file=" + conf,
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--no-poll",
                                         "--pid-file=",
                                         "--log-facility=" + log,
                                         "--listen-address=127.0.0.1",
                                         "--bind-interfaces",
                                         "--log-queries",
                                         "--port=" + std::to_string(chosen)};
        // Started as root, dnsmasq switches to an unprivileged user by default, which may be
        // unable to reach the test's folder.
        if (geteuid() == 0)
            args.push_back("--user=root");
        if (!DnsTestProcess_Start(p, DnsTest_Dnsmasq(), args, log))
            return false;
        int64_t end = RealMs() + 5000;
        // Ends early when dnsmasq exits, as it does when the port was taken meanwhile, so the next
        // attempt needn't wait out the 5 seconds.
        while (RealMs() < end && DnsTestProcess_Running(p)) {
            if (DnsTest_Probe(chosen, probeName, 200)) {
                *port = chosen;
                return true;
            }
        }
        DnsTestProcess_Stop(p);
    }
    return false;
}

bool DnsTest_StartPeer(DnsTestProcess *p, const std::string &folder, uint16_t *port)
{
    std::filesystem::create_directories(folder);
    std::string script = std::string(VESK_SOURCE_DIR) + "/tests/peers/dns_peer.py";
    // -u turns off Python's output buffering; otherwise the PORT line could sit in the script
    // while the wait below runs out.
    if (!DnsTestProcess_Start(p, VESK_PYTHON, {"-u", script}, folder + "/dns_peer.log"))
        return false;
    std::string line;
    if (!DnsTestProcess_WaitLine(p, "PORT ", 5000, &line)) {
        DnsTestProcess_Stop(p);
        return false;
    }
    *port = (uint16_t)atoi(line.c_str() + 5);
    return *port != 0;
}

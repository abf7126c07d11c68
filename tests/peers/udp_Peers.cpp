// Child processes and namespace pairs for the UDP and NTP tests.

#include "tests/peers/udp_Peers.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Waits are counted in slices of poll time-outs, so no clock is read.
constexpr int kSliceMs = 10;

// The pointers borrow the strings of argv, which must outlive the result. The callers use execv,
// so the first string has to be a path; PATH is not searched.
std::vector<char *> Argv(const std::vector<std::string> &argv)
{
    std::vector<char *> out;
    for (const std::string &a : argv)
        out.push_back(const_cast<char *>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Reads what is there now. False once the output has ended.
bool ReadSome(UdpTestProcess *p, int waitMs)
{
    if (p->outFd < 0)
        return false;
    struct pollfd pfd = {p->outFd, POLLIN, 0};
    int r = poll(&pfd, 1, waitMs);
    // A time-out or an interrupted poll brings nothing, but the output is still open, so both
    // count as true. Callers notice the lack of progress by comparing the size of output.
    if (r <= 0)
        return r == 0 || errno == EINTR;
    char buffer[4096];
    ssize_t n = read(p->outFd, buffer, sizeof buffer);
    if (n > 0) {
        p->output.append(buffer, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    // End of file or a lasting read error. Setting outFd to -1 makes later calls return false at
    // once and keeps the descriptor from being closed twice.
    close(p->outFd);
    p->outFd = -1;
    return false;
}

// True means that p holds no child any more, which includes one that was never started. A child
// ended by a signal leaves status at -1; with block false the call returns at once while the child
// still runs.
bool Reap(UdpTestProcess *p, bool block)
{
    if (p->pid <= 0)
        return true;
    int st = 0;
    pid_t r = waitpid(p->pid, &st, block ? 0 : WNOHANG);
    if (r == p->pid) {
        p->status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        p->pid = -1;
        return true;
    }
    if (r < 0) {
        p->pid = -1;
        return true;
    }
    return false;
}

// Goes into the veth names so that several pairs made by one process do not clash.
int g_PairCounter = 0;

}  // namespace

// ---- child processes ---------------------------------------------------------------

UdpTestProcess::~UdpTestProcess()
{
    UdpTest_Stop(this);
}

// True only says that the fork worked; a program that cannot be executed shows up later as exit
// status 127. p must not still hold a child, because its pid and descriptor are overwritten
// without a stop.
bool UdpTest_Start(UdpTestProcess *p, const std::vector<std::string> &argv, const std::string &logPath)
{
    if (argv.empty())
        return false;
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        if (!logPath.empty()) {
            int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) {
                dup2(log, 2);
                close(log);
            }
        }
        std::vector<char *> args = Argv(argv);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must give up the write end, or the pipe would never report its end after the
    // child exits.
    close(fds[1]);
    p->pid = pid;
    p->outFd = fds[0];
    p->output.clear();
    p->status = -1;
    return true;
}

bool UdpTest_Fork(UdpTestProcess *p, const std::string &netns, const std::function<int(int outFd)> &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    // The child gets a copy of unwritten stdio text. Flushing first keeps that text from appearing
    // twice if body flushes its streams.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        if (!netns.empty()) {
            // iproute2 keeps named namespaces as files in this directory. setns moves only the
            // calling thread, which is enough here because the forked child has just one.
            std::string path = "/run/netns/" + netns;
            int nsFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
                // The reason travels through the output pipe, so the parent finds it in p->output
                // next to exit status 120.
                UdpTest_WriteAll(fds[1], "NETNS-ERROR " + std::string(strerror(errno)) + "\n");
                _exit(120);
            }
            close(nsFd);
        }
        // Only the low 8 bits of the result reach the parent, so body should return 0 to 255; 256
        // would arrive as 0.
        int r = body(fds[1]);
        close(fds[1]);
        // No exit handlers: the test framework's state belongs to the parent.
        _exit(r);
    }
    close(fds[1]);
    p->pid = pid;
    p->outFd = fds[0];
    p->output.clear();
    p->status = -1;
    return true;
}

// Each call scans from the start of the output, so a line that came in earlier is found too, and
// asking twice for one prefix gives the same line. Only complete lines count: with "READY\nPOR"
// the scan takes "READY", moves to position 6 and waits for the rest of the second line.
bool UdpTest_WaitLine(UdpTestProcess *p, const std::string &prefix, int timeoutMs, std::string *line)
{
    size_t scanned = 0;
    for (int waited = 0;;) {
        size_t end;
        while ((end = p->output.find('\n', scanned)) != std::string::npos) {
            std::string l = p->output.substr(scanned, end - scanned);
            scanned = end + 1;
            if (l.compare(0, prefix.size(), prefix) == 0) {
                if (line)
                    *line = l;
                return true;
            }
        }
        // Tested after the scan, so a time-out of 0 still looks at what has already been read.
        if (waited >= timeoutMs)
            return false;
        size_t before = p->output.size();
        if (!ReadSome(p, kSliceMs))
            return false;
        // Only a wait that brought no bytes is charged, so a limit of 100 ms is used up after ten
        // empty slices.
        if (p->output.size() == before)
            waited += kSliceMs;
    }
}

// Counts over the whole output and not just what is new: after three matching lines, a caller that
// wants two more has to ask for five.
bool UdpTest_WaitLines(UdpTestProcess *p, const std::string &prefix, size_t count, int timeoutMs)
{
    for (int waited = 0;;) {
        if (UdpTest_Lines(p, prefix).size() >= count)
            return true;
        if (waited >= timeoutMs)
            return false;
        size_t before = p->output.size();
        if (!ReadSome(p, kSliceMs))
            return UdpTest_Lines(p, prefix).size() >= count;
        if (p->output.size() == before)
            waited += kSliceMs;
    }
}

// Reads first and reaps second, because a child that fills the pipe blocks in write and would
// never exit. Both phases draw on the same time budget.
bool UdpTest_WaitExit(UdpTestProcess *p, int timeoutMs)
{
    int waited = 0;
    while (p->outFd >= 0 && waited < timeoutMs) {
        size_t before = p->output.size();
        if (!ReadSome(p, kSliceMs))
            break;
        if (p->output.size() == before)
            waited += kSliceMs;
    }
    while (waited < timeoutMs) {
        if (Reap(p, false))
            return true;
        // A poll without descriptors is simply a sleep of one slice.
        poll(nullptr, 0, kSliceMs);
        waited += kSliceMs;
    }
    // One last look, which also covers a budget spent entirely on reading and a time-out of 0,
    // where neither loop runs.
    if (Reap(p, false))
        return true;
    UdpTest_Stop(p);
    return false;
}

// A last line without its line end is left out, as it may still grow. With the prefix "PORT ", the
// output "PORT 7\nPORT 8\nPO" gives "7" and "8".
std::vector<std::string> UdpTest_Lines(const UdpTestProcess *p, const std::string &prefix)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < p->output.size()) {
        size_t end = p->output.find('\n', start);
        if (end == std::string::npos)
            break;
        std::string l = p->output.substr(start, end - start);
        if (l.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l.substr(prefix.size()));
        start = end + 1;
    }
    return out;
}

// The blocking reap is bounded because SIGKILL cannot be ignored. Bytes still in the pipe are
// lost, while the output already collected stays in the record.
void UdpTest_Stop(UdpTestProcess *p)
{
    if (p->pid > 0) {
        kill(p->pid, SIGKILL);
        Reap(p, true);
    }
    if (p->outFd >= 0) {
        close(p->outFd);
        p->outFd = -1;
    }
}

// write may take only part of the text, so the loop goes on from the bytes already done. An
// interrupted call is repeated; any other failure ends with false and part of the text possibly
// written.
bool UdpTest_WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---- namespaces -------------------------------------------------------------------------

UdpTestNetns::~UdpTestNetns()
{
    UdpTest_DeleteNetns(this);
}

std::string UdpTest_Ip(void)
{
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}

// Has no time limit. The result is -1 when the pipe, the fork or the wait fails or a signal ends
// the program, and 127 when the program cannot be executed.
int UdpTest_Run(const std::vector<std::string> &argv, std::string *output)
{
    if (output)
        output->clear();
    if (argv.empty())
        return -1;
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> args = Argv(argv);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[1024];
    ssize_t n;
    // The pipe is emptied before waitpid, even if the caller wants no output, since a program
    // blocked on a full pipe would never exit.
    while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (output)
            output->append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Without an installed ip the first argument is empty, so the exec fails and the result is 127.
int UdpTest_IpIn(const std::string &netns, const std::vector<std::string> &args, std::string *output)
{
    std::vector<std::string> argv = {UdpTest_Ip(), "-n", netns};
    argv.insert(argv.end(), args.begin(), args.end());
    return UdpTest_Run(argv, output);
}

// Any failing step deletes all the namespaces listed in ns, including those of an earlier pair, so
// use a fresh record for each pair.
bool UdpTest_MakePair(UdpTestNetns *ns, const std::string &prefix, bool withRoutes, std::string *why)
{
    const std::string ip = UdpTest_Ip();
    if (ip.empty()) {
        if (why)
            *why = "iproute2's ip is not installed (Debian package iproute2)";
        return false;
    }
    const std::string counter = std::to_string(++g_PairCounter);
    ns->a = prefix + "-a";
    ns->b = prefix + "-b";
    // Interface names hold at most 15 characters.
    ns->vethA = "vu" + std::to_string(getpid()) + "x" + counter + "a";
    // With pid 4194303 and counter 12 this gives "vu4194303x12b", 13 characters; a pid of seven
    // digits leaves room for a counter of four.
    ns->vethB = "vu" + std::to_string(getpid()) + "x" + counter + "b";

    std::string out;
    // On failure, why receives the whole command followed by what it printed. UdpTest_Run clears
    // out at each call, so only the failing command's text is in it.
    auto step = [&](const std::vector<std::string> &argv) {
        if (UdpTest_Run(argv, &out) == 0)
            return true;
        if (why) {
            *why = "";
            for (const std::string &a : argv)
                *why += a + " ";
            *why += "failed: " + out;
        }
        return false;
    };
    for (const std::string *name : {&ns->a, &ns->b}) {
        if (!step({ip, "netns", "add", *name})) {
            UdpTest_DeleteNetns(ns);
            return false;
        }
        // Recorded only once the add has worked, so a namespace of the same name that already
        // existed is not deleted in the clean-up.
        ns->names.push_back(*name);
    }
    // The veth is made with both ends already inside the namespaces, so it
    // never appears beside the machine's own interfaces.
    bool ok = step({ip, "link", "add", ns->vethA, "netns", ns->a, "type", "veth", "peer", "name", ns->vethB,
                    "netns", ns->b});
    const struct {
        const std::string *name, *veth;
        const char *address;
    } sides[] = {{&ns->a, &ns->vethA, "10.200.1.1/24"}, {&ns->b, &ns->vethB, "10.200.1.2/24"}};
    for (const auto &side : sides) {
        // The chain through ok stops at the first failure, so no later command runs and why keeps
        // the first reason. The link has to be up before the default route can be added over it.
        ok = ok && step({ip, "-n", *side.name, "link", "set", "lo", "up"}) &&
             step({ip, "-n", *side.name, "addr", "add", side.address, "dev", *side.veth}) &&
             step({ip, "-n", *side.name, "link", "set", *side.veth, "up"});
        if (withRoutes)
            ok = ok && step({ip, "-n", *side.name, "route", "add", "default", "dev", *side.veth});
    }
    if (!ok) {
        UdpTest_DeleteNetns(ns);
        return false;
    }
    return true;
}

// Removing a namespace also destroys the veth inside it, so the links need no step of their own. A
// process still inside keeps its namespace alive until it ends. Results are ignored, and clearing
// names makes a second call do nothing.
void UdpTest_DeleteNetns(UdpTestNetns *ns)
{
    const std::string ip = UdpTest_Ip();
    for (const std::string &name : ns->names) {
        std::string out;
        if (!ip.empty())
            UdpTest_Run({ip, "netns", "del", name}, &out);
    }
    ns->names.clear();
}

// ---- bytes ----------------------------------------------------------------------------------

std::string UdpTest_Hex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // The high half comes first: 0xa5 gives digits[10] and digits[5], which is "a5".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Reverses UdpTest_Hex. An odd last digit is dropped, so "0a1" gives the single byte 0x0a, and a
// pair that does not start with a hex digit makes std::stoul throw.
std::vector<uint8_t> UdpTest_Bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    // Written as i + 1 < size because size() - 1 would wrap around for an empty string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

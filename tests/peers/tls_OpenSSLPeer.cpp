// TLS peers for the TLS client tests, made with Debian's openssl command.

#include "tests/peers/tls_OpenSSLPeer.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// execve does not search PATH, so this absolute path serves both as the program to run and as
// argv[0].
const char *const kOpenSSL = "/usr/bin/openssl";

// Enough for "req -x509" and "x509 -req"; keeps the machine's openssl.cnf out.
const char kConfig[] =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n";

// Writes the configuration on the first use of a folder and reuses the file afterwards, so several
// commands and a server can share one folder. The folder has to exist already; both callers create
// it first.
std::string ConfigPath(const std::string &folder)
{
    std::string path = folder + "/openssl.cnf";
    if (!std::filesystem::exists(path))
        Test_WriteFile(path, kConfig);
    return path;
}

// Builds the argument array for execve: kOpenSSL as argv[0], then args, then the closing null. The
// pointers lead into the strings of args, so args must outlive the result and stay unchanged until
// the exec.
std::vector<char *> Argv(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(kOpenSSL));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The environment of the child: ours with OPENSSL_CONF pointing at config.
// Built before fork so that the child only has to exec.
struct ChildEnv {
    // Owns the strings that envp points into. A copy of this struct would have an envp still
    // pointing into the texts of the original.
    std::vector<std::string> texts;
    std::vector<char *> envp;
    explicit ChildEnv(const std::string &config)
    {
        // An inherited OPENSSL_CONF is left out, so the child sees one setting and not two with
        // the same name.
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "OPENSSL_CONF=", 13) != 0)
                texts.push_back(*e);
        texts.push_back("OPENSSL_CONF=" + config);
        // The pointers are taken in a second pass, once texts has its final size. A push_back
        // after that could move the strings and leave envp dangling.
        for (std::string &t : texts)
            envp.push_back(t.data());
        envp.push_back(nullptr);
    }
};

}  // namespace

bool TlsTest_HaveOpenSSL(void)
{
    return access(kOpenSSL, X_OK) == 0;
}

// Forks, runs the command in folder and waits for it without a time limit. The config and log
// paths are built from folder before the child changes into it, so folder should be absolute for
// them still to resolve there.
bool TlsTest_RunOpenSSL(const std::string &folder, const std::vector<std::string> &args)
{
    std::filesystem::create_directories(folder);
    std::string config = ConfigPath(folder);
    std::string log = folder + "/openssl.log";
    std::vector<char *> argv = Argv(args);
    ChildEnv env(config);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    // The child leaves through _exit, which skips the exit handlers and stdio buffers copied from
    // the test. Codes 126 (folder not entered) and 127 (exec failed) are not zero, so the parent
    // reports false for both.
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
            close(out);
        }
        // With descriptor 0 closed the command cannot consume the test's own standard input.
        close(0);
        execve(kOpenSSL, argv.data(), env.envp.data());
        _exit(127);
    }
    int status = 0;
    // A signal that arrives in the test interrupts waitpid without the child having ended, so the
    // wait is taken up again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The paths in out are filled in before the command runs, so they are set even when the result is
// false. -nodes leaves the key without a passphrase, so later commands can use it unattended.
bool TlsTest_MakeCA(const std::string &folder, const std::string &name, TlsTestCert *out)
{
    out->cert = folder + "/" + name + ".crt";
    out->key = folder + "/" + name + ".key";
    return TlsTest_RunOpenSSL(folder, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes", "-keyout", out->key, "-out", out->cert, "-days", "3650", "-subj",
                                       "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                       "keyUsage=critical,keyCertSign,cRLSign"});
}

// Works in two commands: the first makes a key and a signing request, the second has the CA sign
// that request. ca must therefore name files that already exist, as TlsTest_MakeCA leaves them.
bool TlsTest_MakeServerCert(const std::string &folder, const std::string &name, const TlsTestCert &ca,
                            const std::string &host, int days, TlsTestCert *out)
{
    out->cert = folder + "/" + name + ".crt";
    out->key = folder + "/" + name + ".key";
    std::string csr = folder + "/" + name + ".csr";
    std::string ext = folder + "/" + name + ".ext";
    // The alternative name goes into an extension file because "x509 -req" does not by default
    // carry extensions over from the request.
    if (!Test_WriteFile(ext, "subjectAltName=DNS:" + host + "\nbasicConstraints=CA:FALSE\n"))
        return false;
    if (!TlsTest_RunOpenSSL(folder, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                     "-keyout", out->key, "-out", csr, "-subj", "/CN=" + host}))
        return false;
    // Counts across all calls in the process, so two certificates from one CA do not share a
    // serial number. The first one made gets 101, the next 102.
    static int serial = 100;
    return TlsTest_RunOpenSSL(folder, {"x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-set_serial",
                                       std::to_string(++serial), "-days", std::to_string(days), "-extfile", ext,
                                       "-out", out->cert});
}

// The record owns the child process and both descriptors, so a test that returns early still ends
// its server.
TlsTestServer::~TlsTestServer()
{
    TlsTestServer_Stop(this);
}

// Stops whatever the record held before, so one record can be started again and again. The child
// writes to outPipe, which is read here until the port is known; its errors go to s_server.log in
// folder.
bool TlsTestServer_Start(TlsTestServer *server, const std::string &folder, const TlsTestCert &cert,
                         const std::vector<std::string> &extraArgs, int timeoutMs)
{
    TlsTestServer_Stop(server);
    server->output.clear();
    std::filesystem::create_directories(folder);
    std::string config = ConfigPath(folder);
    std::string log = folder + "/s_server.log";
    std::vector<std::string> args = {"s_server", "-accept", "127.0.0.1:0", "-cert", cert.cert, "-key", cert.key,
                                     "-no-CAfile", "-no-CApath", "-no-CAstore"};
    // extraArgs must be in place before Argv runs, since inserting into args can move the strings
    // that argv points to.
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char *> argv = Argv(args);
    ChildEnv env(config);

    int outPipe[2], inPipe[2];
    if (pipe(outPipe) != 0)
        return false;
    if (pipe(inPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        close(inPipe[0]);
        close(inPipe[1]);
        return false;
    }
    if (pid == 0) {
        // The server goes with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0) {
            dup2(err, 2);
            close(err);
        }
        // The pipe ends now live on as descriptors 0 and 1. The spare copies are closed so that
        // the server does not itself hold the far ends open.
        close(inPipe[0]);
        close(inPipe[1]);
        close(outPipe[0]);
        close(outPipe[1]);
        execve(kOpenSSL, argv.data(), env.envp.data());
        _exit(127);
    }
    // While the parent kept this write end, read could never return 0 and an exited server would
    // go unnoticed. inPipe[1] stays open so that the server's standard input does not reach end of
    // file.
    close(outPipe[1]);
    close(inPipe[0]);
    server->pid = pid;
    server->outFd = outPipe[0];
    server->inFd = inPipe[1];
    fcntl(server->outFd, F_SETFL, fcntl(server->outFd, F_GETFL, 0) | O_NONBLOCK);

    // The server prints "ACCEPT 127.0.0.1:<port>" once it listens.
    const int slice = 50;
    // Every turn is charged a full slice, even when data came sooner, so the default of 10000 ms
    // allows at most 200 turns.
    for (int waited = 0; waited < timeoutMs; waited += slice) {
        struct pollfd p = {server->outFd, POLLIN, 0};
        if (poll(&p, 1, slice) <= 0)
            continue;
        char buffer[512];
        ssize_t n = read(server->outFd, buffer, sizeof buffer);
        if (n == 0)
            break;  // it exited
        if (n < 0)
            continue;
        server->output.append(buffer, static_cast<size_t>(n));
        // The search runs over all the output so far, because one read may end in the middle of
        // the line.
        size_t at = server->output.find("ACCEPT 127.0.0.1:");
        if (at != std::string::npos) {
            size_t end = server->output.find('\n', at);
            if (end == std::string::npos)
                continue;
            server->port = static_cast<uint16_t>(atoi(server->output.c_str() + at + strlen("ACCEPT 127.0.0.1:")));
            return server->port != 0;
        }
    }
    // Reached on a time-out or when the server exited early. The stop leaves server->output alone,
    // so a test can still print what the server said.
    TlsTestServer_Stop(server);
    return false;
}

// Works on a record that was never started and on one already stopped. The pid test matters: kill
// with -1 would signal every process the user may signal. SIGKILL cannot be caught, so the wait
// that follows comes to an end.
void TlsTestServer_Stop(TlsTestServer *server)
{
    if (server->pid > 0) {
        kill(server->pid, SIGKILL);
        int status = 0;
        while (waitpid(server->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    server->pid = -1;
    if (server->outFd >= 0)
        close(server->outFd);
    if (server->inFd >= 0)
        close(server->inFd);
    server->outFd = server->inFd = -1;
    server->port = 0;
}

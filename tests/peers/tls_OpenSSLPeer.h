// TLS peers for the TLS client tests, made with Debian's openssl command.
//
// A test CA and server certificates signed by it are made in a folder of the
// test's temporary directory (EC P-256 keys, so that making them is quick), and
// "openssl s_server" is started on 127.0.0.1 with a port the kernel picks. The
// openssl commands run with a configuration file of their own and without the
// machine's trust store, so nothing of the machine's /etc is read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// True when the openssl command can be run.
bool TlsTest_HaveOpenSSL(void);

// Runs "openssl" with the arguments in folder, its output going to
// folder/openssl.log. True when it exited with 0.
bool TlsTest_RunOpenSSL(const std::string &folder, const std::vector<std::string> &args);

// A certificate and its key, as files.
struct TlsTestCert {
    std::string cert;
    std::string key;
};

// Makes a self-signed CA certificate named name (files name.crt, name.key in
// folder). True on success.
bool TlsTest_MakeCA(const std::string &folder, const std::string &name, TlsTestCert *out);

// Makes a server certificate for host (common name and DNS alternative name)
// signed by ca, valid for days (a negative count gives a certificate that has
// already expired). Files name.crt, name.key. True on success.
bool TlsTest_MakeServerCert(const std::string &folder, const std::string &name, const TlsTestCert &ca,
                            const std::string &host, int days, TlsTestCert *out);

// A running "openssl s_server".
struct TlsTestServer {
    pid_t pid = -1;
    int outFd = -1;    // its standard output
    int inFd = -1;     // its standard input, kept open
    uint16_t port = 0;
    std::string output;
    ~TlsTestServer();
};

// Starts "openssl s_server -accept 127.0.0.1:0" with the certificate and the
// extra arguments and waits (bounded) for its "ACCEPT" line, which names the
// port. True when it listens.
bool TlsTestServer_Start(TlsTestServer *server, const std::string &folder, const TlsTestCert &cert,
                         const std::vector<std::string> &extraArgs, int timeoutMs = 10000);

// Kills the server and reaps it.
void TlsTestServer_Stop(TlsTestServer *server);

// The libical reference of the calendar tests.
#include "tests/peers/ical_Peers.h"

#include <cstdio>
#include <cstdlib>

#include <sys/wait.h>

#include "tests/support/TestSupport.h"

namespace {

// Puts an argument in single quotes so that the shell takes spaces, dollar signs and the like
// literally. A quote inside closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string Quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the command through the shell and returns its standard output; standard error is kept only
// when the command itself redirects it. *code gets the exit status, or -1 when the pipe could not
// be opened or the child did not exit normally.
std::string Capture(const std::string &command, int *code)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        if (code)
            *code = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int status = pclose(p);
    if (code)
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

}  // namespace

std::string IcalPeer_Program(std::string *reason)
{
    // Path and reason stay for the life of the process, so a failed build is remembered too and is
    // not tried again by later calls.
    static std::string path, why;
    static bool tried = false;
    if (!tried) {
        tried = true;
        const std::string target = Test_TempDir() + "/ical_peer";
        int code = -1;
        // The peer runs on this machine, whatever the tests are built for.
        const std::string log = Capture("env -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_SYSROOT_DIR "
                                        "/usr/bin/cc -O1 -o " + Quote(target) + " " +
                                            Quote(VESK_SOURCE_DIR "/tests/peers/ical_peer.c") +
                                            " $(env -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_SYSROOT_DIR "
                                            "pkg-config --cflags --libs libical) 2>&1",
                                        &code);
        if (code == 0)
            path = target;
        else
            why = "libical's peer does not build (Debian packages libical-dev and gcc): " + log;
    }
    if (reason)
        *reason = why;
    return path;
}

std::string IcalPeer_Run(const std::vector<std::string> &args, int *code)
{
    const std::string program = IcalPeer_Program();
    // An empty path means the build failed; *code is then -1 and nothing is run.
    if (program.empty()) {
        if (code)
            *code = -1;
        return "";
    }
    std::string command = Quote(program);
    for (const std::string &a : args)
        command += " " + Quote(a);
    return Capture(command, code);
}

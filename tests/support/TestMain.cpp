// Entry of every test binary: a fresh data volume and a manual clock per process.

#include "tests/support/TestSupport.h"

#include "Libs/File.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "ControllerModule.h"
#include "Libs/SystemTime.h"
#include "VeskCore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <jansson.h>

#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Runs the tests of a binary inside a temporary directory of its own, or hands over to
// Test_PeerMain when the environment asks for a peer. Before the tests, main sets the platform
// root, the time zone, the resolver default and the JSON allocator, and a listener then resets
// global state ahead of each test. The remaining functions are helpers for files, child processes,
// Python scripts and byte data. Those that look for sanitizer reports rely on the directory that
// main has made.
extern char **environ;

namespace {
std::string s_tempDir;

// Puts every test back at the same starting point: the clock, the built-in
// master key, the ownership record (empty, not loaded), no attestation, no
// registered module, no armed verifier, no share table or cloud
// synchronisation state, and the lower layers wired to the key store and to ownership as
// the core wires them at its start.
class FreshClock : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        // The listener runs before the fixture is constructed, so constructors and SetUp already
        // find the reset state.
        Platform_SetClockKind(PlatformClock_Manual, kTestWallStartMs, kTestMonoStartMs);
        g_PlatformClockSteps = {0, 0, 0};
        ComPublicKey_SetMasterRecord(nullptr, 0);
        OwnerTrust_Dispose();
        OwnerTrust_Attest_Dispose();
        OwnerTrust_Module_Dispose();
        ControllerModule_Dispose();
        OwnerTrust_Passcode_DisarmSessionVerifier();
        OwnerTrust_Factory_Initialize();
        g_SystemTimeMS_IsSet = 0;  // as on a unit that has just started
        g_File_StepHook = nullptr;  // no fault left over from a test that stopped early
        OwnerTrust_Share_Reset();
        OwnerTrust_CloudSync_Dispose();
        g_OwnerTrust_AuthorizeHook = nullptr;
        // The registrations come last, after the disposals above, so they are in place when the
        // test begins.
        OwnerTrust_Register();
        Auth_Client_RegisterKeyStore();
    }
};
}  // namespace

const std::string &Test_TempDir(void)
{
    return s_tempDir;
}

std::string Test_SelfProgram(void)
{
    char exe[4096];
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    exe[n] = '\0';
    return exe;
}

void Test_ExpectNoSanitizerReports(const std::string &prefix, const std::string &who)
{
    std::error_code ec;
    // Sanitizers append the process id to their log path, so reports are matched by the start of
    // the file name. Each one found is a failure of its own.
    for (const auto &entry : std::filesystem::directory_iterator(s_tempDir, ec))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            ADD_FAILURE() << "sanitizer report of " << who << ":\n" << Test_ReadFile(entry.path());
}

std::string Test_RunPython(const std::string &program, const std::string &input, int *exitCode)
{
    // Set first, so each early return below reports -1 rather than a stale code.
    if (exitCode)
        *exitCode = -1;
    char scriptPath[] = "/tmp/vesk-py-XXXXXX";
    int fd = mkstemp(scriptPath);
    if (fd < 0)
        return "";
    // A short write counts as a failure too, since half a script must not be run.
    if (write(fd, program.data(), program.size()) != (ssize_t)program.size()) {
        close(fd);
        unlink(scriptPath);
        return "";
    }
    close(fd);
    char inPath[] = "/tmp/vesk-pyin-XXXXXX";
    fd = mkstemp(inPath);
    if (fd < 0) {
        unlink(scriptPath);
        return "";
    }
    if (write(fd, input.data(), input.size()) != (ssize_t)input.size()) {
        close(fd);
        unlink(scriptPath);
        unlink(inPath);
        return "";
    }
    close(fd);
    // The pipe from popen carries output only, so the input comes from a file. That also avoids a
    // deadlock with both sides blocked on full pipes.
    std::string cmd = std::string(VESK_PYTHON) + " " + scriptPath + " < " + inPath;
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p) {
        char buf[4096];
        size_t n;
        // Reads to the end before pclose, so a script with much output is not cut off.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int status = pclose(p);
        if (exitCode)
            *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    unlink(scriptPath);
    unlink(inPath);
    return out;
}

bool Test_PythonHas(const std::string &module)
{
    int code = -1;
    Test_RunPython("import " + module + "\n", "", &code);
    return code == 0;
}

bool Test_WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    f.write(content.data(), (std::streamsize)content.size());
    return (bool)f;
}

std::string Test_ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return "";
    std::ostringstream ss;
    // Streams until the end instead of asking for a size, which also works for files under /proc
    // that report size 0.
    ss << f.rdbuf();
    return ss.str();
}

void Test_SetNonBlocking(int fd)
{
    // Reads the present flags first, so the others stay set.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string Test_DrainNow(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        // Stops at the end, on an error, or when nothing is waiting. The descriptor must be
        // non-blocking, or the last read would wait for the writer.
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        out.append(buf, (size_t)r);
    }
    return out;
}

std::vector<std::string> Test_ChildEnvironment(const std::string &sanitizerLog, const std::string &extraAsan)
{
    std::vector<std::string> env;
    std::string asan = (extraAsan.empty() ? "" : extraAsan + ":") + "log_path=" + sanitizerLog;
    std::string ubsan = "log_path=" + sanitizerLog;
    // Inherited sanitizer options come first and the ones made here follow after a colon, as later
    // settings win: "a=1" becomes "a=1:log_path=...". Variables starting with VESK_ are dropped,
    // so a child does not inherit VESK_TEST_PEER; a caller that wants a peer must add it.
    for (char **e = environ; *e; e++) {
        const std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
            asan = entry.substr(13) + ":" + asan;
        else if (entry.rfind("UBSAN_OPTIONS=", 0) == 0)
            ubsan = entry.substr(14) + ":" + ubsan;
        else if (entry.rfind("VESK_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("ASAN_OPTIONS=" + asan);
    env.push_back("UBSAN_OPTIONS=" + ubsan);
    return env;
}

void Test_Exec(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    // The pointers borrow from the strings in args and env, which must stay unchanged until
    // execve.
    std::vector<char *> argv, envp;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    if (!argv.empty() && argv[0])
        execve(argv[0], argv.data(), envp.data());
    // Reached only when the program could not be started. _exit skips exit handlers and buffered
    // output that a forked child shares with its parent.
    _exit(127);
}

// Binaries without a peer of their own.
__attribute__((weak)) int Test_PeerMain(int, char **)
{
    // A test binary that defines its own Test_PeerMain replaces this weak one at link time.
    return 2;
}

std::string Test_Cat(std::initializer_list<std::string_view> pieces)
{
    size_t n = 0;
    for (std::string_view piece : pieces)
        n += piece.size();
    std::string out;
    out.reserve(n);
    for (std::string_view piece : pieces)
        out.append(piece.data(), piece.size());
    return out;
}

std::vector<uint8_t> Test_Cat(std::vector<uint8_t> bytes, const std::vector<uint8_t> &more)
{
    const size_t at = bytes.size();
    bytes.resize(at + more.size());
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!more.empty())
        std::memcpy(bytes.data() + at, more.data(), more.size());
    return bytes;
}

std::string Test_Bytes(size_t n, uint32_t seed)
{
    std::string out(n, '\0');
    // The same seed gives the same bytes on every run. The + 1 makes seed 0 start at x = 1, since
    // the shifts below would leave 0 at 0 forever; its first step gives 270369, whose top byte is
    // 0.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (char)(x >> 24);
    }
    return out;
}

std::vector<uint8_t> Test_ByteVector(size_t n, uint32_t seed)
{
    std::string bytes = Test_Bytes(n, seed);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string Test_ToHex(const void *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t *p = (const uint8_t *)bytes;
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // The high half comes first, so 0x3f becomes "3f".
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::vector<uint8_t> Test_FromHex(const std::string &hex)
{
    std::vector<uint8_t> out;
    // A last digit without a partner is ignored: "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<pid_t> Test_ProcessesWithEnv(const std::string &entry)
{
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (!proc)
        return pids;
    while (dirent *item = readdir(proc)) {
        char *end;
        long pid = strtol(item->d_name, &end, 10);
        // Only names that are numbers throughout are processes; "self" and the like are skipped.
        if (*end || pid <= 0)
            continue;
        std::string environment = Test_ReadFile(std::string("/proc/") + item->d_name + "/environ");
        // Entries are separated by zero bytes and compared whole, so "A=1" does not match "A=12".
        // The file shows the environment a process was started with, and one that cannot be read
        // counts as empty.
        for (size_t at = 0; at < environment.size();) {
            size_t stop = environment.find('\0', at);
            if (stop == std::string::npos)
                stop = environment.size();
            if (environment.compare(at, stop - at, entry) == 0) {
                pids.push_back((pid_t)pid);
                break;
            }
            at = stop + 1;
        }
    }
    closedir(proc);
    return pids;
}

int main(int argc, char **argv)
{
    // Checked before any setup, so a peer neither creates a directory nor runs tests.
    if (getenv("VESK_TEST_PEER"))
        return Test_PeerMain(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);

    char dir[] = "/tmp/vesk-test-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 2;
    }
    s_tempDir = dir;
    std::filesystem::create_directories(s_tempDir + "/root");
    // Relative paths used by the tests now fall inside the temporary directory.
    if (chdir(dir) != 0) {
        perror("chdir");
        return 2;
    }
    Platform_SetRoot((s_tempDir + "/root").c_str());
    // Local time is UTC unless a test selects a zone itself.
    setenv("TZ", "UTC", 1);
    tzset();

    // No test asks an outside resolver: the core's default one is a closed
    // port on loopback.
    g_VeskCore_DefaultResolverAddress = 0x7F000001u;
    g_VeskCore_DefaultResolverPort = 9;

    // As in the program: every JSON value lives in WAllocator memory.
    json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);

    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshClock);
    // The listener acts only when a test starts, so code that runs earlier, such as suite setup,
    // needs the manual clock from here.
    Platform_SetClockKind(PlatformClock_Manual, kTestWallStartMs, kTestMonoStartMs);

    int result = RUN_ALL_TESTS();

    // Leaves the directory before deleting it. Setting VESK_KEEP_TEST_DIR keeps the files for
    // inspection.
    if (chdir("/") == 0 && !getenv("VESK_KEEP_TEST_DIR")) {
        std::error_code ec;
        std::filesystem::remove_all(s_tempDir, ec);
    }
    return result;
}

// ctest-labels: unit;process
// Device files survive the death of the process at any moment of a save: a
// child process makes a series of saves, uncommitted data, commits and
// bindings of one device while the test traces it and kills it with SIGKILL
// at its n-th system call, for every n until the child gets through; after
// each kill the device file and any uncommitted data still parse and the
// device loads.

#include "Libs/VirtualDevice/VirtualDevice.h"

#include "tests/Libs/VirtualDevice/VirtualTestFixture.h"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>

using namespace vdtest;
namespace fs = std::filesystem;

namespace {

const char kId[] = "99999999-2222-4333-8444-555555555555";
constexpr int kPoints = 60;  // a file of several stdio buffers

std::string Points(int version)
{
    std::string points;
    for (int i = 0; i < kPoints; i++) {
        if (i)
            points += ",";
        points += R"J({"name": "Point )J" + std::to_string(i) + R"J(", "direction": 1, "type": 7, "description": "v)J" +
                  std::to_string(version) + R"J( a description long enough to fill the file up"})J";
    }
    return R"J({"points": [)J" + points + "]}";
}

std::string Document(int version)
{
    return std::string(R"J({"id": ")J") + kId + R"J(", "name": "power", "data": )J" + Points(version) + "}";
}

// What the child does: value saves, uncommitted data with commits, bindings.
void ChildSaves(VirtualModel *model)
{
    json_t *doc = Json(Document(0));
    VirtualDevice *d = nullptr;
    if (VirtualDevice_InitializePtr(model, doc, &d) != 0)
        _exit(3);
    jansson_free(doc);
    for (int round = 1; round <= 3; round++) {
        for (LinkedListNode *n = d->points.first; n; n = n->next) {
            ComValue v{};
            v.type = ComValue_Type_I32;
            v.size = 4;
            v.value.i32 = round * 1000 + (int)(uintptr_t)n % 7;
            (void)VirtualPoint_SetValue((VirtualPoint *)n->item, &v);
        }
        (void)VirtualDevice_SaveFile(d, VirtualDevice_Save_Produced);
        json_t *fresh = Json(Points(round));
        (void)VirtualDevice_SetData(d, fresh);
        jansson_free(fresh);
        (void)VirtualDevice_CommitData(d);
        json_t *bindings = Json(R"J({"round": )J" + std::to_string(round) + "}");
        (void)VirtualDevice_SetBindings(d, bindings);
        jansson_free(bindings);
    }
    _exit(0);
}

class VirtualDevicePowerLoss : public VirtualFixture {
protected:
    const std::string file = std::string("virtual/") + kId + ".TEST";
    const std::string save = std::string("virtual/") + kId + ".save";

    // The starting point: the device's file as its first save left it.
    void Reset()
    {
        fs::remove_all("virtual");
        fs::create_directories("virtual");
        json_t *doc = Json(Document(0));
        VirtualDevice *d = nullptr;
        ASSERT_EQ(0, VirtualManager_CreateDevice("TEST", doc, &d));
        jansson_free(doc);
        ASSERT_EQ(0, VirtualManager_DestroyDevice(&d, 0));
        test.FreeObjects();
        ASSERT_TRUE(fs::exists(file));
    }

    // Starts the child, stopped before its first system call. False when
    // this system does not let a test trace its child.
    bool Start(pid_t *child)
    {
        *child = fork();
        if (*child == 0) {
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
                _exit(77);
            raise(SIGSTOP);
            ChildSaves(test.model);
        }
        int status = 0;
        EXPECT_EQ(*child, waitpid(*child, &status, 0));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
            return false;
        EXPECT_TRUE(WIFSTOPPED(status));
        (void)ptrace(PTRACE_SETOPTIONS, *child, nullptr, (void *)(long)PTRACE_O_TRACESYSGOOD);
        return true;
    }

    // Runs the child to its next system call stop (entry or exit). False
    // once it has ended (exit code 0 expected).
    bool NextStop(pid_t child)
    {
        int signal = 0;
        for (;;) {
            int status = 0;
            EXPECT_EQ(0, ptrace(PTRACE_SYSCALL, child, nullptr, (void *)(long)signal));
            EXPECT_EQ(child, waitpid(child, &status, 0));
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed on its own";
                return false;
            }
            if (WSTOPSIG(status) == (SIGTRAP | 0x80))
                return true;
            signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);  // handed on
        }
    }

    // What a restart finds: the device file whole, uncommitted data whole
    // when there is any, and the device loads.
    void Check()
    {
        json_t *stored = LoadFile(file);
        ASSERT_TRUE(json_is_object(stored)) << Test_ReadFile(file).size() << " bytes";
        EXPECT_EQ(kPoints, (int)json_array_size(json_object_get(json_object_get(stored, "data"), "points")));
        const size_t values = json_object_size(json_object_get(stored, "values"));
        EXPECT_TRUE(values == 0 || values == (size_t)kPoints) << values;
        jansson_free(stored);
        if (fs::exists(save)) {
            json_t *pending = LoadFile(save);
            EXPECT_TRUE(json_is_object(pending)) << "the uncommitted data is whole too";
            jansson_free(pending);
        }
        ASSERT_EQ(0, VirtualManager_LoadDevice(test.model, kId));
        VirtualDevice *d = nullptr;
        ASSERT_EQ(0, VirtualManager_GetDeviceByID(kId, &d));
        EXPECT_EQ(kPoints, d->points.count);
        ASSERT_EQ(0, VirtualManager_DestroyDevice(&d, 0));
        test.FreeObjects();
    }
};

TEST_F(VirtualDevicePowerLoss, EveryDeviceFileLoadsAfterAKillAtAnySystemCallOfASave)
{
    test.Register();

    // Between two system calls of the child the files are what a kill there
    // leaves (its buffers die with it): looked at, at every stop of one run.
    ASSERT_NO_FATAL_FAILURE(Reset());
    pid_t child = 0;
    if (!Start(&child))
        GTEST_SKIP() << "this system does not let a test trace its child (ptrace)";
    int stops = 0;
    while (NextStop(child)) {
        SCOPED_TRACE("stopped at system call stop " + std::to_string(++stops));
        ASSERT_NO_FATAL_FAILURE(Check());
    }
    // Every save, commit and binding above is several system calls.
    ASSERT_GT(stops, 100);

    // And the kill itself, at a spread of those points.
    int kills = 0;
    for (int target = 1; target < stops; target += 17) {
        SCOPED_TRACE("killed at system call stop " + std::to_string(target));
        ASSERT_NO_FATAL_FAILURE(Reset());
        ASSERT_TRUE(Start(&child));
        // The run-time library's own calls vary a little from run to run.
        bool alive = true;
        for (int n = 0; n < target && alive; n++)
            alive = NextStop(child);
        if (!alive)
            break;
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        kills++;
        ASSERT_NO_FATAL_FAILURE(Check());
    }
    EXPECT_GT(kills, 10);
    RecordProperty("stops", stops);
    RecordProperty("kills", kills);
}

}  // namespace

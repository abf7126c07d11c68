// Cutting a child process at one of its steps on the medium: the file
// helpers' step hook counts every write, sync and rename (opens and reads
// change nothing and are not counted), writes each as "kind path" to a
// descriptor, and at the chosen step ends the process with SIGKILL or makes
// that one step fail with an errno value. Used by the kill-at-each-step
// tests, each in a child it forks for one run.
#pragma once

#include "Libs/File.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

struct TestCutSteps {
    int steps = 0;
    int cutAt = 0;     // 0: never
    int error = 0;     // 0: the cut is a SIGKILL; else the step fails with it
    int stepsFd = -1;  // where the steps are written; -1: nowhere
};

inline TestCutSteps &TestCutSteps_State()
{
    static TestCutSteps state;
    return state;
}

inline int TestCutSteps_Hook(FileStep step, const char *path)
{
    TestCutSteps &s = TestCutSteps_State();
    if (step == FileStep_Open || step == FileStep_Read)
        return 0;
    ++s.steps;
    if (s.stepsFd >= 0)
        dprintf(s.stepsFd, "%d %s\n", (int)step, path ? path : "-");
    if (s.steps != s.cutAt)
        return 0;
    if (s.error == 0)
        raise(SIGKILL);
    return s.error;
}

// Counts from the start and cuts at step cutAt (0: never), in this process.
inline void TestCutSteps_Arm(int cutAt, int error, int stepsFd)
{
    TestCutSteps_State() = TestCutSteps{0, cutAt, error, stepsFd};
    g_File_StepHook = TestCutSteps_Hook;
}

// Everything a descriptor gives until its end.
inline std::string TestCutSteps_ReadAll(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    return out;
}

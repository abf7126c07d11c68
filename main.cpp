// main: the process entry of the controller.
//
// Reads the command line, starts logging and runs the controller either under
// its own supervisor (option "daemon") or in the console with a small keyboard
// interface. A restart request of the core ends, in both modes, in executing
// the program file again with the same arguments, so that a newly installed
// program file is the one that runs next.
#include "Libs/Args.h"
#include "Libs/Daemon.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_File.h"
#include "Libs/VLog/VLog_Sink_RamRing.h"
#include "Libs/VLog/VLog_Sink_Stdout.h"
#include "Libs/VLog/VLog_Sink_WCom.h"
#include "Libs/kbhit.h"
#include "VeskController.h"
#include "VeskCore.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

static const char *const s_Tag = "main";

// Executes the program file again; returns only when that failed, and then
// ends the process with code 0 (the supervisor or the service script brings
// the controller back).
[[noreturn]] static void main_Reexecute(char **argv)
{
    VLog_FlushAll();
    // A process started without a program path has nothing to execute.
    if (argv[0])
        execv(argv[0], argv);
    VLOG(VLOG_ERR, s_Tag, "execv failed, falling back to exit");
    Args_Dispose();
    VLog_FlushAll();
    exit(0);
}

[[noreturn]] static void main_Exit(int code)
{
    Args_Dispose();
    VLog_FlushAll();
    exit(code);
}

[[noreturn]] static void main_RunDaemon(char **argv)
{
    DaemonConfig config = {};
    config.name = "VeskCore";
    config.context = nullptr;
    config.logPath = nullptr;
    config.timeout = 0;
    config.onInit = VeskController_Init;
    config.onWork = VeskController_DaemonWork;
    config.onDispose = VeskController_Dispose;

    int result = Daemon_Init(&config);
    if (result < 0) {
        VLOG(VLOG_ERR, s_Tag, "Daemon_Init: Failed to initialize daemon");
        main_Exit(1);
    }
    Daemon_Dispose();
    if (result == 1)
        main_Reexecute(argv);
    if (result == 2) {
        VLog_FlushAll();
        exit(0);
    }
    main_Exit(0);
}

[[noreturn]] static void main_RunConsole(char **argv)
{
    VeskController_Init(nullptr);
    // One key at a time, without Enter, for as long as the console runs; the
    // terminal is put back before the process ends or executes itself again.
    (void)kbhit_Begin();
    bool keys = true;
    uint32_t testedAt = StateMachineWorker_Cycles();
    uint8_t restart = 0;
    do {
        VeskCore_Work();
        restart = g_VeskCore.restart;
        // A key is looked for once per cycle over the tasks, not on every pass.
        const uint32_t cycles = StateMachineWorker_Cycles();
        if (!keys || cycles == testedAt)
            continue;
        testedAt = cycles;
        if (kbhit()) {
            int key = getchar();
            if (key == EOF) {
                // The input has ended: no key can come any more.
                keys = false;
            } else if (key == 'q') {
                break;
            } else if (key == 'c') {
                if (system("clear") != 0) {
                    // A console without "clear" keeps its screen.
                }
            } else if (key == 's') {
                StateMachineWorker_ToggleStats();
            }
        }
    } while (restart != 1);

    restart = g_VeskCore.restart;
    VeskController_Dispose(nullptr);
    kbhit_End();
    if (restart == 0)
        main_Exit(0);
    main_Reexecute(argv);
}

int main(int argc, char **argv)
{
    // A local run keeps every absolute path of the unit under VESK_ROOT and
    // never steps the machine's clock.
    Platform_InitializeFromEnvironment();

    Args_Init(argc, argv);
    VLog_Initialize();
    VLog_Sink_Stdout_Initialize(VLOG_TRC);
    VLog_Sink_RamRing_Initialize(VLOG_TRC);
    VLog_Sink_File_Initialize(VLOG_INF);
    VLog_Sink_WCom_Initialize(VLOG_TRC);  // the cloud log stream

    if (Args_Exist("daemon"))
        main_RunDaemon(argv);
    main_RunConsole(argv);
}

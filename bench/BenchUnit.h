// What the benchmarks that run modules of the unit share: a scratch data
// volume with a platform root under the manual clock, the task worker and
// the scheduler, and a protocol device of its own with a "Core" session,
// standing in for the cloud network and the core's session (no cloud client
// is active). Header only.
#pragma once

#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VeskCoreRecord.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

#include <unistd.h>

#include <filesystem>
#include <string>

class BenchUnit {
public:
    // Enters a new scratch folder (also the data volume) and sets it all up;
    // idByte varies the device id. False when a part could not be made.
    bool Start(uint8_t idByte)
    {
        char dir[] = "/tmp/vesk-bench-XXXXXX";
        if (!mkdtemp(dir) || !getcwd(m_previous, sizeof m_previous) || chdir(dir) != 0)
            return false;
        dirPath = dir;
        std::filesystem::create_directories(dirPath + "/root");
        Platform_SetRoot((dirPath + "/root").c_str());
        Platform_SetClockKind(PlatformClock_Manual, 1767225600000ull, 5000000ull);
        if (StateMachineWorker_Initialize() != 0 || Scheduler_Initialize() < 0 ||
            wComTransport_Initialize(&m_transport) != 0)
            return false;
        ComValue id{};
        id.type = ComValue_Type_UUID;
        id.size = 16;
        for (int i = 0; i < 16; i++)
            id.value.id[i] = (uint8_t)(idByte + i);
        if (wComTransport_CreateDevice(&m_transport, &id, nullptr, &m_device) != 0)
            return false;
        ComValue function{};
        (void)ComValue_SetString(&function, "Core", 0);
        if (wComDevice_CreateSession(m_device, nullptr, &function, nullptr, nullptr, &m_coreSession) != 0)
            return false;
        m_network.alive = 1;
        m_network.device = m_device;
        g_CloudNetwork = &m_network;
        m_core.alive = 1;
        m_core.session = m_coreSession;
        g_VeskCore.session = &m_core;
        return true;
    }
    // Undoes Start, leaving the scratch folder removed.
    void Stop()
    {
        g_VeskCore.session = nullptr;
        g_CloudNetwork = nullptr;
        wComTransport_Dispose(&m_transport);
        if (m_coreSession)
            wComSession_Dispose(m_coreSession);
        m_coreSession = nullptr;
        Scheduler_Dispose();
        StateMachineWorker_Dispose();
        Platform_SetRoot(nullptr);
        if (!dirPath.empty() && chdir(m_previous) == 0) {
            std::error_code ec;
            std::filesystem::remove_all(dirPath, ec);
        }
        dirPath.clear();
    }

    std::string dirPath;  // the scratch folder

private:
    char m_previous[4096] = {0};
    wComTransport m_transport{};
    wComDevice *m_device = nullptr;
    wComSession *m_coreSession = nullptr;
    CloudClientNetwork m_network{};
    CloudClientSession m_core{};
};

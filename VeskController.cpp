// VeskController: the application on top of the core. The init, work and
// dispose callbacks of the process, the controller's own service whose start,
// work and stop steps carry every other subsystem, the push button, and the
// download-and-install step of a software update.
#include "VeskController.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Bash.h"
#include "ControllerEnroll.h"
#include "ControllerModule.h"
#include "FactoryReset.h"
#include "Libs/Metrics/MetricsEngine.h"
#include "Libs/Progress/Progress.h"
#include "Libs/Reports/ReportEngine.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Alarms/Alarms.h"
#include "Libs/BNS/BNSService.h"
#include "Libs/Spotprice/SpotpriceService.h"
#include "Libs/Weather/Weather.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/File.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Halvoria/Oled/OledService.h"
#include "Libs/Hardware/FactoryResetMcu.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/HardwareService.h"
#include "Libs/Hardware/McuInstall.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/Platform.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/Modbus/ModbusService.h"
#include "Libs/Services/Services.h"
#include "Libs/Shelly/ShellyService.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_WCom.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/wScheduleV2/wSchedulesV2.h"
#include "Storage_Migrate.h"

VeskController g_VeskController;
const char VeskController_Tag[] = "VeskController";

namespace {

const char *const s_Tag = VeskController_Tag;

#define CTL_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

// What each subsystem's skip line says is missing.
const char kNoMonitoring[] = "monitoring, reports and assistant access are not in this build";
const char kNoUpdates[] = "software update is not in this build";

// Runs a sequence in order; steps without a routine say once that they are
// skipped.
void RunSteps(const VeskController_Step *steps, const char *phase, uint64_t now)
{
    for (const VeskController_Step *step = steps; step->name; step++) {
        if (step->run)
            step->run(now);
        else
            CTL_LOG(VLOG_INF, "%s: %s skipped — %s", phase, step->name, step->missing);
    }
}

// Work steps run on every cycle: a missing one is named once per start.
void ReportMissingWorkSteps(void)
{
    for (const VeskController_Step *step = g_VeskController_WorkSteps; step->name; step++)
        if (!step->run)
            CTL_LOG(VLOG_INF, "Work: %s skipped — %s", step->name, step->missing);
}

// ---- the steps that are in this build ---------------------------------------------------------

int Step_BashInit(uint64_t)
{
    return Bash_Init();
}

int Step_BashDispose(uint64_t)
{
    Bash_Dispose();
    return 0;
}

int Step_LogStreamStart(uint64_t)
{
    return VLog_Sink_WCom_Start();
}

int Step_LogStreamDispose(uint64_t)
{
    VLog_Sink_WCom_Dispose();
    return 0;
}

int Step_VeskCoreDispose(uint64_t)
{
    VeskCore_Dispose();
    // The registry freed the service record.
    g_VeskController.service = nullptr;
    return 0;
}

int Step_FlushLog(uint64_t)
{
    VLog_FlushAll();
    return 0;
}

int Step_TimeSeriesRegistryInitialize(uint64_t)
{
    return TimeSeriesRegistry_Initialize();
}

int Step_TimeSeriesRegistryDispose(uint64_t)
{
    TimeSeriesRegistry_Dispose();
    return 0;
}

// A refused registration leaves the unit without a module: it says so on
// standard output, and enrollment stays impossible; the start goes on.
int Step_ControllerModuleRegister(uint64_t)
{
    return ControllerModule_Register();
}

int Step_StatusLedInitiate(uint64_t)
{
    return StatusLed_Initiate(VeskController_LED_GPIO0, VeskController_LED_GPIO1,
                              VeskController_LED_GPIO2);
}

int Step_ButtonInitiate(uint64_t)
{
    int r = Button_InitiateLinux(&g_VeskController.button, VeskController_BUTTON_GPIO,
                                 VeskController_BUTTON_TIMEOUT_MS, 1);
    if (r != 0)
        CTL_LOG(VLOG_ERR,
                "Button_InitiateLinux(gpio%i) failed (%i) — the button will never fire and UM can never open",
                VeskController_BUTTON_GPIO, r);
    return r;
}

int Step_ButtonAttach(uint64_t)
{
    return Button_Attach(&g_VeskController.button, VeskController_ButtonEvent, nullptr);
}

int Step_RegisterButton(uint64_t)
{
    int r = VeskCore_RegisterButton(&g_VeskController.button);
    if (r != 0)
        CTL_LOG(VLOG_ERR, "VeskCore_RegisterButton failed (%i) — the button is unpumped and UM can never open", r);
    return r;
}

int Step_UnregisterButton(uint64_t)
{
    return VeskCore_UnregisterButton(&g_VeskController.button);
}

int Step_ButtonDispose(uint64_t)
{
    Button_Dispose(&g_VeskController.button);
    return 0;
}

int Step_StatusLedDispose(uint64_t)
{
    StatusLed_Dispose();
    return 0;
}

int Step_VirtualManagerInitialize(uint64_t)
{
    RemotePoints_Install();
    int r = VirtualManager_Initialize();
    if (r < 0)
        CTL_LOG(VLOG_ERR, "VirtualManager_Initialize failed: %i", r);
    return r;
}

int Step_HardwareServiceInitialize(uint64_t)
{
    return HardwareService_Initialize();
}

// The hardware object is made when the hardware service starts, which may be
// later: the install binds to it from its work step then.
int Step_McuInstallInitialize(uint64_t)
{
    McuInstall_Initialize(g_Hardware);
    return 0;
}

int Step_FactoryResetMcuWork(uint64_t now)
{
    FactoryResetMcu_Work(now);
    return 0;
}

int Step_McuInstallWork(uint64_t now)
{
    McuInstall_Work(now);
    return 0;
}

int Step_VirtualManagerDispose(uint64_t)
{
    VirtualManager_Dispose();
    return 0;
}

int Step_LogicsServiceInitialize(uint64_t)
{
    int r = LogicsService_Initialize();
    if (r < 0)
        CTL_LOG(VLOG_ERR, "LogicsService_Initialize failed: %i", r);
    return r;
}

int Step_LogicsServiceDispose(uint64_t)
{
    LogicsService_Dispose();
    return 0;
}

// The service "Calendar": the device calendars the booking blocks open.
int Step_CalendarServiceInitialize(uint64_t)
{
    const int r = DeviceCalendarService_Initialize();
    if (r < 0)
        CTL_LOG(VLOG_ERR, "DeviceCalendarService_Initialize failed: %i", r);
    return r;
}

int Step_CalendarServiceDispose(uint64_t)
{
    DeviceCalendarService_Dispose();
    return 0;
}

// The alarm store: the unit's alarms, evaluated every 100 ms.
int Step_AlarmsInitialize(uint64_t)
{
    const int r = Alarms_Initialize();
    if (r < 0)
        CTL_LOG(VLOG_ERR, "Alarms_Initialize failed: %i", r);
    return r;
}

int Step_AlarmsDispose(uint64_t)
{
    Alarms_Dispose();
    return 0;
}

// The service "Spotprice": the day-ahead prices as points.
int Step_SpotpriceServiceInitialize(uint64_t)
{
    const int r = SpotpriceService_Initialize();
    if (r < 0)
        CTL_LOG(VLOG_ERR, "SpotpriceService_Initialize failed: %i", r);
    return r;
}

int Step_SpotpriceServiceDispose(uint64_t)
{
    SpotpriceService_Dispose();
    return 0;
}

// The service "Weather": the forecast of the unit's location.
int Step_WeatherServiceInitialize(uint64_t)
{
    const int r = WeatherService_Initialize();
    if (r < 0)
        CTL_LOG(VLOG_ERR, "WeatherService_Initialize failed: %i", r);
    return r;
}

int Step_WeatherServiceDispose(uint64_t)
{
    WeatherService_Dispose();
    return 0;
}

// The booking engine "BNS": keeps the connected calendars in step with
// their booking systems.
int Step_BookingEngineInitialize(uint64_t)
{
    const int r = BNSService_Initialize();
    if (r < 0)
        CTL_LOG(VLOG_ERR, "BNSService_Initialize failed: %i", r);
    return r;
}

int Step_BookingEngineDispose(uint64_t)
{
    BNSService_Dispose();
    return 0;
}

// The week schedules' collection, made by the first week-schedule block;
// its blocks let go of their schedules with the applications.
int Step_SchedulesDispose(uint64_t)
{
    wSchedulesV2_DisposeGlobal();
    return 0;
}

// The display's service; the panel stays dark without it, the rest runs on.
int Step_ModbusServiceInitialize(uint64_t)
{
    int r = ModbusService_Initialize();
    if (r < 0)
        CTL_LOG(VLOG_ERR, "ModbusService_Initialize failed: %i", r);
    return 0;
}

int Step_ModbusServiceDispose(uint64_t)
{
    ModbusService_Dispose();
    return 0;
}

int Step_OledServiceInitialize(uint64_t)
{
    int r = OledService_Initialize();
    if (r < 0)
        CTL_LOG(VLOG_ERR, "OledService_Initialize failed: %i", r);
    return 0;
}

int Step_OledServiceDispose(uint64_t)
{
    OledService_Dispose();
    return 0;
}

// Installs the bundles of the data volume; the logic and display services
// are there already.
int Step_BundlesInitialize(uint64_t)
{
    if (Bundles_Initialize() < 0)
        CTL_LOG(VLOG_ERR, "Bundles_Initialize failed");
    return 0;
}

int Step_BundlesDispose(uint64_t)
{
    Bundles_Dispose();
    return 0;
}

int Step_ControllerEnrollInitialize(uint64_t)
{
    return ControllerEnroll_Initialize();
}

int Step_ControllerEnrollWork(uint64_t now)
{
    ControllerEnroll_Work(now);
    return 0;
}

int Step_ControllerEnrollDispose(uint64_t)
{
    ControllerEnroll_Dispose();
    return 0;
}

int Step_ShellyServiceInitialize(uint64_t)
{
    int r = ShellyService_Initialize();
    if (r < 0)
        CTL_LOG(VLOG_ERR, "ShellyService_Initialize failed: %i", r);
    return 0;
}

int Step_ShellyServiceDispose(uint64_t)
{
    ShellyService_Dispose();
    return 0;
}

// The metrics service; the unit runs on without it.
int Step_MetricsServiceInitialize(uint64_t)
{
    const int r = MetricsService_Initialize();
    if (r < 0)
        CTL_LOG(VLOG_ERR, "MetricsService_Initialize failed: %i", r);
    return 0;
}

int Step_MetricsServiceDispose(uint64_t)
{
    MetricsService_Dispose();
    return 0;
}

// The report service; the unit runs on without it.
int Step_ReportServiceInitialize(uint64_t)
{
    const int r = ReportService_Initialize();
    if (r < 0)
        CTL_LOG(VLOG_ERR, "ReportService_Initialize failed: %i", r);
    return 0;
}

int Step_ReportServiceDispose(uint64_t)
{
    ReportService_Dispose();
    return 0;
}

// The progress session of the app; background work reports into its table
// whether or not the session could be opened.
int Step_ProgressServiceStart(uint64_t)
{
    if (ProgressService_Start() < 0)
        CTL_LOG(VLOG_ERR, "ProgressService_Start failed");
    return 0;
}

int Step_ProgressServiceDispose(uint64_t)
{
    ProgressService_Dispose();
    return 0;
}

int Step_StatusLedWork(uint64_t now)
{
    StatusLed_Work(now);
    return 0;
}

}  // namespace

// ---- the sequences ------------------------------------------------------------------------------

const VeskController_Step g_VeskController_InitSteps[] = {
    {"Bash_Init", Step_BashInit, nullptr},
    {"VLog_Sink_WCom_Start", Step_LogStreamStart, nullptr},
    {"ProgressService_Start", Step_ProgressServiceStart, nullptr},
    {nullptr, nullptr, nullptr},
};

const VeskController_Step g_VeskController_DisposeSteps[] = {
    {"Bash_Dispose", Step_BashDispose, nullptr},
    {"ProgressService_Dispose", Step_ProgressServiceDispose, nullptr},
    {"Bundles_Dispose", Step_BundlesDispose, nullptr},
    {"VLog_Sink_WCom_Dispose", Step_LogStreamDispose, nullptr},
    {"VeskCore_Dispose", Step_VeskCoreDispose, nullptr},
    {"VLog_FlushAll", Step_FlushLog, nullptr},
    {nullptr, nullptr, nullptr},
};

const VeskController_Step g_VeskController_StartSteps[] = {
    {"TimeSeriesRegistry_Initialize", Step_TimeSeriesRegistryInitialize, nullptr},
    {"Alarms_Initialize", Step_AlarmsInitialize, nullptr},
    {"Replay_Initialize", nullptr, kNoMonitoring},
    {"VirtualManager_Initialize", Step_VirtualManagerInitialize, nullptr},
    {"HardwareService_Initialize", Step_HardwareServiceInitialize, nullptr},
    {"McuInstall_Initialize", Step_McuInstallInitialize, nullptr},
    {"DeviceCalendarService_Initialize", Step_CalendarServiceInitialize, nullptr},
    {"BNSService_Initialize", Step_BookingEngineInitialize, nullptr},
    {"LogicsService_Initialize", Step_LogicsServiceInitialize, nullptr},
    {"OledService_Initialize", Step_OledServiceInitialize, nullptr},
    {"Bundles_Initialize", Step_BundlesInitialize, nullptr},
    {"SpotpriceService_Initialize", Step_SpotpriceServiceInitialize, nullptr},
    {"WeatherService_Initialize", Step_WeatherServiceInitialize, nullptr},
    {"MetricsService_Initialize", Step_MetricsServiceInitialize, nullptr},
    {"ReportService_Initialize", Step_ReportServiceInitialize, nullptr},
    {"NotificationService_Initialize", nullptr, kNoMonitoring},
    {"McpService_Initialize", nullptr, kNoMonitoring},
    {"ModbusService_Initialize", Step_ModbusServiceInitialize, nullptr},
    {"ShellyService_Initialize", Step_ShellyServiceInitialize, nullptr},
    {"ControllerModule_Register", Step_ControllerModuleRegister, nullptr},
    {"StatusLed_Initiate", Step_StatusLedInitiate, nullptr},
    {"Button_InitiateLinux", Step_ButtonInitiate, nullptr},
    {"Button_Attach", Step_ButtonAttach, nullptr},
    {"VeskCore_RegisterButton", Step_RegisterButton, nullptr},
    {"ControllerEnroll_Initialize", Step_ControllerEnrollInitialize, nullptr},
    {nullptr, nullptr, nullptr},
};

const VeskController_Step g_VeskController_WorkSteps[] = {
    {"ControllerEnroll_Work", Step_ControllerEnrollWork, nullptr},
    {"StatusLed_Work", Step_StatusLedWork, nullptr},
    {"FactoryResetMcu_Work", Step_FactoryResetMcuWork, nullptr},
    {"McuInstall_Work", Step_McuInstallWork, nullptr},
    {nullptr, nullptr, nullptr},
};

// Replay, hardware, the microcontroller install, bundles and the
// controller module have no stop step: they end with the process.
const VeskController_Step g_VeskController_StopSteps[] = {
    {"ControllerEnroll_Dispose", Step_ControllerEnrollDispose, nullptr},
    {"VeskCore_UnregisterButton", Step_UnregisterButton, nullptr},
    {"Button_Dispose", Step_ButtonDispose, nullptr},
    {"StatusLed_Dispose", Step_StatusLedDispose, nullptr},
    {"McpService_Dispose", nullptr, kNoMonitoring},
    {"NotificationService_Dispose", nullptr, kNoMonitoring},
    {"ReportService_Dispose", Step_ReportServiceDispose, nullptr},
    {"MetricsService_Dispose", Step_MetricsServiceDispose, nullptr},
    {"WeatherService_Dispose", Step_WeatherServiceDispose, nullptr},
    {"SpotpriceService_Dispose", Step_SpotpriceServiceDispose, nullptr},
    {"OledService_Dispose", Step_OledServiceDispose, nullptr},
    {"LogicsService_Dispose", Step_LogicsServiceDispose, nullptr},
    {"wSchedulesV2_DisposeGlobal", Step_SchedulesDispose, nullptr},
    {"BNSService_Dispose", Step_BookingEngineDispose, nullptr},
    {"DeviceCalendarService_Dispose", Step_CalendarServiceDispose, nullptr},
    {"ShellyService_Dispose", Step_ShellyServiceDispose, nullptr},
    {"VirtualManager_Dispose", Step_VirtualManagerDispose, nullptr},
    {"ModbusService_Dispose", Step_ModbusServiceDispose, nullptr},  // its links outlive the devices
    {"Alarms_Dispose", Step_AlarmsDispose, nullptr},
    {"TimeSeriesRegistry_Dispose", Step_TimeSeriesRegistryDispose, nullptr},
    {nullptr, nullptr, nullptr},
};

// ---- the process's callbacks ---------------------------------------------------------------

int VeskController_Init(void *context)
{
    (void)context;
    // 1. Identity files from older layouts first: the core reads them.
    Storage_Migrate_Run();

    // 2. Without eth0's MAC there is no device id, and nothing to run.
    uint8_t mac[6];
    if (get_mac_address("eth0", mac) != 0) {
        CTL_LOG(VLOG_ERR, "Failed to get MAC from eth0.");
        VLog_FlushAll();
        exit(1);
    }

    // 3. The core.
    VeskCore_Init(mac);

    // 4. Remote shell, cloud log stream, progress.
    RunSteps(g_VeskController_InitSteps, "Init", 0);

    // 5. The controller's service, through which everything else starts.
    int r = Services_Register(VeskController_SERVICE_UUID, VeskController_SERVICE_NAME,
                              VeskController_SERVICE_ICON, 1, &g_VeskController.service);
    if (r != 0 || !g_VeskController.service) {
        g_VeskController.service = nullptr;
        CTL_LOG(VLOG_ERR, "Services_Register: Failed to initialize Service. Errorocode: %i", r);
        return -1;
    }

    // 6. Its steps, and the update manager's start routine.
    Service *service = g_VeskController.service;
    service->context = nullptr;
    service->start = VeskController_Start;
    service->work = VeskController_Work;
    service->stop = VeskController_Stop;
    CTL_LOG(VLOG_INF, "Init: installing VeskController_OTAStart as the update manager's start routine skipped — %s",
            kNoUpdates);
    return 0;
}

int VeskController_DaemonWork(void *context)
{
    (void)context;
    VeskCore_Work();
    return g_VeskCore.restart ? 2 : 0;
}

void VeskController_Dispose(void *context)
{
    (void)context;
    RunSteps(g_VeskController_DisposeSteps, "Dispose", 0);
}

// ---- the service's steps ---------------------------------------------------------------------

int VeskController_Start(void *context)
{
    (void)context;
    // A failing service does not keep the others from starting.
    RunSteps(g_VeskController_StartSteps, "Start", 0);
    ReportMissingWorkSteps();
    return 0;
}

int VeskController_Work(void *context, uint64_t now)
{
    (void)context;
    for (const VeskController_Step *step = g_VeskController_WorkSteps; step->name; step++)
        if (step->run)
            step->run(now);
    return 0;
}

int VeskController_Stop(void *context)
{
    (void)context;
    RunSteps(g_VeskController_StopSteps, "Stop", 0);
    return 0;
}

int VeskController_ButtonEvent(void *context, int presses, uint64_t durationMs)
{
    if (presses == VeskController_RESET_PRESSES)
        VeskController_FactoryReset(context, presses, durationMs);
    return 0;
}

// ---- software update --------------------------------------------------------------------------

int VeskController_OTAStart(const char *url, const uint8_t md5[16])
{
    SimpleHTTPClient_Config config;
    std::memset(&config, 0, sizeof config);
    // A cut address would fetch some other resource: refuse it whole.
    if (url && std::strlen(url) >= sizeof config.url) {
        CTL_LOG(VLOG_ERR, "VeskController_OTAStart: the image URL is too long (%zu characters, at most %zu)",
                std::strlen(url), sizeof config.url - 1);
        return -1;
    }
    if (url)
        std::snprintf(config.url, sizeof config.url, "%s", url);
    std::snprintf(config.filePath, sizeof config.filePath, "%s",
                  Platform_Path(VeskController_OTA_FILE).c_str());
    config.timeoutMs = VeskController_OTA_TIMEOUT_MS;
    if (md5)
        std::memcpy(config.md5, md5, sizeof config.md5);
    config.onEvent = VeskController_OTAStartCallback;
    config.user = nullptr;

    int r = SimpleHTTPClient_DOWNLOAD(&config);
    if (r != 0) {
        CTL_LOG(VLOG_ERR, "VeskController_OTAStart: SimpleHTTPClient_DOWNLOAD failed: %i", r);
        return -1;
    }
    return 0;
}

void VeskController_OTAStartCallback(void *user, int event, SimpleHTTPClient *client)
{
    (void)user;
    if (event == SimpleHTTPClient_Event_Error) {
        CTL_LOG(VLOG_ERR, "OTA_CheckLatestCallback: HTTP error");
        return;
    }
    if (event != SimpleHTTPClient_Event_Done || !client)
        return;

    // A program file that could not be put in place must not be restarted
    // into: File_Copy has put the old one back, so the unit keeps running it.
    std::string downloaded = client->filePath ? client->filePath : "";
    int r = File_Copy(downloaded.c_str(), VeskController_PROGRAM_FILE);
    if (r != 0) {
        CTL_LOG(VLOG_ERR, "VeskController_OTAStartCallback: File_Copy failed: %i", r);
        return;
    }
    if (std::system("chmod +x VeskController") != 0)
        CTL_LOG(VLOG_WRN, "VeskController_OTAStartCallback: chmod +x VeskController failed");
    VeskCore_Reboot(VeskController_OTA_RESTART_MS, VeskController_OTA_RESTART_REASON);
}

// ---- network interfaces ------------------------------------------------------------------------

int get_default_route_interface(char out[16])
{
    if (!out)
        return -1;
    std::string path = Platform_Path("/proc/net/route");
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[512];
    int result = -1;
    bool heading = true;
    while (std::fgets(line, sizeof line, f)) {
        // A line longer than the buffer is read on as more lines: skip its rest.
        bool whole = std::strchr(line, '\n') != nullptr || std::feof(f);
        if (!whole) {
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
        }
        if (heading) {
            heading = false;
            continue;
        }
        char name[16];
        char destination[16];
        if (std::sscanf(line, "%15s %15s", name, destination) != 2)
            continue;
        // The destination must be all hex digits: a field that is not a
        // number gives no destination, and so no default route.
        char *end = nullptr;
        errno = 0;
        unsigned long value = std::strtoul(destination, &end, 16);
        if (errno != 0 || end == destination || *end != '\0')
            continue;
        if (value == 0) {
            std::memcpy(out, name, std::strlen(name) + 1);
            result = 0;
            break;
        }
    }
    std::fclose(f);
    return result;
}

int get_mac_default_route(uint8_t out[6])
{
    char name[16];
    if (!out || get_default_route_interface(name) != 0)
        return -1;
    return get_mac_address(name, out) == 0 ? 0 : -1;
}

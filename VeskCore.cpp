// VeskCore: the one core object of the controller. Start-up order, the body
// of the main loop and shutdown; the configuration file lives in
// VeskCore_Config, the modules not yet in the tree answer through their stand-ins.
#include "VeskCore.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Libs/Args.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Button.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_File.h"
#include "Libs/VLog/VLog_Sink_WCom.h"
#include "Libs/Vesk_DNSClient.h"
#include "Libs/Watchdog.h"
#include "Libs/ntp.h"
#include "Libs/ota.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "VeskCore_Key.h"
#include "VeskCore_Methods.h"

uint32_t g_VeskCore_DefaultResolverAddress = VeskCore_DNS_SERVER;
uint16_t g_VeskCore_DefaultResolverPort = VeskCore_DNS_PORT;

namespace {

const char *const s_Tag = VeskCore_Tag;

// Room of the alert mail list sent to the cloud, and of the address list.
constexpr int kAlertMailRoom = 768;
constexpr size_t kLocalAddressRoom = 1024;

// The hardware type's 16 bytes (prefix and fallback MAC of the device id).
void HardwareTypeBytes(uint8_t out[16])
{
    uuid hw;
    uuid_Clear(&hw);
    uuid_Parse(&hw, VeskCore_HARDWARE_TYPE);
    uuid_Export(out, &hw);
}

// The cloud's way of calling a session by its function: "STRING(Core)".
int CoreFunction(ComValue *out)
{
    return ComValue_Parse("STRING(Core)", out) > 0 ? 0 : -1;
}

// Opens the core session on the unit's network and routes its requests and
// events to the core. Failures leave the core without a session, silently:
// the unit then runs without a cloud entry.
void OpenCoreSession(VeskCore &core)
{
    if (CloudClientNetwork_InitializeGlobal(&core.networkId) < 0 || !g_CloudNetwork)
        return;
    ComValue function;
    if (CoreFunction(&function) != 0)
        return;
    CloudClientSession *session = nullptr;
    if (CloudClientNetwork_OpenSession(g_CloudNetwork, &function, nullptr, nullptr, &session) != 0 ||
        !session)
        return;
    core.session = session;
    CloudClientSession_OnMessage(session, &core, VeskCore_JSONMessageReceived);
    if (session->session)
        EventHooks_Hook(&session->session->events, &core, VeskCore_SessionEvent);
}

// Joins the home network, whose id is the device id, so that a client that
// knows only the device id can ask which network the unit is provisioned in.
// Returns 0 joined; 1 nothing to do (joined already, or the network id is
// the device id); -1 no cloud client; -2 the device id is no UUID value; -3
// the network could not be had; -4 the session could not be opened.
int VeskCore_HomeNetwork_Join(VeskCore &core)
{
    if (!g_CloudClient)
        return -1;
    if (core.homeNetwork)
        return 1;
    ComValue homeId;
    ComValue_Clear(&homeId);
    if (ComID_ToComValue(&core.deviceId, &homeId) <= 0 || homeId.type != ComValue_Type_UUID)
        return -2;
    if (core.networkId.type == ComValue_Type_UUID && ComValue_Compare(&homeId, &core.networkId) == 0) {
        VLOG(VLOG_WRN, s_Tag,
             "Home network: the provisioned network id equals the device id — not joined twice");
        return 1;
    }

    CloudClientNetwork *network = nullptr;
    if (CloudClient_GetNetwork(g_CloudClient, &homeId, &network) != 0 || !network) {
        network = nullptr;
        if (CloudClient_NewNetwork(g_CloudClient, &homeId, &network) != 0 || !network) {
            VLOG(VLOG_ERR, s_Tag, "Home network: could not join");
            return -3;
        }
    }

    ComValue function;
    CloudClientSession *session = nullptr;
    if (CoreFunction(&function) != 0 ||
        CloudClientNetwork_OpenSession(network, &function, nullptr, nullptr, &session) != 0 || !session) {
        VLOG(VLOG_ERR, s_Tag, "Home network: could not open the Core session");
        CloudClient_RemoveNetwork(g_CloudClient, &network);
        return -4;
    }

    // The home network is only a signpost: its device must not speak for the
    // unit ("Discover", "Sign") beside the real one.
    if (network->device)
        network->device->answerDeviceMethods = 0;
    wComSession *protocol = session->session;
    CloudClientSession_OnMessage(session, protocol, VeskCore_HomeJSONMessageReceived);
    if (protocol)
        EventHooks_Hook(&protocol->events, &core, VeskCore_HomeSessionEvent);
    core.homeNetwork = network;
    core.homeSession = session;
    return 0;
}

// Applies the configured time zone rule (or the default one) to the process.
void ApplyTimeZone(VeskCore &core)
{
    const char *tz = JSON_getString(core.config, "timezone/TZ", VeskCore_DEFAULT_TZ, nullptr);
    setenv("TZ", tz ? tz : VeskCore_DEFAULT_TZ, 1);
    tzset();
    core.timezoneApplied = 1;
}

// Reads "aa:bb:cc:dd:ee:ff" (the sysfs form).
int ParseMac(const char *text, uint8_t out[6])
{
    unsigned b[6];
    char tail = 0;
    int n = sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail);
    if (n < 6 || (n == 7 && tail != '\n' && tail != '\r' && tail != ' '))
        return -1;
    for (int i = 0; i < 6; i++)
        out[i] = (uint8_t)b[i];
    return 0;
}

}  // namespace

// ---- life cycle ------------------------------------------------------------------------

// The resolver named on the command line ("dns-server=A.B.C.D[:PORT]"), when
// one is given and reads as an IPv4 address; otherwise the values are kept.
static void VeskCore_GetResolver(uint32_t *address, uint16_t *port)
{
    const char *text = Args_Read("dns-server");
    if (!text || !text[0])
        return;
    unsigned a, b, c, d, p = 0;
    char tail = 0;
    int n = sscanf(text, "%3u.%3u.%3u.%3u:%5u%c", &a, &b, &c, &d, &p, &tail);
    if ((n != 4 && n != 5) || a > 255 || b > 255 || c > 255 || d > 255 || (n == 5 && (p == 0 || p > 65535))) {
        VLOG(VLOG_WRN, s_Tag, "dns-server \"%s\" is not an IPv4 address; using the default", text);
        return;
    }
    *address = (a << 24) | (b << 16) | (c << 8) | d;
    if (n == 5)
        *port = (uint16_t)p;
}

int VeskCore_Init(const uint8_t *mac)
{
    VeskCore &core = g_VeskCore;

    // 1. A clean record; every JSON value from here on lives in WAllocator memory.
    core = VeskCore{};
    VeskCore_Modules_Initialize();
    json_set_alloc_funcs(Jansson_config_malloc, Jansson_config_free);

    // 2. The second cloud data push.
    core.cloudDataPushTime = SystemMonotonicMS(nullptr) + VeskCore_CLOUD_DATA_DELAY_MS;
    core.cloudDataPushed = 0;

    // 3. Identity and the core's own state. The number comes with the configuration.
    uint8_t hw[16];
    HardwareTypeBytes(hw);
    ComID_Clear(&core.deviceId);
    std::memcpy(core.deviceId.prefix, hw, 4);
    std::memcpy(core.deviceId.mac, mac ? mac : hw + 10, 6);
    ComValue_Clear(&core.networkId);
    EventHooks_Initialize(&core.events, &core);
    core.restartDeadline = 0;
    core.restart = 0;
    core.timezoneApplied = 0;

    // 4. Scratch space on the data volume.
    Folder_Create("tmp");

    // 5. The loop's machinery and the network clients everything else needs.
    if (StateMachineWorker_Initialize() != 0)
        VLOG(VLOG_ERR, s_Tag, "StateMachineWorker_Initialize failed");
    int r = Scheduler_Initialize();
    if (r < 0)
        VLOG(VLOG_ERR, s_Tag, "Scheduler_Initialize failed: %i", r);
    uint32_t resolver = g_VeskCore_DefaultResolverAddress;
    uint16_t resolverPort = g_VeskCore_DefaultResolverPort;
    VeskCore_GetResolver(&resolver, &resolverPort);
    Vesk_DNSClient_Initialize(resolver, resolverPort);
    NTPClient_InitializeGlobal();
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);

    // 6. Where keys and certificates live, and the master key they chain to:
    // the unit's master file, when it holds a valid record, else the built-in one.
    Folder_Create(Platform_Path("/etc/vesk/certs").c_str());
    (void)ComPublicKey_LoadMasterFile();

    // 7. The configuration: device number, network id, log level.
    VeskCore_LoadConfig();
    // The cloud log stream saves a changed level in the configuration.
    g_VLog_Sink_WCom_Hooks = {.SaveLevel = VeskCore_SetLogLevel};

    // 8.-11. Authentication client, device key, ownership and trust, message bus.
    Auth_Client_InitializeGlobal();
    VeskCore_InitializeKey();
    OwnerTrust_Initialize();
    OwnerTrust_CloudSync_BootVerify();
    OwnerTrust_Attest_Initialize();
    OwnerTrust_Factory_Initialize();
    BridgeHandler_Initialize();

    // 12. The cloud client; without it there is no core session, no home
    // network and nothing to push.
    const char *host = nullptr;
    uint16_t port = 0;
    VeskCore_GetCloudRouter(&host, &port);
    ComValue deviceId;
    ComValue_Clear(&deviceId);
    ComID_ToComValue(&core.deviceId, &deviceId);
    if (CloudClient_InitializeGlobal(host, port, &deviceId) >= 0) {
        // 13. The core session on the unit's network.
        OpenCoreSession(core);
        // 14. The home network.
        int join = VeskCore_HomeNetwork_Join(core);
        if (join < 0)
            VLOG(VLOG_WRN, s_Tag, "VeskCore_HomeNetwork_Join: %i", join);
        // 15. The first cloud data push.
        VeskCore_UpdateCloudClientData();
    }

    // 16. Shares (their session is spawned from the core session, so it comes
    // once that is open), the service registry and the update manager.
    static const OwnerTrust_Share_CoreOps shareCore = {
        .SetNetworkId = VeskCore_SetNetworkId,  // "setnetwork"
        .Reboot = VeskCore_Reboot,              // its restart
    };
    OwnerTrust_Share_SetCoreOps(&shareCore);
    OwnerTrust_Share_Initialize();
    Services_InitializeGlobal();
    OTA_Initialize();
    return 0;
}

uint64_t VeskCore_Work(void)
{
    VeskCore &core = g_VeskCore;

    // 1. The task worker decides the pass's time.
    uint64_t now = StateMachineWorker_Work(nullptr);

    // 2. Ownership and its cloud synchronisation.
    Watchdog_Where("OwnerTrust");
    OwnerTrust_Work(now);
    Watchdog_Where("OwnerTrust CloudSync");
    OwnerTrust_CloudSync_Work(now);

    // 3. The push button and the enrollment window it opens.
    Watchdog_Where("VeskCore");
    if (core.button)
        Button_Work(core.button, now);
    OwnerTrust_UM_Work(now);

    // 4. The log file's time-based flush.
    Watchdog_Where("VLog file");
    VLog_Sink_File_Work(now);

    // 5. The cloud link watchdog.
    Watchdog_Where("VeskCore");
    if (g_CloudClient && g_AuthClient)
        CloudClient_CheckLink(g_CloudClient, Auth_Client_IsOnline(), now);

    // 6. The unit's data once more, when the cloud link has had time to settle.
    if (!core.cloudDataPushed && now >= core.cloudDataPushTime) {
        Watchdog_Where("OTA check");
        core.cloudDataPushed = 1;
        VeskCore_UpdateCloudClientData();
    }

    // 7. The restart deadline.
    if (core.restartDeadline != 0 && now >= core.restartDeadline)
        core.restart = 1;

    // 8. The time zone, on the first pass.
    if (!core.timezoneApplied)
        ApplyTimeZone(core);

    return now;
}

void VeskCore_Dispose(void)
{
    VeskCore &core = g_VeskCore;

    Services_DisposeGlobal();
    // The owner-trust session is a child of the core session; the cloud
    // synchronisation's request goes with the authentication client.
    OwnerTrust_Share_Dispose();
    OwnerTrust_CloudSync_Dispose();
    Auth_Client_DisposeGlobal();
    if (core.homeNetwork) {
        CloudClientSession_OnMessage(core.homeSession, nullptr, nullptr);
        CloudClientNetwork *network = core.homeNetwork;
        core.homeNetwork = nullptr;
        core.homeSession = nullptr;
        CloudClient_RemoveNetwork(g_CloudClient, &network);
    }
    // The core session's network hangs from the cloud client's bus: it goes
    // before the client, or a later start would find it still there.
    core.session = nullptr;
    CloudClientNetwork_DisposeGlobal();
    CloudClient_DisposeGlobal();
    NTPClient_DisposeGlobal();
    Vesk_DNSClient_Dispose();
    Scheduler_Dispose();
    VeskCore_DisposeKey();
    // The unlocked device key of the attestation goes with the core.
    OwnerTrust_Attest_Dispose();
    StateMachineWorker_Dispose();
    EventHooks_Dispose(&core.events);
    g_VLog_Sink_WCom_Hooks = {};
    if (core.config) {
        json_decref(core.config);
        core.config = nullptr;
    }
    core.button = nullptr;
    // The next start reads the master file afresh.
    (void)ComPublicKey_SetMasterRecord(nullptr, 0);
}

// ---- restart -------------------------------------------------------------------------------

void VeskCore_Reboot(uint64_t delayMs, int reason)
{
    VeskCore &core = g_VeskCore;
    uint64_t now = SystemMonotonicMS(nullptr);
    // A deadline of 0 means "none", and one that wrapped around would fire at
    // once: neither may swallow or hasten the request.
    uint64_t deadline = delayMs > UINT64_MAX - now ? UINT64_MAX : now + delayMs;
    if (deadline == 0)
        deadline = 1;
    core.restartDeadline = deadline;
    core.restartReason = reason;
}

// ---- sessions ----------------------------------------------------------------------------------

int VeskCore_SessionEvent(EventHooks *, int32_t event, EventHook *, void *data)
{
    if (event != 0)
        return 0;
    return EventHooks_NewEvent(&g_VeskCore.events, VeskCore_Event_EncryptedSpawn, data) == 3 ? -1 : 0;
}

int VeskCore_HomeSessionEvent(EventHooks *, int32_t, EventHook *, void *)
{
    return 0;
}

// ---- push button -----------------------------------------------------------------------------------

int VeskCore_RegisterButton(Button *button)
{
    if (!button)
        return -1;
    if (g_VeskCore.button)
        return -2;
    g_VeskCore.button = button;
    Button_Attach(button, OwnerTrust_UM_ButtonTrampoline, nullptr);
    return 0;
}

int VeskCore_UnregisterButton(Button *button)
{
    if (!button)
        return -1;
    if (button != g_VeskCore.button)
        return -2;
    Button_Detach(button, OwnerTrust_UM_ButtonTrampoline, nullptr);
    g_VeskCore.button = nullptr;
    return 0;
}

// ---- cloud data --------------------------------------------------------------------------------------

void VeskCore_UpdateCloudClientData(void)
{
    char addresses[kLocalAddressRoom];
    if (VeskCore_CollectLocalAddresses(addresses, sizeof addresses) < 0)
        addresses[0] = '\0';
    if (g_CloudClient && g_CloudClient->centralData)
        VeskCore_FillCloudData(g_CloudClient->centralData, addresses);
    CloudClient_CentralData_Updated(g_CloudClient);
}

int VeskCore_FillCloudData(json_t *document, const char *localIPs)
{
    VeskCore &core = g_VeskCore;
    if (!json_is_object(document))
        return -1;

    // Each text is copied into the document at once: the ComValue text and
    // the path lookups share g_StringBuffer.
    json_object_set_new(document, "network", json_string(ComValue_ToString(&core.networkId)));
    json_object_set_new(document, "name", json_string(JSON_getString(core.config, "name", "", nullptr)));

    // The document outlives one push: what the configuration no longer holds
    // must not linger in it.
    json_t *location = JSON_getObject(core.config, "location");
    if (json_is_object(location))
        json_object_set_new(document, "location", json_deep_copy(location));
    else
        json_object_del(document, "location");

    char mail[kAlertMailRoom];
    if (VeskCore_GetAlertMailList(mail, (int)sizeof mail) < 0)
        mail[0] = '\0';
    json_object_set_new(document, "mail", json_string(mail));

    json_object_set_new(document, "software", json_integer(VeskCore_SOFTWARE_VERSION));
    if (localIPs && localIPs[0])
        json_object_set_new(document, "localIPs", json_string(localIPs));
    else
        json_object_del(document, "localIPs");
    json_object_set_new(document, "publicIP", json_integer((json_int_t)core.publicAddress));
    return 0;
}

int VeskCore_CollectLocalAddresses(char *out, size_t room)
{
    if (!out || room == 0)
        return -1;
    out[0] = '\0';
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return -2;
    std::string joined;
    int count = 0;
    for (struct ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name ||
            std::strcmp(a->ifa_name, "lo") == 0)
            continue;
        char text[INET_ADDRSTRLEN];
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(a->ifa_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            continue;
        size_t needed = joined.size() + (joined.empty() ? 0 : 1) + std::strlen(text);
        if (needed > room - 1)
            continue;
        if (!joined.empty())
            joined += ',';
        joined += text;
        count++;
    }
    freeifaddrs(list);
    std::memcpy(out, joined.c_str(), joined.size() + 1);
    return count;
}

void VeskCore_CheckOTA(void)
{
    g_VeskCore.cloudDataPushed = 1;
}

// ---- cloud router ------------------------------------------------------------------------------------

void VeskCore_GetCloudRouter(const char **host, uint16_t *port)
{
    const char *h = Args_Read("rp-router");
    const char *p = Args_Read("rp-router-port");
    if (host)
        *host = (h && h[0]) ? h : VeskCore_CLOUD_ROUTER_HOST;
    if (port)
        *port = (p && p[0]) ? (uint16_t)(std::strtoull(p, nullptr, 10) & 0xffffu)
                            : VeskCore_CLOUD_ROUTER_PORT;
}

// ---- network interfaces ------------------------------------------------------------------------------

int get_mac_address(const char *name, uint8_t out[6])
{
    if (!name || !out)
        return -1;
    char ifname[IFNAMSIZ];
    std::snprintf(ifname, sizeof ifname, "%s", name);  // cut to 15 characters

    // Under a platform root the interface is what the root's sysfs says, so a
    // local run or a test decides the unit's identity.
    if (Platform_GetRoot()[0]) {
        std::string path = Platform_Path(("/sys/class/net/" + std::string(ifname) + "/address").c_str());
        FILE *f = std::fopen(path.c_str(), "r");
        if (!f)
            return -1;
        char line[64] = {0};
        bool got = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        uint8_t mac[6];
        if (!got || ParseMac(line, mac) != 0)
            return -1;
        std::memcpy(out, mac, 6);
        return 0;
    }

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.ifr_name, ifname, std::strlen(ifname) + 1);
    int r = ioctl(fd, SIOCGIFHWADDR, &request);
    close(fd);
    if (r != 0)
        return -1;
    for (int i = 0; i < 6; i++)
        out[i] = (uint8_t)request.ifr_hwaddr.sa_data[i];
    return 0;
}

// ---- factory reset -------------------------------------------------------------------------------------

int VoskCore_FactoryReset(void)
{
    // "." and not "": the empty path names no folder and would remove nothing.
    Folder_RemoveAll(".");
    return 0;
}

// ---- placeholders ----------------------------------------------------------------------------------------

void g_VC_PlaceHolder_Function_VOID(void) {}

char g_VC_PlaceHolder_Function_CHAR(void)
{
    return 0;
}

int g_VC_PlaceHolder_Function_INT(void)
{
    return 0;
}

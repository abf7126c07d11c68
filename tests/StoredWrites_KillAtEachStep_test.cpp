// ctest-labels: unit
// The writes that requests and the unit's work make after its start, each
// ended with SIGKILL at each of its writes, syncs and renames in turn, or
// with that one step failing with ENOSPC or EIO: an owner added to the trust
// store, a certificate file replaced, a process document saved, a sensor
// curve installed, a logic block's storage file replaced, a sample appended
// to a time series, a file of the EEPROM image "hardware.dat" rewritten, a
// factory-default bundle seeded over an older one, a file fetched over HTTP
// by the file-transfer client over an older one, a week schedule saved
// with new items over its old ones, a calendar commit of several files, the
// recovery of a calendar whose commit was cut after its journal was in
// place, a calendar's booking files replaced, an alarm's file rewritten by
// the alarm store, and an old booking folder
// migrated into a calendar connection.
// Every operation runs in a child process of its own on a data volume and
// platform root of its own, as a fresh start of the unit would meet the
// files: after the cut, a new process finds the stored state as it was
// before the operation or as the operation leaves it, never anything else,
// and the operation then still succeeds.

#include "Libs/Alarms/Alarms.h"
#include "Libs/BNS/BNSService.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Bundles/drupClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Folder.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Metrics/MetricsDefinition.h"
#include "Libs/OptimumStart/OptimumStart_Model.h"
#include "Libs/Reports/ReportDefinition.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/ProcessStore.h"
#include "Libs/WAllocator.h"
#include "Libs/wScheduleV2/wScheduleV2.h"
#include "Libs/DeviceCalendar/DeviceCalendar.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/http_Peers.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestCutSteps.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char *kOwnerA = "0a0a0a0a-1111-4222-8333-444444444444";
constexpr const char *kOwnerB = "0b0b0b0b-1111-4222-8333-444444444444";
constexpr const char *kCertId = "0c0c0c0c-1111-4222-8333-444444444444";
constexpr const char *kProcess = "0d0d0d0d-1111-4222-8333-444444444444";
constexpr const char *kBlock = "0e0e0e0e-1111-4222-8333-444444444444";
constexpr const char *kSeries = "0f0f0f0f-1111-4222-8333-444444444444";
constexpr uint64_t kSeriesStart = kTestWallStartMs;

// ---- the operations -------------------------------------------------------------------------
// prepare: the stored state before (no step is cut); change: the operation;
// state: what a new process reads back, as one text.

struct Operation {
    const char *name;
    void (*prepare)();
    void (*change)();
    std::string (*state)();
    // Other states the format allows after a cut (none: only old or new).
    bool (*alsoAllowed)(const std::string &state) = nullptr;
    // The operation runs once: after a cut that left one of the other
    // states, running it again may also change nothing.
    bool once = false;
};

std::string Owners()
{
    (void)OwnerTrust_Initialize();
    std::vector<std::string> ids;
    for (int i = 0; i < OwnerTrust_OwnerCount(); i++) {
        OwnerTrustOwnerInfo info{};
        if (OwnerTrust_GetOwner(i, &info) == 0)
            ids.push_back(info.id.text);
    }
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const std::string &id : ids)
        out += id + ";";
    OwnerTrust_Dispose();
    return out;
}

void OwnerPrepare()
{
    TrustOwners_Start();
    (void)TrustOwners_AddPending(kOwnerA, "a@example.org");
    OwnerTrust_Dispose();
}

void OwnerChange()
{
    (void)OwnerTrust_Initialize();
    (void)TrustOwners_AddPending(kOwnerB, "b@example.org");
    OwnerTrust_Dispose();
}

void CertificateWrite(const char *mail)
{
    AuthKeys_Record record;
    record.id = kCertId;
    record.mail = mail;
    const std::string bytes = AuthKeys_Bytes(record);
    ComPublicKey key;
    (void)ComPublicKey_Initialize(&key, nullptr, 0);
    uint32_t length = (uint32_t)bytes.size();
    if (ComPublicKey_FromBytes(&key, (const uint8_t *)bytes.data(), &length) >= 0)
        (void)ComPublicKey_Save(&key);
    ComPublicKey_Dispose(&key);
}

std::string Certificate()
{
    ComPublicKey *key = nullptr;
    const int r = ComPublicKey_InitializePtr(kCertId, 0, &key);
    const std::string out = r == 1 && key ? std::string(key->mail) : "none " + std::to_string(r);
    ComPublicKey_DisposePtr(&key);
    return out;
}

std::string ProcessCall(int (*op)(json_t *, json_t **), json_t *body)
{
    json_t *out = nullptr;
    const int r = op(body, &out);
    json_decref(body);
    char *text = out ? json_dumps(out, JSON_COMPACT | JSON_SORT_KEYS) : nullptr;
    const std::string s = std::to_string(r) + " " + (text ? text : "none");
    free(text);
    json_decref(out);
    return s;
}

void ProcessSave(int rev)
{
    (void)ProcessStore_Initialize();
    const std::string body = std::string("{\"process\": {\"v\": 1, \"id\": \"") + kProcess +
                             "\", \"name\": \"Heating\", \"rev\": " + std::to_string(rev) +
                             ", \"blocks\": [{\"kind\": \"event\", \"point\": \"p\", \"row\": 0}]}}";
    (void)ProcessCall(ProcessStore_Save, json_loads(body.c_str(), 0, nullptr));
}

std::string Process()
{
    (void)ProcessStore_Initialize();
    return ProcessCall(ProcessStore_Get, json_pack("{s:s}", "id", kProcess));
}

void CurveInstall(double start)
{
    json_t *curve = json_pack("{s:f s:f s:[f,f,f] s:s}", "start", start, "step", 10.0, "values", 100.0, 110.0,
                              120.0, "measurement", "Ohm");
    (void)SensorCurve_Install("pt", curve);
    json_decref(curve);
    SensorCurve_Dispose();
}

std::string Curve()
{
    const SensorCurve *c = SensorCurve_GetByName("pt");
    const std::string out = c ? std::to_string((int)c->start) + "/" + std::to_string(c->count) : "none";
    SensorCurve_Dispose();
    return out;
}

void BlockStore(int n)
{
    (void)Folder_Create(Logics_STORAGE_FOLDER);
    json_t *value = json_pack("{s:i s:s}", "n", n, "text", std::string(300, 'x').c_str());
    (void)Logic_SetBlockStorage(nullptr, kBlock, value);
    json_decref(value);
}

std::string Block()
{
    json_t *stored = Logic_GetBlockStorage(nullptr, kBlock);
    const std::string out = json_is_object(stored) ? std::to_string(json_integer_value(json_object_get(stored, "n")))
                                                   : "none";
    json_decref(stored);
    return out;
}

void SeriesAppend(int from, int to)
{
    TimeSeries *s = nullptr;
    const int opened = TimeSeries_InitializePtrEx(kSeries, 1, &s);
    if (opened == 1)
        (void)TimeSeries_Create(s, kSeriesStart, 1000, ComValue_Type_UI16);
    for (int i = from; s && i < to; i++) {
        ComValue v;
        ComValue_Clear(&v);
        v.type = ComValue_Type_UI16;
        v.value.ui16 = (uint16_t)(100 + i);
        uint64_t t = kSeriesStart + (uint64_t)i * 1000;
        (void)TimeSeries_SetValue(s, &t, &v, 1);
    }
    TimeSeries_DisposePtr(&s);
}

std::string Series()
{
    TimeSeries *s = nullptr;
    if (TimeSeries_InitializePtrEx(kSeries, 0, &s) != 0 || !s)
        return "none";
    std::string out;
    for (int i = 0; i < 8; i++) {
        uint64_t t = kSeriesStart + (uint64_t)i * 1000;
        ComValue v;
        ComValue_Clear(&v);
        out += TimeSeries_GetValue(s, &t, &v, 0) == 0 ? std::to_string(v.value.ui16) + "," : "-,";
    }
    TimeSeries_DisposePtr(&s);
    return out;
}

// The EEPROM image as the hardware service keeps it, with one file in it.
struct Image {
    FileEEPROM file{};
    HardwareMemory memory{};
    HWFS fs{};
    bool ok = false;
    Image()
    {
        (void)FileEEPROM_Initialize(&file, "hardware.dat");
        HardwareMemory_Initialize(&memory, &file, HardwareMemory_ImageSize, HardwareMemory_FileRead,
                                  HardwareMemory_FileWrite);
        ok = HWFS_Initialize(&fs, &memory) == 0;
    }
    ~Image()
    {
        HWFS_Dispose(&fs);
        FileEEPROM_Dispose(&file);
    }
};

void ImageWrite(char fill)
{
    Image image;
    if (!image.ok)
        return;
    const int h = HWFS_Open(&image.fs, "/PIO/settings", "w");
    if (h >= 0) {
        const std::string bytes(600, fill);
        (void)HWFS_Write(&image.fs, h, bytes.data(), (uint32_t)bytes.size());
        (void)HWFS_Close(&image.fs, h);
    }
}

void ImagePrepare()
{
    Image image;
    if (!image.ok)
        return;
    (void)HWFS_MakeDir(&image.fs, "/PIO");
    const int h = HWFS_Open(&image.fs, "/PIO/other", "w");
    if (h >= 0) {
        (void)HWFS_Write(&image.fs, h, "kept", 4);
        (void)HWFS_Close(&image.fs, h);
    }
}

std::string ImageFile(Image &image, const char *path)
{
    const int h = HWFS_Open(&image.fs, path, "r");
    if (h < 0)
        return "none";
    std::string bytes(HWFS_GetSize(&image.fs, h), '\0');
    const int n = bytes.empty() ? 0 : HWFS_Read(&image.fs, h, bytes.data(), (uint32_t)bytes.size());
    (void)HWFS_Close(&image.fs, h);
    if (n != (int)bytes.size())
        return "unreadable";
    if (bytes.size() > 8 && bytes.find_first_not_of(bytes[0]) == std::string::npos)
        return std::string(1, bytes[0]) + "*" + std::to_string(bytes.size());
    return bytes;
}

// The rewritten file and another one beside it.
std::string ImageState()
{
    Image image;
    if (!image.ok)
        return "no image";
    return ImageFile(image, "/PIO/settings") + " " + ImageFile(image, "/PIO/other");
}

// Two factory bundles of one id (zip archives holding only a manifest, made
// by Python's zipfile once for the binary), versions 1.0.0 and 2.0.0.
std::string g_FactoryBundle[2];

void FactorySeed(int which)
{
    const std::string &bytes = g_FactoryBundle[which];
    (void)Bundles_SeedFactoryDefault((const uint8_t *)bytes.data(), (uint32_t)bytes.size());
}

// The installed bundle's version and the marker's.
std::string Factory()
{
    char id[64] = "", version[32] = "";
    const int r = Bundles_PeekManifestIdentity("bundles/0a0b0c0d-1111-4222-8333-444444444444.bundle", id, version);
    json_t *marker = jansson_load_file(Bundles_FACTORY_MARKER, 0, nullptr);
    std::string out = (r == 0 ? std::string(version) : "none(" + std::to_string(r) + ")") + " marker " +
                      (marker ? jansson_readString(marker, "version") : "none");
    jansson_free(marker);
    return out;
}

// A file fetched by the file-transfer client from a scripted HTTP server in
// the same process; the run ends with the transfer done or failed.
void FileFetch(const std::string &content)
{
    if (StateMachineWorker_Initialize() != 0)
        return;
    HttpTestCanned server;
    if (!HttpTestCanned_Start(&server))
        return;
    server.replies.push_back({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                                  "\r\n\r\n" + content,
                              true});
    drupClientFile *f = nullptr;
    if (drupClient_OpenFileForReceive("fetched.bin", HttpTestCanned_URL(&server, "/f").c_str(), &f) != 0)
        return;
    (void)HttpTest_RunUntil(
        [&] {
            return f->state == drupClientFile_State_Done || f->state == drupClientFile_State_Failed ||
                   f->state == drupClientFile_State_RetryWait;
        },
        [&] { HttpTestCanned_Serve(&server); }, 5000);
}

std::string Fetched()
{
    return Test_ReadFile("fetched.bin");
}

// A week schedule whose items are replaced as the cloud's "write" does it.
constexpr const char *kWeekSchedule = "0a0b0c0d-2222-4333-8444-555555555555";

void ScheduleWrite(const char *title)
{
    (void)Folder_Create("Schedules");
    wScheduleV2 *s = nullptr;
    if (wScheduleV2_Initialize(nullptr, kWeekSchedule, "Hall", nullptr, &s) != 0)
        return;
    const std::string text = std::string(R"({"version":2,"name":"Hall","items":[{"title":")") + title +
                             R"(","startDate":"2025-01-01","repeat":{"type":"week","days":["all"],)"
                             R"("time":[{"start":"08:00:00","end":"17:00:00"}],"range":[]}}]})";
    uint32_t bad = 0;
    int reason = 0;
    (void)wScheduleV2_ApplyWrite(s, text.data(), text.size(), &bad, &reason);
    wScheduleV2_Dispose(s);
}

// The titles of the items the schedule opens with.
std::string ScheduleState()
{
    wScheduleV2 *s = nullptr;
    if (wScheduleV2_Initialize(nullptr, kWeekSchedule, "Hall", nullptr, &s) != 0)
        return "unreadable";
    std::string titles;
    for (LinkedListNode *n = s->items.first; n; n = n->next)
        titles += std::string(titles.empty() ? "" : ",") + ((wScheduleV2Item *)n->item)->title.text;
    wScheduleV2_Dispose(s);
    return titles.empty() ? "none" : titles;
}

// A calendar: files a and b at revision 1, then one commit that rewrites
// a, removes b and adds c; the booking files of a connected calendar
// replaced by another list.
constexpr const char *kCalendar = "c0ffee00-1111-4222-8333-444444444444";

std::string CalendarEvent(const char *uid, const char *summary)
{
    return std::string("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:") + uid + "\r\nDTSTART:20250602T080000Z\r\nSUMMARY:" +
           summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

void CalendarCommit(int which)
{
    DeviceCalendar *c = nullptr;
    if (DeviceCalendar_Open(kCalendar, "Hall", kTestWallStartMs, &c) != 0)
        return;
    const std::string a1 = CalendarEvent("a", "one"), b = CalendarEvent("b", "bee"), a2 = CalendarEvent("a", "two"),
                      c1 = CalendarEvent("c", "sea");
    const DeviceCalendarOp first[] = {{DeviceCalendarOp_Put, "a.ics", a1.data(), (uint32_t)a1.size(), nullptr},
                                      {DeviceCalendarOp_Put, "b.ics", b.data(), (uint32_t)b.size(), nullptr}};
    const DeviceCalendarOp second[] = {{DeviceCalendarOp_Put, "a.ics", a2.data(), (uint32_t)a2.size(), nullptr},
                                       {DeviceCalendarOp_Remove, "b.ics", nullptr, 0, nullptr},
                                       {DeviceCalendarOp_Put, "c.ics", c1.data(), (uint32_t)c1.size(), nullptr}};
    DeviceCalendarCommitResult r;
    if (which == 0)
        (void)DeviceCalendar_Commit(c, first, 2, "one", 0, 0, nullptr, &r);
    else
        (void)DeviceCalendar_Commit(c, second, 3, "two", 0, 0, nullptr, &r);
    DeviceCalendar_Dispose(c);
}

// The calendar as a new process opens it: revision, kept ids, and each
// file's summary; opened twice, the second open must find the same.
std::string CalendarOnce()
{
    DeviceCalendar *c = nullptr;
    if (DeviceCalendar_Open(kCalendar, "Hall", kTestWallStartMs, &c) != 0)
        return "unopenable";
    std::string s = "rev " + std::to_string(c->revision) + " ids";
    for (uint32_t i = 0; i < c->txidCount; i++)
        s += std::string(" ") + c->txids[i].txid;
    for (uint32_t i = 0; i < c->indexCount; i++) {
        DeviceCalendarEvent e;
        s += std::string(" ") + c->index[i].name + "=" +
             (DeviceCalendar_ParseFile(c, (int32_t)i, nullptr, &e) == 0 ? e.summary : "unreadable");
    }
    DeviceCalendar_Dispose(c);
    return s;
}

std::string CalendarState()
{
    const std::string first = CalendarOnce(), second = CalendarOnce();
    return first == second ? first : first + " then " + second;
}

// The folder as it lies (names and sizes), and the calendar that a copy of
// it opens as: a recovery cut anywhere may leave any mix on disk, as long
// as the calendar opens as the decided commit made it.
std::string CalendarOnDisk()
{
    char dir[256], copy[256];
    (void)DeviceCalendar_DirOf(kCalendar, dir);
    const char *copyId = "c0ffee00-1111-4222-8333-555555555555";
    (void)DeviceCalendar_DirOf(copyId, copy);
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string() + ":" + std::to_string(e.file_size(ec)));
    std::sort(names.begin(), names.end());
    std::string s = "raw";
    for (const std::string &n : names)
        s += " " + n;
    fs::remove_all(copy, ec);
    fs::copy(dir, copy, fs::copy_options::recursive, ec);
    DeviceCalendar *c = nullptr;
    std::string opened = "unopenable";
    if (DeviceCalendar_Open(copyId, "Hall", kTestWallStartMs, &c) == 0) {
        opened = "rev " + std::to_string(c->revision);
        for (uint32_t i = 0; i < c->indexCount; i++) {
            DeviceCalendarEvent e;
            opened += std::string(" ") + c->index[i].name + "=" +
                      (DeviceCalendar_ParseFile(c, (int32_t)i, nullptr, &e) == 0 ? e.summary : "unreadable");
        }
        DeviceCalendar_Dispose(c);
    }
    fs::remove_all(copy, ec);
    return s + " | opened " + opened;
}

// A commit whose journal is in place but not applied, as a cut leaves it.
void CalendarCutAfterJournal()
{
    CalendarCommit(0);
    char dir[256];
    (void)DeviceCalendar_DirOf(kCalendar, dir);
    const std::string d = dir;
    const std::string a2 = CalendarEvent("a", "two"), c1 = CalendarEvent("c", "sea");
    (void)Test_WriteFile(d + "/.t0", a2);
    (void)Test_WriteFile(d + "/.t1", c1);
    (void)Test_WriteFile(d + "/.tcal", std::string(R"({"version":1,"id":")") + kCalendar +
                                           R"(","name":"Hall","created":1,"revision":2,"bas":null,"txids":[)"
                                           R"({"txid":"one","revision":1},{"txid":"two","revision":2}]})");
    (void)Test_WriteFile(d + "/.journal", R"({"txid":"two","revision":2,"renames":[[".t0","a.ics"],[".t1","c.ics"],)"
                                          R"([".tcal","calendar.json"]],"removes":["b.ics"]})");
}

int CalendarBookingRead(void *context, uint32_t index, BasBookingView *view)
{
    const int which = *(int *)context;
    static const char *const kIds[2][3] = {{"k1", "k2", "k3"}, {"k2", "k4", "k5"}};
    if (index >= 3)
        return -1;
    *view = {kIds[which][index], "r", 1751328000000 + index * 3600000ll, 1751328000000 + index * 3600000ll + 60000,
             0, 20 + which, which ? "new" : "old", nullptr};
    return 0;
}

void CalendarBookings(int which)
{
    DeviceCalendar *c = nullptr;
    if (DeviceCalendar_Open(kCalendar, "Hall", kTestWallStartMs, &c) != 0)
        return;
    if (which == 0) {
        BasConnection bas{};
        std::snprintf(bas.provider, sizeof bas.provider, "rooms");
        std::snprintf(bas.customer, sizeof bas.customer, "0c000000-0000-4000-8000-000000000001");
        std::snprintf(bas.resources[0], 37, "0e000000-0000-4000-8000-000000000001");
        bas.resourceCount = 1;
        bas.daysAhead = 7;
        (void)DeviceCalendar_SetBas(c, &bas);
    }
    const BasBookingSource source{3, CalendarBookingRead, &which};
    (void)DeviceCalendar_ReplaceBasEvents(c, &source, 0, 1751328000000 + 86400000, kTestWallStartMs, nullptr);
    DeviceCalendar_Dispose(c);
}

// An old booking folder migrated into its calendar's connection with the
// cached bookings and the names.
constexpr const char *kLegacy = "0b5e0000-1111-4222-8333-444444444444";

void LegacyFolder()
{
    const std::string d = std::string("bns/") + kLegacy;
    fs::create_directories(d);
    const std::string room = "0e000000-0000-4000-8000-000000000001";
    (void)Test_WriteFile(d + "/schedule.json", std::string(R"({"version":1,"id":")") + kLegacy +
                                                   R"(","customer":"0c000000-0000-4000-8000-000000000001","resources":[")" +
                                                   room + R"("],"daysAhead":7})");
    std::string list;
    for (int i = 0; i < 3; i++)
        list += std::string(i ? "," : "") + R"({"id":"b0000000-0000-4000-8000-00000000000)" + std::to_string(i) +
                R"(","resource":")" + room + R"(","start":)" + std::to_string(kTestWallStartMs + i * 3600000ull) +
                R"(,"end":)" + std::to_string(kTestWallStartMs + i * 3600000ull + 60000) + "}";
    (void)Test_WriteFile(d + "/bookings.json", R"({"version":1,"synced":1767225600000,"from":1767225600000,"to":)" +
                                                   std::to_string(kTestWallStartMs + 86400000) + R"(,"list":[)" +
                                                   list + "]}");
    (void)Test_WriteFile(d + "/customer.json",
                         R"({"version":1,"fetched":1,"customer":{"id":"0c000000-0000-4000-8000-000000000001",)"
                         R"("name":"Hall"},"resources":[]})");
}

std::string LegacyState()
{
    char dir[256];
    (void)DeviceCalendar_DirOf(kLegacy, dir);
    if (!fs::exists(std::string(dir) + "/calendar.json"))
        return "no calendar";
    DeviceCalendar *c = nullptr;
    if (DeviceCalendar_Open(kLegacy, nullptr, kTestWallStartMs, &c) != 0)
        return "unreadable";
    BasConnection b{};
    std::string s = DeviceCalendar_GetBas(c, &b) == 0 ? std::string(b.customer) + " " + std::to_string(b.synced)
                                                       : "not connected";
    s += std::string(" name ") + (c->name ? c->name : "");
    for (uint32_t i = 0; i < c->indexCount; i++)
        s += std::string(" ") + c->index[i].name;
    DeviceCalendar_Dispose(c);
    return s;
}

// An alarm's file rewritten by the store with a new title.
void AlarmWrite(const char *title)
{
    (void)StateMachineWorker_Initialize();
    if (Alarms_Initialize() < 0)
        return;
    if (AlarmDefinition *d = Alarms_FindDefinition("hot")) {
        json_t *patch = json_pack("{s:s}", "title", title);
        (void)AlarmDefinition_UpdateFromJSON(d, patch);
        json_decref(patch);
        Alarms_SaveDirtyDefinitions();
    }
    Alarms_Dispose();
    StateMachineWorker_Dispose();
}

std::string AlarmState()
{
    (void)StateMachineWorker_Initialize();
    std::string s = "none";
    if (Alarms_Initialize() >= 0) {
        s = std::to_string(g_Alarms->definitions.count);
        if (AlarmDefinition *d = Alarms_FindDefinition("hot"))
            s += std::string(" ") + d->title;
        Alarms_Dispose();
    }
    StateMachineWorker_Dispose();
    return s;
}

// The optimum-start model file with its learned time as the state: 3600 s
// before the save, 7200 s after it.
const char kModelPath[] = "POS/00000000-0000-4000-8000-000000000616.pos";
void ModelLearned(double seconds)
{
    const OptimumStart_Installer installer{0, 0.4, 0};
    OptimumStart_Model m;
    (void)OptimumStart_Model_Initialize(&m, &installer, 1, kModelPath);
    m.learnedTime = seconds;
    (void)OptimumStart_Model_Save(&m);
}

std::string ModelState()
{
    const OptimumStart_Installer installer{0, 0.4, 0};
    OptimumStart_Model m;
    const int r = OptimumStart_Model_Initialize(&m, &installer, 1, kModelPath);
    return std::to_string(r) + " " + std::to_string((long)m.learnedTime);
}

// A metric definition file with its name as the state.
const char kMetricId[] = "5e000000-0000-4000-8000-000000000052";
void MetricNamed(const char *name)
{
    fs::create_directories("metrics");
    json_t *doc = json_pack("{s:s, s:s, s:[{s:s, s:s}], s:s}", "id", kMetricId, "name", name, "sources", "id", "a",
                            "source", "5e000000-0000-4000-8000-000000000001", "expression", "sum(a)");
    MetricsDefinition *d = nullptr;
    if (MetricsDefinition_InitializePtr(doc, &d) == 0) {
        (void)MetricsDefinition_Save(d);
        MetricsDefinition_DisposePtr(&d);
    }
    json_decref(doc);
}

std::string MetricState()
{
    json_t *doc = jansson_load_file((std::string("metrics/") + kMetricId + ".json").c_str(), 0, nullptr);
    const char *name = json_string_value(json_object_get(doc, "name"));
    std::string s = name ? name : "none";
    json_decref(doc);
    return s;
}

// A report definition file with its name as the state.
const char kReportId[] = "ae000000-0000-4000-8000-000000000053";
void ReportNamed(const char *name)
{
    fs::create_directories("reports");
    json_t *doc = json_pack("{s:s, s:s, s:[{s:s, s:s}], s:[{s:s, s:s}]}", "id", kReportId, "name", name, "sources",
                            "id", "a", "ts", "5e000000-0000-4000-8000-000000000001", "columns", "id", "c",
                            "expression", "sum(a)");
    ReportDefinition *d = nullptr;
    if (ReportDefinition_InitializePtr(doc, &d) == 0) {
        (void)ReportDefinition_Save(d);
        ReportDefinition_DisposePtr(&d);
    }
    json_decref(doc);
}

std::string ReportState()
{
    json_t *doc = jansson_load_file((std::string("reports/") + kReportId + ".json").c_str(), 0, nullptr);
    const char *name = json_string_value(json_object_get(doc, "name"));
    std::string s = name ? name : "none";
    json_decref(doc);
    return s;
}

const Operation kOperations[] = {
    {"OwnerAdded", OwnerPrepare, OwnerChange, Owners},
    {"CertificateReplaced", [] { CertificateWrite("old@example.org"); }, [] { CertificateWrite("new@example.org"); },
     Certificate},
    {"ProcessSaved", [] { ProcessSave(1); }, [] { ProcessSave(2); }, Process},
    {"SensorCurveInstalled", [] { CurveInstall(-50); }, [] { CurveInstall(20); }, Curve},
    {"BlockStorageReplaced", [] { BlockStore(1); }, [] { BlockStore(2); }, Block},
    {"SeriesAppended", [] { SeriesAppend(0, 4); }, [] { SeriesAppend(4, 5); }, Series},
    // The image copies the microcontroller's EEPROM, whose file system is
    // written in place: a cut may leave the file being rewritten unreadable
    // or holding the start of its new bytes (the hardware service then takes
    // the record from the microcontroller again), never another file.
    {"HardwareImageFileRewritten", [] { ImagePrepare(); ImageWrite('a'); }, [] { ImageWrite('b'); }, ImageState,
     [](const std::string &state) {
         const size_t space = state.rfind(' ');
         if (space == std::string::npos || state.substr(space) != " kept")
             return false;
         const std::string file = state.substr(0, space);
         return file == "unreadable" || file.find_first_not_of('b') == std::string::npos ||
                (file.rfind("b*", 0) == 0 && std::stoi(file.substr(2)) <= 600);
     }},
    // The bundle is replaced in one rename and the marker after it: a cut
    // between them leaves the new bundle with the old marker, which the next
    // seed brings up to date.
    {"FactoryBundleSeeded", [] { FactorySeed(0); }, [] { FactorySeed(1); }, Factory,
     [](const std::string &state) { return state == "2.0.0 marker 1.0.0"; }},
    {"FileFetched", [] { (void)Test_WriteFile("fetched.bin", "the old file"); },
     [] { FileFetch(std::string(3000, 'n') + "the new file"); }, Fetched},
    {"WeekScheduleSaved", [] { ScheduleWrite("old"); }, [] { ScheduleWrite("new"); }, ScheduleState},
    {"CalendarCommitted", [] { CalendarCommit(0); }, [] { CalendarCommit(1); }, CalendarState},
    // Before the cut the journal was decided: the old state is the new one.
    {"CalendarRecovered", CalendarCutAfterJournal, [] { (void)DeviceCalendar_Recover(kCalendar); }, CalendarOnDisk,
     [](const std::string &state) {
         const std::string opened = " | opened rev 2 a.ics=two c.ics=sea";
         return state.size() > opened.size() && state.compare(state.size() - opened.size(), opened.size(), opened) == 0;
     }},
    {"AlarmSaved",
     [] {
         fs::create_directories("alarms");
         (void)Test_WriteFile("alarms/hot.alarm", R"({"id":"hot","title":"old","alarming":true})");
     },
     [] { AlarmWrite("new"); }, AlarmState},
    {"OptimumStartModelSaved", [] { ModelLearned(3600); }, [] { ModelLearned(7200); }, ModelState},
    {"MetricSaved", [] { MetricNamed("old"); }, [] { MetricNamed("new"); }, MetricState},
    {"ReportSaved", [] { ReportNamed("old"); }, [] { ReportNamed("new"); }, ReportState},
    {"CalendarBookingsReplaced", [] { CalendarBookings(0); }, [] { CalendarBookings(1); }, CalendarState},
    // The calendar is made, then the connection stored: a cut after that
    // leaves it connected without its cached bookings, or without the
    // offered name, and the next start leaves it so (the first sync brings
    // the bookings; a failed write of them leaves the same); a cut before
    // it, an empty calendar that the next start migrates.
    {"BookingFolderMigrated", LegacyFolder, [] { (void)BNSService_MigrateOne(kLegacy); }, LegacyState,
     [](const std::string &state) {
         const std::string connected = "0c000000-0000-4000-8000-000000000001 0 name ";
         return state == "not connected name Calendar" || state == connected + "Calendar" ||
                state == connected + "Hall" ||
                state.rfind("0c000000-0000-4000-8000-000000000001 1767225600000 name Calendar bas-", 0) == 0;
     },
     true},
};

// ---- the child -----------------------------------------------------------------------------

enum class Part { Prepare, Change, State };

// Runs one part of an operation in a child on dir; the steps (for a change)
// and the state text come back. A change is cut at step cutAt (0: never).
struct ChildRun {
    int status = -1;
    std::string steps, out;
};


ChildRun RunChild(const std::string &dir, const Operation &op, Part part, int cutAt = 0, int error = 0)
{
    int steps[2], out[2];
    ChildRun run;
    if (pipe(steps) != 0 || pipe(out) != 0)
        return run;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(steps[0]);
        close(out[0]);
        if (chdir(dir.c_str()) != 0)
            _exit(10);
        Platform_SetRoot((dir + "/root").c_str());
        VLog_Shutdown();
        VLog_Initialize();
        if (part == Part::Prepare) {
            op.prepare();
        } else if (part == Part::Change) {
            TestCutSteps_Arm(cutAt, error, steps[1]);
            op.change();
            g_File_StepHook = nullptr;
        } else {
            const std::string state = op.state();
            if (write(out[1], state.data(), state.size()) < 0)
                _exit(11);
        }
        _exit(0);
    }
    close(steps[1]);
    close(out[1]);
    run.steps = TestCutSteps_ReadAll(steps[0]);
    run.out = TestCutSteps_ReadAll(out[0]);
    close(steps[0]);
    close(out[0]);
    if (pid > 0)
        waitpid(pid, &run.status, 0);
    return run;
}

std::string FreshDir(const std::string &name)
{
    const std::string dir = Test_TempDir() + "/writes-" + name;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir + "/root/etc/vesk/certs");
    return dir;
}

struct Case {
    const Operation *op;
    const char *cut;  // "Kill", "Nospc", "Eio"
    int error;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.op->name << c.cut;
}

class StoredWritesKillAtEachStep : public ::testing::TestWithParam<Case> {
protected:
    // The keys of the owners and of the certificate, made once for the
    // binary, before any child is forked.
    static void SetUpTestSuite()
    {
        for (const char *id : {kOwnerA, kOwnerB, kCertId})
            AuthKeys_Private(id);
        for (int i = 0; i < 2; i++) {
            const std::string path = Test_TempDir() + "/factory-" + std::to_string(i) + ".zip";
            Test_RunPython("import json, zipfile\nwith zipfile.ZipFile('" + path +
                           "', 'w') as z:\n    z.writestr('manifest.json', json.dumps({'uuid': "
                           "'0a0b0c0d-1111-4222-8333-444444444444', 'version': '" +
                           std::to_string(i + 1) + ".0.0', 'files': []}))\n");
            g_FactoryBundle[i] = Test_ReadFile(path);
        }
    }
};

}  // namespace

TEST_P(StoredWritesKillAtEachStep, AfterACutTheStoredStateIsTheOldOrTheNewOne)
{
    const Case c = GetParam();
    const Operation &op = *c.op;
    // The state before and after a whole run, and the steps the change takes.
    const std::string dir = FreshDir("whole");
    ASSERT_TRUE(RunChild(dir, op, Part::Prepare).status == 0);
    const std::string before = RunChild(dir, op, Part::State).out;
    const ChildRun whole = RunChild(dir, op, Part::Change);
    ASSERT_EQ(0, whole.status);
    const std::string after = RunChild(dir, op, Part::State).out;
    ASSERT_NE(before, after) << "the change changes nothing stored";
    std::vector<std::string> steps;
    for (size_t at = 0, end; (end = whole.steps.find('\n', at)) != std::string::npos; at = end + 1)
        steps.push_back(whole.steps.substr(at, end - at));
    ASSERT_GT(steps.size(), 0u) << "the change announces no step";

    for (size_t k = 1; k <= steps.size(); k++) {
        SCOPED_TRACE("cut at step " + std::to_string(k) + " of " + std::to_string(steps.size()) + ": " +
                     steps[k - 1]);
        const std::string cutDir = FreshDir("cut");
        ASSERT_EQ(0, RunChild(cutDir, op, Part::Prepare).status);
        const ChildRun cut = RunChild(cutDir, op, Part::Change, (int)k, c.error);
        if (c.error == 0) {
            ASSERT_TRUE(WIFSIGNALED(cut.status) && WTERMSIG(cut.status) == SIGKILL) << "status " << cut.status;
        } else {
            ASSERT_TRUE(WIFEXITED(cut.status) && WEXITSTATUS(cut.status) == 0) << "status " << cut.status;
        }
        const std::string state = RunChild(cutDir, op, Part::State).out;
        EXPECT_TRUE(state == before || state == after || (op.alsoAllowed && op.alsoAllowed(state)))
            << "stored: " << state << "\nbefore: " << before << "\nafter:  " << after;
        // The operation still goes through afterwards.
        ASSERT_EQ(0, RunChild(cutDir, op, Part::Change).status);
        const std::string again = RunChild(cutDir, op, Part::State).out;
        EXPECT_TRUE(again == after || (op.once && again == state)) << "stored: " << again << "\nafter:  " << after;
    }
}

namespace {

std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    for (const Operation &op : kOperations)
        for (const Case c : {Case{&op, "Kill", 0}, Case{&op, "Nospc", ENOSPC}, Case{&op, "Eio", EIO}})
            cases.push_back(c);
    return cases;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Writes, StoredWritesKillAtEachStep, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.op->name) + info.param.cut;
                         });

// VeskCore_Config: loading, repairing, migrating and writing config.json on
// the test's own data volume. The log is captured through a sink of its own;
// writes are made to fail the way the files tests do it (a folder where a
// file must go, a file-size limit), never through file modes, since CI runs as
// root. The written format is checked against Python's json module.

#include "VeskCore_Config.h"

#include "VeskCore.h"

#include "Libs/ComID.h"
#include "Libs/ComValue.h"
#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestLog.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- log capture -------------------------------------------------------------------

// Every log line as "LVL tag text".
std::vector<std::string> &s_Lines = g_TestLog_Lines;
VLog_Sink &s_Capture = g_TestLog_Sink;

bool Logged(const std::string &line)
{
    for (const std::string &l : s_Lines)
        if (l == line)
            return true;
    return false;
}

bool LoggedPrefix(const std::string &prefix)
{
    for (const std::string &l : s_Lines)
        if (l.rfind(prefix, 0) == 0)
            return true;
    return false;
}

int CountLevel(const char *level)
{
    int n = 0;
    for (const std::string &l : s_Lines)
        n += l.rfind(std::string(level) + " ", 0) == 0;
    return n;
}

std::string Join(const std::vector<std::string> &lines)
{
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

// ---- write faults ------------------------------------------------------------------

// Caps the size of files this process writes; a write past it fails with
// EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit r = saved_;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }

private:
    struct rlimit saved_;
    sighandler_t oldHandler_;
};

// A folder with something in it, which neither remove nor rename can replace.
void MakeFolder(const std::string &path)
{
    fs::create_directories(path + "/inner");
}

// ---- documents ---------------------------------------------------------------------

const char kPrimary[] = "config.json";
const char kTmp[] = "config.json.tmp";
const char kBak[] = "config.json.bak";
const char kCorrupt[] = "config.json.corrupt";

const char kNet1[] = "UUID(11111111-2222-4333-8444-555555555555)";
const char kNet2[] = "UUID(66666666-7777-4888-9999-aaaaaaaaaaaa)";
const char kDamaged[] = "{\"version\": 1, \"network\": ";

std::string DeviceText()
{
    return ComID_ToString(&g_VeskCore.deviceId);
}

// A complete document as this program writes it: loading it changes nothing.
std::string GoodDoc(const char *network, const char *name = "Unit")
{
    json_t *doc = json_pack("{s:i s:s s:s s:s s:n s:i s:{s:i s:s} s:{s:s}}", "version", 1, "id",
                            DeviceText().c_str(), "network", network, "name", name, "location",
                            "area", 4, "software", "version", 132397, "channel", "stable", "log",
                            "level", "WRN");
    char *text = json_dumps(doc, JSON_INDENT(1));
    std::string out = text;
    Jansson_config_free(text);
    json_decref(doc);
    return out;
}

// A file's document, released by the holder.
struct Loaded {
    json_t *doc = nullptr;
    explicit Loaded(const std::string &path)
    {
        json_error_t e;
        doc = json_load_file(path.c_str(), 0, &e);
    }
    ~Loaded() { json_decref(doc); }
    std::string Get(const char *path) const
    {
        return doc ? JSON_getString(doc, path, "<none>", nullptr) : "<no file>";
    }
};

std::string CoreNetwork()
{
    return ComValue_ToString(&g_VeskCore.networkId);
}

std::string CoreGet(const char *path)
{
    return g_VeskCore.config ? JSON_getString(g_VeskCore.config, path, "<none>", nullptr) : "<no doc>";
}

uuid ParseNet(const char *text)
{
    ComValue v;
    ComValue_Clear(&v);
    ComValue_Parse(text, &v);
    uuid u;
    uuid_Clear(&u);
    ComValue_ToUUID(&v, &u);
    return u;
}

class VeskCore_Config : public ::testing::Test {
protected:
    void SetUp() override
    {
        RemoveFiles();
        g_VeskCore.config = nullptr;
        ComValue_Clear(&g_VeskCore.networkId);
        ComID_Clear(&g_VeskCore.deviceId);
        const uint8_t prefix[4] = {0xa3, 0xd1, 0xe7, 0x33};
        const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
        memcpy(g_VeskCore.deviceId.prefix, prefix, sizeof prefix);
        memcpy(g_VeskCore.deviceId.mac, mac, sizeof mac);
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&s_Capture);
        s_Lines.clear();
        liveAtStart = g_WAllocator_Test.live;
    }
    void TearDown() override
    {
        jansson_free(g_VeskCore.config);
        g_VeskCore.config = nullptr;
        g_WAllocator_Test.failIn = -1;
        EXPECT_EQ(g_WAllocator_Test.live, liveAtStart) << "JSON values left allocated";
        VLog_Shutdown();
        RemoveFiles();
    }
    static void RemoveFiles()
    {
        std::error_code ec;
        for (const char *p : {kPrimary, kTmp, kBak, kCorrupt})
            fs::remove_all(p, ec);
    }
    // Loads a good document with network 1 as config.json, and network 2 as
    // the backup, and forgets the lines of the load.
    void LoadGood()
    {
        ASSERT_TRUE(Test_WriteFile(kPrimary, GoodDoc(kNet1)));
        ASSERT_TRUE(Test_WriteFile(kBak, GoodDoc(kNet2, "Newer")));
        ASSERT_EQ(VeskCore_LoadConfig(), 0);
        ASSERT_EQ(CoreNetwork(), kNet1);
        s_Lines.clear();
    }
    int32_t liveAtStart = 0;
};

// A freshly made network id: a random (version 4) uuid, neither of the
// fixture's networks, and the same in the core, the document and config.json.
void ExpectNewNetwork(const std::string &fileNetwork)
{
    EXPECT_EQ(g_VeskCore.networkId.type, ComValue_Type_UUID);
    std::string net = CoreNetwork();
    EXPECT_NE(net, kNet1);
    EXPECT_NE(net, kNet2);
    EXPECT_EQ((g_VeskCore.networkId.value.id[6] >> 4), 4) << net;
    EXPECT_EQ((g_VeskCore.networkId.value.id[8] & 0xc0), 0x80) << net;
    EXPECT_EQ(CoreGet("network"), net);
    EXPECT_EQ(fileNetwork, net);
}

// ---- starting states -----------------------------------------------------------------

// What a file holds before the load, and what it is expected to hold after.
enum Content { None, Good1, Good2, Damaged, Folder, Fresh, Any, Huge, Dangling };

// A whole JSON document, larger than any configuration.
std::string HugeDoc()
{
    return "{\"version\": 1, \"pad\": \"" + std::string(300000, 'x') + "\"}";
}

struct StartRow {
    const char *name;
    Content primary, tmp, bak;           // before
    const char *network;                 // expected network id; none = a new one
    std::vector<std::string> lines;      // ERR/WRN lines that must be there (exact, or a prefix ending in "…")
    int errors;                          // number of ERR lines
    Content primaryAfter, tmpAfter, bakAfter, corruptAfter;
    Content corrupt = None;              // before
};

void Put(const char *path, Content c)
{
    switch (c) {
    case Good1: ASSERT_TRUE(Test_WriteFile(path, GoodDoc(kNet1))); break;
    case Good2: ASSERT_TRUE(Test_WriteFile(path, GoodDoc(kNet2, "Newer"))); break;
    case Damaged: ASSERT_TRUE(Test_WriteFile(path, kDamaged)); break;
    case Folder: MakeFolder(path); break;
    case Huge: ASSERT_TRUE(Test_WriteFile(path, HugeDoc())); break;
    case Dangling: fs::create_symlink("nowhere.json", path); break;
    default: break;
    }
}

void Check(const char *path, Content c)
{
    SCOPED_TRACE(path);
    switch (c) {
    case None: EXPECT_FALSE(fs::exists(path)); break;
    case Good1: EXPECT_EQ(Loaded(path).Get("network"), kNet1); EXPECT_EQ(Loaded(path).Get("name"), "Unit"); break;
    case Good2: EXPECT_EQ(Loaded(path).Get("network"), kNet2); EXPECT_EQ(Loaded(path).Get("name"), "Newer"); break;
    case Damaged: EXPECT_EQ(Test_ReadFile(path), kDamaged); break;
    case Folder: EXPECT_TRUE(fs::is_directory(std::string(path) + "/inner")); break;
    case Fresh:
        EXPECT_EQ(Loaded(path).Get("network"), CoreNetwork());
        EXPECT_EQ(Loaded(path).Get("name"), "QTR05");
        break;
    case Any: break;
    case Huge: EXPECT_EQ(Test_ReadFile(path), HugeDoc()); break;
    case Dangling: EXPECT_TRUE(fs::is_symlink(path)); break;
    }
}

}  // namespace

TEST_F(VeskCore_Config, StartingStates)
{
    const std::string parseError = "ERR VeskCore \"config.json\" exists but does not parse: ";
    const std::string quarantined =
        "ERR VeskCore Config damaged with no usable backup — preserved as \"config.json.corrupt\", "
        "regenerating (NEW network id)";
    const std::string fromMissing =
        "ERR VeskCore Recovered the config from a fallback copy (primary was missing) — rewriting the primary";
    const std::string fromDamaged =
        "ERR VeskCore Recovered the config from a fallback copy (primary was damaged) — rewriting the primary";
    const std::string unreadable =
        "ERR VeskCore Config unreadable this boot — running on RAM defaults, stored config left untouched";
    const std::string keptDamaged = "WRN VeskCore Kept the damaged config as \"config.json.corrupt\"";

    const std::vector<StartRow> rows = {
        // Two writes: the default document, then the one the migrations changed;
        // the first is the backup of the second.
        {"NoFiles", None, None, None, nullptr, {}, 0, Fresh, None, Fresh, None},
        {"PrimaryDamagedNoFallback", Damaged, None, None, nullptr, {parseError + "…", quarantined}, 2,
         Fresh, None, Fresh, Damaged},
        {"PrimaryMissingGoodBackup", None, None, Good1, kNet1, {fromMissing}, 1, Good1, None, Good1, None},
        // The damaged file keeps a name of its own; the backup stays.
        {"PrimaryDamagedGoodBackup", Damaged, None, Good1, kNet1, {parseError + "…", fromDamaged, keptDamaged}, 2,
         Good1, None, Good1, Damaged},
        // A second damage (with an older copy set aside) still finds the
        // backup there.
        {"PrimaryDamagedAgain", Damaged, None, Good1, kNet1, {parseError + "…", fromDamaged, keptDamaged}, 2,
         Good1, None, Good1, Damaged, Damaged},
        {"PrimaryTooLarge", Huge, None, Good1, kNet1,
         {"ERR VeskCore \"config.json\" exists but does not parse: 300025 bytes, more than any config holds (line 0)",
          fromDamaged, keptDamaged},
         2, Good1, None, Good1, Huge},
        // Not readable this time: the fallback copy runs, and nothing
        // replaces or demotes the file, which may hold newer settings.
        {"PrimaryUnreadableGoodBackup", Folder, None, Good1, kNet1,
         {"ERR VeskCore Could not open \"config.json\": Is a directory — NOT treating it as absent",
          "ERR VeskCore Recovered the config from a fallback copy (primary was unreadable) — running on it this boot, "
          "stored config left untouched"},
         2, Folder, None, Good1, None},
        {"BothDamaged", Damaged, None, Damaged, nullptr,
         {parseError + "…", "ERR VeskCore \"config.json.bak\" exists but does not parse: …", quarantined}, 3,
         Fresh, None, Fresh, Damaged},
        // A failed promote: config.json already demoted, the new document in .tmp.
        {"TmpLeftByFailedPromote", None, Good2, Good1, kNet2, {fromMissing}, 1, Good2, None, Good1, None},
        {"TmpBesideGoodPrimary", Good1, Good2, None, kNet1, {}, 0, Good1, None, None, None},
        // The scratch copy takes the name by a rename; nothing is written
        // through it again, and the backup stays.
        {"TmpAndBackupPrimaryDamaged", Damaged, Good2, Good1, kNet2, {parseError + "…", fromDamaged, keptDamaged}, 2,
         Good2, None, Good1, Damaged},
        // The damaged file cannot be set aside; the first write demotes it instead.
        {"QuarantineRefused", Damaged, None, None, nullptr,
         {parseError + "…",
          "ERR VeskCore Config damaged with no usable backup, quarantine rename failed — regenerating (NEW "
          "network id)",
          "ERR File Rename failed: Is a directory"},
         3, Fresh, None, Fresh, Folder, Folder},
        {"PrimaryUnreadable", Folder, None, None, nullptr,
         {"ERR VeskCore Could not open \"config.json\": Is a directory — NOT treating it as absent", unreadable},
         2, Folder, None, None, None},
        // A link is no stored copy: it is replaced, and the good backup is
        // not lost to it; its target is never made.
        {"PrimaryADanglingLinkGoodBackup", Dangling, None, Good1, kNet1,
         {fromMissing, "WRN VeskCore \"config.json\" is a link — it is replaced and not kept as the backup"}, 1,
         Good1, None, Good1, None},
        {"BackupUnreadable", None, None, Folder, nullptr,
         {"ERR VeskCore Could not open \"config.json.bak\": Is a directory — NOT treating it as absent",
          unreadable},
         2, None, None, Folder, None},
    };

    for (const StartRow &row : rows) {
        SCOPED_TRACE(row.name);
        RemoveFiles();
        jansson_free(g_VeskCore.config);
        g_VeskCore.config = nullptr;
        ComValue_Clear(&g_VeskCore.networkId);
        Put(kPrimary, row.primary);
        Put(kTmp, row.tmp);
        Put(kBak, row.bak);
        Put(kCorrupt, row.corrupt);
        const std::string before = Test_ReadFile(kPrimary);
        s_Lines.clear();

        ASSERT_EQ(VeskCore_LoadConfig(), 0);
        ASSERT_NE(g_VeskCore.config, nullptr);

        for (const std::string &line : row.lines) {
            if (line.size() >= 3 && line.compare(line.size() - 3, 3, "…") == 0)
                EXPECT_TRUE(LoggedPrefix(line.substr(0, line.size() - 3))) << line << "\n" << Join(s_Lines);
            else
                EXPECT_TRUE(Logged(line)) << line << "\n" << Join(s_Lines);
        }
        EXPECT_EQ(CountLevel("ERR"), row.errors) << Join(s_Lines);
        EXPECT_EQ(CountLevel("WRN"), std::count_if(row.lines.begin(), row.lines.end(), [](const std::string &l) {
                      return l.rfind("WRN ", 0) == 0;
                  })) << Join(s_Lines);

        if (row.network) {
            EXPECT_EQ(CoreNetwork(), row.network);
            EXPECT_EQ(CoreGet("network"), row.network);
        } else {
            ExpectNewNetwork(row.primaryAfter == Fresh ? Loaded(kPrimary).Get("network") : CoreNetwork());
            EXPECT_EQ(CoreGet("name"), "QTR05");
        }
        // Whatever the start, the document in memory is complete.
        EXPECT_EQ(CoreGet("id"), DeviceText());
        EXPECT_EQ(CoreGet("software/channel"), "stable");
        EXPECT_EQ(JSON_getInt(g_VeskCore.config, "software/version", 0, nullptr), 132397);
        EXPECT_EQ(CoreGet("log/level"), "WRN");
        EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_WRN);

        Check(kPrimary, row.primaryAfter);
        Check(kTmp, row.tmpAfter);
        Check(kBak, row.bakAfter);
        Check(kCorrupt, row.corruptAfter);
        EXPECT_FALSE(fs::exists("nowhere.json"));
        EXPECT_FALSE(fs::is_symlink(kPrimary) && row.primaryAfter != Dangling);
        if (row.primary == Good1 && row.primaryAfter == Good1) {
            EXPECT_EQ(Test_ReadFile(kPrimary), before) << "a complete document is not rewritten";
        }
        if (row.bakAfter == Fresh) {
            Loaded bak(kBak);
            EXPECT_TRUE(bak.doc && !json_object_get(bak.doc, "software"))
                << "the backup is the first default document, before the migrations";
        }
    }
}

// The default document's shape, as written and as Python reads it: indent of
// one space, keys in the order given, a random version-4 network id.
TEST_F(VeskCore_Config, DefaultDocumentOnDisk)
{
    ASSERT_EQ(VeskCore_LoadConfig(), 0);
    const std::string text = Test_ReadFile(kPrimary);
    int code = -1;
    std::string out = Test_RunPython(
        "import json, sys, uuid\n"
        "text = sys.stdin.read()\n"
        "d = json.loads(text)\n"
        "assert json.dumps(d, indent=1) == text, 'not the indent-1 form'\n"
        "print(','.join(d.keys()))\n"
        "print(d['version'], d['name'], d['area'], d['location'], d['software'], d['log'])\n"
        "n = d['network']\n"
        "assert n.startswith('UUID(') and n.endswith(')')\n"
        "print(uuid.UUID(n[5:-1]).version, d['id'])\n",
        text, &code);
    EXPECT_EQ(code, 0) << text;
    EXPECT_EQ(out, "version,id,network,name,location,area,software,log\n"
                   "1 QTR05 4 None {'version': 132397, 'channel': 'stable'} {'level': 'WRN'}\n"
                   "4 " + DeviceText() + "\n");
    ExpectNewNetwork(Loaded(kPrimary).Get("network"));

    // The default document alone, before any migration.
    json_t *d = VeskCore_DefaultConfig();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(json_object_size(d), 6u);
    EXPECT_EQ(std::string(JSON_getString(d, "network", "", nullptr)), CoreNetwork())
        << "a network id already known is kept";
    EXPECT_TRUE(json_is_null(json_object_get(d, "location")));
    json_decref(d);
}

// ---- migrations, device id, network id, log level -------------------------------------------

TEST_F(VeskCore_Config, MigrationsAndDeviceId)
{
    const std::string old = "{\"version\": 1, \"id\": \"someone-else\", \"index\": 7, \"network\": \"" +
                            std::string(kNet1) +
                            "\", \"firmware\": {\"v\": 3}, \"mail\": \"a@example.com\", \"name\": \"Old\", "
                            "\"log\": {\"level\": \"ERR\"}}";
    ASSERT_TRUE(Test_WriteFile(kPrimary, old));
    ASSERT_EQ(VeskCore_LoadConfig(), 0);

    EXPECT_EQ(g_VeskCore.deviceId.number, 7);
    EXPECT_TRUE(Logged("WRN VeskCore Warning! Device ID in config.json does not match the current device ID!"))
        << Join(s_Lines);
    EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_ERR);
    EXPECT_EQ(CoreNetwork(), kNet1);

    Loaded now(kPrimary);
    ASSERT_NE(now.doc, nullptr);
    EXPECT_EQ(now.Get("id"), DeviceText());
    EXPECT_NE(DeviceText().find("-0007-"), std::string::npos) << DeviceText();
    EXPECT_EQ(json_object_get(now.doc, "firmware"), nullptr);
    EXPECT_EQ(json_object_get(now.doc, "mail"), nullptr);
    EXPECT_EQ(now.Get("software/channel"), "stable");
    EXPECT_EQ(JSON_getInt(now.doc, "software/version", 0, nullptr), 132397);
    EXPECT_EQ(now.Get("name"), "Old");
    EXPECT_EQ(now.Get("log/level"), "ERR");
    EXPECT_EQ(Test_ReadFile(kBak), old) << "one write: the old file is the backup";

    // A "software" that is there already is kept as it is.
    RemoveFiles();
    ASSERT_TRUE(Test_WriteFile(kPrimary, "{\"id\": \"" + DeviceText() + "\", \"index\": 7, \"network\": \"" +
                                             kNet1 + "\", \"software\": {\"channel\": \"beta\"}, \"log\": "
                                             "{\"level\": \"WRN\"}}"));
    const std::string kept = Test_ReadFile(kPrimary);
    ASSERT_EQ(VeskCore_LoadConfig(), 0);
    EXPECT_EQ(CoreGet("software/channel"), "beta");
    EXPECT_EQ(Test_ReadFile(kPrimary), kept) << "nothing changed, nothing written";
}

// A value of the wrong type is replaced by its default with a warning that
// names it; above all an "index" that is no 16-bit number never makes a
// device id of its own (which would mean a second key pair).
TEST_F(VeskCore_Config, ValuesOfTheWrongTypeTakeTheirDefaults)
{
    struct Row {
        const char *name;
        const char *members;      // JSON members added to a good document
        std::vector<std::string> keys;  // named in the warnings, in order
        uint16_t index;           // the device id's number
        const char *check;        // a slash path and the value expected there ("" = absent)
        const char *expected;
    };
    const Row rows[] = {
        {"index a real", "\"index\": 1.5", {"index"}, 0, "index", ""},
        {"index negative", "\"index\": -1", {"index"}, 0, "index", ""},
        {"index beyond 16 bits", "\"index\": 65536", {"index"}, 0, "index", ""},
        {"index a text", "\"index\": \"7\"", {"index"}, 0, "index", ""},
        {"index in range", "\"index\": 65535", {}, 65535, "index", "65535"},
        {"name a number", "\"name\": 12", {"name"}, 0, "name", "QTR05"},
        {"area a text", "\"area\": \"3\"", {"area"}, 0, "area", "4"},
        {"area a real", "\"area\": 2.5", {"area"}, 0, "area", "4"},
        {"location a list", "\"location\": [1, 2]", {"location"}, 0, "location", "null"},
        {"latitude a text", "\"location\": {\"lat\": \"north\", \"lon\": 18.1}", {"location/lat"}, 0, "location/lat",
         ""},
        {"time zone rule a number", "\"timezone\": {\"TZ\": 1, \"region\": \"SE3\"}", {"timezone/TZ"}, 0,
         "timezone/TZ", ""},
        {"time zone a text", "\"timezone\": \"CET\"", {"timezone"}, 0, "timezone", ""},
        {"software a text", "\"software\": \"new\"", {"software"}, 0, "software/channel", "stable"},
        {"channel a number", "\"software\": {\"version\": 132397, \"channel\": 2}", {"software/channel"}, 0,
         "software/channel", "stable"},
        {"version a text", "\"version\": \"1\"", {"version"}, 0, "version", "1"},
        {"several", "\"name\": true, \"area\": null", {"name", "area"}, 0, "area", "4"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RemoveFiles();
        jansson_free(g_VeskCore.config);
        g_VeskCore.config = nullptr;
        g_VeskCore.deviceId.number = 0;
        json_error_t error;
        json_t *doc = json_loads(GoodDoc(kNet1).c_str(), 0, &error);
        json_t *extra = json_loads(("{" + std::string(row.members) + "}").c_str(), 0, &error);
        ASSERT_NE(extra, nullptr);
        json_object_update(doc, extra);
        json_decref(extra);
        // The id that goes with the index, so that only the types are wrong.
        const uint16_t saved = g_VeskCore.deviceId.number;
        g_VeskCore.deviceId.number = row.index;
        json_object_set_new(doc, "id", json_string(DeviceText().c_str()));
        g_VeskCore.deviceId.number = saved;
        char *text = json_dumps(doc, JSON_INDENT(1));
        ASSERT_TRUE(Test_WriteFile(kPrimary, text));
        Jansson_config_free(text);
        json_decref(doc);
        s_Lines.clear();

        ASSERT_EQ(VeskCore_LoadConfig(), 0);
        EXPECT_EQ(g_VeskCore.deviceId.number, row.index);
        EXPECT_EQ(CoreNetwork(), kNet1);
        std::vector<std::string> warned;
        for (const std::string &l : s_Lines)
            if (l.rfind("WRN ", 0) == 0)
                warned.push_back(l);
        std::vector<std::string> expected;
        for (const std::string &key : row.keys)
            expected.push_back("WRN VeskCore Warning! \"" + key + "\" in config.json is not a value of its kind — "
                               "using its default");
        EXPECT_EQ(warned, expected);
        // Stored as corrected, in memory and in the file.
        Loaded stored(kPrimary);
        for (json_t *d : {g_VeskCore.config, stored.doc}) {
            json_t *v = json_object_get(d, row.check);
            if (const char *slash = strchr(row.check, '/'))
                v = json_object_get(json_object_get(d, std::string(row.check, slash - row.check).c_str()), slash + 1);
            char *got = v ? json_dumps(v, JSON_ENCODE_ANY) : nullptr;
            std::string value = !got ? "" : json_is_string(v) ? json_string_value(v) : got;
            Jansson_config_free(got);
            EXPECT_EQ(value, row.expected);
        }
        EXPECT_EQ(row.keys.empty(), !fs::exists(kBak)) << "a corrected document is written";
    }
}

TEST_F(VeskCore_Config, NetworkIdThatDoesNotParse)
{
    struct Row {
        const char *name;
        const char *member;  // the "network" member, or none
        int result;          // ComValue_Parse's result in the warning
    };
    const Row rows[] = {
        {"Absent", nullptr, -1},
        {"NoParenthesis", "\"nonsense\"", -2},
        {"BadUuid", "\"UUID(not-a-uuid)\"", -30},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RemoveFiles();
        ComValue_Clear(&g_VeskCore.networkId);
        std::string doc = "{\"id\": \"" + DeviceText() + "\", ";
        if (row.member)
            doc += std::string("\"network\": ") + row.member + ", ";
        doc += "\"software\": {}, \"log\": {\"level\": \"WRN\"}}";
        ASSERT_TRUE(Test_WriteFile(kPrimary, doc));
        s_Lines.clear();
        ASSERT_EQ(VeskCore_LoadConfig(), 0);
        EXPECT_TRUE(Logged("WRN VeskCore Warning! Not a valid network id! (" + std::to_string(row.result) + ")"))
            << Join(s_Lines);
        EXPECT_EQ(g_VeskCore.networkId.type, ComValue_Type_NONE);
        EXPECT_EQ(Test_ReadFile(kPrimary), doc) << "the document is kept as it is";
    }
}

TEST_F(VeskCore_Config, LogLevelFromTheDocument)
{
    struct Row {
        const char *name;
        const char *log;      // the "log" member
        int global;           // the global level afterwards
        bool rewritten;       // "log" replaced by {"level": "WRN"}
    };
    const Row rows[] = {
        {"BelowTheFloorStays", "{\"level\": \"DBG\"}", VLOG_WRN, false},
        {"Error", "{\"level\": \"ERR\"}", VLOG_ERR, false},
        {"Fatal", "{\"level\": \"FTL\"}", VLOG_FTL, false},
        {"OffIsNotALevel", "{\"level\": \"OFF\"}", VLOG_WRN, true},
        {"UnknownName", "{\"level\": \"LOUD\"}", VLOG_WRN, true},
        {"LowerCase", "{\"level\": \"err\"}", VLOG_WRN, true},
        {"NotAnObject", "\"ERR\"", VLOG_WRN, true},
        {"NumberLevel", "{\"level\": 4}", VLOG_WRN, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RemoveFiles();
        const std::string doc = "{\"id\": \"" + DeviceText() + "\", \"network\": \"" + kNet1 +
                                "\", \"software\": {}, \"log\": " + row.log + "}";
        ASSERT_TRUE(Test_WriteFile(kPrimary, doc));
        VLog_SetGlobalLevel(VLOG_TRC);
        ASSERT_EQ(VeskCore_LoadConfig(), 0);
        EXPECT_EQ(VLog_GetGlobalLevel(), row.global);
        if (row.rewritten) {
            EXPECT_EQ(Loaded(kPrimary).Get("log/level"), "WRN");
            EXPECT_EQ(Test_ReadFile(kBak), doc);
        } else {
            EXPECT_EQ(Test_ReadFile(kPrimary), doc);
        }
    }
}

// ---- reading and updating ------------------------------------------------------------

TEST_F(VeskCore_Config, ReadConfigLoadsOnceAndHandsOutReferences)
{
    json_t *a = nullptr;
    EXPECT_EQ(VeskCore_ReadConfig(&a), 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, g_VeskCore.config);
    EXPECT_EQ(a->refcount, 2u);
    EXPECT_TRUE(fs::exists(kPrimary)) << "the load ran and wrote the default document";

    // Settings by slash path, with the default when absent.
    EXPECT_STREQ(JSON_getString(a, "timezone/TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", nullptr),
                 "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00");
    EXPECT_STREQ(JSON_getString(a, "software/channel", "", nullptr), "stable");

    json_t *b = nullptr;
    const std::string onDisk = Test_ReadFile(kPrimary);
    EXPECT_EQ(VeskCore_ReadConfig(&b), 0);
    EXPECT_EQ(b, a) << "loaded once";
    EXPECT_EQ(Test_ReadFile(kPrimary), onDisk);
    EXPECT_EQ(VeskCore_ReadConfig(nullptr), 0);
    jansson_free(a);
    jansson_free(b);
    EXPECT_EQ(g_VeskCore.config->refcount, 1u) << "the core keeps its own reference";
}

TEST_F(VeskCore_Config, UpdateConfigMergesDeeply)
{
    ASSERT_TRUE(Test_WriteFile(kPrimary, GoodDoc(kNet1)));
    ASSERT_EQ(VeskCore_LoadConfig(), 0);
    json_t *region = json_pack("{s:{s:s}}", "timezone", "region", "Europe/Oslo");
    ASSERT_EQ(VeskCore_UpdateConfig(region), 0);
    json_decref(region);

    json_t *before = nullptr;
    VeskCore_ReadConfig(&before);

    json_t *patch = json_pack("{s:{s:s} s:s s:[i]}", "timezone", "TZ", "EST5EDT,M3.2.0,M11.1.0", "name",
                              "Cabin", "extra", 1);
    ASSERT_EQ(VeskCore_UpdateConfig(patch), 0);
    json_decref(patch);

    json_t *after = nullptr;
    VeskCore_ReadConfig(&after);
    EXPECT_NE(after, before);
    EXPECT_STREQ(JSON_getString(after, "timezone/TZ", "", nullptr), "EST5EDT,M3.2.0,M11.1.0");
    EXPECT_STREQ(JSON_getString(after, "timezone/region", "", nullptr), "Europe/Oslo") << "objects merge";
    EXPECT_STREQ(JSON_getString(after, "name", "", nullptr), "Cabin");
    EXPECT_STREQ(JSON_getString(before, "name", "", nullptr), "Unit") << "an earlier reader's copy is unchanged";
    EXPECT_EQ(json_object_get(before, "timezone/TZ"), nullptr);
    EXPECT_EQ(Loaded(kPrimary).Get("timezone/TZ"), "EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(Loaded(kBak).Get("timezone/region"), "Europe/Oslo");
    jansson_free(before);
    jansson_free(after);

    // Bad patches change nothing.
    const std::string onDisk = Test_ReadFile(kPrimary);
    json_t *current = g_VeskCore.config;
    EXPECT_EQ(VeskCore_UpdateConfig(nullptr), -1);
    json_t *number = json_integer(3);
    EXPECT_EQ(VeskCore_UpdateConfig(number), -1);
    json_decref(number);
    json_t *small = json_pack("{s:s}", "name", "Never");
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(VeskCore_UpdateConfig(small), -3);
    g_WAllocator_Test.failIn = -1;
    json_decref(small);
    EXPECT_EQ(g_VeskCore.config, current);
    EXPECT_EQ(Test_ReadFile(kPrimary), onDisk);
}

// ---- writes that fail ----------------------------------------------------------------

TEST_F(VeskCore_Config, FailedWritesLeaveTheFiles)
{
    const std::string settingsLost = "ERR VeskCore Settings will not persist; the stored config is untouched";
    struct Row {
        const char *name;
        std::function<void()> breakIt;
        std::vector<std::string> lines;
        bool bigDocument;        // a document larger than the size limit
        rlim_t sizeLimit;        // 0 = none
        Content primaryAfter, tmpAfter, bakAfter;
    };
    const std::vector<Row> rows = {
        {"ScratchIsAFolder", [] { MakeFolder(kTmp); },
         {"ERR VeskCore Could not open \"config.json.tmp\" for writing: Is a directory — settings will not "
          "persist. Is the volume mounted?"},
         false, 0, Good1, Folder, Good2},
        {"SerializeFails", [] {},
         {"ERR VeskCore Could not serialize the config to \"config.json.tmp\" (-1)", settingsLost}, true, 1000,
         Good1, None, Good2},
        // The document fits the stream's buffer, so the limit shows at the flush.
        {"FlushFails", [] {}, {"ERR VeskCore fflush(\"config.json.tmp\") failed: File too large", settingsLost},
         false, 4, Good1, None, Good2},
        {"DemoteRefused", [] { fs::remove(kBak); MakeFolder(kBak); },
         {"ERR VeskCore Could not demote \"config.json\" — settings will not persist"}, false, 0, Good1, None,
         Folder},
        {"PromoteRefused", [] { fs::remove(kPrimary); MakeFolder(kPrimary); },
         {"ERR VeskCore Could not promote \"config.json.tmp\" — recovery picks it up on the next boot"}, false, 0,
         Folder, Any, Good2},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RemoveFiles();
        jansson_free(g_VeskCore.config);
        g_VeskCore.config = nullptr;
        LoadGood();
        row.breakIt();

        json_t *doc = json_deep_copy(g_VeskCore.config);
        json_object_set_new(doc, "name", json_string("Changed"));
        if (row.bigDocument)
            json_object_set_new(doc, "filler", json_string(std::string(20000, 'x').c_str()));
        int r;
        {
            std::unique_ptr<FileSizeLimit> limit;
            if (row.sizeLimit)
                limit = std::make_unique<FileSizeLimit>(row.sizeLimit);
            r = VeskCore_WriteConfig(doc);
        }
        EXPECT_EQ(r, -2);
        EXPECT_EQ(g_VeskCore.config, doc) << "the given document replaces the core's, written or not";
        json_decref(doc);
        for (const std::string &line : row.lines)
            EXPECT_TRUE(Logged(line)) << line << "\n" << Join(s_Lines);

        Check(kPrimary, row.primaryAfter);
        Check(kTmp, row.tmpAfter);
        Check(kBak, row.bakAfter);
        EXPECT_FALSE(fs::exists(kCorrupt));
    }

    // The promote's scratch copy is whole, and the next load takes it.
    EXPECT_EQ(Loaded(kTmp).Get("name"), "Changed");
    fs::remove_all(kPrimary);
    s_Lines.clear();
    ASSERT_EQ(VeskCore_LoadConfig(), 0);
    EXPECT_TRUE(Logged("ERR VeskCore Recovered the config from a fallback copy (primary was missing) — "
                       "rewriting the primary"))
        << Join(s_Lines);
    EXPECT_EQ(Loaded(kPrimary).Get("name"), "Changed");
    EXPECT_FALSE(fs::exists(kTmp));
}

// The scratch copy is the only copy of the newest settings: when it cannot
// take the name, it is neither written again nor replaced this boot.
TEST_F(VeskCore_Config, AScratchCopyThatCannotBePromotedIsLeftAlone)
{
    ASSERT_TRUE(Test_WriteFile(kTmp, GoodDoc(kNet2, "Newer")));
    ASSERT_TRUE(Test_WriteFile(kBak, GoodDoc(kNet1)));
    const std::string newest = Test_ReadFile(kTmp);
    g_File_StepHook = [](FileStep step, const char *) { return step == FileStep_Rename ? EIO : 0; };
    ASSERT_EQ(VeskCore_LoadConfig(), 0);
    EXPECT_EQ(CoreNetwork(), kNet2);
    EXPECT_EQ(CoreGet("name"), "Newer");
    EXPECT_TRUE(Logged("ERR VeskCore Could not promote \"config.json.tmp\" — running on it this boot")) << Join(s_Lines);
    g_File_StepHook = nullptr;
    EXPECT_EQ(VeskCore_SetNetworkId(ParseNet(kNet1).data), -2);
    EXPECT_EQ(Test_ReadFile(kTmp), newest);
    EXPECT_FALSE(fs::exists(kPrimary));
    Check(kBak, Good1);

    // The next boot promotes it.
    ASSERT_EQ(VeskCore_LoadConfig(), 0);
    Check(kPrimary, Good2);
    EXPECT_FALSE(fs::exists(kTmp));
    Check(kBak, Good1);
}

TEST_F(VeskCore_Config, WriteConfigDocumentChoice)
{
    // No document at all: the default one is made and written.
    EXPECT_EQ(VeskCore_WriteConfig(nullptr), 0);
    ASSERT_NE(g_VeskCore.config, nullptr);
    EXPECT_EQ(Loaded(kPrimary).Get("name"), "QTR05");
    EXPECT_EQ(Loaded(kPrimary).Get("network"), CoreNetwork());

    // A value that is not an object is no document; nothing changes.
    json_t *current = g_VeskCore.config;
    const std::string onDisk = Test_ReadFile(kPrimary);
    json_t *list = json_array();
    EXPECT_EQ(VeskCore_WriteConfig(list), -1);
    json_decref(list);
    EXPECT_EQ(g_VeskCore.config, current);
    EXPECT_EQ(Test_ReadFile(kPrimary), onDisk);

    // A given document becomes the core's; the caller keeps its reference.
    json_t *doc = json_pack("{s:s}", "name", "Given");
    EXPECT_EQ(VeskCore_WriteConfig(doc), 0);
    EXPECT_EQ(g_VeskCore.config, doc);
    EXPECT_EQ(doc->refcount, 2u);
    json_decref(doc);
    EXPECT_EQ(Test_ReadFile(kBak), onDisk);
    EXPECT_EQ(Loaded(kPrimary).Get("name"), "Given");
}

// A stored file that cannot be read is not replaced by the defaults later in
// the same run either: the defaults live in memory only.
TEST_F(VeskCore_Config, UnreadableStoreIsNeverOverwritten)
{
    MakeFolder(kPrimary);
    ASSERT_EQ(VeskCore_LoadConfig(), 0);
    s_Lines.clear();

    EXPECT_EQ(VeskCore_SetLogLevel(VLOG_ERR), -2);
    EXPECT_TRUE(Logged("ERR VeskCore Settings will not persist; the stored config is untouched")) << Join(s_Lines);
    EXPECT_TRUE(Logged("WRN VeskCore Log level not persisted (-2) — keeping the current level")) << Join(s_Lines);
    json_t *patch = json_pack("{s:s}", "name", "Cabin");
    EXPECT_EQ(VeskCore_UpdateConfig(patch), -2);
    json_decref(patch);
    EXPECT_EQ(CoreGet("name"), "Cabin") << "the change is kept in memory";
    EXPECT_TRUE(fs::is_directory(std::string(kPrimary) + "/inner"));
    EXPECT_FALSE(fs::exists(kTmp));
    EXPECT_FALSE(fs::exists(kBak));

    // Once the store reads again, the next load writes as usual.
    fs::remove_all(kPrimary);
    ASSERT_EQ(VeskCore_LoadConfig(), 0);
    EXPECT_TRUE(fs::exists(kPrimary));
}

// ---- log level and network id setters ------------------------------------------------------

TEST_F(VeskCore_Config, SetLogLevel)
{
    LoadGood();
    struct Row {
        int level;
        int result;
    };
    const Row rows[] = {
        {-1, -1}, {VLOG_TRC, -1}, {VLOG_DBG, -1}, {VLOG_INF, -1}, {VLOG_OFF, -1}, {99, -1},
        {VLOG_FTL, 0}, {VLOG_ERR, 0}, {VLOG_WRN, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.level);
        const std::string onDisk = Test_ReadFile(kPrimary);
        int globalBefore = VLog_GetGlobalLevel();
        EXPECT_EQ(VeskCore_SetLogLevel(row.level), row.result);
        if (row.result == 0) {
            EXPECT_EQ(VLog_GetGlobalLevel(), row.level);
            EXPECT_EQ(Loaded(kPrimary).Get("log/level"), VLog_LevelString(row.level));
            EXPECT_EQ(CoreGet("log/level"), VLog_LevelString(row.level));
        } else {
            EXPECT_EQ(VLog_GetGlobalLevel(), globalBefore);
            EXPECT_EQ(Test_ReadFile(kPrimary), onDisk);
        }
    }

    // A failed write puts the previous document back and keeps the level.
    VLog_SetGlobalLevel(VLOG_WRN);
    json_t *previous = g_VeskCore.config;
    const std::string onDisk = Test_ReadFile(kPrimary);
    MakeFolder(kTmp);
    s_Lines.clear();
    EXPECT_EQ(VeskCore_SetLogLevel(VLOG_ERR), -2);
    EXPECT_TRUE(Logged("WRN VeskCore Log level not persisted (-2) — keeping the current level")) << Join(s_Lines);
    EXPECT_EQ(g_VeskCore.config, previous);
    EXPECT_EQ(CoreGet("log/level"), "WRN");
    EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_WRN);
    EXPECT_EQ(Test_ReadFile(kPrimary), onDisk);
    fs::remove_all(kTmp);

    // Out of memory while copying.
    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(VeskCore_SetLogLevel(VLOG_ERR), -3);
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(g_VeskCore.config, previous);
    EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_WRN);
}

TEST_F(VeskCore_Config, SetNetworkId)
{
    LoadGood();
    const std::string onDisk = Test_ReadFile(kPrimary);
    json_t *previous = g_VeskCore.config;

    // Refused: nothing changes, nothing is logged.
    const uint8_t zero[16] = {};
    EXPECT_EQ(VeskCore_SetNetworkId(nullptr), -1);
    EXPECT_EQ(VeskCore_SetNetworkId(zero), -1);
    EXPECT_EQ(CoreNetwork(), kNet1);
    EXPECT_EQ(g_VeskCore.config, previous);
    EXPECT_EQ(Test_ReadFile(kPrimary), onDisk);
    EXPECT_TRUE(s_Lines.empty()) << Join(s_Lines);

    // A failed write brings back the document and the network id.
    const uuid next = ParseNet(kNet2);
    MakeFolder(kTmp);
    EXPECT_EQ(VeskCore_SetNetworkId(next.data), -2);
    EXPECT_TRUE(Logged("WRN VeskCore Network change not persisted (-2) — keeping the current network"))
        << Join(s_Lines);
    EXPECT_EQ(CoreNetwork(), kNet1);
    EXPECT_EQ(g_VeskCore.config, previous);
    EXPECT_EQ(CoreGet("network"), kNet1);
    EXPECT_EQ(Test_ReadFile(kPrimary), onDisk);
    fs::remove_all(kTmp);

    g_WAllocator_Test.failIn = 0;
    EXPECT_EQ(VeskCore_SetNetworkId(next.data), -3);
    g_WAllocator_Test.failIn = -1;
    EXPECT_EQ(CoreNetwork(), kNet1);

    // Accepted: the core, the document and the file agree; the old file is the backup.
    EXPECT_EQ(VeskCore_SetNetworkId(next.data), 0);
    EXPECT_EQ(CoreNetwork(), kNet2);
    EXPECT_EQ(CoreGet("network"), kNet2);
    EXPECT_EQ(Loaded(kPrimary).Get("network"), kNet2);
    EXPECT_EQ(Test_ReadFile(kBak), onDisk);

    // The next start keeps it.
    ComValue_Clear(&g_VeskCore.networkId);
    ASSERT_EQ(VeskCore_LoadConfig(), 0);
    EXPECT_EQ(CoreNetwork(), kNet2);
}

// ---- one file --------------------------------------------------------------------------

TEST_F(VeskCore_Config, LoadConfigFile)
{
    struct Row {
        const char *name;
        const char *content;  // none = no file; "" with folder = a folder
        bool folder;
        int result;
        const char *line;     // the ERR line, or none
    };
    const Row rows[] = {
        {"Missing", nullptr, false, 1, nullptr},
        {"Object", "{\"a\": 1}", false, 0, nullptr},
        {"Truncated", "{\n \"a\": 1,\n \"b\": ", false, -1, "ERR VeskCore \"x.json\" exists but does not parse: "},
        {"Empty", "", false, -1, "ERR VeskCore \"x.json\" exists but does not parse: "},
        {"Array", "[1, 2]", false, -1,
         "ERR VeskCore \"x.json\" exists but does not parse: not a JSON object (line 1)"},
        {"Folder", nullptr, true, -2,
         "ERR VeskCore Could not open \"x.json\": Is a directory — NOT treating it as absent"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all("x.json");
        if (row.folder) {
            MakeFolder("x.json");
        } else if (row.content) {
            ASSERT_TRUE(Test_WriteFile("x.json", row.content));
        }
        s_Lines.clear();
        json_t *doc = reinterpret_cast<json_t *>(1);
        EXPECT_EQ(VeskCore_LoadConfigFile("x.json", &doc), row.result);
        EXPECT_EQ(doc != nullptr, row.result == 0);
        if (row.line)
            EXPECT_TRUE(LoggedPrefix(row.line)) << Join(s_Lines);
        else
            EXPECT_TRUE(s_Lines.empty()) << Join(s_Lines);
        json_decref(doc);
    }
    // The parser's line is reported.
    fs::remove_all("x.json");
    ASSERT_TRUE(Test_WriteFile("x.json", "{\n \"a\": 1,\n \"b\": }"));
    s_Lines.clear();
    json_t *doc = nullptr;
    EXPECT_EQ(VeskCore_LoadConfigFile("x.json", &doc), -1);
    ASSERT_EQ(s_Lines.size(), 1u);
    EXPECT_NE(s_Lines[0].find(" (line 3)"), std::string::npos) << s_Lines[0];
    fs::remove_all("x.json");

    EXPECT_EQ(VeskCore_LoadConfigFile(nullptr, &doc), -3);
    EXPECT_EQ(VeskCore_LoadConfigFile("x.json", nullptr), -3);
}

// Content bundles made outside the unit (tests/peers/bundle_maker.py:
// Python's zipfile and json, openssl's signatures) under a test master key:
// what a good bundle registers, each refusal with its log line, members that
// fail on their own, the folder scan at start, the small helpers, and the
// factory-default seed.

#include "Libs/Bundles/Bundles.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Halvoria/Oled/OledService.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Services/Services.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/uuid.h"

#include "tests/peers/auth_Server.h"
#include "tests/peers/cert_Peers.h"
#include "tests/peers/key_Peers.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/LogicHarness.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestPeer.h"
#include "tests/support/TestSupport.h"

#include <jansson.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kBundleId[] = "c0000000-0000-4000-8000-00000000000b";
const char kLogicId[] = "b0000000-0000-4000-8000-000000000001";
const char kOtherLogicId[] = "b0000000-0000-4000-8000-000000000002";
const char kPublisherId[] = "70757062-6c69-4000-8000-000000000001";

std::string LogicDoc(const std::string &id, const std::string &name = "")
{
    return R"({"version": 3, "id": ")" + id + R"(")" + (name.empty() ? "" : R"(, "name": ")" + name + R"(")") +
           R"(, "block": [{"id": 1, "type": 4, "uuid": "00000000-0000-4000-8000-000000000001",
              "constant": {"Scope": 3, "Name": "out", "Value": 20}}]})";
}

const char kOwnerId[] = "0a0a0a0a-1111-4222-8333-444444444444";

class BundlesTest : public LogicTest {
protected:
    // The owner's key, made once for the binary, before any test counts its
    // blocks.
    static void SetUpTestSuite() { (void)AuthKeys_Private(kOwnerId); }

    LogicHarness::Options HarnessOptions() const override
    {
        LogicHarness::Options o;
        o.devices = true;
        o.engine = false;
        return o;
    }
    void SetUp() override
    {
        LogicTest::SetUp();
        std::error_code ec;
        fs::remove_all("bundles", ec);
        ASSERT_EQ(0, Services_InitializeGlobal());
        ASSERT_EQ(0, LogicsService_Initialize());
        ASSERT_EQ(0, OledService_Initialize());
        master = &CertPeer_InstallTestMaster();
        publisher = &CertPeer_OpensslKey("publisher", 2048);
        CertPeer_Wanted publisherRecord;
        publisherRecord.id = kPublisherId;
        publisherRecord.key = publisher;
        publisherRecord.signerId = CertPeer_MASTER_ID;
        publisherRecord.signer = master;
        publisherRecord.keyType = 0;  // a type the ownership system gives no meaning
        CertPeer_Wanted unsigned_ = publisherRecord;
        unsigned_.signerId.clear();
        unsigned_.signer = nullptr;
        CertPeer_Wanted stranger = publisherRecord;
        stranger.signer = &CertPeer_OpensslKey("stranger", 2048);
        std::vector<CertPeer_Wanted> wanted{publisherRecord, unsigned_, stranger};
        for (int type : {1, 2, 4}) {  // a device's, an owner's and a share recipient's key
            CertPeer_Wanted typed = publisherRecord;
            typed.keyType = type;
            wanted.push_back(typed);
        }
        const auto records = CertPeer_Records(wanted);
        auto hex = [&](size_t i) { return Test_ToHex(records[i].data(), records[i].size()); };
        certified = hex(0);
        uncertified = hex(1);
        foreign = hex(2);
        device = hex(3);
        owner = hex(4);
        share = hex(5);
        fs::create_directories("bundles");
        g_TestLog_TagLines.clear();
    }
    void TearDown() override
    {
        Bundles_Dispose();
        OledService_Dispose();
        LogicsService_Dispose();
        Services_DisposeGlobal();
        (void)ComPublicKey_SetMasterRecord(nullptr, 0);
        LogicTest::TearDown();
    }

    // A request of the maker with a good key, signer and manifest; the
    // caller changes what it tries.
    json_t *Request(const std::string &out)
    {
        return json_pack("{ss ss ss s{ss ss ss ss ss sb s[s]}}", "out", out.c_str(), "key", certified.c_str(), "pem",
                         publisher->pem.c_str(), "manifest", "uuid", kBundleId, "name", "Heating", "version", "1.2.3",
                         "description", "A boiler", "entry", "main", "autostart", 1, "authors", "Ada");
    }
    static void AddMember(json_t *request, const std::string &path, const std::string &text)
    {
        json_t *members = json_object_get(request, "members");
        if (!members) {
            members = json_array();
            json_object_set_new(request, "members", members);
        }
        json_array_append_new(members, json_pack("{ssss}", "path", path.c_str(), "text", text.c_str()));
    }
    static std::string Make(json_t *request)
    {
        json_t *requests = json_array();
        json_array_append_new(requests, request);
        json_t *answers = KeyPeer_RunModule("bundle_maker", requests);
        json_decref(requests);
        json_t *a = json_array_get(answers, 0);
        EXPECT_EQ(nullptr, json_object_get(a, "error")) << KeyPeer_String(a, "error");
        const std::string path = KeyPeer_String(a, "path");
        json_decref(answers);
        return path;
    }
    // Installs the file with the configured master.
    static int Install(const std::string &path, Bundle **out = nullptr)
    {
        uuid id;
        (void)ComPublicKey_GetMasterUUID(&id);
        ComPublicKey *key = nullptr;
        EXPECT_EQ(1, ComPublicKey_InitializePtr(id.text, 0, &key));
        const int r = Bundles_ProcessFile(path.c_str(), key, out);
        ComPublicKey_DisposePtr(&key);
        return r;
    }
    static VirtualDevice *Device(const char *id)
    {
        VirtualDevice *d = nullptr;
        return VirtualManager_GetDeviceByID(id, &d) == 0 ? d : nullptr;
    }
    static const OledPage *Page(const char *pageId)
    {
        for (LinkedListNode *n = g_OledService->pages.first; n; n = n->next) {
            auto *p = (const OledPage *)n->item;
            if (std::string(p->pageId) == pageId)
                return p;
        }
        return nullptr;
    }
    static std::string PointOf(const OledPage *page, size_t element)
    {
        return json_string_value(
            json_object_get(json_array_get(json_object_get(page->document, "elements"), element), "point"));
    }

public:
    const CertPeer_Key *master = nullptr;
    const CertPeer_Key *publisher = nullptr;
    std::string certified, uncertified, foreign, device, owner, share;  // key records, hex
};

TEST_F(BundlesTest, AGoodBundleRegistersItsApplicationsPagesAndFonts)
{
    json_t *r = Request("bundles/heating.bundle");
    json_object_set_new(json_object_get(r, "manifest"), "uuid", json_string("C0000000-0000-4000-8000-00000000000B"));
    json_array_append_new(json_object_get(json_object_get(r, "manifest"), "authors"), json_string(""));
    json_array_append_new(json_object_get(json_object_get(r, "manifest"), "authors"), json_integer(7));
    AddMember(r, "apps/Boiler.main.logic", LogicDoc(kLogicId));
    AddMember(r, "apps/Pump.LOGIC", LogicDoc(kOtherLogicId, "Circulation"));
    AddMember(r, "pages/main.oled",
              R"({"id": "main", "name": "Boiler", "elements": [
                   {"point": "Boiler.main.out"}, {"point": "Boiler.out"},
                   {"point": "Pump.out"}, {"point": "7d1e9a30-5c2b-4f41-9e0a-2b6c8d4f1a55.Boiler.main"},
                   {"point": ""}, {"text": "no point"}, "not an object"]})");
    AddMember(r, "fonts/Big.font", "font bytes");
    AddMember(r, "readme.txt", "ignored");
    json_object_set_new(r, "directories", json_pack("[s]", "apps/"));
    const std::string path = Make(r);
    Bundle *b = nullptr;
    ASSERT_EQ(0, Install(path, &b));
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(b, Bundles_FindByID(kBundleId));
    EXPECT_STREQ("Heating", b->name);
    EXPECT_STREQ("1.2.3", b->version);
    EXPECT_STREQ("A boiler", b->description);
    EXPECT_STREQ("main", b->entry);
    EXPECT_STREQ("bundles/heating.bundle", b->path);
    EXPECT_EQ(1, b->autostart);
    ASSERT_EQ(1, b->authorCount) << "empty and non-text authors are skipped";
    EXPECT_STREQ("Ada", b->authors[0]);
    EXPECT_EQ(2, b->logicIds.count);

    // The applications: one named by its file (up to its last dot), one by
    // its document.
    ASSERT_NE(nullptr, Device(kLogicId));
    EXPECT_STREQ("Boiler.main", jansson_readString(Device(kLogicId)->document, "name"));
    ASSERT_NE(nullptr, Device(kOtherLogicId));
    EXPECT_STREQ("Circulation", jansson_readString(Device(kOtherLogicId)->document, "name"));

    // The page: a point named by a logic file becomes the application's id;
    // one named by no logic file, or by a device id, stays.
    const OledPage *page = Page("main");
    ASSERT_NE(nullptr, page);
    EXPECT_STREQ(kBundleId, page->bundleId);
    EXPECT_EQ(std::string(kLogicId) + ".out", PointOf(page, 0));
    EXPECT_EQ("Boiler.out", PointOf(page, 1));
    EXPECT_EQ(std::string(kOtherLogicId) + ".out", PointOf(page, 2));
    EXPECT_EQ("7d1e9a30-5c2b-4f41-9e0a-2b6c8d4f1a55.Boiler.main", PointOf(page, 3));
    EXPECT_EQ(1, TestLog_CountTagLines("Bundles|bundle " + std::string(kBundleId) +
                                       ": .oled point 'Boiler.out' — no .logic named matching its prefix"));

    // Info-ZIP's listing has the members the unit took: two applications,
    // a page and a font, besides the three fixed members and the rest.
    if (access("/usr/bin/unzip", X_OK) != 0)
        TEST_PEER_MISSING() << "unzip (Debian package unzip) is missing";
    std::string listing;
    if (FILE *p = popen(("/usr/bin/unzip -Z1 " + path).c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof line, p))
            listing += line;
        pclose(p);
    }
    EXPECT_EQ("apps/\npublickey.cpk\nmanifest.json\nsignature.bin\napps/Boiler.main.logic\napps/Pump.LOGIC\n"
              "pages/main.oled\nfonts/Big.font\nreadme.txt\n",
              listing);

    // The font, by its name.
    ASSERT_EQ(1, g_OledService->fonts.count);
    auto *font = (const OledFont *)g_OledService->fonts.first->item;
    EXPECT_STREQ("Big", font->name);
    EXPECT_EQ(std::string("font bytes"), std::string((const char *)font->bytes, font->size));

    // Removing it takes its applications, pages and fonts along; its file stays.
    Bundles_UnregisterLogicsAndRemove(b);
    EXPECT_EQ(nullptr, Bundles_FindByID(kBundleId));
    EXPECT_EQ(nullptr, Device(kLogicId));
    EXPECT_EQ(nullptr, Device(kOtherLogicId));
    EXPECT_EQ(nullptr, Page("main"));
    EXPECT_EQ(0, g_OledService->fonts.count);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(BundlesTest, EachRefusalHasItsCodeAndLineAndRegistersNothing)
{
    struct Case {
        const char *what;
        void (*change)(json_t *r, const BundlesTest &t);
        int code;
        const char *line;  // after "bundle \"<path>\": "
    };
    const Case cases[] = {
        {"no key", [](json_t *r, const BundlesTest &) { json_object_set_new(r, "omit", json_pack("[s]", "publickey.cpk")); },
         -3, "missing publickey.cpk"},
        {"no manifest", [](json_t *r, const BundlesTest &) { json_object_set_new(r, "omit", json_pack("[s]", "manifest.json")); },
         -4, "missing manifest.json"},
        {"no signature", [](json_t *r, const BundlesTest &) { json_object_set_new(r, "omit", json_pack("[s]", "signature.bin")); },
         -5, "missing signature.bin"},
        {"a key that does not parse", [](json_t *r, const BundlesTest &) { json_object_set_new(r, "key", json_string("0102")); },
         -7, "ComPublicKey_FromBytes failed"},
        {"a key without certificate",
         [](json_t *r, const BundlesTest &t) { json_object_set_new(r, "key", json_string(t.uncertified.c_str())); }, -8,
         "publisher key is not signed by the VeskSystem master key"},
        {"a key certified by another key",
         [](json_t *r, const BundlesTest &t) { json_object_set_new(r, "key", json_string(t.foreign.c_str())); }, -9,
         "publisher key failed verification against VeskSystem master key"},
        {"a manifest signed by another key",
         [](json_t *r, const BundlesTest &) {
             json_object_set_new(r, "pem", json_string(CertPeer_OpensslKey("stranger", 2048).pem.c_str()));
         },
         -10, "manifest.json signature verification failed"},
        {"a signature of other bytes",
         [](json_t *r, const BundlesTest &) { json_object_set_new(r, "signature", json_string(std::string(512, 'a').c_str())); },
         -10, "manifest.json signature verification failed"},
        {"a manifest that is not JSON",
         [](json_t *r, const BundlesTest &) { json_object_set_new(r, "manifest_text", json_string("{\"uuid\": ")); }, -11,
         "manifest.json parse failed at line 1"},
        {"no files", [](json_t *r, const BundlesTest &) { json_object_set_new(r, "manifest_text", json_string(R"({"uuid": "x"})")); },
         -12, "manifest.json missing files[]"},
        {"files not an array",
         [](json_t *r, const BundlesTest &) { json_object_set_new(r, "manifest_text", json_string(R"({"uuid": "x", "files": {}})")); },
         -12, "manifest.json missing files[]"},
        {"an empty uuid",
         [](json_t *r, const BundlesTest &) { json_object_set_new(r, "manifest_text", json_string(R"({"uuid": "", "files": []})")); },
         -14, "manifest missing required uuid"},
        {"a uuid that leaves the folder",
         [](json_t *r, const BundlesTest &) {
             json_object_set_new(r, "manifest_text", json_string(R"({"uuid": "../../etc/x", "files": []})"));
         },
         -16, "manifest uuid is not a uuid"},
        {"a uuid with a separator",
         [](json_t *r, const BundlesTest &) {
             json_object_set_new(r, "manifest_text",
                                 json_string(R"({"uuid": "c0000000-0000-4000-8000-00000000000b/a", "files": []})"));
         },
         -16, "manifest uuid is not a uuid"},
        {"an owner's key", [](json_t *r, const BundlesTest &t) { json_object_set_new(r, "key", json_string(t.owner.c_str())); },
         -18, "publisher key is a owner key"},
        {"a device's key", [](json_t *r, const BundlesTest &t) { json_object_set_new(r, "key", json_string(t.device.c_str())); },
         -18, "publisher key is a device key"},
        {"a share recipient's key", [](json_t *r, const BundlesTest &t) { json_object_set_new(r, "key", json_string(t.share.c_str())); },
         -18, "publisher key is a share recipient's key"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "bundles/refused-" + std::to_string(n++) + ".bundle";
        json_t *r = Request(path);
        AddMember(r, "a.logic", LogicDoc(kLogicId));
        c.change(r, *this);
        Make(r);
        g_TestLog_TagLines.clear();
        Bundle *b = reinterpret_cast<Bundle *>(1);
        EXPECT_EQ(c.code, Install(path, &b));
        EXPECT_EQ(nullptr, b);
        EXPECT_EQ(1, TestLog_CountTagLines("Bundles|bundle \"" + path + "\": " + c.line));
        EXPECT_EQ(nullptr, Device(kLogicId));
        EXPECT_EQ(nullptr, Bundles_FindByID(kBundleId));
    }
    // A file that is no zip, and no master key.
    ASSERT_TRUE(Test_WriteFile("bundles/plain.bundle", "PK but not a zip"));
    EXPECT_EQ(-2, Install("bundles/plain.bundle"));
    EXPECT_EQ(1, TestLog_CountTagLines("Bundles|bundle \"bundles/plain.bundle\": mz_zip_reader_init_file failed"));
    EXPECT_EQ(-1, Bundles_ProcessFile("bundles/plain.bundle", nullptr, nullptr));
    // A good bundle cut short, and one whose directory claims more entries
    // than it holds.
    json_t *whole = Request("bundles/whole.bundle");
    AddMember(whole, "a.logic", LogicDoc(kLogicId));
    const std::string bytes = Test_ReadFile(Make(whole));
    ASSERT_TRUE(Test_WriteFile("bundles/cut.bundle", bytes.substr(0, bytes.size() - 30)));
    EXPECT_EQ(-2, Install("bundles/cut.bundle"));
    std::string counted = bytes;
    const size_t end = counted.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(std::string::npos, end);
    counted[end + 8] = (char)(counted[end + 8] + 1);   // entries on this disk
    counted[end + 10] = (char)(counted[end + 10] + 1); // entries in all
    ASSERT_TRUE(Test_WriteFile("bundles/counted.bundle", counted));
    g_TestLog_TagLines.clear();
    EXPECT_EQ(-2, Install("bundles/counted.bundle"));
    EXPECT_EQ(nullptr, Device(kLogicId));
    // The same id twice.
    json_t *r = Request("bundles/one.bundle");
    Make(r);
    ASSERT_EQ(0, Install("bundles/one.bundle"));
    EXPECT_EQ(-15, Install("bundles/one.bundle"));
    EXPECT_EQ(1, TestLog_CountTagLines("Bundles|bundle \"bundles/one.bundle\": id " + std::string(kBundleId) +
                                       " already installed"));
}

// Members that fail on their own are skipped, each with its line; the bundle
// installs.
TEST_F(BundlesTest, MembersThatFailAreSkippedAndTheBundleStillInstalls)
{
    json_t *r = Request("bundles/members.bundle");
    AddMember(r, "unlisted.logic", LogicDoc(kLogicId));
    AddMember(r, "not-json.logic", "{");
    AddMember(r, "no-id.logic", R"({"name": "x"})");
    AddMember(r, ".logic", LogicDoc(kOtherLogicId));  // no name, and none to take from the file
    AddMember(r, "no-id.oled", R"({"elements": []})");
    AddMember(r, "bomb.font", std::string(Bundles_FONT_MAX + 1, 'x'));   // inflates past its bound
    AddMember(r, "big.logic", std::string(Bundles_LOGIC_MAX + 1, ' '));  // and so does an application
    const std::string longName = std::string(1100, 'a') + ".logic";  // longer than any path the unit takes
    AddMember(r, longName, LogicDoc(kLogicId));
    json_t *members = json_object_get(r, "members");
    json_object_set_new(json_array_get(members, 0), "list", json_false());
    Make(r);
    Bundle *b = nullptr;
    ASSERT_EQ(0, Install("bundles/members.bundle", &b));
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0, b->logicIds.count);
    EXPECT_EQ(0, g_OledService->fonts.count);
    EXPECT_EQ(0, g_OledService->pages.count);
    const std::string at = "Bundles|bundle \"bundles/members.bundle\": ";
    EXPECT_EQ(1, TestLog_CountTagLines(at + ".logic file \"unlisted.logic\" not listed in manifest"));
    EXPECT_EQ(1, TestLog_CountTagLines(at + "failed to parse \"not-json.logic\" as JSON at line 1"));
    EXPECT_EQ(1, TestLog_CountTagLines(at + "logic \"no-id.logic\" missing required id"));
    EXPECT_EQ(1, TestLog_CountTagLines(at + "logic \".logic\" has empty name and unusable filename"));
    EXPECT_EQ(1, TestLog_CountTagLines(at + "page \"no-id.oled\" missing required id"));
    EXPECT_EQ(1, TestLog_CountTagLines(at + "\"bomb.font\" is larger than 2097152 bytes, skipped"));
    EXPECT_EQ(1, TestLog_CountTagLines(at + "\"big.logic\" is larger than 4194304 bytes, skipped"));
    EXPECT_EQ(1, TestLog_CountTagLines(at + "a member path of 1106 bytes is too long, skipped"));
}

// A listed member whose bytes are not what the signed manifest says is
// tampering or damage: nothing of the bundle is installed.
TEST_F(BundlesTest, AListedMemberThatIsNotWhatTheManifestSignedInstallsNothing)
{
    struct Case {
        const char *what;
        const char *member;
        const char *change;  // "hash" or "size"
        const char *line;
    };
    const Case cases[] = {
        {"another hash", "b.logic", "hash", "sha256 mismatch for \"b.logic\" (expected 0000"},
        {"a member that holds more than it declares", "c.font", "size", "\"c.font\" is damaged"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "bundles/tampered-" + std::to_string(n++) + ".bundle";
        json_t *r = Request(path);
        AddMember(r, "a.logic", LogicDoc(kLogicId));
        AddMember(r, "p.oled", R"({"id": "main"})");
        AddMember(r, c.member, "twenty bytes of data");
        json_t *last = json_array_get(json_object_get(r, "members"), 2);
        if (std::string(c.change) == "hash")
            json_object_set_new(last, "sha256", json_string(std::string(64, '0').c_str()));
        else
            json_object_set_new(last, "size", json_integer(5));
        Make(r);
        g_TestLog_TagLines.clear();
        EXPECT_EQ(-17, Install(path));
        EXPECT_EQ(1, TestLog_CountTagLines("Bundles|bundle \"" + path + "\": " + c.line));
        EXPECT_EQ(1, TestLog_CountTagLines("nothing of the bundle is installed"));
        EXPECT_EQ(nullptr, Device(kLogicId));
        EXPECT_EQ(0, g_OledService->pages.count);
        EXPECT_EQ(nullptr, Bundles_FindByID(kBundleId));
    }
}

TEST_F(BundlesTest, TheFactorySeedInstallsOnceAndNeverOverAHigherVersion)
{
    auto made = [&](const char *version) {
        json_t *r = Request("seed.zip");
        json_object_set_new(json_object_get(r, "manifest"), "version", json_string(version));
        return Test_ReadFile(Make(r));
    };
    const std::string v1 = made("1.0.0"), v2 = made("1.10.0"), v0 = made("0.9.9");
    const std::string target = std::string("bundles/") + kBundleId + ".bundle";
    auto seed = [](const std::string &bytes) {
        return Bundles_SeedFactoryDefault((const uint8_t *)bytes.data(), (uint32_t)bytes.size());
    };
    auto marker = [] { return Test_ReadFile(Bundles_FACTORY_MARKER); };

    ASSERT_EQ(0, seed(v1));
    EXPECT_EQ(v1, Test_ReadFile(target));
    EXPECT_EQ(std::string("{\n  \"uuid\": \"") + kBundleId + "\",\n  \"version\": \"1.0.0\"\n}", marker());
    EXPECT_FALSE(fs::exists(Bundles_FACTORY_STAGED));
    EXPECT_EQ(1, seed(v1)) << "the marker has it";
    EXPECT_EQ(1, seed(v0)) << "and a lower one";
    EXPECT_EQ(v1, Test_ReadFile(target));
    EXPECT_EQ(0, seed(v2)) << "a higher version replaces it";
    EXPECT_EQ(v2, Test_ReadFile(target));
    EXPECT_NE(std::string::npos, marker().find("\"1.10.0\""));

    // Without a marker, the installed file decides, and the marker is written.
    fs::remove(Bundles_FACTORY_MARKER);
    EXPECT_EQ(1, seed(v1));
    EXPECT_EQ(v2, Test_ReadFile(target));
    EXPECT_NE(std::string::npos, marker().find("\"1.10.0\""));

    // Bytes that are no bundle leave nothing.
    g_TestLog_TagLines.clear();
    EXPECT_EQ(-6, seed("not a zip at all"));
    EXPECT_EQ(1, TestLog_CountTagLines("Bundles|factory default: no readable manifest (peek=-2). Staged file starts "
                                       "6E 6F 74 20 (4 bytes read), embedded blob starts 6E 6F 74 20, wrote 16 of 16. "
                                       "A zip must start 50 4B 03 04."));
    EXPECT_FALSE(fs::exists(Bundles_FACTORY_STAGED));
    EXPECT_EQ(-1, Bundles_SeedFactoryDefault(nullptr, 3));
    // A uuid that is no uuid names no file.
    json_t *escape = Request("escape.zip");
    json_object_set_new(json_object_get(escape, "manifest"), "uuid", json_string("../escape"));
    EXPECT_EQ(-8, seed(Test_ReadFile(Make(escape))));
    EXPECT_FALSE(fs::exists("escape.bundle"));
    EXPECT_FALSE(fs::exists(Bundles_FACTORY_STAGED));
    EXPECT_EQ(v2, Test_ReadFile(target));

    // The seeded bundle installs at start like any other.
    ASSERT_EQ(0, Bundles_Initialize());
    ASSERT_NE(nullptr, Bundles_FindByID(kBundleId));
    EXPECT_STREQ("1.10.0", Bundles_FindByID(kBundleId)->version);
}

// At start every "*.bundle" file of the folder is installed; one id only once.
TEST_F(BundlesTest, TheStartInstallsTheFolderAndEachIdOnce)
{
    json_t *r = Request("bundles/a.bundle");
    AddMember(r, "a.logic", LogicDoc(kLogicId));
    Make(r);
    fs::copy_file("bundles/a.bundle", "bundles/B.BUNDLE");
    fs::copy_file("bundles/a.bundle", "bundles/a.zip");
    fs::create_directories("bundles/folder.bundle");
    ASSERT_TRUE(Test_WriteFile("bundles/damaged.bundle", "x"));
    ASSERT_EQ(0, Bundles_Initialize());
    EXPECT_EQ(1, Bundles_Initialize()) << "once";
    EXPECT_EQ(1, g_Bundles->bundles.count);
    EXPECT_NE(nullptr, Device(kLogicId));
    EXPECT_EQ(1, TestLog_CountTagLines(" already installed"));
    EXPECT_EQ(1, TestLog_CountTagLines("Bundles|bundle \"bundles/damaged.bundle\": mz_zip_reader_init_file failed"));
    EXPECT_EQ(0, TestLog_CountTagLines("a.zip"));
    Bundles_Dispose();

    // A master key that does not load installs nothing, and says so.
    const uint8_t broken[] = {3, 0, 1, 0};
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord(broken, sizeof broken));
    g_TestLog_TagLines.clear();
    ASSERT_EQ(0, Bundles_Initialize());
    EXPECT_EQ(0, g_Bundles->bundles.count);
    EXPECT_EQ(1, TestLog_CountTagLines("— .bundle ingest disabled this boot"));
}

// The example bundle of a local run (examples/example_bundle.py) installs
// under the local test master it comes with, as the unit reads that master
// from its file at start.
TEST_F(BundlesTest, TheExampleBundleInstallsUnderItsLocalMaster)
{
    int code = -1;
    const std::string out = Test_RunPython("import runpy, sys\nsys.argv = ['example_bundle.py', '.']\n"
                                           "runpy.run_path('" VESK_SOURCE_DIR "/examples/example_bundle.py', "
                                           "run_name='__main__')\n",
                                           "", &code);
    ASSERT_EQ(0, code) << out;
    ASSERT_EQ(0, ComPublicKey_LoadMasterFile()) << "the local test master is a master record";
    ASSERT_EQ(0, Bundles_Initialize());
    Bundle *b = Bundles_FindByID("e0000000-0000-4000-8000-0000000000e1");
    ASSERT_NE(nullptr, b);
    const char *logic = "e0000000-0000-4000-8000-000000000001";
    ASSERT_NE(nullptr, Device(logic));
    EXPECT_STREQ("Heating", jansson_readString(Device(logic)->document, "name"));
    const OledPage *page = Page("heating");
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(std::string(logic) + ".Setpoint", PointOf(page, 2));
    EXPECT_EQ(std::string(logic) + ".Supply", PointOf(page, 4));
}

// The session's handler as the cloud meets it before any method is known:
// a request that did not arrive decrypted is refused, one without a text
// method gets nothing, a sender nobody authorised gets -403 and no body.
TEST_F(BundlesTest, TheSessionRefusesWhatDidNotArriveDecryptedAndStrangers)
{
    ASSERT_EQ(0, Bundles_Initialize());
    ComMessage *m = nullptr;
    ASSERT_EQ(0, ComMessage_InitializePtr(ComMessage_Type_Request, 0, &m));
    ASSERT_EQ(0, ComValue_SetString(&m->method, "list", 0));
    json_t *reply = nullptr;
    EXPECT_EQ(-1, Bundles_JSONMessageReceived(g_Bundles, m, nullptr, &reply, 0)) << "not decrypted";
    m->cryptography.AES_Decrypted = 1;
    EXPECT_EQ(0, Bundles_JSONMessageReceived(g_Bundles, m, nullptr, &reply, 0)) << "an unowned unit admits anyone";
    EXPECT_EQ(nullptr, reply) << "and knows no method yet";
    // An owner: the unsigned sender is a stranger now.
    TrustOwners_Start();
    (void)TrustOwners_AddPending(kOwnerId, "a@example.org");
    EXPECT_EQ(-403, Bundles_JSONMessageReceived(g_Bundles, m, nullptr, &reply, 0)) << "nobody signed it";
    EXPECT_EQ(nullptr, reply);
    TrustOwners_Stop();
    ComValue_Clear(&m->method);
    EXPECT_EQ(0, Bundles_JSONMessageReceived(g_Bundles, m, nullptr, &reply, 0)) << "no text method";
    EXPECT_EQ(nullptr, reply);
    ComMessage_DisposePtr(&m);
}

TEST(BundlesHelpers, VersionsNamesAndEndings)
{
    struct Versions {
        const char *a, *b;
        int expected;
    };
    for (const Versions &v : std::vector<Versions>{{"1.10.0", "1.9.9", 1}, {"2", "2.0.0", 0}, {"1.2.3", "1.2.4", -1},
                                                   {"x.1", "0.0.0", 0}, {"1.x.5", "1.0.0", 0}, {nullptr, "0.0.1", -1}, {"3.0", "2.99.99", 1}}) {
        SCOPED_TRACE(std::string(v.a ? v.a : "(none)") + " " + v.b);
        EXPECT_EQ(v.expected, Bundles_CompareVersions(v.a, v.b));
        EXPECT_EQ(-v.expected, Bundles_CompareVersions(v.b, v.a));
    }
    struct Names {
        const char *path;
        size_t size;
        const char *name;
    };
    for (const Names &n : std::vector<Names>{{"dir/Boiler.main.logic", 256, "Boiler.main"},
                                             {"Pump.logic", 256, "Pump"},
                                             {"a/b/.logic", 256, ""},
                                             {"noext", 256, "noext"},
                                             {"dir/abcdef.font", 4, "abc"},
                                             {"dir/", 256, ""}}) {
        SCOPED_TRACE(n.path);
        char buffer[256];
        EXPECT_EQ(*n.name ? 1 : 0, Bundles_AssetNameFromPath(n.path, buffer, n.size));
        EXPECT_STREQ(n.name, buffer);
    }
    EXPECT_EQ(1, Bundles_EndsWithCI("A.LoGiC", ".logic"));
    EXPECT_EQ(0, Bundles_EndsWithCI("logic", ".logic"));
    EXPECT_EQ(0, Bundles_EndsWithCI(nullptr, ".logic"));
    char hex[65];
    Bundles_Sha256Hex((const uint8_t *)"abc", 3, hex);
    EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex);
}

}  // namespace

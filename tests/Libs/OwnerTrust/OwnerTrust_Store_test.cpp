// The trust store: its bytes against an independent writer and reader in
// Python (tests/peers/trust_store.py), every check of the reader, damaged
// files of every length and every single-byte change, the size caps, the
// recovery of the newest valid file of three, and saves that fail at each step
// of the write.

#include "Libs/OwnerTrust/OwnerTrust_Store.h"

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "tests/peers/key_Peers.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Ids are written as 32 hex digits without hyphens because Id() decodes them straight into the 16
// bytes of a uuid. The number in each name is the last digit, and the blob names in Blobs reuse
// it, so owner1 and cert1 both carry kId1.
const char kId1[] = "0a0e0e00000040008000000000000001";
const char kId2[] = "0a0e0e00000040008000000000000002";
const char kId3[] = "0a0e0e00000040008000000000000003";
const char kNil[] = "00000000000000000000000000000000";

// ---- the Python writer and reader ----------------------------------------------------------

// Answers of the Python peer to a batch of requests (each taken over).
std::vector<json_t *> Ask(const std::vector<json_t *> &requests)
{
    // Ownership moves twice here. json_array_append_new takes over each request, so releasing the
    // array also frees the requests, and a caller must not touch them after the call.
    json_t *array = json_array();
    for (json_t *r : requests)
        json_array_append_new(array, r);
    // The whole batch goes to Python in one call. Answers are matched to requests by position, so
    // the order of the requests is the key for reading the result.
    json_t *answers = KeyPeer_RunModule("trust_store", array);
    json_decref(array);
    std::vector<json_t *> out;
    for (size_t i = 0; i < requests.size(); i++) {
        // json_array_get lends its reference, so it is raised before the answers array is released
        // below. A missing answer becomes an empty object, which keeps the result as long as the
        // request list and lets callers index it without a null check. Whoever calls Ask must
        // release each entry.
        json_t *a = answers ? json_incref(json_array_get(answers, i)) : nullptr;
        if (!a)
            a = json_object();
        // A peer error marks the test as failed but the answer is still pushed, so the later
        // answers keep their positions.
        if (json_object_get(a, "error"))
            ADD_FAILURE() << "trust_store.py: " << json_string_value(json_object_get(a, "error"));
        out.push_back(a);
    }
    json_decref(answers);
    return out;
}

Bytes HexOf(json_t *answer, const char *field = "hex")
{
    // A missing or non-string field gives null here and then an empty byte vector, so callers that
    // need real bytes check for emptiness or compare the content. The answer itself is not
    // released.
    const char *hex = json_string_value(json_object_get(answer, field));
    return Test_FromHex(hex ? hex : "");
}

std::string Hex(const Bytes &b)
{
    return Test_ToHex(b);
}

// A key blob request: an Owner key of version 3 unless told otherwise.
json_t *BlobRequest(const char *id, int keyType = 2, int version = 3, bool isSigned = false,
                    const char *mail = "")
{
    // json_pack copies the strings, so temporaries may be passed. The key types used in this file
    // are 2 for Owner, 3 for Account, 4 for Share and 5 for Team; type 0 goes with version 2 for a
    // key without a type.
    json_t *r = json_pack("{s:s s:s s:i s:i s:s}", "op", "key_blob", "id", id, "key_type", keyType, "version",
                          version, "mail", mail);
    // The signature is a constant filler and is not computed over the key. The store tests expect
    // such a blob to be accepted as a certificate, so they say nothing about signature checks.
    if (isSigned)
        json_object_set_new(r, "signature", json_string(std::string(256, 'a').c_str()));
    return r;
}

// Key blobs made by the Python writer, once per binary.
struct Blobs {
    // Records built by the tests hold spans into these vectors, so they have to stay in place for
    // the whole run. That is why they live in a static that is filled once and handed out as
    // const.
    Bytes owner1, cert1, owner2, account2, team3, cert3, share3, v2owner3, nilOwner, account1, owner3;
};
const Blobs &TheBlobs()
{
    static Blobs b;
    static bool made = false;
    if (!made) {
        made = true;
        std::vector<json_t *> a = Ask({
            BlobRequest(kId1, 2, 3, false, "one@example.com"),
            BlobRequest(kId1, 2, 3, true, "one@example.com"),
            BlobRequest(kId2, 2),
            BlobRequest(kId2, 3),
            BlobRequest(kId3, 5),
            BlobRequest(kId3, 5, 3, true),
            BlobRequest(kId3, 4),
            BlobRequest(kId3, 0, 2),
            BlobRequest(kNil, 2),
            BlobRequest(kId1, 3),
            BlobRequest(kId3, 2),
        });
        // The slots stand in the same order as the requests above. For example request 7, kId3
        // with type 0 and version 2, lands in v2owner3. A new blob has to be inserted at the same
        // position in both lists, or the ones after it end up under the wrong name.
        Bytes *slots[] = {&b.owner1, &b.cert1, &b.owner2, &b.account2, &b.team3, &b.cert3,
                          &b.share3, &b.v2owner3, &b.nilOwner, &b.account1, &b.owner3};
        for (size_t i = 0; i < a.size(); i++) {
            *slots[i] = HexOf(a[i]);
            json_decref(a[i]);
        }
    }
    return b;
}

// The span borrows the vector's memory, so the vector must outlive the record and must not grow
// meanwhile. The length is cut to 16 bits; the largest input used here is 16000 bytes, well below
// 65535. An empty vector becomes a null pointer with length 0.
OwnerTrustSpan Span(const Bytes &b)
{
    return {b.empty() ? nullptr : b.data(), (uint16_t)b.size()};
}

Bytes Of(const OwnerTrustSpan &s)
{
    // A null pointer yields no bytes whatever the length says, so a span such as {nullptr, 5} can
    // be passed without being read.
    return s.bytes ? Bytes(s.bytes, s.bytes + s.length) : Bytes{};
}

uuid Id(const char *hex)
{
    uuid u;
    // The decoded vector is a temporary that lives until the end of this statement, which covers
    // the whole call. The hex text must give at least the 16 bytes of an id.
    uuid_Set(&u, Test_FromHex(hex).data());
    return u;
}

// ---- records -------------------------------------------------------------------------------

// Three owners: a verified Team owner with its certificate, a pending Owner
// and a verified Account; shares, rights and a patterned module state.
struct Three {
    // The record's spans point into shares and rights of this same object. A copied Three would
    // carry a record that still points into the source, so it is used in place; copying just the
    // record is fine while the Three it came from is alive.
    Bytes shares = Test_ByteVector(40, 7);
    std::string rights = "0a0e0e00-0000-4000-8000-000000000009#LR!!!;";
    OwnerTrustStoreRecord r;
    Three()
    {
        const Blobs &b = TheBlobs();
        OwnerTrust_Store_RecordDefault(&r);
        // State 2 is what the owners add up to, since at least one of them is verified. The reader
        // recomputes this and refuses a file whose state disagrees with its owners.
        r.state = 2;
        r.sequence = 41;
        r.firstOwnerId = Id(kId3);
        r.firstOwnerKey = Span(b.team3);
        r.firstOwnerCert = Span(b.cert3);
        r.firstOwnerState = 2;
        // The authorising blob follows the owner's state: the certificate for a verified first
        // owner, the key for a pending one. The rows of the round-trip test set it by the same
        // rule.
        r.firstOwnerAuth = r.firstOwnerCert;
        // The values run from 0 to 189 in steps of 3 and do not repeat within the 64 bytes, so a
        // module state read back from a wrong offset shows up in the comparison.
        for (int i = 0; i < 64; i++)
            r.moduleState[i] = (uint8_t)(i * 3);
        r.shares = Span(shares);
        // The length includes the closing zero byte, so the 43 characters make a region of 44
        // bytes.
        r.rights = {(const uint8_t *)rights.c_str(), (uint16_t)(rights.size() + 1)};
        // The count includes the first owner, which has fields of its own. Three owners therefore
        // fill further[0] and further[1], and loops over the further owners run to ownerCount - 1.
        r.ownerCount = 3;
        r.further[0] = {1, Span(b.owner1)};
        r.further[1] = {2, Span(b.account2)};
    }
};

// The Python request that writes the same file.
json_t *StoreRequest(const OwnerTrustStoreRecord &r, int version)
{
    json_t *owners = json_array();
    for (int i = 0; i + 1 < r.ownerCount; i++)
        json_array_append_new(owners, json_pack("{s:i s:s}", "state", r.further[i].state, "key",
                                                Hex(Of(r.further[i].key)).c_str()));
    // A record with a state but a count of 0 is written with a count of 1, so the Python request
    // has to ask for the same. State 1 with count 0 gives 1, while state 0 with count 0 stays 0.
    const int count = r.ownerCount == 0 && r.state != 0 ? 1 : r.ownerCount;
    return json_pack("{s:s s:i s:i s:I s:s s:s s:s s:s s:s s:s s:i s:o}", "op", "build_store", "version", version,
                     "state", r.state, "sequence", (json_int_t)r.sequence, "first_id",
                     Test_ToHex(r.firstOwnerId.data, 16).c_str(), "key", Hex(Of(r.firstOwnerKey)).c_str(), "cert",
                     Hex(Of(r.firstOwnerCert)).c_str(), "module", Test_ToHex(r.moduleState, 64).c_str(), "shares",
                     Hex(Of(r.shares)).c_str(), "rights", Hex(Of(r.rights)).c_str(), "count", count, "owners", owners);
}

Bytes Serialize(const OwnerTrustStoreRecord &r)
{
    // The size is asked for first and the buffer made to fit exactly, so this also checks that
    // both functions agree on the length and that an exact fit is enough. A refused record fails
    // the test and comes back empty.
    const int size = OwnerTrust_Store_RecordSize(&r);
    EXPECT_GT(size, 0);
    Bytes out(size > 0 ? (size_t)size : 0);
    EXPECT_EQ(OwnerTrust_Store_Serialize(&r, out.data(), (uint32_t)out.size()), size);
    return out;
}

// The fields of two records, side by side.
std::string Fields(const OwnerTrustStoreRecord &r)
{
    // Spans are printed as the bytes they point to, because a record that was read back lies in
    // another buffer and its pointers would differ. A field added to the record has to be added
    // here too, or the round trip will not notice its loss.
    std::string s = "state " + std::to_string(r.state) + " seq " + std::to_string(r.sequence) + " count " +
                    std::to_string(r.ownerCount) + " first " + Test_ToHex(r.firstOwnerId.data, 16) + "/" +
                    std::to_string(r.firstOwnerState) + " key " + Hex(Of(r.firstOwnerKey)) + " cert " +
                    Hex(Of(r.firstOwnerCert)) + " auth " + Hex(Of(r.firstOwnerAuth)) + " module " +
                    Test_ToHex(r.moduleState, 64) + " shares " + Hex(Of(r.shares)) + " rights " + Hex(Of(r.rights));
    for (int i = 0; i + 1 < r.ownerCount; i++)
        s += " owner " + std::to_string(r.further[i].state) + "/" + Hex(Of(r.further[i].key));
    return s;
}

// ---- files ---------------------------------------------------------------------------------

bool Exists(const std::string &path)
{
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link counts as present, and so
    // does a folder. Where a test needs a real file it asks is_regular_file instead.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

Bytes Read(const std::string &path)
{
    const std::string s = Test_ReadFile(path);
    return Bytes(s.begin(), s.end());
}

void Write(const std::string &path, const Bytes &bytes)
{
    // The store's folder is removed before each test, so it is made again here. The assertion
    // below ends this helper and not the calling test, which goes on with a failure recorded.
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(Test_WriteFile(path, std::string(bytes.begin(), bytes.end())));
}

// A folder with something in it where the store wants a file.
void Block(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    // The folder is given content so that neither renaming a file over it nor a plain remove can
    // clear the way. Whatever was at the path is gone afterwards, so a test that needs the old
    // file must save its bytes first.
    fs::create_directories(path + "/in-the-way");
}

uint64_t SequenceOf(const Bytes &file)
{
    OwnerTrustStoreRecord r;
    // The store's own reader is used, so asking for the sequence also checks that the file is
    // valid.
    EXPECT_EQ(OwnerTrust_Store_Deserialize(&r, file.data(), (uint32_t)file.size()), 0);
    return r.sequence;
}

class OwnerTrustStore : public ::testing::Test {
public:
    // These are public because the failure test names them through pointers to members such as
    // &OwnerTrustStore::scratch. Each test is a class derived from this one and could not form
    // such a pointer to a protected member of the base.
    std::string primary, backup, scratch;

protected:
    int32_t liveAtStart = 0;

    // The blobs are fetched before the first SetUp counts the allocated blocks, so the Python run
    // does not fall between the two counts of a test.
    static void SetUpTestSuite() { TheBlobs(); }

    void SetUp() override
    {
        // The ownership state is global, so what an earlier test left is dropped before the
        // store's files are removed and the new count is taken.
        OwnerTrust_Dispose();
        primary = OwnerTrust_Store_Path();
        backup = OwnerTrust_Store_BackupPath();
        scratch = OwnerTrust_Store_ScratchPath();
        std::error_code ec;
        fs::remove_all(Platform_Path("/etc/vesk"), ec);
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_Sink);
        g_TestLog_Lines.clear();
        liveAtStart = g_WAllocator_Test.live;
    }
    void TearDown() override
    {
        // The order matters for the count at the end: the ownership state and the log are released
        // first, so that what remains is what the test itself forgot to free. Tests that call
        // OwnerTrust_Store_Load hand its buffer back themselves.
        OwnerTrust_Dispose();
        VLog_Shutdown();
        std::error_code ec;
        fs::remove_all(Platform_Path("/etc/vesk"), ec);
        EXPECT_EQ(g_WAllocator_Test.live, liveAtStart) << "blocks left allocated";
    }

    // Writes a record as a given file with the sequence.
    void Put(const std::string &path, OwnerTrustStoreRecord r, uint64_t sequence)
    {
        // The record is a copy, so the caller's sequence stays as it was and one Three can be
        // stored under several numbers. The copy's spans still point to the caller's bytes.
        r.sequence = sequence;
        Write(path, Serialize(r));
    }
};

// ---- the format ----------------------------------------------------------------------------

TEST_F(OwnerTrustStore, WritesWhatAnIndependentReaderReadsAndReadsItBack)
{
    const Blobs &b = TheBlobs();
    struct Row {
        const char *name;
        std::function<void(OwnerTrustStoreRecord &)> make;
        int version;
    };
    // The last column is the file version the store has to choose. Version 2 is enough for no
    // owner, or for a single Owner or untyped key; an Account key needs version 3 even when it
    // stands alone, and so does the three-owner record added below.
    const Row rows[] = {
        {"no owner", [](OwnerTrustStoreRecord &) {}, 2},
        {"one pending Owner key",
         [&](OwnerTrustStoreRecord &r) {
             r.state = 1, r.ownerCount = 1, r.firstOwnerId = Id(kId1), r.firstOwnerKey = Span(b.owner1);
             r.firstOwnerState = 1, r.firstOwnerAuth = r.firstOwnerKey;
         },
         2},
        {"one verified Owner with its certificate",
         [&](OwnerTrustStoreRecord &r) {
             r.state = 2, r.ownerCount = 1, r.firstOwnerId = Id(kId1), r.firstOwnerKey = Span(b.owner1);
             r.firstOwnerCert = Span(b.cert1), r.firstOwnerState = 2, r.firstOwnerAuth = r.firstOwnerCert;
         },
         2},
        {"one Account owner", [&](OwnerTrustStoreRecord &r) {
             r.state = 1, r.ownerCount = 1, r.firstOwnerId = Id(kId1), r.firstOwnerKey = Span(b.account1);
             r.firstOwnerState = 1, r.firstOwnerAuth = r.firstOwnerKey;
         },
         3},
        {"an untyped version-2 key", [&](OwnerTrustStoreRecord &r) {
             r.state = 1, r.ownerCount = 1, r.firstOwnerId = Id(kId3), r.firstOwnerKey = Span(b.v2owner3);
             r.firstOwnerState = 1, r.firstOwnerAuth = r.firstOwnerKey;
         },
         2},
        {"an old record without an owner count", [&](OwnerTrustStoreRecord &r) {
             // ownerCount is left at its default here while the state says there is an owner. The
             // file gets a count of 1, so the record read back differs from this one in that
             // field.
             r.state = 1, r.firstOwnerId = Id(kId1), r.firstOwnerKey = Span(b.account1);
             r.firstOwnerState = 1, r.firstOwnerAuth = r.firstOwnerKey;
         },
         3},
    };
    std::vector<Bytes> ours;
    std::vector<json_t *> requests;
    // This has to live until the end of the test, since the record appended below keeps spans into
    // it.
    Three three;
    std::vector<OwnerTrustStoreRecord> records;
    for (const Row &row : rows) {
        OwnerTrustStoreRecord r;
        OwnerTrust_Store_RecordDefault(&r);
        r.sequence = 7;
        row.make(r);
        records.push_back(r);
    }
    records.push_back(three.r);
    for (size_t i = 0; i < records.size(); i++) {
        // The appended three-owner record has no row of its own. There are six rows, so index 6
        // falls past them and takes version 3.
        const int version = i < std::size(rows) ? rows[i].version : 3;
        EXPECT_EQ(OwnerTrust_Store_VersionFor(&records[i]), version) << i;
        ours.push_back(Serialize(records[i]));
        requests.push_back(StoreRequest(records[i], version));
    }
    // The parse requests follow all the build requests in the same batch. With 7 records the
    // answers 0 to 6 are built files and 7 to 13 are parsed ones, so the three-owner record at
    // index 6 has its parse answer at 13.
    for (const Bytes &o : ours)
        requests.push_back(json_pack("{s:s s:s}", "op", "parse_store", "hex", Hex(o).c_str()));
    std::vector<json_t *> answers = Ask(requests);
    for (size_t i = 0; i < records.size(); i++) {
        SCOPED_TRACE(i < std::size(rows) ? rows[i].name : "three owners, shares and rights");
        // The comparison runs both ways: Python must build the same bytes from the same values,
        // and below it must find the store's own file consistent. An absent field in an answer
        // counts as false and fails.
        EXPECT_EQ(Hex(ours[i]), Hex(HexOf(answers[i])));
        json_t *parsed = answers[records.size() + i];
        EXPECT_EQ(json_is_true(json_object_get(parsed, "crc_ok")), true);
        EXPECT_EQ(json_is_true(json_object_get(parsed, "exact")), true);
        OwnerTrustStoreRecord back;
        ASSERT_EQ(OwnerTrust_Store_Deserialize(&back, ours[i].data(), (uint32_t)ours[i].size()), 0);
        OwnerTrustStoreRecord expected = records[i];
        if (expected.ownerCount == 0 && expected.state != 0)
            expected.ownerCount = 1;  // read back with the count written for it
        EXPECT_EQ(Fields(back), Fields(expected));
    }
    for (json_t *a : answers)
        json_decref(a);
}

TEST_F(OwnerTrustStore, TheReaderRefusesWhatDoesNotAddUp)
{
    const Blobs &b = TheBlobs();
    auto owner = [](int state, const Bytes &key) { return json_pack("{s:i s:s}", "state", state, "key", Hex(key).c_str()); };
    // A valid version-3 file of three owners, changed by each row.
    auto base = [&]() {
        // The first owner is verified through its certificate, the second is pending and the third
        // verified, which gives state 2. Rows that take away the certificate or change an owner's
        // state shift this sum, and the state check depends on it.
        return json_pack("{s:s s:i s:i s:I s:s s:s s:s s:s s:s s:i s:[o o]}", "op", "build_store", "version", 3,
                         "state", 2, "sequence", (json_int_t)9, "first_id", kId3, "key", Hex(b.team3).c_str(), "cert",
                         Hex(b.cert3).c_str(), "shares", "0102", "rights",
                         Hex(Bytes{'a', 0}).c_str(), "count", 3, "owners", owner(1, b.owner1), owner(2, b.account2));
    };
    auto set = [](json_t *r, const char *key, json_t *value) {
        // The new value is taken over and the same object is returned, which lets the rows nest
        // several changes around one base().
        json_object_set_new(r, key, value);
        return r;
    };
    auto ownerField = [](json_t *r, int i, const char *key, json_t *value) {
        // The index counts further owners, so 0 is the second owner of the file and 1 the third.
        json_object_set_new(json_array_get(json_object_get(r, "owners"), (size_t)i), key, value);
        return r;
    };
    struct Row {
        const char *name;
        json_t *request;
        int result;
    };
    // Two hex digits make a byte, so 2050 digits are 1025 bytes, one over the cap of 1024. The
    // rows use the same arithmetic: 130 digits are a module state of 65 bytes.
    const std::string longBlob(2050, '1');
    // The row that claims state 1 must stay next to last, because its state is set by position
    // after the table. It has a verified further owner, so its owners add up to 2. In the last row
    // nobody is verified, so they add up to 1 while the file says 2. Both give -13.
    Row rows[] = {
        {"three owners", base(), 0},
        {"version 1", json_pack("{s:s s:i s:i s:s s:s s:s}", "op", "build_store", "version", 1, "state", 2, "first_id",
                                kId1, "key", Hex(b.owner1).c_str(), "cert", Hex(b.cert1).c_str()),
         0},
        {"version 2 without owner", json_pack("{s:s s:i s:i}", "op", "build_store", "version", 2, "state", 0), 0},
        {"reserved header bytes are not checked",
         set(set(base(), "reserved", json_string("ffff")), "reserved3", json_integer(7)), 0},
        {"a module state shorter than 64 bytes", set(base(), "module", json_string("0102030405")), 0},
        {"an empty module state", set(base(), "module", json_string("")), 0},
        {"41 bytes", set(json_pack("{s:s s:i s:i}", "op", "build_store", "version", 2, "state", 0), "size",
                         json_integer(41)),
         -2},
        {"16385 bytes", set(set(base(), "shares", json_string(std::string(32768, '0').c_str())), "size",
                            json_integer(16385)),
         -2},
        {"magic", set(base(), "magic", json_string("OTR2")), -3},
        {"version 0", set(base(), "version", json_integer(0)), -4},
        {"version 4", set(base(), "version", json_integer(4)), -4},
        {"state 3", set(base(), "state", json_integer(3)), -5},
        {"owner count 9", set(base(), "count", json_integer(9)), -12},
        {"count 0 with a state", set(set(base(), "count", json_integer(0)), "owners", json_array()), -13},
        {"count 1 without a state", set(set(set(base(), "count", json_integer(1)), "owners", json_array()), "state",
                                        json_integer(0)),
         -13},
        {"module state of 65 bytes", set(base(), "module", json_string(std::string(130, '0').c_str())), -6},
        {"key of 1025 bytes", set(base(), "key", json_string(longBlob.c_str())), -7},
        {"cert of 1025 bytes", set(base(), "cert", json_string(longBlob.c_str())), -7},
        {"rights of 1025 bytes", set(base(), "rights", json_string(longBlob.c_str())), -10},
        {"version 2 with a byte after the rights",
         set(json_pack("{s:s s:i s:i}", "op", "build_store", "version", 2, "state", 0), "extra", json_string("00")),
         -8},
        {"version 2 without its last byte", set(json_pack("{s:s s:i s:i s:s}", "op", "build_store", "version", 2,
                                                          "state", 0, "rights", "6100"),
                                                "size", json_integer(45)),
         -8},
        {"version 3 shorter than its regions", set(base(), "size", json_integer(200)), -8},
        {"no key and no cert", set(set(set(set(base(), "key", json_string("")), "cert", json_string("")), "count",
                                       json_integer(1)),
                                   "owners", json_array()),
         -14},
        {"nil first owner id", set(base(), "first_id", json_string(kNil)), -15},
        {"a further owner cut short", ownerField(base(), 1, "length", json_integer(1000)), -16},
        {"a further owner's reserved byte", ownerField(base(), 0, "reserved", json_integer(1)), -17},
        {"a further owner in state 3", ownerField(base(), 0, "state", json_integer(3)), -18},
        {"a further owner in state 0", ownerField(base(), 0, "state", json_integer(0)), -18},
        {"a further owner without a key", ownerField(base(), 0, "key", json_string("")), -19},
        {"a further owner's key of 1025 bytes", ownerField(base(), 0, "key", json_string(longBlob.c_str())), -19},
        {"a further owner's key does not read", ownerField(base(), 0, "key", json_string("03000100ff")), -24},
        {"a further owner's key of version 2", ownerField(base(), 0, "key", json_string(Hex(b.v2owner3).c_str())),
         -25},
        {"a further owner's key of type Share", ownerField(base(), 0, "key", json_string(Hex(b.share3).c_str())), -25},
        {"a further owner with the nil id", ownerField(base(), 0, "key", json_string(Hex(b.nilOwner).c_str())), -25},
        {"a further owner repeats the first", ownerField(base(), 0, "key", json_string(Hex(b.owner3).c_str())), -26},
        {"two further owners alike", ownerField(base(), 1, "key", json_string(Hex(b.owner1).c_str())), -26},
        {"a byte after the last owner", set(base(), "extra", json_string("00")), -8},
        {"state 1 while a further owner is verified", set(base(), "cert", json_string("")), -13},
        {"state 2 while nobody is verified",
         ownerField(set(base(), "cert", json_string("")), 1, "state", json_integer(1)), -13},
    };
    // State 1 with the first owner pending and a verified further owner:
    // the derived state is 2.
    json_object_set_new(rows[std::size(rows) - 2].request, "state", json_integer(1));
    std::vector<json_t *> requests;
    for (const Row &row : rows)
        requests.push_back(row.request);
    // Ask takes over the requests, so the request pointers in the rows are dead from here on. The
    // loop below uses just the names and the expected results.
    std::vector<json_t *> answers = Ask(requests);
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].name);
        const Bytes file = HexOf(answers[i]);
        // Without this stop, a file the peer failed to build would be refused for being empty and
        // could look like the refusal the row expects.
        ASSERT_FALSE(file.empty());
        OwnerTrustStoreRecord r;
        EXPECT_EQ(OwnerTrust_Store_Deserialize(&r, file.data(), (uint32_t)file.size()), rows[i].result);
        json_decref(answers[i]);
    }

    // A version-2 file with state 2, a key and a cert is one verified owner
    // whose authorising blob is the cert.
    Bytes v2;
    {
        // The request names no owner count, so the one owner checked below is derived by the
        // reader from the state and the key.
        std::vector<json_t *> a = Ask({json_pack("{s:s s:i s:i s:s s:s s:s}", "op", "build_store", "version", 2,
                                                 "state", 2, "first_id", kId1, "key", Hex(b.owner1).c_str(), "cert",
                                                 Hex(b.cert1).c_str())});
        v2 = HexOf(a[0]);
        json_decref(a[0]);
    }
    OwnerTrustStoreRecord r;
    ASSERT_EQ(OwnerTrust_Store_Deserialize(&r, v2.data(), (uint32_t)v2.size()), 0);
    EXPECT_EQ(r.ownerCount, 1);
    EXPECT_EQ(r.firstOwnerState, 2);
    EXPECT_EQ(Hex(Of(r.firstOwnerAuth)), Hex(b.cert1));
    EXPECT_EQ(OwnerTrust_Store_Deserialize(nullptr, v2.data(), (uint32_t)v2.size()), -1);
    EXPECT_EQ(OwnerTrust_Store_Deserialize(&r, nullptr, 100), -1);
}

TEST_F(OwnerTrustStore, AFileCutAtAnyLengthIsRefused)
{
    Three three;
    const Bytes file = Serialize(three.r);
    OwnerTrustStoreRecord r;
    // The uncut file has to be accepted first, otherwise the refusals in the loop would prove
    // nothing. The loop stops one byte short of this length.
    ASSERT_EQ(OwnerTrust_Store_Deserialize(&r, file.data(), (uint32_t)file.size()), 0);
    for (size_t n = 0; n < file.size(); n++) {
        // A copy of exactly n bytes, so that the sanitizer sees every read past it.
        Bytes cut(file.begin(), file.begin() + (long)n);
        EXPECT_NE(OwnerTrust_Store_Deserialize(&r, cut.empty() ? nullptr : cut.data(), (uint32_t)n), 0) << n;
    }
}

// The check value keeps only the 8 bits set in 0x5A5A of the CRC. Every
// single-byte change the reader takes is one that the masked CRC cannot see
// (as the independent reader computes it), and each such change left inside
// a blob, a region or the module state passes unnoticed.
TEST_F(OwnerTrustStore, TheMaskedCheckValueMissesSomeSingleByteChanges)
{
    Three three;
    const Bytes file = Serialize(three.r);
    // The peer needs only the file's size. A CRC is linear, so whether a change goes unseen
    // depends on the flipped bits and on their distance from the end, not on the bytes around
    // them.
    std::vector<json_t *> a = Ask({json_pack("{s:s s:i}", "op", "blind", "size", (int)file.size())});
    std::set<std::pair<int, int>> blind;
    // The changes array is borrowed from the answer, so its pairs of offset and flipped bits are
    // copied into the set before the answer is released.
    json_t *changes = json_object_get(a[0], "changes");
    for (size_t i = 0; i < json_array_size(changes); i++) {
        json_t *c = json_array_get(changes, i);
        blind.insert({(int)json_integer_value(json_array_get(c, 0)), (int)json_integer_value(json_array_get(c, 1))});
    }
    json_decref(a[0]);
    ASSERT_FALSE(blind.empty()) << "the masked check value would see every change";

    // Where each byte of the file belongs.
    std::map<std::string, std::pair<int, int>> taken;  // region: {changes taken, changes the CRC misses}
    auto regionOf = [&](size_t at) -> std::string {
        // The offsets follow the version-3 layout: a header of 44 bytes, then key, certificate, 64
        // bytes of module state, shares, rights, the further owners and 2 bytes of check value.
        // With 40 bytes of shares and 44 of rights, the further owners begin 84 bytes after the
        // module state ends. A change of the layout has to be repeated here.
        const size_t key = 44, cert = key + three.r.firstOwnerKey.length, module = cert + three.r.firstOwnerCert.length;
        const size_t shares = module + 64, rights = shares + three.r.shares.length,
                     owners = rights + three.r.rights.length;
        if (at < 4)
            return "magic";
        if (at < 44)
            return "header";
        if (at < cert)
            return "first key";
        if (at < module)
            return "first cert";
        if (at < shares)
            return "module state";
        if (at < rights)
            return "shares";
        if (at < owners)
            return "rights";
        if (at < file.size() - 2)
            return "further owners";
        return "check value";
    };
    Bytes changed = file;
    int accepted = 0;
    for (size_t at = 0; at < file.size(); at++) {
        // The loop starts at 1 because flipping no bits would leave the valid file. The 255 other
        // values reach every different value of the byte, which is where the factor 255 in the
        // table comes from.
        for (int d = 1; d < 256; d++) {
            changed[at] = (uint8_t)(file[at] ^ d);
            OwnerTrustStoreRecord r;
            const bool ok = OwnerTrust_Store_Deserialize(&r, changed.data(), (uint32_t)changed.size()) == 0;
            const bool missed = blind.count({(int)at, d}) != 0;
            auto &entry = taken[regionOf(at)];
            entry.second += missed;
            // The check goes one way. A change that is taken must be one the CRC misses, but a
            // missed change may still be refused by another check, such as the magic or an owner's
            // state, so taken can be lower than unseen.
            if (ok) {
                accepted++;
                entry.first++;
                EXPECT_TRUE(missed) << "a change the check value sees was taken: byte " << at << " ^ " << d;
            }
        }
        // The byte is put back before moving on, so that two changes never add up.
        changed[at] = file[at];
    }
    // Together with the check that the blind set is not empty, this pins the present behaviour:
    // the test fails once the reader catches every single-byte change, and then has to be
    // rewritten along with the format.
    EXPECT_GT(accepted, 0);
    // The table for the record: per region, the changes taken and those the
    // masked CRC alone would miss.
    std::string table = "file of " + std::to_string(file.size()) + " bytes, " +
                        std::to_string(file.size() * 255) + " single-byte changes, " + std::to_string(blind.size()) +
                        " unseen by the check value, " + std::to_string(accepted) + " taken by the reader\n";
    for (const auto &[region, counts] : taken)
        table += "  " + region + ": taken " + std::to_string(counts.first) + ", unseen " +
                 std::to_string(counts.second) + "\n";
    RecordProperty("masked_check_value", table);
    std::printf("%s", table.c_str());
}

TEST_F(OwnerTrustStore, TheSizeCapsRefuseARecordBeforeAnyFileIsTouched)
{
    const Blobs &b = TheBlobs();
    const Bytes big(1025, 1);
    // 16000 bytes stay below the 16384 cap on their own; the blobs, module state and rights of the
    // record push the total over it. The same bytes serve as a blob that cannot be read when just
    // 40 of them are used.
    const Bytes huge(16000, 2);
    struct Row {
        const char *name;
        std::function<void(OwnerTrustStoreRecord &)> change;
        int result;
    };
    // The results are those of OwnerTrust_Store_RecordSize, which tells the causes apart.
    // Serialize and Save both fold them into -2, so for a failed save the log line is where the
    // exact cause can be found.
    const Row rows[] = {
        {"key over 1024 bytes", [&](OwnerTrustStoreRecord &r) { r.firstOwnerKey = Span(big); }, -2},
        {"cert over 1024 bytes", [&](OwnerTrustStoreRecord &r) { r.firstOwnerCert = Span(big); }, -3},
        {"rights over 1024 bytes", [&](OwnerTrustStoreRecord &r) { r.rights = Span(big); }, -5},
        {"nine owners", [](OwnerTrustStoreRecord &r) { r.ownerCount = 9; }, -20},
        {"owners in state 0", [](OwnerTrustStoreRecord &r) { r.state = 0; }, -21},
        {"a further owner in state 3", [](OwnerTrustStoreRecord &r) { r.further[1].state = 3; }, -22},
        {"a further owner without blob", [](OwnerTrustStoreRecord &r) { r.further[1].key = {}; }, -23},
        {"a further owner's blob over 1024 bytes", [&](OwnerTrustStoreRecord &r) { r.further[1].key = Span(big); },
         -23},
        {"a further owner's blob does not read", [&](OwnerTrustStoreRecord &r) { r.further[1].key = {huge.data(), 40}; },
         -24},
        {"a further owner of type Share", [&](OwnerTrustStoreRecord &r) { r.further[1].key = Span(b.share3); }, -25},
        {"a further owner of version 2", [&](OwnerTrustStoreRecord &r) { r.further[1].key = Span(b.v2owner3); }, -25},
        {"a further owner with the nil id", [&](OwnerTrustStoreRecord &r) { r.further[1].key = Span(b.nilOwner); },
         -25},
        {"a further owner twice", [&](OwnerTrustStoreRecord &r) { r.further[1].key = Span(b.owner1); }, -26},
        {"over 16384 bytes", [&](OwnerTrustStoreRecord &r) { r.shares = Span(huge); }, -4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh record, so one change does not mask the next. In the
        // duplicate row, further[1] gets the blob that further[0] already holds.
        Three three;
        row.change(three.r);
        EXPECT_EQ(OwnerTrust_Store_RecordSize(&three.r), row.result);
        uint8_t room[64];
        // The room of 64 bytes is too small as well, which alone would give -3. Getting -2 shows
        // that the record is checked before the buffer's size.
        EXPECT_EQ(OwnerTrust_Store_Serialize(&three.r, room, sizeof room), -2);
        g_TestLog_Lines.clear();
        EXPECT_EQ(OwnerTrust_Store_Save(&three.r), -2);
        EXPECT_TRUE(TestLog_HasLine("ERR OwnerTrust Record refused by the size caps: " + std::to_string(row.result)));
        // The caps are checked before the scratch file is opened, so a refused record leaves
        // nothing on disk that a later start could pick up.
        EXPECT_FALSE(Exists(scratch));
        EXPECT_FALSE(Exists(primary));
    }
    Three three;
    Bytes small(10);
    // These cases pass the size check and fail in Serialize itself: -3 for a buffer that is too
    // small, -4 for an unknown state and -5 for a span with a length but no bytes.
    EXPECT_EQ(OwnerTrust_Store_Serialize(&three.r, small.data(), (uint32_t)small.size()), -3);
    three.r.state = 3;
    Bytes room(16384);
    EXPECT_EQ(OwnerTrust_Store_Serialize(&three.r, room.data(), (uint32_t)room.size()), -4);
    // The state is set back first, since it is checked before the spans and would give -4 again.
    three.r.state = 2;
    three.r.shares = {nullptr, 5};
    EXPECT_EQ(OwnerTrust_Store_Serialize(&three.r, room.data(), (uint32_t)room.size()), -5);
    EXPECT_EQ(OwnerTrust_Store_RecordSize(nullptr), -1);
    EXPECT_EQ(OwnerTrust_Store_Serialize(nullptr, room.data(), 10), -1);
    EXPECT_EQ(OwnerTrust_Store_Save(nullptr), -1);
}

// ---- saving --------------------------------------------------------------------------------

TEST_F(OwnerTrustStore, ASaveWritesTheNextSequenceAndKeepsTheOldRecordAsBackup)
{
    Three three;
    // The save counts on from this global value and ignores the record's own sequence of 41, so 5
    // is expected in the file. The error is preset to show that a successful save clears it.
    g_OwnerTrust.storeSequence = 4;
    g_OwnerTrust.persistError = -5;
    ASSERT_EQ(OwnerTrust_Store_Save(&three.r), 0);
    EXPECT_EQ(g_OwnerTrust.storeSequence, 5u);
    EXPECT_EQ(g_OwnerTrust.persistError, 0);
    EXPECT_EQ(SequenceOf(Read(primary)), 5u);
    // There was no primary to demote on the first save, so no backup appears until the second one.
    EXPECT_FALSE(Exists(backup));
    EXPECT_FALSE(Exists(scratch));

    // A reset is an ordinary save of an empty record. It takes sequence 6 and moves the file with
    // sequence 5 to the backup, so the former owners are still on disk after it.
    ASSERT_EQ(OwnerTrust_Store_Reset(), 0);
    EXPECT_EQ(SequenceOf(Read(primary)), 6u);
    EXPECT_EQ(SequenceOf(Read(backup)), 5u);
    OwnerTrustStoreRecord r;
    const Bytes empty = Read(primary);
    ASSERT_EQ(OwnerTrust_Store_Deserialize(&r, empty.data(), (uint32_t)empty.size()), 0);
    EXPECT_EQ(r.ownerCount, 0);
    EXPECT_EQ(r.state, 0);
    // The version follows the 4 bytes of magic, hence offset 4.
    EXPECT_EQ(empty[4], 2) << "an empty record is written as version 2";
}

// A folder where the store wants to write fails the save at each step of the
// write; the primary keeps its bytes, no scratch copy stays behind (it would
// bring the undone record back at the next start), and the sequence stays.
TEST_F(OwnerTrustStore, ASaveThatFailsAtAnyStepLeavesTheStoredRecordAsItWas)
{
    Three three;
    struct Row {
        const char *name;
        // A pointer to a member lets the table name a path, while the path itself is the one SetUp
        // filled in for the running test.
        std::string OwnerTrustStore::*blocked;
        int result;
        const char *logged;
    };
    const Row rows[] = {
        {"scratch file", &OwnerTrustStore::scratch, -5, "ERR OwnerTrust Could not write the scratch record: -1"},
        {"backup", &OwnerTrustStore::backup, -6, "ERR OwnerTrust Could not demote the primary record: "},
        {"primary", &OwnerTrustStore::primary, -7, "ERR OwnerTrust Could not promote the scratch record: "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove_all(Platform_Path("/etc/vesk"), ec);
        g_OwnerTrust.storeSequence = 0;
        // The two saves leave sequence 2 in the primary and 1 in the backup, so all later steps of
        // a save have a file to work on.
        ASSERT_EQ(OwnerTrust_Store_Save(&three.r), 0);
        ASSERT_EQ(OwnerTrust_Store_Save(&three.r), 0);  // a backup too
        const Bytes before = Read(primary);
        const Bytes backupBefore = Read(backup);
        Block(this->*row.blocked);
        g_TestLog_Lines.clear();
        g_OwnerTrust.persistError = 0;
        EXPECT_EQ(OwnerTrust_Store_Save(&three.r), row.result);
        EXPECT_TRUE(TestLog_HasLinePrefix(row.logged)) << row.logged;
        EXPECT_EQ(g_OwnerTrust.storeSequence, 2u);
        EXPECT_EQ(g_OwnerTrust.persistError, 0) << "the caller decides about a retry";
        // In the first row the scratch path is the blocking folder itself, so the test asks for a
        // regular file and not merely for something at the path.
        EXPECT_FALSE(fs::is_regular_file(scratch));
        // In the third row the primary was replaced by the folder, so there are no bytes left to
        // compare.
        if (row.blocked != &OwnerTrustStore::primary) {
            EXPECT_EQ(Hex(Read(primary)), Hex(before));
        }
        if (row.blocked == &OwnerTrustStore::scratch) {
            EXPECT_TRUE(TestLog_HasLinePrefix("ERR OwnerTrust Could not open \"" + scratch + "\" for writing: "));
        }
        // The next start finds the previous record.
        fs::remove_all(this->*row.blocked, ec);
        // Blocking the backup deleted it, so its old bytes are put back to give the load the same
        // files as before the failed save.
        if (row.blocked == &OwnerTrustStore::backup)
            Write(backup, backupBefore);
        OwnerTrustStoreRecord r;
        uint8_t *buffer = nullptr;
        ASSERT_EQ(OwnerTrust_Store_Load(&r, &buffer), 0);
        // All rows end at 2, but by two ways. With the scratch file or the backup blocked, the
        // primary with sequence 2 is still there. With the primary blocked, just the backup with
        // sequence 1 is left, and the load writes it back under the next number, 2.
        EXPECT_EQ(r.sequence, 2u);
        OwnerTrust_Store_DisposeBuffer(&buffer);
        EXPECT_EQ(buffer, nullptr);
    }
}

// ---- loading and recovery -----------------------------------------------------------------------

TEST_F(OwnerTrustStore, LoadTakesTheNewestValidFileAndHealsTheStore)
{
    Three three;
    // A damaged file: a record whose check value does not match.
    Bytes damaged = Serialize(three.r);
    // The flipped bit is one that the mask 0x5A5A keeps, since 0x5A contains 0x40, so the reader
    // sees the damage and refuses the file with -9. A bit outside the mask would not be a
    // dependable choice.
    damaged.back() ^= 0x40;
    struct Row {
        const char *name;
        int primarySeq, backupSeq, scratchSeq;  // 0 no file, -1 a damaged one
        int result;
        uint64_t sequence;                       // of the record handed out
        const char *recovered;                   // "" no recovery line
        int primaryAfter, backupAfter;           // sequences of the files afterwards (0 none, -1 damaged)
    };
    // A scratch copy is promoted as it is and keeps its number, so 8 stays 8. A backup is written
    // back by a new save and gets the next number, so 5 becomes 6, and the primary it replaces
    // moves to the backup path. With primary 3 and backup 4 the result is primary 5 and backup 3.
    const Row rows[] = {
        {"a primary alone", 7, 0, 0, 0, 7, "", 7, 0},
        {"a newer scratch copy is promoted", 7, 0, 8, 0, 8, "owner.trust.tmp", 8, 7},
        {"a stale scratch copy is dropped", 7, 6, 5, 0, 7, "", 7, 6},
        {"a broken primary: the backup is written back", -1, 5, 0, 0, 6, "owner.trust.bak", 6, -1},
        {"equal sequences: the primary", 4, 4, 0, 0, 4, "", 4, 4},
        {"an older primary than its backup", 3, 4, 0, 0, 5, "owner.trust.bak", 5, 3},
        {"an interrupted first save", 0, 0, 1, 0, 1, "owner.trust.tmp", 1, 0},
        {"only damaged files", -1, -1, -1, 1, 0, "", -1, -1},
        {"no files", 0, 0, 0, 1, 0, "", 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ec;
        fs::remove_all(Platform_Path("/etc/vesk"), ec);
        // A load sets the stored sequence and the error in this global, so it is cleared to make
        // each row look like a fresh start.
        g_OwnerTrust = OwnerTrustRecord{};
        const std::pair<const std::string *, int> files[] = {
            {&primary, row.primarySeq}, {&backup, row.backupSeq}, {&scratch, row.scratchSeq}};
        for (const auto &[path, seq] : files) {
            if (seq > 0)
                Put(*path, three.r, (uint64_t)seq);
            else if (seq < 0)
                Write(*path, damaged);
        }
        g_TestLog_Lines.clear();
        OwnerTrustStoreRecord r;
        uint8_t *buffer = nullptr;
        // Result 1 means that no valid file was found, whether the files are damaged or absent. It
        // is not a negative error, and no buffer is handed out.
        ASSERT_EQ(OwnerTrust_Store_Load(&r, &buffer), row.result);
        if (row.result == 0) {
            EXPECT_EQ(r.sequence, row.sequence);
            EXPECT_EQ(g_OwnerTrust.storeSequence, row.sequence);
            EXPECT_EQ(r.ownerCount, 3);
            // The shares are read before the buffer is given back, as the record handed out
            // belongs together with that buffer.
            EXPECT_EQ(Hex(Of(r.shares)), Hex(three.shares));
            EXPECT_EQ(g_OwnerTrust.persistError, 0);
        } else {
            EXPECT_EQ(buffer, nullptr);
        }
        OwnerTrust_Store_DisposeBuffer(&buffer);
        if (*row.recovered) {
            // The log names the sequence of the file that was found. For a backup that is one less
            // than the record handed out, for example 5 in the line and 6 in the record; for a
            // scratch copy both are the same.
            EXPECT_TRUE(TestLog_HasLine(std::string("WRN OwnerTrust Recovering the store from \"") +
                                        Platform_Path("/etc/vesk/") + row.recovered + "\" (sequence " +
                                        std::to_string(row.recovered == std::string("owner.trust.bak")
                                                           ? row.sequence - 1
                                                           : row.sequence) +
                                        ")"));
        } else {
            EXPECT_FALSE(TestLog_HasLinePrefix("WRN OwnerTrust Recovering"));
        }
        if (row.primarySeq < 0) {
            EXPECT_TRUE(TestLog_HasLinePrefix("WRN OwnerTrust Discarding \"" + primary + "\": invalid record (-9)"));
        }
        // The files afterwards; an invalid file is never deleted by the load.
        auto sequenceOf = [](const std::string &path) -> int {
            if (!Exists(path))
                return 0;
            const Bytes b = Read(path);
            OwnerTrustStoreRecord f;
            return OwnerTrust_Store_Deserialize(&f, b.data(), (uint32_t)b.size()) == 0 ? (int)f.sequence : -1;
        };
        EXPECT_EQ(sequenceOf(primary), row.primaryAfter);
        EXPECT_EQ(sequenceOf(backup), row.backupAfter);
        // A scratch copy is left over just in the row where it is damaged and nothing else is
        // valid either. With a valid record found, it has been promoted or dropped.
        EXPECT_EQ(Exists(scratch), row.scratchSeq < 0 && row.result == 1);
    }
    EXPECT_EQ(OwnerTrust_Store_Load(nullptr, nullptr), -1);
}

TEST_F(OwnerTrustStore, AHealThatFailsIsRetriedAndTheLoadStillSucceeds)
{
    Three three;
    // The backup is chosen, but its rewrite as primary cannot be written.
    Write(primary, Bytes(50, 1));
    Put(backup, three.r, 5);
    // Writing the backup back begins with the scratch file, so blocking that path makes the heal
    // fail at its first step with -5.
    Block(scratch);
    OwnerTrustStoreRecord r;
    uint8_t *buffer = nullptr;
    ASSERT_EQ(OwnerTrust_Store_Load(&r, &buffer), 0);
    // The record keeps the backup's own number 5, because the save that would have made it 6 did
    // not happen.
    EXPECT_EQ(r.sequence, 5u);
    EXPECT_EQ(g_OwnerTrust.persistError, -5);
    EXPECT_EQ(g_OwnerTrust.retryDue, 0u);
    EXPECT_TRUE(TestLog_HasLine("ERR OwnerTrust Self-heal failed: -5 — scheduling a retry"));
    OwnerTrust_Store_DisposeBuffer(&buffer);

    // A scratch copy that is chosen but cannot be promoted stays for the next start.
    std::error_code ec;
    fs::remove_all(Platform_Path("/etc/vesk"), ec);
    // The error of the first half is cleared, so that the -7 below comes from the failed
    // promotion.
    g_OwnerTrust = OwnerTrustRecord{};
    Put(scratch, three.r, 3);
    Block(primary);
    ASSERT_EQ(OwnerTrust_Store_Load(&r, &buffer), 0);
    EXPECT_EQ(r.sequence, 3u);
    EXPECT_EQ(g_OwnerTrust.persistError, -7);
    // Unlike a failed save, which removes its scratch copy, a failed heal must keep it: here it is
    // the one file that holds the record.
    EXPECT_TRUE(fs::is_regular_file(scratch));
    OwnerTrust_Store_DisposeBuffer(&buffer);
}

TEST_F(OwnerTrustStore, ARecordIsThereWhenAPrimaryOrBackupIs)
{
    EXPECT_EQ(OwnerTrust_Store_RecordExists(), 0);
    // Ten zero bytes are no valid record. The check looks at which files are there and not at what
    // they contain, so the same bytes count once they stand at the backup path below.
    Write(scratch, Bytes(10));
    EXPECT_EQ(OwnerTrust_Store_RecordExists(), 0) << "a lone scratch copy is an interrupted first save";
    Block(primary);
    EXPECT_EQ(OwnerTrust_Store_RecordExists(), 0) << "a folder holds no record";
    // The folder still blocks the primary path, so the answer 1 comes from the backup alone.
    Write(backup, Bytes(10));
    EXPECT_EQ(OwnerTrust_Store_RecordExists(), 1);
    std::error_code ec;
    // Both are removed so that the dangling link created next is the one thing that can give the
    // answer.
    fs::remove_all(primary, ec);
    fs::remove(backup, ec);
    fs::create_symlink("/nowhere/owner.trust", primary, ec);
    EXPECT_EQ(OwnerTrust_Store_RecordExists(), 1) << "an unreadable primary is still a stored record";
}

}  // namespace

// The first-boot install: the choice of the built-in file by name and score,
// the marker watch, the stages with their deadlines and attempt limits, and
// the marker kept on every failure and removed once the new version runs.
// The microcontroller is played by bootloader heartbeats handed to the real
// bootloader client; the unit's paths lie under a test root.

#include "Libs/Hardware/McuInstall.h"

#include "Libs/Communication/ComMessage.h"
#include "Libs/Halvoria/Bootloader/HalvoriaBootloaderClient.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "tests/support/TestLog.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Drives the real bootloader client and the installer together against a hand-moved clock. The
// Hardware object is zeroed rather than started: just its client, info and peerOnline are filled
// in. No test waits for a real erase or programming run; tests send heartbeats or write the
// client's state directly, then call Work so that the installer notices.
class McuInstallTest : public ::testing::Test {
protected:
    std::string root;
    std::string folder;
    std::string marker;
    Hardware hw{};
    uint64_t now = 0;

    void SetUp() override
    {
        VLog_Shutdown();
        VLog_Initialize();
        VLog_AddSink(&g_TestLog_TagSink);
        g_TestLog_TagLines.clear();
        root = Test_TempDir() + "/mcu-root";
        std::filesystem::remove_all(root);
        folder = root + "/usr/lib/vesk/firmware";
        marker = root + "/etc/vesk/mcu-install";
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(root + "/etc/vesk");
        // Has to come before the first installer call, since the marker and the firmware folder
        // are looked up below this root. Log lines still name the paths without the root, which is
        // why the expected texts say /etc/vesk and not the temporary folder.
        Platform_SetRoot(root.c_str());
        std::filesystem::remove_all("HW");
        // The client gets the address of hw.info, so what a heartbeat reports is shared with the
        // Hardware object that the installer is given below.
        ASSERT_EQ(0, HalvoriaBootloaderClient_Initialize("HW", "http://127.0.0.1:9/fw", nullptr, nullptr, &hw.info,
                                                         &hw.bootloader));
        now = SystemMonotonicMS(nullptr) + 1000000;
        McuInstall_Initialize(&hw);
    }

    void TearDown() override
    {
        // The installer goes first because it works through hw.bootloader, which the next line
        // frees.
        McuInstall_Dispose();
        HalvoriaBootloaderClient_Dispose(hw.bootloader);
        Platform_SetRoot(nullptr);
        VLog_Shutdown();
    }

    HalvoriaBootloaderClient *Client() { return hw.bootloader; }

    // The content is a dummy: the lookup goes by file name, and the tests change the client's
    // state before it would parse the file.
    void Rom(const std::string &name) { ASSERT_TRUE(Test_WriteFile(folder + "/" + name, "x")); }

    // A heartbeat from the microcontroller (bootloader mode 1, application 2).
    void Heartbeat(uint8_t mode, uint32_t fw, uint8_t beta = 0)
    {
        // The id byte 3 and the string IOX are what the names beginning with IOX_v3_ are matched
        // against. The order of the fields is the wire layout, so a field added or moved here
        // shifts all that follow it.
        ComMessage m;
        ASSERT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1));
        ASSERT_EQ(0, ComMessage_SetMethodString(&m, "HeartBeat"));
        Buffer *b = &m.body;
        (void)Buffer_AddUInt8(b, 1);
        (void)Buffer_AddUInt8(b, mode);
        (void)Buffer_AddUInt8(b, 3);
        (void)Buffer_AddString(b, "IOX");
        (void)Buffer_AddUInt8(b, 1);
        (void)Buffer_AddUInt8(b, beta);
        (void)Buffer_AddUInt32(b, fw);
        if (mode == 2) {
            (void)Buffer_AddUInt32(b, fw);  // on its target: the client starts nothing itself
            (void)Buffer_AddString(b, "stable");
        }
        (void)HalvoriaBootloaderClient_MessageReceived(Client(), &m, now);
        ComMessage_Dispose(&m);
        // The message went straight to the client and not through Hardware_MessageReceived, so the
        // online flag has to be set by hand. It is raised for application mode only.
        hw.peerOnline = mode == 2 ? 1 : 0;
    }

    // The client runs before the installer, so the installer sees the state the client reached in
    // the same pass. What the installer starts is carried on by the client only in the next call,
    // which is why tests often call Work twice. Nothing else moves the clock, so deadlines can be
    // tested to the millisecond.
    void Work(uint64_t ms = 0)
    {
        now += ms;
        HalvoriaBootloaderClient_Work(Client(), now);
        McuInstall_Work(now);
    }

    // Marker present, MCU in application mode on version 9, install waiting.
    void Requested()
    {
        Rom("IOX_v3_12.qfw");
        ASSERT_TRUE(Test_WriteFile(marker, ""));
        // No time needs to pass: the first pass after McuInstall_Initialize already looks for the
        // marker.
        Work();
        ASSERT_EQ(McuInstall_State_WaitModel, McuInstall_GetState());
        // While held, the client refuses updates from elsewhere, so none can cut into the install.
        ASSERT_EQ(1, Client()->hold);
    }
};

TEST_F(McuInstallTest, BuiltInFileNamesAreReadStrictly)
{
    // The limits behind the rows: the id must fit a uint8_t and not be 0, so 256 is refused
    // instead of wrapping to 0; the version must be above 0; a channel is lower case and must fit
    // its 16-byte buffer, which the 21-letter word does not. A model may itself contain an
    // underscore, as in IO_X.
    struct Row {
        const char *name;
        int ok;
        const char *model;
        unsigned id;
        const char *channel;
        unsigned version;
    } rows[] = {
        {"IOX_v3_12.qfw", 1, "IOX", 3, "", 12},
        {"IOX_v3_beta_7.qfw", 1, "IOX", 3, "beta", 7},
        {"IO_X_v3_production_9.qfw", 1, "IO_X", 3, "production", 9},
        {"IOX_v3_12.qfw.bak", 0, "", 0, "", 0},
        {"IOX_v3_12.bin", 0, "", 0, "", 0},
        {"IOX_v0_12.qfw", 0, "", 0, "", 0},
        {"IOX_v256_12.qfw", 0, "", 0, "", 0},
        {"IOX_v3_0.qfw", 0, "", 0, "", 0},
        {"_v3_12.qfw", 0, "", 0, "", 0},
        {"IOX_v3_Beta_7.qfw", 0, "", 0, "", 0},
        {"IOX_v3_-1.qfw", 0, "", 0, "", 0},
        {"IOX_v3_averyveryverylongword_7.qfw", 0, "", 0, "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char model[64] = {0}, channel[16] = {0};
        uint8_t id = 0;
        uint32_t version = 0;
        ASSERT_EQ(row.ok, McuInstall_ParseName(row.name, model, sizeof model, &id, channel, sizeof channel, &version));
        if (row.ok) {
            EXPECT_STREQ(row.model, model);
            EXPECT_EQ(row.id, id);
            EXPECT_STREQ(row.channel, channel);
            EXPECT_EQ(row.version, version);
        }
    }
}

TEST_F(McuInstallTest, TheNamedChannelOutranksAHigherVersionWithoutOne)
{
    char path[512];
    uint32_t version = 0;
    // The folder exists but holds no match, which gives -3; a missing folder gives -2 at the end
    // of this test.
    EXPECT_EQ(-3, McuInstall_FindRomFile("IOX", 3, 0, path, sizeof path, &version));
    Rom("IOX_v3_9.qfw");
    Rom("IOX_v3_beta_7.qfw");
    Rom("IOX_v3_alpha_20.qfw");  // another channel word: not a candidate
    Rom("IOX_v4_30.qfw");        // another model id
    Rom("IOY_v3_30.qfw");        // another model
    // With beta asked for, beta 7 wins over the plain 9: the channel is compared before the
    // version.
    ASSERT_EQ(0, McuInstall_FindRomFile("IOX", 3, 1, path, sizeof path, &version));
    EXPECT_EQ(folder + "/IOX_v3_beta_7.qfw", path);
    EXPECT_EQ(7u, version);
    // Without beta the wanted channel is production. No such file exists yet, so the plain 9 is
    // taken, and beta 7 is no candidate.
    ASSERT_EQ(0, McuInstall_FindRomFile("IOX", 3, 0, path, sizeof path, &version));
    EXPECT_EQ(folder + "/IOX_v3_9.qfw", path);
    EXPECT_EQ(9u, version);

    // Two files for one model and channel: the higher version, and the image build error is named.
    Rom("IOX_v3_production_10.qfw");
    Rom("IOX_v3_production_11.qfw");
    ASSERT_EQ(0, McuInstall_FindRomFile("IOX", 3, 0, path, sizeof path, &version));
    EXPECT_EQ(11u, version);
    // The count of 3 is production 10, production 11 and the plain 9, which still counts as a
    // candidate for this channel.
    EXPECT_EQ(1, TestLog_CountTagLines("3 ROM firmware files for IOX v3 (production) in /usr/lib/vesk/firmware (image "
                                       "build error), using IOX_v3_production_11.qfw"));

    EXPECT_EQ(-1, McuInstall_FindRomFile("", 3, 0, path, sizeof path, &version));
    EXPECT_EQ(-4, McuInstall_FindRomFile("IOX", 3, 0, path, 8, &version));
    std::filesystem::remove_all(folder);
    EXPECT_EQ(-2, McuInstall_FindRomFile("IOX", 3, 0, path, sizeof path, &version));
}

TEST_F(McuInstallTest, TheMarkerIsLookedForOnceAMinute)
{
    Work();
    EXPECT_EQ(McuInstall_State_Watching, McuInstall_GetState());
    // The checks keep their own rhythm from the first pass: 30000 + 29999 = 59999 ms is still too
    // early, and one more makes the full minute. Writing the marker halfway does not restart the
    // interval.
    Work(30000);
    ASSERT_TRUE(Test_WriteFile(marker, ""));
    Work(29999);
    EXPECT_EQ(McuInstall_State_Watching, McuInstall_GetState());
    Work(1);
    EXPECT_EQ(McuInstall_State_WaitModel, McuInstall_GetState());
    EXPECT_EQ(1, TestLog_CountTagLines("first-boot MCU install requested (/etc/vesk/mcu-install), waiting for the MCU"));
}

TEST_F(McuInstallTest, AnApplicationIsErasedProgrammedAndTheMarkerRemoved)
{
    Requested();
    Heartbeat(2, 9);
    Work();
    ASSERT_EQ(McuInstall_State_Erasing, McuInstall_GetState());
    // Erasing and programming are two separate orders to the client; the file is handed over only
    // after the bootloader has reported itself.
    ASSERT_EQ(1, Client()->eraseOnly);
    // The bootloader reports itself: the erase is over, programming begins.
    Heartbeat(1, 0);
    Work();
    ASSERT_EQ(McuInstall_State_Programming, McuInstall_GetState());
    // The pass before only changed the stage; this one gives the file to the client.
    Work();
    EXPECT_EQ(HalvoriaBootloaderClient_State_Parse, Client()->state);
    EXPECT_EQ(folder + "/IOX_v3_12.qfw", Client()->filePath);
    EXPECT_EQ(12u, Client()->targetVersion);
    // The client runs the programming (seen between Erase and Restarting) and goes idle.
    Client()->state = HalvoriaBootloaderClient_State_Program;
    // This pass is needed between the two state changes: the installer polls the client, so
    // without it the programming run would go unseen.
    Work();
    Client()->state = HalvoriaBootloaderClient_State_Idle;
    Work();
    EXPECT_EQ(McuInstall_State_Programming, McuInstall_GetState());
    // The new version is reported only after the client went back to Idle.
    Heartbeat(2, 12);
    // The only step in this test that moves the clock, hence the 5 s in the log line below.
    Work(5000);
    EXPECT_EQ(McuInstall_State_Done, McuInstall_GetState());
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(0, Client()->hold);
    EXPECT_EQ(1, TestLog_CountTagLines("first-boot MCU install DONE: IOX running (12), 5 s"));
}

TEST_F(McuInstallTest, EveryFailureKeepsTheMarker)
{
    struct Row {
        const char *name;
        const char *reason;
    } rows[] = {
        {"the MCU stays in its application", "the MCU application never reported the bootloader after Erase"},
        {"the model never comes", "the MCU never reported its model"},
        {"no file for the model", "no ROM firmware for this model"},
        {"programming keeps failing", "programming failed repeatedly"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clears gaveUp from the row before, which would otherwise keep the marker from being
        // looked for. The next lines forget the reported model and free the client for the same
        // reason.
        McuInstall_Initialize(&hw);
        hw.info = HalvoriaBootloader_HWInfo{};
        Client()->state = HalvoriaBootloaderClient_State_Idle;
        g_TestLog_TagLines.clear();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        Requested();
        // Comparing pointers is enough here, since row refers to an element of rows itself.
        if (row.name == rows[0].name) {
            Heartbeat(2, 9);
            // Four rounds but three expected log lines: the installer gives up after three erase
            // attempts, and the extra round must not add a fourth.
            for (int i = 0; i < 4; i++) {
                Work();
                Client()->state = HalvoriaBootloaderClient_State_Idle;  // the erase went nowhere
                Work(McuInstall_EraseWaitMS);
            }
            EXPECT_EQ(3, TestLog_CountTagLines("no bootloader-mode heartbeat within 30 s of Erase"));
        } else if (row.name == rows[1].name) {
            Work(McuInstall_ModelWaitMS - 1);
            EXPECT_EQ(McuInstall_State_WaitModel, McuInstall_GetState());
            Work(1);
        } else if (row.name == rows[2].name) {
            // Removed after the request was accepted, because the file is looked up only once the
            // model is known.
            std::filesystem::remove(folder + "/IOX_v3_12.qfw");
            Heartbeat(1, 0);
            Work();
        } else {
            // A bootloader heartbeat needs no erase, so the install goes straight to programming.
            Heartbeat(1, 0);
            for (int i = 0; i < 4; i++) {
                Work();
                Work();  // handed to the client
                Client()->state = HalvoriaBootloaderClient_State_ERRORWAIT;
                Work();
            }
        }
        EXPECT_EQ(McuInstall_State_Watching, McuInstall_GetState());
        // Watching is also the normal idle state; this flag is what tells a given-up install from
        // one that never began.
        EXPECT_EQ(1, g_McuInstall.gaveUp);
        EXPECT_EQ(0, Client()->hold);
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_EQ(1, TestLog_CountTagLines(std::string("first-boot MCU install: ") + row.reason +
                                           "; the marker /etc/vesk/mcu-install stays, retried on the next boot"));
        // No further checks until the next start.
        Work(McuInstall_MarkerCheckMS * 3);
        EXPECT_EQ(McuInstall_State_Watching, McuInstall_GetState());
    }
}

TEST_F(McuInstallTest, TheBootloaderClientsFallbackUsesTheBuiltInFolder)
{
    // The test never binds this client itself, so the setup through McuInstall_Initialize must
    // have put the lookup in place.
    EXPECT_EQ(reinterpret_cast<void *>(McuInstall_RomLookup), reinterpret_cast<void *>(Client()->romLookup));
    Rom("IOX_v3_12.qfw");
    char path[512];
    uint32_t version = 0;
    ASSERT_EQ(0, Client()->romLookup(Client()->romLookupUser, "IOX", 3, 0, path, sizeof path, &version));
    EXPECT_EQ(12u, version);
    // Without a bootloader client there is nothing to bind to.
    Hardware bare{};
    EXPECT_EQ(0, McuInstall_Bind(&bare));
}

}  // namespace

// The enrollment window: the button pattern, the refusal order, the sliding
// deadline and its hold predicate, each close reason, and the always-open
// module that opens itself after 60 s of uptime and never times out.

#include "Libs/OwnerTrust/OwnerTrust_UnsafeMode.h"

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "tests/peers/auth_Server.h"
#include "tests/peers/trust_Owners.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The refusal test adds this id as its pending owner. SetUp asks for its private key first, so the
// key is there before a test needs it.
constexpr const char *kPending = "11111111-2222-4333-8444-555555555555";

struct Report {
    int open;
    int reason;
};
std::vector<Report> s_Reports;
// Hold returns this number unchanged, so a test can also feed the window answers that are neither
// 0 nor 1.
int s_Hold = 0;

// The context check proves that the window hands back the pointer given to SetListener. Reports
// are kept in call order, so a test can count them as well as read them.
void Listener(int open, int reason, void *context)
{
    EXPECT_EQ(context, &s_Reports);
    s_Reports.push_back({open, reason});
}
int Hold(void *)
{
    return s_Hold;
}

class UnsafeModeTest : public TrustOwnersTest {
protected:
    void SetUp() override
    {
        AuthKeys_Private(kPending);  // the test key maker keeps its keys for the binary
        TrustOwnersTest::SetUp();
        s_Reports.clear();
        g_TrustOwners_Admit = 1;
        s_Hold = 0;
        // The deadlines in the press tests build on this uptime: a press now ends at 1000 + 120000
        // = 121000.
        PlatformClock_SetMonotonic(1000);
        OwnerTrust_UM_SetListener(Listener, &s_Reports);
    }
    void TearDown() override
    {
        OwnerTrust_UM_Dispose();
        OwnerTrust_Module_Dispose();
        g_TrustOwners_Admit = 1;
        TrustOwnersTest::TearDown();
    }
    // With restore false the module is registered but its state stays unrestored, which is the
    // case behind the second refusal.
    void Register(uint8_t multiOwner, uint8_t alwaysOpen = 0, bool restore = true)
    {
        TrustOwners_RegisterModule(multiOwner, alwaysOpen, restore);
    }
};

// The test clears one blocker at a time, and the next refusal in the order then shows. A null text
// means that nothing stands in the way of a press.
TEST_F(UnsafeModeTest, RefusalsComeInTheirOrder)
{
    EXPECT_STREQ(OwnerTrust_UM_Refusal(), "no module registered (PP §18.7)");
    EXPECT_EQ(OwnerTrust_UM_OnButton(1, 0), 0);
    Register(0, 0, false);
    EXPECT_STREQ(OwnerTrust_UM_Refusal(), "module state not restored yet (PP §8.2(4))");
    OwnerTrust_Module_Dispose();
    Register(0);
    g_TrustOwners_Admit = 2;
    EXPECT_STREQ(OwnerTrust_UM_Refusal(), "admission policy declined (PP §8.2)");
    g_TrustOwners_Admit = 1;
    EXPECT_EQ(OwnerTrust_UM_Refusal(), nullptr);
    // A single-owner module with one pending owner: the device is owned.
    ASSERT_EQ(TrustOwners_AddPending(kPending), 0);
    EXPECT_STREQ(OwnerTrust_UM_Refusal(), "device is owned");
    EXPECT_EQ(OwnerTrust_UM_OnButton(1, 0), 0);
    EXPECT_TRUE(s_Reports.empty()) << "refusals are silent";
}

// The window runs 120000 ms from the latest press: 121000 after the press at 1000, then 151000
// after the one at 31000. The single report shows that the second press is not announced as
// another opening.
TEST_F(UnsafeModeTest, APressOpensAndASecondPressOnlyMovesTheDeadline)
{
    Register(0);
    EXPECT_EQ(OwnerTrust_UM_OnButton(2, 0), 0) << "a double click is not the pattern";
    EXPECT_EQ(OwnerTrust_UM_OnButton(1, 5000), 1) << "one click of any length";
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
    EXPECT_EQ(OwnerTrust_UM_Deadline(), 121000u);
    PlatformClock_SetMonotonic(31000);
    EXPECT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
    EXPECT_EQ(OwnerTrust_UM_Deadline(), 151000u);
    ASSERT_EQ(s_Reports.size(), 1u);
    EXPECT_EQ(s_Reports[0].open, 1);
    EXPECT_EQ(s_Reports[0].reason, 0);

    EXPECT_EQ(OwnerTrust_UM_SetButtonPattern(0, 0), -1);
    EXPECT_EQ(OwnerTrust_UM_SetButtonPattern(3, 2000), 0);
    // The second argument of the pattern is a minimum length and is inclusive: 1999 misses, 2000
    // matches. The window is still open here, so the 1 says that the pattern matched, not that a
    // closed window opened.
    EXPECT_EQ(OwnerTrust_UM_OnButton(3, 1999), 0);
    EXPECT_EQ(OwnerTrust_UM_OnButton(3, 2000), 1);
}

TEST_F(UnsafeModeTest, TheDeadlineIsInclusiveAndOnlyAHoldOfOneSlidesIt)
{
    Register(0);
    ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
    OwnerTrust_UM_SetHoldPredicate(Hold, nullptr);
    // None of these answers may move the deadline, so a predicate that returns an error or some
    // other non-zero number does not keep the window open.
    for (int answer : {2, -1, 0}) {
        s_Hold = answer;
        OwnerTrust_UM_Work(100000);
        EXPECT_EQ(OwnerTrust_UM_Deadline(), 121000u) << answer;
    }
    // Held one millisecond before the end, the deadline is counted from the work step's time:
    // 120999 + 120000 = 240999.
    s_Hold = 1;
    OwnerTrust_UM_Work(120999);
    EXPECT_EQ(OwnerTrust_UM_Deadline(), 240999u);
    s_Hold = 0;
    OwnerTrust_UM_Work(240998);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
    OwnerTrust_UM_Work(240999);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
    EXPECT_EQ(OwnerTrust_UM_Deadline(), 0u);
    ASSERT_EQ(s_Reports.size(), 2u);
    EXPECT_EQ(s_Reports[1].open, 0);
    EXPECT_EQ(s_Reports[1].reason, OwnerTrust_UM_ReasonTimedOut);
}

TEST_F(UnsafeModeTest, CloseTellsTheListenerOnceWithItsReason)
{
    Register(0);
    for (int reason : {OwnerTrust_UM_ReasonClaimed, OwnerTrust_UM_ReasonController}) {
        // Each pass starts with the window closed and the list empty, so the opening is report 0
        // and the closing is report 1.
        s_Reports.clear();
        ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
        if (reason == OwnerTrust_UM_ReasonClaimed)
            OwnerTrust_UM_CloseOnClaim();
        else
            OwnerTrust_UM_Close(reason);
        OwnerTrust_UM_Close(reason);  // closed: nobody is told
        ASSERT_EQ(s_Reports.size(), 2u);
        EXPECT_EQ(s_Reports[1].open, 0);
        EXPECT_EQ(s_Reports[1].reason, reason);
    }
}

TEST_F(UnsafeModeTest, AnAlwaysOpenWindowOpensAfterAMinuteAndReopensAfterAClaim)
{
    Register(1, 1);
    PlatformClock_SetMonotonic(59999);
    OwnerTrust_UM_Work(59999);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
    PlatformClock_SetMonotonic(60000);
    OwnerTrust_UM_Work(60000);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
    PlatformClock_SetMonotonic(10000000);
    OwnerTrust_UM_Work(10000000);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1) << "no time-out";
    OwnerTrust_UM_CloseOnClaim();
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
    // The minute of uptime has already passed, so the first work step after the claim reopens the
    // window without a new wait. The three reports are open, close, open.
    OwnerTrust_UM_Work(10000001);
    EXPECT_EQ(OwnerTrust_UM_IsOpen(), 1);
    EXPECT_EQ(s_Reports.size(), 3u);
}

}  // namespace

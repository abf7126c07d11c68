// ControllerEnroll: the setup code's life from the window's opening to its
// closing, and the status LEDs.
#include "ControllerEnroll.h"

#include "FactoryReset.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Halvoria/Oled/OledService.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollSession.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_UnsafeMode.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/crypto.h"
#include "VeskController.h"
#include "VeskCore.h"
#include "VeskCore_Config.h"

#include <cstdio>
#include <cstring>

#define CE_LOG(level, ...) VLOG(level, OwnerTrust_Tag, __VA_ARGS__)

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

enum Phase { Phase_Idle = 0, Phase_CodeShown = 1 };

struct Driver {
    uint8_t initialised;
    int phase;
    char code[17];
    char displayCode[20];
    uint64_t armedAt;
    uint64_t derivationMs;
    uint64_t nextReshow;
    uint64_t channelLostSince;
    uint8_t abortPending;
    uint8_t resetInProgress;
    uint64_t nextLedRefresh;
    uint64_t nextRouteCheck;
    uint8_t defaultRoute;
};
Driver s_Driver;

void Wipe(void)
{
    MatterCrypto_Zeroize(s_Driver.code, sizeof s_Driver.code);
    MatterCrypto_Zeroize(s_Driver.displayCode, sizeof s_Driver.displayCode);
}

void TearDown(void)
{
    OwnerTrust_EnrollSession_Close();
    OwnerTrust_Passcode_DisarmSessionVerifier();
    OledService_ClearSystemCode();
    Wipe();
    s_Driver.armedAt = 0;
    s_Driver.nextReshow = 0;
    s_Driver.phase = Phase_Idle;
    StatusLed_Set(0, StatusLed_Mode_Off);
    s_Driver.nextLedRefresh = 0;
}

void Abort(const char *reason)
{
    CE_LOG(VLOG_ERR, "Enrollment window aborted: %s", reason);
    TearDown();
    s_Driver.abortPending = 1;
}

void Arm(uint64_t now)
{
    const uint64_t before = SystemMonotonicMS(nullptr);
    const int armed = OwnerTrust_Passcode_ArmFromCode(s_Driver.code, ControllerEnroll_Iterations);
    s_Driver.derivationMs = SystemMonotonicMS(nullptr) - before;
    char reason[64];
    if (armed != 0) {
        std::snprintf(reason, sizeof reason, "session verifier derivation failed (%i)", armed);
        Abort(reason);
        return;
    }
    if (s_Driver.derivationMs > ControllerEnroll_DeriveBudgetMs)
        CE_LOG(VLOG_WRN,
               "PBKDF2 took %llu ms, over the %u ms budget (PRD04 §4.2 step 3): lower "
               "VESKCORE_ENROLL_SESSION_ITERATIONS towards the floor, then define VESKCORE_ENROLL_SESSION_DEFER_DERIVE",
               (unsigned long long)s_Driver.derivationMs, (unsigned)ControllerEnroll_DeriveBudgetMs);
    const int opened = OwnerTrust_EnrollSession_Open(s_Driver.code);
    if (opened != 0) {
        std::snprintf(reason, sizeof reason, "OwnerTrust_EnrollSession_Open failed (%i)", opened);
        Abort(reason);
        return;
    }
    for (int group = 0, j = 0; group < 4; group++) {
        if (group)
            s_Driver.displayCode[j++] = '-';
        std::memcpy(s_Driver.displayCode + j, s_Driver.code + 4 * group, 4);
        j += 4;
    }
    s_Driver.displayCode[19] = '\0';
    MatterCrypto_Zeroize(s_Driver.code, sizeof s_Driver.code);
    OledService_ShowSystemCode(s_Driver.displayCode, ControllerEnroll_ShowMs);
    StatusLed_Set(0, StatusLed_Mode_Blink1Hz);
    s_Driver.phase = Phase_CodeShown;
    s_Driver.armedAt = now;
    s_Driver.nextReshow = now + ControllerEnroll_ReshowMs;
    s_Driver.channelLostSince = 0;
    s_Driver.nextLedRefresh = 0;
}

void Opened(void)
{
    if (s_Driver.phase == Phase_CodeShown) {
        CE_LOG(VLOG_WRN, "UM opened while a window was still armed — rebuilding it");
        TearDown();
    }
    s_Driver.abortPending = 0;
    uint8_t random[16];
    const int drawn = MatterCrypto_RandomBytes(random, sizeof random);
    for (int i = 0; i < 16; i++)
        s_Driver.code[i] = kAlphabet[random[i] & 0x1f];
    s_Driver.code[16] = '\0';
    MatterCrypto_Zeroize(random, sizeof random);
    if (drawn != 0 || OwnerTrust_Passcode_IsCanonical(s_Driver.code) != 1) {
        Wipe();
        Abort("CSPRNG failed");
        return;
    }
    Arm(SystemMonotonicMS(nullptr));
}

void Leds(uint64_t now)
{
    if (now < s_Driver.nextLedRefresh)
        return;
    s_Driver.nextLedRefresh = now + ControllerEnroll_LedMs;
    if (now >= s_Driver.nextRouteCheck) {
        char name[16];
        s_Driver.defaultRoute = get_default_route_interface(name) == 0;
        s_Driver.nextRouteCheck = now + ControllerEnroll_RouteMs;
    }
    if (s_Driver.resetInProgress) {
        StatusLed_Set(0, StatusLed_Mode_On);
        StatusLed_Set(1, StatusLed_Mode_Off);
        StatusLed_Set(2, StatusLed_Mode_Off);
        return;
    }
    if (OwnerTrust_UM_IsOpen() == 1) {
        StatusLed_Set(0, StatusLed_Mode_Blink1Hz);
        StatusLed_Set(1, StatusLed_Mode_Off);
        StatusLed_Set(2, StatusLed_Mode_Off);
        return;
    }
    StatusLed_Set(0, StatusLed_Mode_Off);
    const int state = OwnerTrust_GetState();
    StatusLed_Set(1, state == OwnerTrustState_Owned     ? StatusLed_Mode_On
                     : state == OwnerTrustState_Pending ? StatusLed_Mode_Blink1Hz
                                                        : StatusLed_Mode_Off);
    const bool cloud = g_AuthClient && g_AuthClient->session;
    StatusLed_Set(2, cloud ? StatusLed_Mode_On : s_Driver.defaultRoute ? StatusLed_Mode_Blink1Hz : StatusLed_Mode_Off);
}

void Reboot(uint64_t delayMs, int reason)
{
    VeskCore_Reboot(delayMs, reason);
}

int SendMail(const char *to, const char *subject, const char *body)
{
    return Auth_Client_SendMail(g_AuthClient, to, subject, body);
}

const OwnerTrust_Enrollment_CoreOps kCoreOps = {
    .SetNetworkId = VeskCore_SetNetworkId,  // stores "network"
    .Reboot = Reboot,                       // the restart that takes the new network
    .SendMail = SendMail,                   // through the authentication server
};

}  // namespace

int ControllerEnroll_Initialize(void)
{
    s_Driver = Driver{};
    OwnerTrust_EnrollSession_Close();
    OwnerTrust_Passcode_DisarmSessionVerifier();
    OledService_ClearSystemCode();
    const int r = OwnerTrust_UM_SetListener(ControllerEnroll_OnUM, nullptr);
    if (r != 0) {
        CE_LOG(VLOG_ERR, "OwnerTrust_UM_SetListener failed (%i) — a button press would open UM with no code, no channel",
               r);
        return -1;
    }
    const int h = OwnerTrust_UM_SetHoldPredicate(OwnerTrust_EnrollSession_HoldPredicate, nullptr);
    if (h != 0)
        CE_LOG(VLOG_WRN, "OwnerTrust_UM_SetHoldPredicate failed (%i) — the window will not slide during a session", h);
    OwnerTrust_Enrollment_SetCoreOps(&kCoreOps);
    if (!g_FactoryReset_Phases.setResetInProgress)
        g_FactoryReset_Phases.setResetInProgress = ControllerEnroll_SetResetInProgress;
    s_Driver.initialised = 1;
    return 0;
}

void ControllerEnroll_OnUM(int open, int, void *)
{
    if (open) {
        Opened();
        return;
    }
    TearDown();
    s_Driver.abortPending = 0;
}

void ControllerEnroll_Work(uint64_t now)
{
    if (!s_Driver.initialised)
        return;
    OwnerTrust_EnrollSession_Work(now);
    if (s_Driver.abortPending) {
        s_Driver.abortPending = 0;
        if (OwnerTrust_UM_IsOpen() == 1)
            OwnerTrust_UM_Close(OwnerTrust_UM_ReasonController);
    }
    if (s_Driver.phase == Phase_CodeShown) {
        if (OwnerTrust_UM_IsOpen() != 1) {
            TearDown();
        } else {
            if (now >= s_Driver.nextReshow) {
                OledService_ShowSystemCode(s_Driver.displayCode, ControllerEnroll_ShowMs);
                s_Driver.nextReshow = now + ControllerEnroll_ReshowMs;
            }
            if (OwnerTrust_EnrollSession_IsOpen() == 1) {
                s_Driver.channelLostSince = 0;
            } else if (s_Driver.channelLostSince == 0) {
                s_Driver.channelLostSince = now;
            } else if (now - s_Driver.channelLostSince >= ControllerEnroll_ChannelLostMs) {
                CE_LOG(VLOG_WRN, "Enrollment channel lost while the window is open — closing UM");
                OwnerTrust_UM_Close(OwnerTrust_UM_ReasonController);
            }
        }
    } else if (OledService_SystemCodeActive() == 1 && OwnerTrust_UM_IsOpen() != 1) {
        OledService_ClearSystemCode();
    }
    Leds(now);
}

void ControllerEnroll_Dispose(void)
{
    if (!s_Driver.initialised)
        return;
    TearDown();
    OwnerTrust_UM_SetHoldPredicate(nullptr, nullptr);
    OwnerTrust_UM_SetListener(nullptr, nullptr);
    OwnerTrust_Enrollment_SetCoreOps(nullptr);
    if (g_FactoryReset_Phases.setResetInProgress == ControllerEnroll_SetResetInProgress)
        g_FactoryReset_Phases.setResetInProgress = nullptr;
    s_Driver.initialised = 0;
}

void ControllerEnroll_SetResetInProgress(void)
{
    s_Driver.resetInProgress = 1;
    StatusLed_Set(0, StatusLed_Mode_On);
    StatusLed_Set(1, StatusLed_Mode_Off);
    StatusLed_Set(2, StatusLed_Mode_Off);
    s_Driver.nextLedRefresh = 0;
}

int ControllerEnroll_IsWindowOpen(void)
{
    return s_Driver.phase == Phase_CodeShown && OwnerTrust_UM_IsOpen() == 1 && OwnerTrust_EnrollSession_IsOpen() == 1
               ? 1
               : 0;
}

const char *ControllerEnroll_DisplayCode(void)
{
    return s_Driver.phase == Phase_CodeShown ? s_Driver.displayCode : "";
}

// Arbitrary JSON requests, as the session layer hands them over, into the
// request handlers of the unit's sessions: the core session's methods
// ("Discover", "Hardware", "Read", "Write", "GetRights", "SetRights", and
// any other name), the services registry ("Discover", "list", "enable",
// "disable"), the log stream ("status", "read", "load", "clear", "stop",
// "level") and the remote shell ("status", "run"). Each request comes with
// the decryption and signature flags the input gives it, on a unit without
// owners: the core and the services answer any caller at scope 0, what needs
// an owner is refused, and so no command of the remote shell ever runs.
// Nothing may crash, every reply is an object or none, and every block an
// input took is given back.
//
// Input: records until the input ends: handler (u8, mod 4), flags (u8: bit 0
// AES-decrypted, bit 1 RSA-decrypted, bit 2 signature verified, bit 3 no
// body, bit 4 not a Request), method (16-bit-led text), body (16-bit-led
// JSON text).

// fuzz-layer: core

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <jansson.h>

#include "Bash.h"
#include "Libs/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog_Sink_WCom.h"
#include "VeskCore.h"
#include "VeskCore_Config.h"
#include "VeskCore_Methods.h"
#include "fuzz/FuzzSupport.h"

namespace {

typedef int (*Handler)(void *, ComMessage *, json_t *, json_t **, uint64_t);

const Handler kHandlers[] = {VeskCore_JSONMessageReceived, Services_JSONMessageReceived,
                             VLog_Sink_WCom_JSONMessageReceived, Bash_MessageReceived};

const uint8_t kSigner[16] = {0x51, 0x51, 0x51, 0x51, 0x22, 0x22, 0x43, 0x33,
                             0x84, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01};

void ResetCore()
{
    jansson_free(g_VeskCore.config);
    g_VeskCore.config = nullptr;
    ComID_Clear(&g_VeskCore.deviceId);
    const uint8_t prefix[4] = {0x5a, 0x11, 0x0c, 0x3e};
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(g_VeskCore.deviceId.prefix, prefix, sizeof prefix);
    memcpy(g_VeskCore.deviceId.mac, mac, sizeof mac);
    ComValue_Clear(&g_VeskCore.networkId);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    static bool once = false;
    if (!once) {
        once = true;
        // The ring of the log stream lives for the process, as from main's start.
        VLog_Sink_WCom_Initialize(VLOG_TRC);
        OwnerTrust_Register();
    }
    FuzzVolume volume;
    Fuzz_ClearVolume();
    FuzzBlocks blocks;
    ResetCore();
    (void)OwnerTrust_Initialize();
    FUZZ_CHECK(VeskCore_LoadConfig() == 0);
    (void)Services_InitializeGlobal();

    FuzzReader in(data, size);
    while (in.Left() >= 2) {
        const Handler handler = kHandlers[in.U8() % 4];
        const uint8_t flags = in.U8();
        const std::string method = in.Piece();
        const std::string bodyText = in.Piece();
        ComMessage m;
        if (ComMessage_Initialize(&m, (flags & 16) ? ComMessage_Type_UnAck : ComMessage_Type_Request, 0) != 0)
            break;
        (void)ComMessage_SetMethodString(&m, method.c_str());
        m.cryptography.AES_Decrypted = flags & 1;
        m.cryptography.RSA_Decrypted = (flags >> 1) & 1;
        if (flags & 4) {
            m.cryptography.RSA_Validated = 1;
            memcpy(m.cryptography.signer, kSigner, sizeof kSigner);
        }
        json_t *body = (flags & 8) ? nullptr : json_loadb(bodyText.data(), bodyText.size(), JSON_DECODE_ANY, nullptr);
        json_t *reply = nullptr;
        PlatformClock_Advance(10);
        uint64_t now = 0;
        (void)Platform_ReadMonotonicClock(&now);
        (void)handler(nullptr, &m, body, &reply, now);
        FUZZ_CHECK(!reply || json_is_object(reply) || json_is_array(reply) || json_is_string(reply));
        jansson_free(reply);
        jansson_free(body);
        ComMessage_Dispose(&m);
        // No owner: the remote shell never starts a command.
        FUZZ_CHECK(Bash_Work(now) == 0);
    }

    Bash_Dispose();
    Services_DisposeGlobal();
    OwnerTrust_Dispose();
    jansson_free(g_VeskCore.config);
    g_VeskCore.config = nullptr;
    VLog_Sink_WCom_Clear();
    blocks.Check();
    return 0;
}

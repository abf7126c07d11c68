// The cost of deciding a request: a pinned owner key found again (the byte
// comparison that guards the slot) against parsing it anew, the decision for
// an owner and for a refused stranger whose denial line is held back by the
// rate limit. The trust store lives under a platform root of its own.

#include "Libs/Communication/ComMessage.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

const char kOwner[] = "0a0e0e00-0000-4000-8000-0000000000a1";

char s_Root[] = "/tmp/vesk-bench-XXXXXX";

void RemoveRoot()
{
    std::error_code ec;
    std::filesystem::remove_all(s_Root, ec);
}

// A unit with one pending owner of a 2048-bit key, made once.
bool Owned()
{
    static int made = 0;
    if (made)
        return made == 1;
    made = -1;
    if (!mkdtemp(s_Root))
        return false;
    std::atexit(RemoveRoot);
    Platform_SetRoot(s_Root);
    VLog_Initialize();
    VLog_SetGlobalLevel(VLOG_OFF);
    if (OwnerTrust_Initialize() != 0)
        return false;
    ComPrivateKey priv;
    ComPublicKey pub;
    bool ok = ComPrivateKey_Initialize(&priv, nullptr, 0) == 0 && ComPrivateKey_Generate(&priv, 2, kOwner, 2) == 0 &&
              ComPublicKey_Initialize(&pub, nullptr, 0) == 0 && ComPrivateKey_ExportPublicKey(&priv, &pub) == 0 &&
              ComPublicKey_SetVersion(&pub, 3) == 0;
    if (ok) {
        pub.keyType = 2;
        ok = uuid_Parse(&pub.id, kOwner) == 0 && OwnerTrust_SetPendingOwner(&pub) == 0;
    }
    ComPublicKey_Dispose(&pub);
    ComPrivateKey_Dispose(&priv);
    made = ok ? 1 : -1;
    return ok;
}

uuid Owner()
{
    uuid u;
    uuid_Parse(&u, kOwner);
    return u;
}

void BM_OwnerTrust_PinnedKeyFoundAgain(benchmark::State &state)
{
    if (!Owned()) {
        state.SkipWithError("no owner could be made");
        return;
    }
    const uuid owner = Owner();
    for (auto _ : state)
        benchmark::DoNotOptimize(OwnerTrust_GetPinnedSignerKey(&owner));
}
BENCHMARK(BM_OwnerTrust_PinnedKeyFoundAgain);

void BM_OwnerTrust_PinnedKeyParsed(benchmark::State &state)
{
    if (!Owned()) {
        state.SkipWithError("no owner could be made");
        return;
    }
    const uuid owner = Owner();
    for (auto _ : state) {
        OwnerTrust_Authorize_InvalidatePin();
        benchmark::DoNotOptimize(OwnerTrust_GetPinnedSignerKey(&owner));
    }
}
BENCHMARK(BM_OwnerTrust_PinnedKeyParsed);

void BM_OwnerTrust_AuthorizeOwner(benchmark::State &state)
{
    if (!Owned()) {
        state.SkipWithError("no owner could be made");
        return;
    }
    ComMessage m{};
    const uuid owner = Owner();
    std::memcpy(m.cryptography.signer, owner.data, 16);
    m.cryptography.RSA_Validated = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(OwnerTrust_AuthorizeMessage(&m, 0));
}
BENCHMARK(BM_OwnerTrust_AuthorizeOwner);

// A flood of refused requests: after the first line each denial is counted.
void BM_OwnerTrust_DenialFlood(benchmark::State &state)
{
    if (!Owned()) {
        state.SkipWithError("no owner could be made");
        return;
    }
    ComMessage m{};
    ComValue_SetString(&m.method, "Read", 0);
    m.cryptography.RSA_Validated = 1;
    std::memset(m.cryptography.signer, 0x5e, 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(OwnerTrust_AuthorizeMessage(&m, 0));
}
BENCHMARK(BM_OwnerTrust_DenialFlood);

}  // namespace

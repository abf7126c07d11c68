// Costs of the per-message cryptography: signing and verifying with both key
// sizes, RSA encryption of the 52-byte session key record, and the quick AES
// calls that every encrypted message body goes through.

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ZPH_AESEncryption.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// One key per size for the whole run; generation is not what is measured.
ComKey *Key(int sizeCode)
{
    static ComKey keys[3];
    static bool made[3] = {false, false, false};
    if (!made[sizeCode]) {
        if (ComKey_Initialize(&keys[sizeCode]) != 0 || ComKey_Generate(&keys[sizeCode], sizeCode) != 0)
            return nullptr;
        made[sizeCode] = true;
    }
    return &keys[sizeCode];
}

ComKey *PublicOf(int sizeCode)
{
    static ComKey keys[3];
    static bool made[3] = {false, false, false};
    if (!made[sizeCode]) {
        ComKey *priv = Key(sizeCode);
        uint8_t der[512];
        uint32_t length = 0;
        if (!priv || ComKey_Initialize(&keys[sizeCode]) != 0 ||
            ComKey_ToBytes(priv, ComKey_Export_Public, der, sizeof(der), &length) != 0 ||
            ComKey_FromBytes(&keys[sizeCode], der, length) != 0)
            return nullptr;
        made[sizeCode] = true;
    }
    return &keys[sizeCode];
}

void BM_ComKey_CreateSignature(benchmark::State &state)
{
    ComKey *key = Key((int)state.range(0));
    if (!key) {
        state.SkipWithError("key generation failed");
        return;
    }
    std::vector<uint8_t> data(256, 0x5A);
    uint8_t sig[256];
    for (auto _ : state) {
        uint32_t length = sizeof(sig);
        benchmark::DoNotOptimize(ComKey_CreateSignature(key, data.data(), (uint32_t)data.size(), sig, &length));
    }
}
BENCHMARK(BM_ComKey_CreateSignature)->Arg(1)->Arg(2);

void BM_ComKey_VerifySignature(benchmark::State &state)
{
    ComKey *key = Key((int)state.range(0));
    ComKey *pub = PublicOf((int)state.range(0));
    if (!key || !pub) {
        state.SkipWithError("key set-up failed");
        return;
    }
    std::vector<uint8_t> data(256, 0x5A);
    uint8_t sig[256];
    uint32_t length = sizeof(sig);
    if (ComKey_CreateSignature(key, data.data(), (uint32_t)data.size(), sig, &length) != 0) {
        state.SkipWithError("signing failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(ComKey_VerifySignature(pub, data.data(), (uint32_t)data.size(), sig, length));
}
BENCHMARK(BM_ComKey_VerifySignature)->Arg(1)->Arg(2);

void BM_ComKey_EncryptKeyRecord(benchmark::State &state)
{
    ComKey *pub = PublicOf((int)state.range(0));
    if (!pub) {
        state.SkipWithError("key set-up failed");
        return;
    }
    uint8_t record[52] = {1, 1, 32};
    uint8_t out[308];
    for (auto _ : state) {
        uint32_t length = sizeof(out);
        benchmark::DoNotOptimize(ComKey_Encrypt(pub, record, sizeof(record), out, &length));
    }
}
BENCHMARK(BM_ComKey_EncryptKeyRecord)->Arg(1)->Arg(2);

void BM_ZPH_AESEncryption_QuickEncrypt(benchmark::State &state)
{
    ZPH_AESKey key = {};
    key.keyLength = 32;
    std::vector<uint8_t> data((size_t)state.range(0), 0xA5);
    std::vector<uint8_t> out(data.size() + 16);
    for (auto _ : state) {
        uint32_t length = (uint32_t)out.size();
        benchmark::DoNotOptimize(
            ZPH_AESEncryption_QuickEncrypt(&key, data.data(), (uint32_t)data.size(), out.data(), &length));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_ZPH_AESEncryption_QuickEncrypt)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace

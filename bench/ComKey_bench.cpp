// Costs of the per-message cryptography: signing and verifying with both key
// sizes, RSA encryption of the 52-byte session key record, AES-256-CBC of a
// message through a session's cipher (one context per key) and through the
// quick calls (one context per call, as the key files use them).
//
// Beside openssl: the *_BesideOpenssl benchmarks alternate rounds of ours
// with `openssl speed` over the same operation (RSA sign and verify of a
// SHA-256 digest, AES-256-CBC over messages of 64 B, 1 KiB and 16 KiB) and
// report both rates and the median ratio ours/openssl. Both sides are
// processor time (openssl speed counts user time). For AES, openssl is also
// run with its AES instructions switched off (OPENSSL_ia32cap), the rate a
// processor without them, like the unit's, would see. VESK_BENCH_ROUNDS sets
// the rounds (3).

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ZPH_AESEncryption.h"
#include "bench/BenchPeers.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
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

// What a sub-session does per message body: a fresh IV, the one context made
// for its key.
void BM_ZPH_AESCipher_Encrypt(benchmark::State &state)
{
    ZPH_AESKey key = {};
    key.keyLength = 32;
    ZPH_AESCipher cipher{};
    std::vector<uint8_t> data((size_t)state.range(0), 0xA5);
    std::vector<uint8_t> out(data.size() + 16);
    for (auto _ : state) {
        key.iv[0]++;
        uint32_t length = (uint32_t)out.size();
        benchmark::DoNotOptimize(
            ZPH_AESCipher_Encrypt(&cipher, &key, data.data(), (uint32_t)data.size(), out.data(), &length));
    }
    ZPH_AESCipher_Dispose(&cipher);
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_ZPH_AESCipher_Encrypt)->Arg(64)->Arg(1024)->Arg(16384);

// ---- beside openssl -------------------------------------------------------------

using bench_peers::Median;
using bench_peers::Output;
using bench_peers::ThreadCpuSeconds;

// Runs op until it has used about seconds of processor time; its rate per
// second of processor time, each call counting units.
template <class Op>
double OursPerSecond(double seconds, double units, Op op)
{
    const double start = ThreadCpuSeconds();
    double used = 0;
    uint64_t calls = 0;
    while (used < seconds) {
        for (int i = 0; i < 16; i++)
            op();
        calls += 16;
        used = ThreadCpuSeconds() - start;
    }
    return (double)calls * units / used;
}

// The machine-readable result lines of one openssl speed run ("+F..."), or
// "" when openssl is missing.
std::string OpensslSpeed(const std::string &args, const char *env = "")
{
    return Output(std::string(env) + " openssl speed -mr -seconds 1 " + args + " 2>/dev/null");
}

// "+F2:k:bits:sign/s:verify/s" for the given bits; false when absent.
bool RsaRates(const std::string &out, int bits, double *sign, double *verify)
{
    size_t at = 0;
    while ((at = out.find("+F2:", at)) != std::string::npos) {
        unsigned k = 0, b = 0;
        double s = 0, v = 0;
        if (sscanf(out.c_str() + at, "+F2:%u:%u:%lf:%lf", &k, &b, &s, &v) == 4 && (int)b == bits) {
            *sign = s;
            *verify = v;
            return true;
        }
        at += 4;
    }
    return false;
}

// "+F:k:name:bytes/s" of the one size asked for; 0 when absent.
double CipherRate(const std::string &out)
{
    const size_t at = out.find("+F:");
    if (at == std::string::npos)
        return 0;
    const size_t last = out.find_last_of(':', out.find('\n', at));
    return last == std::string::npos ? 0 : atof(out.c_str() + last + 1);
}

void BM_ComKey_BesideOpenssl(benchmark::State &state)
{
    const int size = (int)state.range(0);
    const int bits = ComKey_Size_Value[size];
    ComKey *key = Key(size);
    ComKey *pub = PublicOf(size);
    if (!key || !pub) {
        state.SkipWithError("key set-up failed");
        return;
    }
    std::vector<uint8_t> data(256, 0x5A);
    uint8_t sig[256];
    uint32_t sigLength = sizeof(sig);
    if (ComKey_CreateSignature(key, data.data(), (uint32_t)data.size(), sig, &sigLength) != 0) {
        state.SkipWithError("signing failed");
        return;
    }
    std::vector<double> signOurs, signTheirs, signRatio, verifyOurs, verifyTheirs, verifyRatio;
    for (auto _ : state) {
        for (int round = 0; round < bench_peers::Rounds(); round++) {
            const double so = OursPerSecond(1.0, 1, [&] {
                uint32_t length = sizeof(sig);
                benchmark::DoNotOptimize(
                    ComKey_CreateSignature(key, data.data(), (uint32_t)data.size(), sig, &length));
            });
            const double vo = OursPerSecond(1.0, 1, [&] {
                benchmark::DoNotOptimize(
                    ComKey_VerifySignature(pub, data.data(), (uint32_t)data.size(), sig, sigLength));
            });
            double st = 0, vt = 0;
            if (!RsaRates(OpensslSpeed("rsa" + std::to_string(bits)), bits, &st, &vt)) {
                state.SkipWithError("openssl speed gave no RSA figures (Debian package: openssl)");
                return;
            }
            signOurs.push_back(so);
            signTheirs.push_back(st);
            signRatio.push_back(so / st);
            verifyOurs.push_back(vo);
            verifyTheirs.push_back(vt);
            verifyRatio.push_back(vo / vt);
        }
    }
    state.counters["sign/s"] = Median(signOurs);
    state.counters["openssl_sign/s"] = Median(signTheirs);
    state.counters["sign_ratio"] = Median(signRatio);
    state.counters["verify/s"] = Median(verifyOurs);
    state.counters["openssl_verify/s"] = Median(verifyTheirs);
    state.counters["verify_ratio"] = Median(verifyRatio);
}
BENCHMARK(BM_ComKey_BesideOpenssl)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ZPH_AESCipher_BesideOpenssl(benchmark::State &state)
{
    const uint32_t n = (uint32_t)state.range(0);
    ZPH_AESKey key = {};
    key.keyLength = 32;
    ZPH_AESCipher cipher{};
    std::vector<uint8_t> data(n, 0xA5);
    std::vector<uint8_t> out(n + 16);
    const std::string args = "-bytes " + std::to_string(n) + " -evp aes-256-cbc";
    std::vector<double> ours, theirs, ratio, plain, plainRatio;
    for (auto _ : state) {
        for (int round = 0; round < bench_peers::Rounds(); round++) {
            const double o = OursPerSecond(1.0, n, [&] {
                key.iv[0]++;
                uint32_t length = (uint32_t)out.size();
                benchmark::DoNotOptimize(
                    ZPH_AESCipher_Encrypt(&cipher, &key, data.data(), n, out.data(), &length));
            });
            const double t = CipherRate(OpensslSpeed(args));
            // Without AES-NI (and the carry-less multiply that goes with it).
            const double p = CipherRate(OpensslSpeed(args, "OPENSSL_ia32cap=\"~0x200000200000000\""));
            if (t <= 0 || p <= 0) {
                state.SkipWithError("openssl speed gave no AES figure (Debian package: openssl)");
                ZPH_AESCipher_Dispose(&cipher);
                return;
            }
            ours.push_back(o);
            theirs.push_back(t);
            ratio.push_back(o / t);
            plain.push_back(p);
            plainRatio.push_back(o / p);
        }
    }
    ZPH_AESCipher_Dispose(&cipher);
    state.counters["MB/s"] = Median(ours) / 1e6;
    state.counters["openssl_MB/s"] = Median(theirs) / 1e6;
    state.counters["ratio"] = Median(ratio);
    state.counters["openssl_noAESNI_MB/s"] = Median(plain) / 1e6;
    state.counters["ratio_noAESNI"] = Median(plainRatio);
}
BENCHMARK(BM_ZPH_AESCipher_BesideOpenssl)->Arg(64)->Arg(1024)->Arg(16384)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Arbitrary bytes as the commissioning verifier file. The reader either
// takes it (the writer then gives the same bytes back, the reserved byte
// written 0, and they read again to the same record) or refuses it with the
// record left all zero; the loader through the file must agree with the
// reader, and a passcode session begins on every verifier the reader takes.
//
// Input: byte 0 bit 7 puts the file's check value right (so that changes
// reach the fields behind it); the rest is the file.

// fuzz-layer: trust

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/crc.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The check value: CRC-16 from 0x5AC3 over everything before it, little-endian
// at 105 + salt length.
void FixCheck(std::string &bytes)
{
    if (bytes.size() < 3)
        return;
    const size_t at = 105 + (uint8_t)bytes[2];
    if (at + 2 > bytes.size())
        return;
    const uint16_t crc = crc16(0x5AC3, bytes.data(), (uint32_t)at);
    bytes[at] = (char)crc;
    bytes[at + 1] = (char)(crc >> 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz_Initialize();
    FuzzVolume volume;
    FuzzReader in(data, size);
    const uint8_t mode = in.U8();
    std::string bytes = in.Rest();
    if (mode & 0x80)
        FixCheck(bytes);
    const uint8_t *file = (const uint8_t *)bytes.data();

    FuzzBlocks blocks;
    OwnerTrustVerifier v;
    const int detail = OwnerTrust_Passcode_ParseVerifier(file, bytes.size(), &v);
    if (detail != 0) {
        static const OwnerTrustVerifier zero = {};
        FUZZ_CHECK(std::memcmp(&v, &zero, sizeof v) == 0);
    } else {
        uint8_t out[OwnerTrust_Passcode_FileMax];
        const int n = OwnerTrust_Passcode_SerializeVerifier(&v, out, sizeof out);
        FUZZ_CHECK(n == (int)bytes.size() && std::memcmp(out, file, 3) == 0 && out[3] == 0 &&
                   std::memcmp(out + 4, file + 4, bytes.size() - 6) == 0);
        OwnerTrustVerifier back;
        FUZZ_CHECK(OwnerTrust_Passcode_ParseVerifier(out, (size_t)n, &back) == 0 &&
                   std::memcmp(&back, &v, sizeof v) == 0);
        OwnerTrustPasscodeSession session;
        FUZZ_CHECK(OwnerTrust_Passcode_BeginSessionWith(&session, &v) == 0);
        OwnerTrust_Passcode_EndSession(&session);
    }

    // The loader reads the same file the same way.
    const std::string path = Platform_Path(OwnerTrust_Passcode_VerifierPath);
    (void)mkdir(Platform_Path("/etc").c_str(), 0700);
    (void)mkdir(Platform_Path("/etc/vesk").c_str(), 0700);
    (void)mkdir(Platform_Path("/etc/vesk/certs").c_str(), 0700);
    FUZZ_CHECK(Fuzz_WriteFile(path.c_str(), bytes.data(), bytes.size()));
    OwnerTrustVerifier loaded;
    const int r = OwnerTrust_Passcode_LoadVerifier(&loaded);
    FUZZ_CHECK(detail == 0 ? r == 0 && std::memcmp(&loaded, &v, sizeof v) == 0 : r == -3);
    (void)remove(path.c_str());
    blocks.Check();
    return 0;
}

// The keys of the fuzz targets that need them, and of the seed writer that
// makes their seeds: a master key (2048 bits) that plays the maker's, the
// unit's device key and a peer's key (1024 bits each). They are fixed, so
// that the seeds written once (messages encrypted to the device, signed by
// the peer, certificates signed by the master) stay valid; generating RSA
// keys would also cost every run seconds. Test keys only: nothing else uses
// them. Header only.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPrivateKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/crc.h"
#include "Libs/Platform.h"
#include "Libs/hex.h"
#include "Libs/uuid.h"
#include "Libs/wrap_key.h"
#include "fuzz/FuzzSupport.h"

namespace fuzzkeys {

// The master's id, and the ids of the unit (a packed device id: prefix,
// number 0, MAC 02:00:00:00:00:01) and of the peer (number 1, MAC ...:02).
constexpr char kMasterId[] = "7a3e5c10-9d2b-4f61-8c07-3b5e1f0a2d44";
constexpr char kDeviceId[] = "5a110c3e-0000-0000-0000-020000000001";
constexpr char kPeerId[] = "5a110c3e-0001-0000-0000-020000000002";

// PKCS #1 RSAPrivateKey DER, as hex text.
const char kMasterKeyHex[] =
    "308204a30201000282010100caf5035daa2a6e9871c8d2bf7deb45c8f81c7600ebdad4ecf7cef58cddcfaefda2812520"
    "3c3f565009236e79aa6ba1cadd8a748408d98713103c0f2190cd27d599343fd77606bcbfde3cd6bc660009d68b01cf92"
    "6b8eb340a4e634fa58af1eecac9d9d17477795eeb34269a0d83a989fb4a5e8d47d1004ab1bd98459c51661699c146f78"
    "ef860e8c1ad1a6d8011808292eb355f343a26077d978782bcdfd0ae20014024cf4fab82c33dffbae85f35b1f355dfc76"
    "d72b843507234278e23765d08848d9d24282cb5651839b2b0aa60201e4ea1cfe0bacb887a267a1419c674bac925d7b35"
    "a5c095f8dc8f3390cf3585f1a6f8662b8b300cb80a6b7c5a318c64450203010001028201000c16850ecd15c88f2d27bd"
    "8af38afc6b0dd6a9734098eb59a4761fcb360d7fe9fcb0731a4a66fdfdb7ad9e8f81dba0954940a27e9805acb5314b02"
    "73b35624c08f66bc995949941b06b784eaa500979569a36aa383e31f40adbc45a780cf5d537cac73db7116e99d2a9c12"
    "ad2673c6fcac1bbd944fa691409d0b5adb509116ad6d1c0111e0e97810e1f43b3713b1bcfa57877ed8320da609dba2d9"
    "562bae5582340eb1306f786c3bdeca5e63d95ca6f6f60ef368c787f26a4332133585957dca6eab159ae37759011e6d33"
    "cad7339554932e7be3c363dd4a8bebb1bafc2fee0ec3f3c35fb36371cb3a2bfc399a02d20b0931d7d6d2c8276a51c53f"
    "04f92dfe4102818100e4b63c7ac0bf3bce3ec50d56ecb4c85b4cb9613f6f55501a58decc00dd8ddb68c2f21723b315db"
    "0f86e82c0c8ff9347e374a14338e0c63b7f0b54ff6ba5cd497f5b5a30cff7595b00ffcb2c92e640e08a814cd70620be0"
    "d75b6dfb73cdc8745b05f0a2a99846bfd646e26c3e5c9b0a69aa1171ad6846e6b01ec6df8edb320aad02818100e32c1f"
    "ce59c177f2f038556dbcee6b90e62f3ae60d5ec40e840210508fdc32748b8e9ed570b587e04532690b21b6189348a1bc"
    "a508736dd24941ef63043251370e4ccd2e370e50c5616c8739eb66dd45538b2c5703111f7fc098ff912b1438dd06774b"
    "d63ead4f079c110298208d032069e3f5313ae4fb5ea22c30bd55324af902818100c6abead372d56b7d18179223dd1099"
    "2e7df256a084f4a5d58d37541cb8583eacbd1310b8a91b262451bb2270732c35c621ff0e974e20430b086467a6da7243"
    "1611918ba681ce418e24050dc526b03164a1a5186434373f43b39f511b62396ba19a02533a6115ac14d5946014b7dad1"
    "ebc198cf97a38a5b5fc80c572c400a332d0281806b8d947169e54318edca7e07ba8f56b5ff8514e99e22e3c7cb8ffe91"
    "65cae6c86eda5330d26fdfa8ba9a274971e878b2228d1077420d044daf095c8110979203f2ed41a743c1af5403d01225"
    "c5e1a9990cf8b3416ede487f7f7bf0639675b8864c6d66a6447e6110453f786ef5da4d44a75d99d47901b851118ec274"
    "a1457261028180015d0b238db96cc56d584ed12e7cc775f85413ef10cea7aa902fb1a223c6e9089999d69f8490efa051"
    "0317dfe004779ad57de1dee639766e5e7416c1f18d421132bdeb717d601a2b20df917956e487c388f2d62920fef98bce"
    "0e496e332c83fb59683f39e5c212d95ffcb8faed0386b587f219e98f77fc73f5361e1d419a4a20";

const char kDeviceKeyHex[] =
    "3082025e02010002818100ca49a8f2a8d56778687c6cc495c80c66abfe0874a869f4b422e68644cac18a1b37d56f62b8"
    "e97c1d20b1d4381e94d75bc76725f7848e0384e6ea810de40782a6a9753a877affe41987af956eaf8e370e38795b5d57"
    "2b083cc19c2d428d646fc029ea9885f040177fdb22233e872c83c399cef1654fd7c4aba5a99e3cc72526350203010001"
    "02818100c1703add01524105c574e655fe9d342ea25de41c1a48683632019b7801239e3b74e2e706d2a883851f14ae49"
    "9404e503e0e4e44b933872690ea04514d16fd520706d780dedd52746da35107dddfe09f0d006ee2e680acbf14d2b29ab"
    "a7c1369140e1dfa9b8edf2d9f1e1bf5a7f21a33958fc5b93e2f07161f2c822e3bc205469024100ff1dc370d65ec5293f"
    "417f4875efcfb6969693eb101568c4b31d4eff751a0a3f8dc94dc63e859b3e51085d39114cdf0aa84ce786ea16cf5c88"
    "0a55975cbfa2cf024100cafd0c5c65a914f482418cda362389e5a1a44dcf2ce10ad3df49e8851e018338dd79ba4496f0"
    "ebe79652ec9b2f9ceb5ee316ea0386e9dcedc7c1eab3d09577bb024100eddd2169e6e66bec3e676236fc878162dbdb3f"
    "c58eb4777fd7053fafddce4eb9dd085174c2bcadf7977435ff4c8b20f6fddede8ca35c6b30fa42b075356c146f024079"
    "0c92547f636755b05fbac95e43af363b40aa0e042b67b395929390dea5f444f2fe667004bb4352e5b829d5197db076f3"
    "6174c809aa68cf7bb24e6e50d2f185024100c4241e70ab4d78422a2d48cc4e5c376a1619dbf0d30db54b00c3b09dd464"
    "e4e26ba8eaa3bd31125a3113dc21b37f0059e48af4b414e4142503699cafb7f0aa9c";

const char kPeerKeyHex[] =
    "3082025d02010002818100b85dd7608a50a70bc2246e72eb676283fea5b6511a0a597f5dccf9a657ea62dd4a31f29ea5"
    "b011ccc3961e5d2bf378d707b47e40bcc7410ab2047ef975b3a264c319ad262f84aff71330f62e318f7108c24ac30532"
    "ecd4ccc2143ac15ba226295b143890d09eeed9679cbac24cc0e47ec8435aba51eefe7ac0b9db14401fc5250203010001"
    "02818100b02bfbc2a468ad36ef2d20dd6f543b2f2605f3514c30d7947d6d80a1132145976f6e8b084e0b10f7396e1955"
    "aec9d88ea12e37f6646d821956423592ea85dc860c1a900a7cc0a5c38a28a157b10330ec3a4f597ca958aa2f0796874d"
    "c221705501d331099460ab86b05e9282b78a393bc96a6e075f397b70351c81894dd4b381024100e9b88a7b04f4742b0d"
    "f69bc5e6736e653402deba35d734ed9c3ee22dfe2475b5d6b9514451a393fdf9450bc0fbe3be785c4f65fad69d941037"
    "1da753a87c97c3024100c9f0ea0194bcd4919cebb0169764dd6cd48b925aefa7880847f3e52e78604fd1e3af11d378ec"
    "2e59d009b525e6fbd22654401fb666c6e837d870281614b3c8f702406dbe765fdf6abda57dcfff4304bbcce97e6b9e93"
    "c7363f271747bbc2a6e40dd58d76c4ff146a7fd2309ac8331cd3ca9b0f9544a86cdfdf276209ed88edc35b2b02400d81"
    "66350adc821ee6eec04d127cf56e14dcecc1d62b4f26b6a1321fa47f54774611ec5047530c5a87564ede250f8c6371d9"
    "0405efe3b79e1c848bb9c652abcb024100d698c356c95dc4d3d931dcd7b081b57481d43f28e798b8cc3c2799809de0ea"
    "255af89d47cdd3eb07b76a9348708ff593b36f88da09b857bbf1681f59bd1f8b45";

// The bytes of a hex text.
inline std::vector<uint8_t> Bytes(const char *hex)
{
    std::vector<uint8_t> out(strlen(hex) / 2);
    FUZZ_CHECK(hex_parse(hex, (uint32_t)strlen(hex), out.data(), (uint32_t)out.size()) ==
               (int)out.size());
    return out;
}

// The key of a hex text, made once and kept for the life of the process
// (held through a pointer, so it is still reachable when the leak check runs
// at exit).
inline ComKey *Key(const char *hex)
{
    static auto &made = *new std::vector<std::pair<const char *, ComKey *>>;
    for (auto &k : made)
        if (k.first == hex)
            return k.second;
    ComKey *key = nullptr;
    const std::vector<uint8_t> der = Bytes(hex);
    FUZZ_CHECK(ComKey_InitializePtr(&key) == 0 && ComKey_FromBytes(key, der.data(), (uint32_t)der.size()) == 0);
    made.push_back({hex, key});
    return key;
}

inline uuid Id(const char *text)
{
    uuid u;
    FUZZ_CHECK(uuid_Parse(&u, text) == 0);
    return u;
}

// A private key record in the clear (fresh, unlocked) for the key of a hex
// text, with the id and key type given; the caller disposes it.
inline void ClearRecord(ComPrivateKey *priv, const char *idText, const char *keyHex, uint8_t keyType)
{
    FUZZ_CHECK(ComPrivateKey_Initialize(priv, nullptr, 0) == 0);
    const std::vector<uint8_t> der = Bytes(keyHex);
    priv->id = Id(idText);
    priv->keyType = keyType;
    priv->keySize = der.size() > 1000 ? 2 : 1;
    priv->keyDataLength = (uint16_t)der.size();
    memcpy(priv->keyData, der.data(), der.size());
    priv->lockType = ComPrivateKey_Lock_New;
    FUZZ_CHECK(ComKey_InitializePtr(&priv->unlocked) == 0 &&
               ComKey_FromBytes(priv->unlocked, der.data(), (uint32_t)der.size()) == 0);
}

// The certificate record of a key: version, key type and mail as given,
// signed with the signer's key (none: unsigned).
inline std::string PublicRecord(const char *idText, const char *keyHex, uint8_t version, uint8_t keyType,
                                const char *mail, const char *signerId, const char *signerHex)
{
    ComPrivateKey priv;
    ClearRecord(&priv, idText, keyHex, keyType);
    ComPublicKey pub;
    FUZZ_CHECK(ComPublicKey_Initialize(&pub, nullptr, 0) == 0);
    FUZZ_CHECK(ComPrivateKey_ExportPublicKey(&priv, &pub) == 0);
    pub.id = Id(idText);
    pub.keyType = keyType;
    FUZZ_CHECK(ComPublicKey_SetVersion(&pub, version) == 0 && ComPublicKey_SetMail(&pub, mail) == 0);
    if (signerId) {
        const uuid signer = Id(signerId);
        FUZZ_CHECK(ComPublicKey_Sign(&pub, 0, &signer, Key(signerHex)) == 0);
    }
    uint8_t bytes[2048];
    uint32_t length = sizeof bytes;
    FUZZ_CHECK(ComPublicKey_ToBytes(&pub, bytes, &length) > 0);
    ComPublicKey_Dispose(&pub);
    ComPrivateKey_Dispose(&priv);
    return std::string((const char *)bytes, length);
}

// The key file of a key: locked with the wrap key (which must be in place)
// when lock is set, else in the clear.
inline std::string PrivateRecord(const char *idText, const char *keyHex, uint8_t keyType, bool lock)
{
    ComPrivateKey priv;
    ClearRecord(&priv, idText, keyHex, keyType);
    if (lock)
        FUZZ_CHECK(ComPrivateKey_Lock(&priv) == 0);
    uint8_t bytes[4096];
    uint32_t length = sizeof bytes;
    FUZZ_CHECK(ComPrivateKey_ToBytes(&priv, bytes, &length) > 0);
    ComPrivateKey_Dispose(&priv);
    return std::string((const char *)bytes, length);
}

// Makes a key record's length field fit the bytes and its CRC (from initial)
// match the body: version, body length n, body, CRC, all big-endian.
inline void FixRecord(std::string &bytes, uint16_t initial)
{
    if (bytes.size() < 5)
        return;
    uint32_t n = (uint32_t)(uint8_t)bytes[1] << 8 | (uint8_t)bytes[2];
    if (n > bytes.size() - 5) {
        n = (uint32_t)bytes.size() - 5;
        bytes[1] = (char)(n >> 8);
        bytes[2] = (char)n;
    }
    const uint16_t crc = crc16(initial, bytes.data() + 3, n);
    bytes[3 + n] = (char)(crc >> 8);
    bytes[4 + n] = (char)crc;
}

inline void Write(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(fclose(f) == 0);
}

}  // namespace fuzzkeys

// The files FuzzKeys_Install writes, as it wrote them.
struct FuzzKeys_Files {
    std::string master;         // the master record
    std::string devicePrivate;  // the device's key file, locked with the wrap key
    std::string devicePublic;   // the device's certificate, signed by the master
    std::string peerPublic;     // the peer's certificate, signed by the master
};

inline FuzzKeys_Files &FuzzKeys_Written()
{
    static FuzzKeys_Files files;
    return files;
}

// Writes the device's and the peer's files again (after an input that may
// have replaced them).
inline void FuzzKeys_Restore()
{
    using namespace fuzzkeys;
    const FuzzKeys_Files &f = FuzzKeys_Written();
    Write(ComPrivateKey_GetPath(kDeviceId), f.devicePrivate);
    Write(ComPublicKey_GetPath(kDeviceId), f.devicePublic);
    Write(ComPublicKey_GetPath(kPeerId), f.peerPublic);
}

// Removes every file of the certificate folder but the ones FuzzKeys_Install
// wrote (an input may have stored a key, or had a damaged file set aside),
// so that nothing of one input meets the next.
inline void FuzzKeys_Tidy()
{
    using namespace fuzzkeys;
    const std::string folder = Platform_Path("/etc/vesk/certs");
    const std::string keep[] = {std::string(kDeviceId) + ".private", std::string(kDeviceId) + ".public",
                                std::string(kPeerId) + ".public", std::string(kPeerId) + ".private"};
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (struct dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || std::find(std::begin(keep), std::end(keep), name) != std::end(keep))
            continue;
        (void)remove((folder + "/" + name).c_str());
    }
    closedir(dir);
}

// Puts the keys where the unit looks for them, under the platform root: the
// master record as the configured master, the wrap key, the device's locked
// key file and its certificate, and the peer's certificate, both signed by the
// master. Once per process; later calls do nothing.
inline void FuzzKeys_Install()
{
    using namespace fuzzkeys;
    static bool done = false;
    if (done)
        return;
    done = true;
    FuzzKeys_Files &f = FuzzKeys_Written();
    f.master = PublicRecord(kMasterId, kMasterKeyHex, 2, 0, "", kMasterId, kMasterKeyHex);
    FUZZ_CHECK(ComPublicKey_SetMasterRecord((const uint8_t *)f.master.data(), (uint32_t)f.master.size()) == 0);
    (void)mkdir(Platform_Path("/etc").c_str(), 0700);
    (void)mkdir(Platform_Path("/etc/vesk").c_str(), 0700);
    (void)mkdir(Platform_Path("/etc/vesk/certs").c_str(), 0700);
    uint8_t wrap[32];
    for (int i = 0; i < 32; i++)
        wrap[i] = (uint8_t)(0xA0 + i);
    FUZZ_CHECK(wrap_key_write(kDeviceId, wrap) == 0);
    f.devicePrivate = PrivateRecord(kDeviceId, kDeviceKeyHex, 1, true);
    f.devicePublic = PublicRecord(kDeviceId, kDeviceKeyHex, 3, 1, "", kMasterId, kMasterKeyHex);
    f.peerPublic = PublicRecord(kPeerId, kPeerKeyHex, 3, 1, "", kMasterId, kMasterKeyHex);
    FuzzKeys_Restore();
}

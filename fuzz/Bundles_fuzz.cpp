// Content bundles as a unit meets them in its folder "bundles":
//   0  the input is the bundle file itself (an archive, or not), installed
//      under the fuzz master and peeked at for its manifest's identity;
//   1  the input is the content of a bundle that this target archives and
//      signs, so that what a real publisher could put into one reaches the
//      member readers: its first line is the manifest (a JSON object gets a
//      "files" list with the right hashes of the members, unless it has one
//      of its own), then members as "name" lines followed by their bytes up
//      to the next line "--" (the publisher is the fuzz peer's key, certified
//      by the fuzz master);
//   2  as 1, installed as the factory default.
// Input: byte 0 (mod 3) the kind, then the rest. Nothing may crash, and
// every block an input took is given back.

// fuzz-layer: content

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jansson.h>
#include <zip.h>

#include "Libs/Bundles/Bundles.h"
#include "Libs/Encryption/ComKey.h"
#include "Libs/Encryption/ComPublicKey.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "fuzz/FuzzBundles.h"
#include "fuzz/FuzzKeys.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char kPath[] = "bundles/fuzz.bundle";

ComPublicKey *Master()
{
    static ComPublicKey *master = [] {
        FuzzKeys_Install();
        ComPublicKey *k = nullptr;
        FUZZ_CHECK(ComPublicKey_InitializePtr(fuzzkeys::kMasterId, 0, &k) == 1);
        return k;
    }();
    return master;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = [] {
        Fuzz_Initialize();
        const FuzzVolume volume;
        // The keys an archive is signed with are made once, here.
        return Master() != nullptr && FuzzBundles_Archive("{}", "warm.zip");
    }();
    if (!started || size < 1)
        return 0;
    const FuzzVolume volume;
    const int kind = data[0] % 3;
    const std::string rest((const char *)data + 1, size - 1);
    Fuzz_ClearVolume();
    FuzzKeys_Restore();
    FUZZ_CHECK(Folder_Create("bundles") == 0 || Folder_Exists("bundles"));
    const FuzzBlocks blocks;
    if (kind == 0) {
        (void)Fuzz_WriteFile(kPath, rest.data(), rest.size());
        char id[64], version[32];
        (void)Bundles_PeekManifestIdentity(kPath, id, version);
        (void)Bundles_ProcessFile(kPath, Master(), nullptr);
    } else if (FuzzBundles_Archive(rest, kind == 1 ? kPath : "staged.zip")) {
        if (kind == 1) {
            Bundle *b = nullptr;
            if (Bundles_ProcessFile(kPath, Master(), &b) == 0)
                Bundles_UnregisterLogicsAndRemove(b);
        } else {
            std::ifstream f(Folder_GetFullPath("staged.zip"), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            (void)Bundles_SeedFactoryDefault((const uint8_t *)bytes.data(), (uint32_t)bytes.size());
        }
    }
    Bundles_Dispose();
    blocks.Check();
    return 0;
}

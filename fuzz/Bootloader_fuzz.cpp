// Arbitrary bytes as a ".qfw" firmware file and as a bootloader heartbeat:
// the file checks must read only inside the bytes, and a file they pass must
// be programmable record by record up to its trailer without reading past
// the end; the heartbeat must leave the identity's texts terminated.

// fuzz-layer: hardware

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Halvoria/Bootloader/HalvoriaBootloaderClient.h"
#include "Libs/Hardware/Hardware.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    HalvoriaBootloader_HWInfo info{};
    info.modelID = 3;
    strcpy(info.modelName, "IOX");
    strcpy(info.releaseChannel, "stable");
    for (uint8_t beta : {0, 1, 2}) {
        info.beta = beta;
        HalvoriaBootloader_FileInfo fi{};
        int code = HalvoriaBootloader_CheckFile(bytes.data(), (uint32_t)bytes.size(), &info, beta & 1, &fi);
        FUZZ_CHECK(code == 0 || code == -1 || code == -2 || code == -3 || code == -4 || code == -5 || code == -6 ||
                   code == -123);
        if (code != -1)
            FUZZ_CHECK(fi.recordsOffset <= bytes.size() - 10);
    }

    // The client lives across inputs, and so does the record it fills in.
    static HalvoriaBootloader_HWInfo clientInfo = info;
    static HalvoriaBootloaderClient *client = nullptr;
    if (!client &&
        HalvoriaBootloaderClient_Initialize("HW", "http://127.0.0.1:9/fw", nullptr, nullptr, &clientInfo, &client) != 0)
        return 0;
    ComMessage m;
    if (ComMessage_Initialize(&m, ComMessage_Type_UnAck, -1) != 0)
        return 0;
    (void)ComMessage_SetMethodString(&m, "HeartBeat");
    (void)Buffer_AddBuffer(&m.body, bytes.data(), (uint32_t)bytes.size());
    HalvoriaBootloaderClient_HoldUpdates(client, 1);
    (void)HalvoriaBootloaderClient_MessageReceived(client, &m, 1);
    FUZZ_CHECK(memchr(clientInfo.modelName, 0, sizeof clientInfo.modelName) != nullptr);
    FUZZ_CHECK(memchr(clientInfo.releaseChannel, 0, sizeof clientInfo.releaseChannel) != nullptr);
    ComMessage_Dispose(&m);
    return 0;
}

// Arbitrary bytes as a channel record from the microcontroller and as its
// "Device" record: the header read, the settings applied to a peripheral of
// every type the record names, written back and turned into JSON.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <jansson.h>

#include "Libs/Buffer.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/JSON/JSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    Buffer in{};
    Buffer_Set(&in, bytes.data(), (uint32_t)bytes.size());
    in.writePtr = in.memory + bytes.size();
    in.written = in.unread = (uint32_t)bytes.size();

    Hardware_Settings settings{};
    (void)Hardware_ReadSettings(&in, &settings);
    Buffer_ResetRead(&in);

    Peripheral_Header header{};
    if (Peripheral_ReadHeader(&in, &header) != 0 || header.type >= Peripheral_TypeCount)
        return 0;
    Peripheral p{};
    Peripheral_Clear(&p, nullptr, 0, 1);
    (void)Peripheral_ApplyRecord(&p, &header, &in);
    Buffer out{};
    if (Buffer_Allocate(&out, 128, 1) == 0) {
        if (Peripheral_WriteRecord(&p.header, p.settings, &out) != 0 ||
            out.written > Peripheral_Function_FileSize[p.header.type] + 50u)
            __builtin_trap();
        Buffer_Free(&out);
    }
    json_t *json = Peripheral_SettingsToJSON(&p);
    jansson_free(json);
    Peripheral_DisposeSettings(&p);
    return 0;
}

// What a Modbus daemon sends the unit: the byte stream through the
// supervisor's framing, in chunks of a chosen size, and the register words of
// every frame through a register map of a chosen mode, combined and split
// again.
//
// Input: byte 0 the chunk size (0: all at once), byte 1 the combine mode (an
// index into the table of modes), byte 2 the point's value type; the rest is
// the stream.

// fuzz-layer: devices

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Libs/Modbus/ModbusDaemon.h"
#include "Libs/Modbus/ModbusPoint.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "fuzz/FuzzSupport.h"

namespace {

const int kModes[] = {0, 1, 10, 11, 12, 13, 20, 21, 30, 31, 32, 33, 40, 41};

struct Seen {
    size_t frames = 0;
    size_t bytes = 0;
    int mode = 0;
    uint8_t type = 0;
};

void OnFrame(const uint8_t *header, const uint8_t *payload, void *user)
{
    Seen *seen = static_cast<Seen *>(user);
    size_t length = ((size_t)header[1] << 8) | header[2];
    FUZZ_CHECK(length <= ModbusDaemon_BUFFER_SIZE - ModbusDaemon_HEADER_SIZE);
    seen->frames++;
    seen->bytes += ModbusDaemon_HEADER_SIZE + length;

    VirtualPoint point{};
    point.value.type = seen->type % ComValue_Type_Count;
    ModbusPoint mp{};
    mp.point = &point;
    mp.combine = seen->mode;
    mp.scale = 1.0f;
    mp.registerCount = ModbusCombine_RegisterCount(mp.combine);
    for (int i = 0; i < mp.registerCount && (size_t)(2 * i + 1) < length; i++)
        mp.registers[i].value = (uint16_t)(payload[2 * i] << 8 | payload[2 * i + 1]);
    ComValue v;
    FUZZ_CHECK(ModbusPoint_CombineToComValue(&mp, &v) == 0);
    uint16_t words[4];
    FUZZ_CHECK(ModbusPoint_DecomposeFromComValue(&mp, &v, words) == 0);
    // The 64-bit integer modes are exact both ways.
    if (mp.combine >= 30 && mp.combine <= 33)
        for (int i = 0; i < 4; i++)
            FUZZ_CHECK(words[i] == mp.registers[i].value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (Fuzz_Initialize(), true);
    (void)ready;
    if (size < 3)
        return 0;
    Seen seen;
    seen.mode = kModes[data[1] % (sizeof kModes / sizeof kModes[0])];
    seen.type = data[2];
    ModbusDaemon daemon{};
    daemon.socket = -1;
    daemon.pid = -1;
    daemon.state = ModbusDaemonState_Connected;
    daemon.onFrame = OnFrame;
    daemon.user = &seen;
    const size_t chunk = data[0] ? data[0] : size;
    size_t at = 3;
    while (at < size) {
        size_t n = size - at < chunk ? size - at : chunk;
        FUZZ_CHECK(ModbusDaemon_Take(&daemon, data + at, n) == n);
        at += n;
        FUZZ_CHECK(daemon.fill <= ModbusDaemon_BUFFER_SIZE);
    }
    FUZZ_CHECK(seen.bytes <= size - 3);
    return 0;
}

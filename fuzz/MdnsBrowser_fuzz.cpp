// Arbitrary mDNS messages into the browser's table, with its clock moved
// between them, as a busy local network would deliver them. After every
// message the table must hold at most its 16 live entries, each with
// terminated names, TXT data within its area and an expiry still ahead, and
// each findable by its host.
//
// Input: byte 0 the number of favoured service types (0 to 4), then that
// many 16-bit-led type names, then messages, each one byte of seconds to move
// the clock and a 16-bit-led message.

// fuzz-layer: protocol

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "Libs/UDP/Vesk_MDNS_Browser.h"
#include "fuzz/FuzzSupport.h"

namespace {

void CheckTable(const Mdns_Browser &b)
{
    const int count = Mdns_Browser_Count(&b);
    FUZZ_CHECK(count >= 0 && count <= MDNS_BROWSER_ENTRIES);
    for (int i = 0; i < count; i++) {
        const Mdns_Browser_Entry *e = Mdns_Browser_Get(&b, i);
        FUZZ_CHECK(e && e->expires > b.now);
        FUZZ_CHECK(strnlen(e->instance, sizeof e->instance) < sizeof e->instance);
        FUZZ_CHECK(strnlen(e->host, sizeof e->host) < sizeof e->host);
        FUZZ_CHECK(e->txtLength <= sizeof e->txt);
        if (e->host[0]) {
            const Mdns_Browser_Entry *found = Mdns_Browser_FindByHost(&b, e->host);
            FUZZ_CHECK(found && strcasecmp(found->host, e->host) == 0);
        }
    }
    FUZZ_CHECK(Mdns_Browser_Get(&b, count) == nullptr && Mdns_Browser_Get(&b, -1) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Mdns_Browser browser;  // 16 entries of over 800 bytes: off the stack
    Mdns_Browser_Init(&browser);
    FuzzReader in(data, size);
    const int types = in.U8() % (MDNS_BROWSER_TYPES + 1);
    for (int i = 0; i < types; i++) {
        const std::string type = in.Piece();
        snprintf(browser.types[i], sizeof browser.types[i], "%s", type.c_str());
        browser.typeCount = i + 1;
    }
    uint32_t now = 1000;
    Mdns_Browser_Tick(&browser, now);
    for (int messages = 0; !in.Empty() && messages < 64; messages++) {
        now += in.U8();
        Mdns_Browser_Tick(&browser, now);
        const std::string message = in.Piece();
        const int taken = Mdns_Browser_HandleResponse(&browser, (const uint8_t *)message.data(),
                                                      message.size());
        FUZZ_CHECK(taken >= -1);
        CheckTable(browser);
    }
    // Everything runs out in the end.
    Mdns_Browser_Tick(&browser, now + 0x7FFFFFFFu);
    Mdns_Browser_Tick(&browser, UINT32_MAX);
    CheckTable(browser);
    return 0;
}

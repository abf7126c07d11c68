// KVBBokning_Reply: a booking server's reply taken into the kept booking.
// Apart from the block's other file because the reply is read with the
// small json-parser library, whose names clash with jansson's.
#include "Libs/Logics/Blocks/Timing/KVBBokning.h"

#include <cstring>

#include "Libs/JSON/json_extend.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr const char *kTag = "KVBBokning";
constexpr const char kNoBooking[] = "Ingen bokning";
constexpr const char kExternal[] = "Extern bokning";

// A wString may hold no text at all. Reading that as an empty string lets callers compare it or
// look at its first character.
const char *Text(const wString &s)
{
    return s.text ? s.text : "";
}

}  // namespace

int KVBBokning_SetText(wString *s, const char *text)
{
    if (std::strcmp(Text(*s), text) == 0)
        return 1;
    return wString_Set(s, text);
}

int Logics_KVBBokning_TakeReply(Logics_KVBBokning *k, const char *text, size_t length)
{
    char error[json_error_max] = {0};
    json_value *reply = json_extend_parse(text, length, error);
    if (!reply) {
        VLOG(VLOG_ERR, kTag, "JSON error: %s", error);
        return -1;
    }
    // The "success" field steers the rest: 0 brings a booking, 1 means none, anything else is an
    // error code that leaves the kept booking as it was.
    int result = 0;
    int32_t success = 0;
    if (json_extend_getIntValueByName(reply, "success", &success) != 0) {
        result = -2;
    } else if (success == 0) {
        const char *title = nullptr;
        // A reply without a title keeps the former one.
        if (json_extend_getStringValueByName(reply, "title", &title) == 0 && title)
            (void)KVBBokning_SetText(&k->title, title);
        uint32_t start = 0, end = 0;
        // Both times are read into locals first, so a reply with just one of them leaves the kept
        // pair whole.
        if (json_extend_getUIntValueByName(reply, "start", &start) == 0 &&
            json_extend_getUIntValueByName(reply, "end", &end) == 0) {
            k->start = start;
            k->end = end;
            if (Text(k->title)[0] == '\0')
                (void)wString_Set(&k->title, kExternal);
        }
        int32_t heat = 0;
        // A missing heat code becomes 0, so the code of an earlier booking does not carry over.
        k->heat = json_extend_getIntValueByName(reply, "heat", &heat) == 0 ? heat : 0;
    } else if (success == 1) {
        k->start = KVBBokning_NONE;
        k->end = KVBBokning_NONE;
        (void)KVBBokning_SetText(&k->title, kNoBooking);
        result = 1;
    } else {
        VLOG(VLOG_ERR, kTag, "Logics_KVBBokning: Failed to fetch data. Server responded with error: %i", (int)success);
        result = -3;
    }
    // All branches meet here, so the parsed tree is freed whatever the result.
    json_extend_free(reply);
    return result;
}


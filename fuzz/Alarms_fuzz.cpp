// The alarm folder as the unit finds it after anything: the input is split
// at each line "--" into files of "alarms", the first line of each piece
// naming the file (".alarm" files, their scratch copies, anything); then the
// store loads them, evaluates every definition twice, takes the last piece
// as a "write" of each static definition (condition trees of any depth),
// saves them all, and loads again: what was saved must load back as the
// same documents. Names that are not plain file names are left out. Nothing may
// crash, nothing may be written outside the folder, and every block an
// input took is given back.

// fuzz-layer: planning

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <jansson.h>

#include "Libs/Alarms/Alarms.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/WAllocator.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::string Plant(const std::string &input)
{
    size_t at = 0;
    std::string last;
    while (at < input.size()) {
        size_t end = input.find("\n--\n", at);
        if (end == std::string::npos)
            end = input.size();
        const std::string piece = input.substr(at, end - at);
        at = end + 4;
        const size_t nl = piece.find('\n');
        const std::string name = piece.substr(0, nl);
        last = nl == std::string::npos ? "" : piece.substr(nl + 1);
        if (name.empty() || name.size() > 120 || name.find('/') != std::string::npos || name == "." || name == "..")
            continue;
        const std::string path = std::string("alarms/") + name;
        (void)Fuzz_WriteFile(path.c_str(), last.data(), last.size());
    }
    return last;
}

std::map<std::string, std::string> Documents()
{
    std::map<std::string, std::string> docs;
    for (LinkedListNode *n = g_Alarms->definitions.first; n; n = n->next) {
        const auto *d = (const AlarmDefinition *)n->item;
        json_t *j = AlarmDefinition_ToJSON(d);
        char *text = j ? json_dumps(j, JSON_COMPACT) : nullptr;
        docs[d->id] = text ? text : "";
        jansson_free_dump(text);
        json_decref(j);
    }
    return docs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = [] {
        Fuzz_Initialize("CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00");
        return true;
    }();
    if (!started)
        return 0;
    const FuzzVolume volume;
    Fuzz_ClearVolume();
    FUZZ_CHECK(Folder_Create("alarms") >= 0);
    const std::string request = Plant(std::string((const char *)data, size));
    const FuzzBlocks blocks;
    if (Alarms_Initialize() == 0) {
        json_error_t e;
        json_t *patch = json_loadb(request.data(), request.size(), 0, &e);
        for (int pass = 0; pass < 2; pass++)
            (void)Alarms_TaskFunc(nullptr, 1000000 + 1000 * (uint64_t)pass);
        // Every definition is written (a computed state is stored only with
        // a change otherwise).
        for (LinkedListNode *n = g_Alarms->definitions.first; n; n = n->next) {
            auto *d = (AlarmDefinition *)n->item;
            if (patch)
                (void)AlarmDefinition_UpdateFromJSON(d, patch);
            d->dirty = 1;
        }
        json_decref(patch);
        Alarms_SaveDirtyDefinitions();
        const std::map<std::string, std::string> saved = Documents();
        Alarms_Dispose();
        FUZZ_CHECK(Alarms_Initialize() == 0);
        FUZZ_CHECK(Documents() == saved);
        Alarms_Dispose();
    }
    blocks.Check();
    return 0;
}

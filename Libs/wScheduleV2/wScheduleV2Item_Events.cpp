// wScheduleV2Item: the listing of an item's occurrences between two times,
// as the jansson array the session replies with.
#include <jansson.h>

#include "Libs/VLog/VLog.h"
#include "Libs/wScheduleV2/wScheduleV2Item.h"

// Lists when an item occurs between two times by walking a cursor forward: wScheduleV2Item_Process
// finds the occurrence at the cursor, and its end becomes the next cursor. A week item's window is
// first narrowed to its own start and end dates. A bad time, or an item that is neither once nor
// week, gives null; an empty window gives an empty array, which the caller owns.
json_t *wScheduleV2Item_GetEvents(wScheduleV2Item *item, const char *from, const char *to, int32_t max, int32_t)
{
    if (!item)
        return nullptr;
    DateTime a, b;
    if (DateTime_Parse(&a, from) != 0) {
        VLOG(VLOG_ERR, "wScheduleV2Item", "Failed to parse start date time: %s", from ? from : "(none)");
        return nullptr;
    }
    if (DateTime_Parse(&b, to) != 0) {
        VLOG(VLOG_ERR, "wScheduleV2Item", "Failed to parse end date time: %s", to ? to : "(none)");
        return nullptr;
    }
    if (!item->once && !item->week)
        return nullptr;
    uint64_t cursor = a.epoch, until = b.epoch;
    if (item->week) {
        if (cursor < item->startDate.epoch)
            cursor = item->startDate.epoch;
        if (item->endDate.epoch && until > item->endDate.epoch)
            until = item->endDate.epoch;
    }
    json_t *list = json_array();
    if (!list)
        return nullptr;
    int32_t count = 0;
    for (int round = 0; round < 365 && cursor < until; round++) {
        wScheduleV2Item_Occurrence o;
        wScheduleV2Item_Process(item, cursor, &o);
        if (o.state != wScheduleV2Item_State_Unactive && o.state != wScheduleV2Item_State_Active)
            break;
        if (o.start.epoch >= until)
            break;
        json_array_append_new(list, json_pack("{s:s,s:s}", "start", o.start.localText, "end", o.end.localText));
        // The count moves only for a max of 1 or more; at 0 or below just the 365 rounds limit the
        // list.
        if (max >= 1 && ++count >= max)
            break;
        // Taking 0 as the next cursor would restart the walk from the beginning.
        if (o.end.epoch == 0)
            break;
        cursor = o.end.epoch;
    }
    return list;
}

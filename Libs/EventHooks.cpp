// EventHooks: listeners are called in order and their answers merged; removal
// during a raise is deferred so that no callback frees a node under the walk.

#include "Libs/EventHooks.h"

#include "Libs/WAllocator.h"

namespace {

// Frees the records that were unhooked while an event was being raised.
void Sweep(EventHooks *hooks)
{
    // The next node is taken before the removal, because removing the hook takes its node out of
    // the list. This runs with raising at 0; otherwise a walk in EventHooks_NewEvent could still
    // hold a freed node.
    LinkedListNode *node = hooks->list.first;
    while (node) {
        LinkedListNode *next = node->next;
        EventHook *hook = (EventHook *)node->item;
        if (hook->removed) {
            LinkedList_Remove(&hooks->list, hook);
            WAllocator_Free(hook);
        }
        node = next;
    }
    hooks->sweep = 0;
}

}  // namespace

int EventHooks_Initialize(EventHooks *hooks, void *owner)
{
    if (!hooks)
        return -1;
    *hooks = EventHooks{};
    LinkedList_Initialize(&hooks->list);
    hooks->owner = owner;
    return 0;
}

void EventHooks_Dispose(EventHooks *hooks)
{
    if (!hooks)
        return;
    // A raise under way still walks the list, so the records are only marked and left for Sweep.
    // EventHooks_NewEvent goes on using the hooks record after the callback returns, so the owner
    // must not free it from inside a callback.
    if (hooks->raising > 0) {
        for (LinkedListNode *node = hooks->list.first; node; node = node->next)
            ((EventHook *)node->item)->removed = 1;
        hooks->sweep = 1;
        return;
    }
    while (hooks->list.count > 0)
        WAllocator_Free(LinkedList_RemoveFirst(&hooks->list));
    LinkedList_Dispose(&hooks->list);
    hooks->sweep = 0;
}

EventHook *EventHooks_HookEvent(EventHooks *hooks, int32_t event, void *context, EventHook_Callback callback)
{
    if (!hooks || !callback)
        return nullptr;
    EventHook *hook = (EventHook *)WAllocator_Calloc(sizeof(EventHook));
    if (!hook)
        return nullptr;
    hook->event = event;
    hook->context = context;
    hook->callback = callback;
    // A record the list did not take has no owner, so it is freed here.
    if (LinkedList_AddLast(&hooks->list, hook) != 0) {
        WAllocator_Free(hook);
        return nullptr;
    }
    return hook;
}

EventHook *EventHooks_Hook(EventHooks *hooks, void *context, EventHook_Callback callback)
{
    return EventHooks_HookEvent(hooks, EventHooks_ALL_EVENTS, context, callback);
}

int EventHooks_Unhook(EventHooks *hooks, EventHook *hook)
{
    if (!hooks || !hook || hook->removed || LinkedList_IndexOf(&hooks->list, hook) < 0)
        return -1;
    // The mark is enough to stop further calls, and it makes a second unhook during the same raise
    // return -1.
    if (hooks->raising > 0) {
        hook->removed = 1;
        hooks->sweep = 1;
        return 0;
    }
    LinkedList_Remove(&hooks->list, hook);
    WAllocator_Free(hook);
    return 0;
}

int EventHooks_NewEvent(EventHooks *hooks, int32_t event, void *data)
{
    if (!hooks)
        return 0;
    int result = 0;
    // A callback may raise another event on the same hooks: the depth goes to 2, and the inner
    // raise ends at 1 without sweeping under the outer walk.
    hooks->raising++;
    LinkedListNode *node = hooks->list.first;
    while (node) {
        // The following hook is taken first: a hook appended by the last
        // callback waits for the next event.
        LinkedListNode *next = node->next;
        EventHook *hook = (EventHook *)node->item;
        if (!hook->removed && (hook->event == EventHooks_ALL_EVENTS || hook->event == event)) {
            const int answer = hook->callback(hooks, event, hook, data);
            // Answers 3, -1, -5 and 7, in that order, move the result from 0 to 3, -1 and -5 and
            // leave it there: once it is negative, positive answers no longer count.
            if (answer < 0 && answer < result)
                result = answer;
            else if (answer > 0 && result >= 0 && answer > result)
                result = answer;
        }
        node = next;
    }
    hooks->raising--;
    if (hooks->raising == 0 && hooks->sweep)
        Sweep(hooks);
    return result;
}

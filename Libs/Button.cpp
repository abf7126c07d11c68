// Button: debouncing, press series and their handlers.

#include "Libs/Button.h"

#include "Libs/Linux/SysfsGpio.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

// Debounces a polled GPIO line, groups presses into series and reports each finished series to a
// list of handlers. Button_Work drives it: it compares the line with the record's raw and stable
// levels, counts presses, and after the quiet time goes through Dispatch, which calls the
// handlers, and Sweep, which frees those detached meanwhile. The record carries the state without
// a lock, so polling, attaching and detaching belong on one thread. Initiation comes first, as it
// sets up the handler list.
Button *g_Button = nullptr;

namespace {

const char s_Tag[] = "Button";

// A level must hold longer than this before it counts: contact bounce and
// short glitches on the line are ignored.
constexpr uint64_t kDebounceMs = 50;

// The list owns these entries: Button_Detach, Sweep and Button_Dispose free them, while user stays
// the caller's.
struct ButtonHandler {
    void *user;
    Button_Callback callback;  // none: detached while handlers were being called
};

// Frees the entries that were detached during a dispatch.
void Sweep(Button *button)
{
    LinkedListNode *node = button->callbacks.first;
    while (node) {
        LinkedListNode *next = node->next;
        ButtonHandler *h = (ButtonHandler *)node->item;
        if (!h->callback) {
            LinkedList_Remove(&button->callbacks, h);
            WAllocator_Free(h);
        }
        node = next;
    }
}

void Dispatch(Button *button)
{
    // While this is set, Button_Detach only clears callbacks, so the nodes and the count taken
    // below stay valid for the walk.
    button->dispatching = 1;
    // Handlers attached by a handler wait for the next series.
    int32_t count = button->callbacks.count;
    LinkedListNode *node = button->callbacks.first;
    for (int32_t i = 0; i < count && node; i++, node = node->next) {
        ButtonHandler *h = (ButtonHandler *)node->item;
        if (h->callback)
            h->callback(h->user, button->presses, button->firstPress);
    }
    button->dispatching = 0;
    Sweep(button);
}

}  // namespace

// ---- life cycle ----------------------------------------------------------------

int Button_Initiate(Button *button, int gpio, uint64_t timeoutMs)
{
    if (!button)
        return -1;
    *button = Button{};
    button->gpio = gpio;
    button->timeout = timeoutMs;
    // 0 is a valid descriptor, so -1 stands for none; Button_Work reads the line only from 0 up.
    button->descriptor = -1;
    LinkedList_Initialize(&button->callbacks);
    return 0;
}

int Button_InitiateLinux(Button *button, int gpio, uint64_t timeoutMs, uint8_t activeLow)
{
    if (Button_Initiate(button, gpio, timeoutMs) != 0)
        return -1;
    button->activeLow = activeLow ? 1 : 0;
    int r = SysfsGpio_Export(gpio, 0, button->activeLow);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag,
             "Button_InitiateLinux: gpio%d export failed (%i); the button will never fire", gpio, r);
        return -1;
    }
    r = SysfsGpio_Open(gpio);
    if (r < 0) {
        VLOG(VLOG_ERR, s_Tag,
             "Button_InitiateLinux: gpio%d open failed (%i); the button will never fire", gpio, r);
        return -1;
    }
    // Stored only once both steps have succeeded; until then it is -1 and Button_Work sees a
    // released button.
    button->descriptor = r;
    return 0;
}

int Button_InitiatePtr(Button **holder, int gpio, uint64_t timeoutMs)
{
    if (!holder)
        return -2;
    *holder = nullptr;
    Button *button = (Button *)WAllocator_Calloc(sizeof(Button));
    if (!button)
        return -1;
    int r = Button_Initiate(button, gpio, timeoutMs);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "Button_InitiatePtr: Button_Initiate failed: %i", r);
        WAllocator_Free(button);
        return -2;
    }
    *holder = button;
    return 0;
}

int Button_InitiateGlobal(int gpio, uint64_t timeoutMs)
{
    if (g_Button)
        return 1;
    return Button_InitiatePtr(&g_Button, gpio, timeoutMs);
}

void Button_Dispose(Button *button)
{
    if (!button)
        return;
    SysfsGpio_Close(button->descriptor);
    while (button->callbacks.count > 0)
        WAllocator_Free(LinkedList_RemoveFirst(&button->callbacks));
    LinkedList_Dispose(&button->callbacks);
    // The line number and the timeout outlive the wipe; the polarity does not, and handlers must
    // be attached again.
    int gpio = button->gpio;
    uint64_t timeout = button->timeout;
    *button = Button{};
    button->gpio = gpio;
    button->timeout = timeout;
    button->descriptor = -1;
}

void Button_DisposePtr(Button **holder)
{
    if (!holder || !*holder)
        return;
    Button_Dispose(*holder);
    WAllocator_Free(*holder);
    *holder = nullptr;
}

void Button_DisposeGlobal(void)
{
    Button_DisposePtr(&g_Button);
}

// ---- handlers ------------------------------------------------------------------------

int Button_Attach(Button *button, Button_Callback callback, void *user)
{
    if (!button || !callback)
        return -1;
    ButtonHandler *h = (ButtonHandler *)WAllocator_Alloc(sizeof(ButtonHandler));
    if (!h)
        return -2;
    h->user = user;
    h->callback = callback;
    if (LinkedList_AddLast(&button->callbacks, h) != 0) {
        WAllocator_Free(h);
        return -2;
    }
    return 0;
}

void Button_Detach(Button *button, Button_Callback callback, void *user)
{
    if (!button || !callback)
        return;
    for (LinkedListNode *node = button->callbacks.first; node; node = node->next) {
        ButtonHandler *h = (ButtonHandler *)node->item;
        // An entry already marked has no callback and cannot match, so detaching the same pair
        // twice during a dispatch marks its second copy.
        if (h->callback != callback || h->user != user)
            continue;
        if (button->dispatching) {
            // The dispatch is walking the list: free the entry after it.
            h->callback = nullptr;
        } else {
            LinkedList_Remove(&button->callbacks, h);
            WAllocator_Free(h);
        }
        return;
    }
}

// ---- polling -------------------------------------------------------------------------

void Button_Work(Button *button, uint64_t now)
{
    if (!button)
        return;

    // The line's active-low setting makes a pressed button read 1.
    uint8_t level = (button->descriptor >= 0 && SysfsGpio_Read(button->descriptor) == 1) ? 1 : 0;

    // Each change of the raw level restarts the debounce time: after a change at 1000, a poll at
    // 1050 still waits and one at 1051 accepts the level.
    if (level != button->rawLevel)
        button->lastChange = now;

    if (now - button->lastChange > kDebounceMs && level != button->stableLevel) {
        button->stableLevel = level;
        if (level) {
            button->presses++;
            if (button->presses == 1)
                button->firstPress = now;
        } else {
            // From here firstPress is a duration, not a time. Accepted at 1051 and released at
            // 1351, the first press gives 300; later presses of the series leave it alone.
            if (button->presses == 1)
                button->firstPress = now - button->firstPress;
            button->releasedAt = now;
            button->pending = 1;
        }
    }

    button->rawLevel = level;

    // A new press before the timeout holds this back through stableLevel, and its release renews
    // releasedAt. A timeout of 0 ends the series in the poll that accepts the release.
    if (button->pending && !button->stableLevel && now - button->releasedAt >= button->timeout) {
        button->pending = 0;
        Dispatch(button);
        // Cleared only now, since Dispatch passes the count on to the handlers.
        button->presses = 0;
        button->holding = 0;
    }

    if (button->stableLevel && button->presses == 1)
        button->holding = now - button->firstPress;
}

// OledService: pages and fonts of bundles, the setup-code screen, sleep and
// wake, and what each 10 ms render tick draws.

#include "Libs/Halvoria/Oled/OledService.h"

#include "Libs/Halvoria/SH1106.h"
#include "Libs/Services/Services.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

// Keeps the pages and fonts that bundles register and decides on each render tick which screen the
// display shows. A setup code comes before the PIN entry, and the PIN entry before the
// navigation's page or homepage; rotation and presses follow the same order. The state hangs on
// this one record, which exists between OledService_Initialize and OledService_Dispose. Input and
// registration change state and set wake or redraw flags, and OledService_RenderTick later acts on
// them. The navigation holds page ids and looks them up again through kPort, so it keeps no
// pointer to a page that may be removed.
OledService *g_OledService = nullptr;

namespace {

const char *s_Tag = "Oled";
const char *kUuid = "5e7c1a04-3f2b-49d6-bd11-7a0c8e2f4b93";

// Milliseconds between redraws: pages are repeated so that point values stay current, and the PIN
// wheel runs faster because it is animated.
constexpr uint64_t kPageMs = 200;
constexpr uint64_t kPinMs = 40;
constexpr uint64_t kCodeMs = 1000;
// Text is centred on x 64, so a width of 124 leaves two pixels free at each side of a 128-pixel
// line.
constexpr int kCodeFit = 124;

OledService *S() { return g_OledService; }

template <typename T, typename F>
T *Find(LinkedList *list, F match)
{
    for (LinkedListNode *n = list->first; n; n = n->next)
        if (match(static_cast<T *>(n->item)))
            return static_cast<T *>(n->item);
    return nullptr;
}

// Two bundles may use the same page id; the page registered first is then the one found.
OledPage *PageById(const char *id)
{
    if (!S() || !id)
        return nullptr;
    return Find<OledPage>(&S()->pages, [&](OledPage *p) { return strcmp(p->pageId, id) == 0; });
}

void FreePage(OledPage *p)
{
    // The page's name points into the document, so it is invalid once this reference is released.
    // The caller must have unlinked the page from the list.
    json_decref(p->document);
    WAllocator_Free(p);
}

void FreeFont(OledFont *f)
{
    WAllocator_Free(f->bytes);
    WAllocator_Free(f);
}

// The pinned pages, by name ignoring case, then by page id.
std::vector<OledPage *> Homepage()
{
    std::vector<OledPage *> v;
    if (!S())
        return v;
    for (LinkedListNode *n = S()->pages.first; n; n = n->next) {
        auto *p = static_cast<OledPage *>(n->item);
        if (p->pinned)
            v.push_back(p);
    }
    // The id as tie-break gives pages with equal names a fixed order. nav.selection is an index
    // into this order, so counting, opening and drawing must all go through Homepage.
    std::stable_sort(v.begin(), v.end(), [](const OledPage *a, const OledPage *b) {
        int c = strcasecmp(a->name ? a->name : "", b->name ? b->name : "");
        return c != 0 ? c < 0 : strcmp(a->pageId, b->pageId) < 0;
    });
    return v;
}

// ---- the navigation's view of the registered pages ----

const json_t *Doc(const char *id)
{
    OledPage *p = PageById(id);
    return p ? p->document : nullptr;
}
const OledViewContext *View() { return S() ? &S()->view : nullptr; }

int PortExists(const char *id, void *) { return Doc(id) ? 1 : 0; }
int PortFocusables(const char *id, void *) { return OledView_FocusableCount(Doc(id)); }
int PortHeight(const char *id, void *)
{
    const json_t *d = Doc(id);
    return d ? OledView_ContentHeight(d, View()) : 64;
}
int PortBounds(const char *id, int n, OledRect *out, void *) { return OledView_ElementBounds(Doc(id), n, out, View()); }
const char *PortLink(const char *id, int n, void *) { return OledView_FocusedLink(Doc(id), n); }
int PortHomeCount(void *) { return (int)Homepage().size(); }
int PortHomeId(int n, char *out, int size, void *)
{
    std::vector<OledPage *> h = Homepage();
    if (n < 0 || n >= (int)h.size())
        return 0;
    snprintf(out, (size_t)size, "%s", h[(size_t)n]->pageId);
    return 1;
}

const OledNavPort kPort = {
    .pageExists = PortExists,
    .focusableCount = PortFocusables,
    .contentHeight = PortHeight,
    .elementBounds = PortBounds,
    .focusedLink = PortLink,
    .homepageCount = PortHomeCount,
    .homepagePageId = PortHomeId,
    .user = nullptr,
};

int ServiceStart(void *) { return 0; }
int ServiceStop(void *)
{
    OledService_Stop();
    return 0;
}

SH1106 *Panel(const Display *d)
{
    // updateUser is cast only when the SH1106 update handler is installed, since with another
    // handler it could point to something else.
    return d && d->update == SH1106_OnUpdate ? static_cast<SH1106 *>(d->updateUser) : nullptr;
}

// ---- the setup-code screen ----

void DrawCodePart(Display *d, int y, const std::string &text)
{
    const DisplayFont *big = &g_Display_ArialMT_Plain_16;
    const DisplayFont *font = Display_GetStringWidth(d, text.c_str(), big) <= kCodeFit ? big : &g_Display_Monospaced_plain_8;
    Display_DrawString(d, 64, y, text.c_str(), font, Display_ALIGN_CENTER_BOTH, Display_COLOR_SET);
}

void DrawCode(Display *d, const char *code)
{
    Display_Clear(d);
    Display_DrawString(d, 64, 5, "SETUP CODE", &g_Display_Monospaced_plain_8, Display_ALIGN_CENTER_BOTH,
                       Display_COLOR_SET);
    if (Display_GetStringWidth(d, code, &g_Display_ArialMT_Plain_16) <= kCodeFit) {
        Display_DrawString(d, 64, 31, code, &g_Display_ArialMT_Plain_16, Display_ALIGN_CENTER_BOTH, Display_COLOR_SET);
        return;
    }
    int len = (int)strlen(code), mid = len / 2, best = -1;
    // Picks the dash nearest the middle, the earlier one on a tie. For 1234-5678-9012 the length
    // is 14 and the middle 7; the dashes at 4 and 9 are 3 and 2 away, so the lines become
    // 1234-5678 and 9012.
    for (int i = 0; i < len; i++)
        if (code[i] == '-' && (best < 0 || std::abs(i - mid) < std::abs(best - mid)))
            best = i;
    // Splitting needs 1 to 23 characters before the dash and 1 to 24 after it; the dash itself is
    // dropped. Otherwise the whole code goes on one line in the small font.
    if (best >= 1 && best <= 23 && best < len - 1 && len - best - 1 < 25) {
        DrawCodePart(d, 21, std::string(code, (size_t)best));
        DrawCodePart(d, 41, std::string(code + best + 1));
        return;
    }
    Display_DrawString(d, 64, 31, code, &g_Display_Monospaced_plain_8, Display_ALIGN_CENTER_BOTH, Display_COLOR_SET);
}

}  // namespace

// ---- life cycle ----

int OledService_Initialize(void)
{
    OledService_Dispose();  // a second start begins clean
    auto *s = static_cast<OledService *>(WAllocator_Alloc(sizeof(OledService)));
    if (!s)
        return -1;
    memset(s, 0, sizeof(*s));
    LinkedList_Initialize(&s->pages);
    LinkedList_Initialize(&s->fonts);
    s->view = {OledService_ResolveFont, OledService_ResolvePoint, nullptr};
    OledNav_Initialize(&s->nav, &kPort);
    g_OledService = s;
    int r = Services_Register(kUuid, "Oled", "3132438", 1, &s->service);
    if (r != 0) {
        VLOG(VLOG_ERR, s_Tag, "Services_Register: Failed to initialize Service for %s. Errorcode: %i", "Oled", r);
        // No page or font has been registered yet, so the empty lists and the record are all there
        // is to undo.
        LinkedList_Dispose(&s->pages);
        LinkedList_Dispose(&s->fonts);
        WAllocator_Free(s);
        g_OledService = nullptr;
        return -2;
    }
    s->service->context = s;
    s->service->start = ServiceStart;
    s->service->stop = ServiceStop;
    return 0;
}

void OledService_Dispose(void)
{
    OledService *s = S();
    if (!s)
        return;
    OledService_Stop();
    // The registry may have freed the service already (the core disposes it
    // with every other); only a service still listed is touched.
    Service *listed = nullptr;
    if (s->service && Services_Get(kUuid, &listed) == 0 && listed == s->service) {
        // The registry must not call back into a freed record.
        s->service->stop = nullptr;
        s->service->start = nullptr;
        s->service->context = nullptr;
        Services_Unregister(s->service);
    }
    LinkedList_Dispose(&s->pages);
    LinkedList_Dispose(&s->fonts);
    WAllocator_Free(s);
    g_OledService = nullptr;
}

// The record and its registration stay, so pages can be registered again after a stop. The setup
// code and PIN state are not touched.
int OledService_Stop(void)
{
    OledService *s = S();
    if (!s)
        return -1;
    while (auto *p = static_cast<OledPage *>(LinkedList_RemoveFirst(&s->pages)))
        FreePage(p);
    while (auto *f = static_cast<OledFont *>(LinkedList_RemoveFirst(&s->fonts)))
        FreeFont(f);
    OledNav_PopToHome(&s->nav);
    return 0;
}

// ---- pages ----

int OledService_RegisterPage(const char *bundleId, json_t *document)
{
    OledService *s = S();
    if (!s || !bundleId || !document)
        return -1;
    const json_t *id = json_object_get(document, "id");
    if (!json_is_string(id))
        return -2;
    char pageId[OledService_ID + 1];
    snprintf(pageId, sizeof pageId, "%s", json_string_value(id));
    char bundle[OledService_ID + 1];
    snprintf(bundle, sizeof bundle, "%s", bundleId);
    // Registering the same id again replaces the page. The local copies are used because bundleId
    // may point into the old record, which this call frees.
    OledService_UnregisterPage(bundle, pageId);
    auto *p = static_cast<OledPage *>(WAllocator_Alloc(sizeof(OledPage)));
    if (!p)
        return -3;
    memset(p, 0, sizeof(*p));
    memcpy(p->bundleId, bundle, sizeof bundle);
    memcpy(p->pageId, pageId, sizeof pageId);
    const json_t *name = json_object_get(document, "name");
    // Borrowed from the document, not copied; the reference taken below keeps it valid for the
    // life of the page.
    p->name = json_is_string(name) ? json_string_value(name) : nullptr;
    p->hasIcon = json_is_object(json_object_get(document, "icon"));
    p->pinned = p->hasIcon && json_is_true(json_object_get(document, "pinnedToHome"));
    if (LinkedList_AddLast(&s->pages, p) != 0) {
        // The reference to the document is not taken yet, so only the record is freed and the
        // caller's count is unchanged.
        WAllocator_Free(p);
        return -3;
    }
    p->document = json_incref(document);
    s->nav.redraw = 1;
    return 0;
}

int OledService_UnregisterPage(const char *bundleId, const char *pageId)
{
    OledService *s = S();
    if (!s || !bundleId || !pageId)
        return -1;
    OledPage *p = Find<OledPage>(&s->pages, [&](OledPage *x) {
        return strncmp(x->bundleId, bundleId, OledService_ID) == 0 && strncmp(x->pageId, pageId, OledService_ID) == 0;
    });
    if (!p)
        return -1;
    LinkedList_Remove(&s->pages, p);
    // The stack is cut once the page is gone, so that a second page of the
    // same id (another bundle's) may stay on it.
    char id[OledService_ID + 1];
    memcpy(id, p->pageId, sizeof id);
    OledNav_ReconcileAfterRemoval(&s->nav, id);
    // bundleId and pageId may point into this page, as they do when OledService_UnregisterBundle
    // calls, so they must not be read after this.
    FreePage(p);
    s->nav.redraw = 1;
    return 0;
}

// ---- fonts ----

int OledService_RegisterFont(const char *bundleId, const char *name, const uint8_t *bytes, uint32_t size)
{
    OledService *s = S();
    if (!s || !bundleId || !name || !bytes || size == 0)
        return -1;
    char cut[OledService_FONT_NAME + 1];
    snprintf(cut, sizeof cut, "%s", name);
    // Fonts are shared by name across bundles: a second registration only adds a reference, and
    // the bytes and bundle id of the first one stay.
    if (OledFont *f = Find<OledFont>(&s->fonts, [&](OledFont *x) { return strcmp(x->name, cut) == 0; })) {
        f->refs++;
        return 0;
    }
    auto *f = static_cast<OledFont *>(WAllocator_Alloc(sizeof(OledFont)));
    if (!f)
        return -2;
    memset(f, 0, sizeof(*f));
    f->bytes = static_cast<uint8_t *>(WAllocator_Alloc(size));
    if (!f->bytes) {
        WAllocator_Free(f);
        return -3;
    }
    memcpy(f->bytes, bytes, size);
    f->size = size;
    f->refs = 1;
    // Refers to the record's own copy of the bytes, so the caller's buffer need not outlive the
    // call.
    f->font = {f->bytes, f->size};
    snprintf(f->bundleId, sizeof f->bundleId, "%s", bundleId);
    memcpy(f->name, cut, sizeof cut);
    if (LinkedList_AddLast(&s->fonts, f) != 0) {
        FreeFont(f);
        return -3;
    }
    s->nav.redraw = 1;
    return 0;
}

int OledService_UnregisterFont(const char *, const char *name)
{
    OledService *s = S();
    if (!s || !name)
        return -1;
    // Comparing only the first OledService_FONT_NAME characters lets a name that was cut on
    // registration still match.
    OledFont *f = Find<OledFont>(&s->fonts, [&](OledFont *x) { return strncmp(x->name, name, OledService_FONT_NAME) == 0; });
    if (!f)
        return -1;
    if (--f->refs <= 0) {
        LinkedList_Remove(&s->fonts, f);
        FreeFont(f);
    }
    s->nav.redraw = 1;
    return 0;
}

int OledService_UnregisterBundle(const char *bundleId)
{
    OledService *s = S();
    if (!s || !bundleId)
        return -1;
    while (OledPage *p = Find<OledPage>(&s->pages, [&](OledPage *x) { return strncmp(x->bundleId, bundleId, OledService_ID) == 0; }))
        OledService_UnregisterPage(p->bundleId, p->pageId);
    while (OledFont *f = Find<OledFont>(&s->fonts, [&](OledFont *x) { return strncmp(x->bundleId, bundleId, OledService_ID) == 0; })) {
        LinkedList_Remove(&s->fonts, f);
        FreeFont(f);
    }
    s->nav.redraw = 1;
    return 0;
}

// ---- setup code ----

void OledService_ShowSystemCode(const char *code, uint64_t durationMs)
{
    OledService *s = S();
    if (!s)
        return;
    if (!code) {
        OledService_ClearSystemCode();
        return;
    }
    snprintf(s->code, sizeof s->code, "%s", code);
    // OledService_RenderTick compares this with its now argument, which must therefore come from
    // the same monotonic millisecond clock.
    s->codeExpiry = SystemMonotonicMS(nullptr) + durationMs;
    s->codeShown = 1;
    s->codeRedraw = 1;
    s->wake = 1;
    s->nextRender = 0;
}

void OledService_ClearSystemCode(void)
{
    OledService *s = S();
    if (!s || !s->codeShown)
        return;
    s->codeShown = 0;
    memset(s->code, 0, sizeof s->code);
    s->codeExpiry = 0;
    s->codeRedraw = 0;
    s->nav.redraw = 1;
    s->nextRender = 0;
}

int OledService_SystemCodeActive(void) { return S() && S()->codeShown ? 1 : 0; }

// ---- input ----

void OledService_RequestWake(void)
{
    if (S())
        S()->wake = 1;
}

void OledService_RequestCodeRedraw(void)
{
    if (S())
        S()->codeRedraw = 1;
}

// Input wakes the panel; then it goes to the PIN entry or the navigation,
// unless a setup code is shown.
template <typename ToPin, typename ToNav>
void Input(ToPin toPin, ToNav toNav)
{
    OledService *s = S();
    if (!s)
        return;
    s->wake = 1;
    if (s->codeShown)
        return;
    if (s->pinActive)
        toPin(&s->pin);
    else
        toNav(&s->nav);
}

void OledService_OnRotary(int steps)
{
    Input([&](OledPin *p) { OledPin_OnRotary(p, steps); }, [&](OledNav *n) { OledNav_OnRotary(n, steps); });
}

void OledService_OnButtonDown(uint64_t now)
{
    Input([&](OledPin *p) { OledPin_OnButtonDown(p, now); }, [&](OledNav *n) { OledNav_OnButtonDown(n, now); });
}

void OledService_OnButtonUp(uint64_t now)
{
    Input([&](OledPin *p) { OledPin_OnButtonUp(p); }, [&](OledNav *n) { OledNav_OnButtonUp(n, now); });
}

void OledService_OnButton(int kind, uint64_t now)
{
    OledService *s = S();
    // The kind is already classified, so press timing is bypassed. Unlike the handlers that go
    // through Input, this one does not wake the panel.
    if (s && !s->codeShown && !s->pinActive)
        OledNav_OnButton(&s->nav, kind, now);
}

// ---- rendering ----

void OledService_RenderTick(Display *d, uint64_t now)
{
    OledService *s = S();
    if (!s || !d)
        return;
    // With lastActivity still 0, the first tick starts the sleep timer; measuring from 0 would put
    // the panel to sleep at once on a clock that has run for long.
    if (s->wake || s->lastActivity == 0) {
        s->wake = 0;
        s->lastActivity = now;
    }
    // A shown setup code keeps the panel awake. While asleep the tick ends here, so nothing is
    // drawn and button holds are not timed.
    if (!s->codeShown && now - s->lastActivity >= OledService_SLEEP_MS) {
        if (!s->asleep) {
            SH1106_DisplayOff(Panel(d));
            s->asleep = 1;
        }
        return;
    }
    if (s->asleep) {
        SH1106_DisplayOn(Panel(d));
        s->asleep = 0;
        Display_Invalidate(d);
        // Clearing the wait and setting both flags lets the page or setup code be drawn in this
        // same tick.
        s->nextRender = 0;
        s->nav.redraw = 1;
        s->codeRedraw = 1;
    }
    if (s->codeShown) {
        if (now >= s->codeExpiry) {
            OledService_ClearSystemCode();
            return;
        }
        if (!s->codeRedraw && now < s->nextRender)
            return;
        s->nextRender = now + kCodeMs;
        s->codeRedraw = 0;
        DrawCode(d, s->code);
        Display_Update(d, 0);
        return;
    }
    if (s->pinActive) {
        OledPin_OnButtonTick(&s->pin, now);
        int status = OledPin_Status(&s->pin);
        if (status == OledPin_COMPLETE || status == OledPin_CANCELLED) {
            s->pinActive = 0;
            s->nav.redraw = 1;
        }
    } else {
        OledNav_OnButtonTick(&s->nav, now);
        // A hold that has fired with the homepage on top opens the PIN entry. Clearing pressStart
        // makes the navigation forget this press, so it does not go on timing it once the PIN
        // entry closes.
        if (s->nav.depth == 0 && s->nav.pressStart && s->nav.pressHandled != 0) {
            OledPin_Initialize(&s->pin);
            s->pinActive = 1;
            s->pinWheel = s->pin.value * 256;
            s->nextRender = 0;
            s->nav.pressStart = 0;
        }
    }
    if (s->pinActive) {
        if (now < s->nextRender)
            return;
        s->nextRender = now + kPinMs;
        // The wheel position counts 256 units per value, so the full circle of 100 values is
        // 25600.
        int target = (s->pin.value % 100) * 256;
        // Takes the shorter way round the circle. From 99 (25344) to 1 (256) the plain difference
        // is -25088, which becomes 512: two values forward instead of 98 back.
        int diff = ((target - s->pinWheel) % 25600 + 25600) % 25600;
        if (diff > 12800)
            diff -= 25600;
        int before = s->pinWheel;
        // Each frame covers half the remaining distance, so 512 shrinks to 256, 128 and 64, and
        // the last 64 units are taken at once. Without that jump, halving a difference of 1 gives
        // 0 and the wheel would stop short of its target.
        s->pinWheel = std::abs(diff) <= 64 ? target : ((s->pinWheel + diff / 2) % 25600 + 25600) % 25600;
        if (s->pinWheel == before && !s->pin.redraw)
            return;
        s->pin.redraw = 0;
        OledView_RenderPinEntry(d, s->pin.values, s->pin.entered, OledPin_SLOTS, s->pinWheel, &s->view);
        Display_Update(d, 0);
        return;
    }
    // A pending redraw skips the wait, so navigation shows on the next tick instead of after up to
    // 200 ms.
    if (now < s->nextRender && !s->nav.redraw)
        return;
    s->nextRender = now + kPageMs;
    s->nav.redraw = 0;
    Display_Clear(d);
    if (const char *top = OledNav_CurrentPageId(&s->nav)) {
        OledPage *p = PageById(top);
        if (!p) {
            // The id on the stack no longer has a page. Nothing is sent to the display in this
            // tick; the redraw flag makes the next one draw the homepage.
            OledNav_PopToHome(&s->nav);
            s->nav.redraw = 1;
            return;
        }
        OledView_RenderPage(d, p->document, s->nav.scroll, s->nav.focus, &s->view);
    } else {
        std::vector<OledPage *> home = Homepage();
        int n = (int)home.size();
        // Pinned pages may have gone since the last rotation, so the index is fitted to the
        // present count. An empty list is handled apart because clamp needs its lower bound not to
        // exceed the upper.
        s->nav.selection = n ? std::clamp(s->nav.selection, 0, n - 1) : 0;
        std::vector<const json_t *> docs;
        for (OledPage *p : home)
            docs.push_back(p->document);
        OledView_RenderHomepage(d, docs.data(), n, s->nav.selection, 0, &s->view);
    }
    Display_Update(d, 0);
}

// ---- resolvers ----

const DisplayFont *OledService_ResolveFont(const char *name, void *)
{
    // The result points into the font's record, so it must not be kept past the font's removal. An
    // unknown or null name gets the built-in small font.
    if (S() && name)
        if (OledFont *f = Find<OledFont>(&S()->fonts, [&](OledFont *x) { return strcmp(x->name, name) == 0; }))
            return &f->font;
    return &g_Display_Monospaced_plain_8;
}

int OledService_ResolvePoint(const char *address, OledPointValue *out, void *)
{
    if (!out)
        return 0;
    memset(out, 0, sizeof(*out));
    out->kind = OledValue_NONE;
    VirtualPoint *p = nullptr;
    if (!address || VirtualManager_GetPoint(address, &p) != 0 || !p)
        return 0;
    // Read without adopting: an input point's owner (a logic block, an
    // output) must still see the change as new when it reads the point.
    ComValue v;
    if (VirtualPoint_PeekValue(p, &v) != 0)
        return 0;
    // For a point of direction 0, a received value takes precedence over the peeked one as soon as
    // it has a type.
    if (p->direction == 0 && p->received.type != ComValue_Type_NONE)
        v = p->received;
    if (v.type == ComValue_Type_NONE)
        return 0;  // no value yet: the element's placeholder
    snprintf(out->unit, sizeof out->unit, "%s", p->unit ? p->unit : "");
    if (v.type == ComValue_Type_BOOL) {
        out->kind = OledValue_BOOL;
        out->boolean = v.value.boolean ? 1 : 0;
    } else if (v.type == ComValue_Type_STRING) {
        out->kind = OledValue_TEXT;
        // The precision limits how many characters are read from the source as well as how many
        // are stored, leaving room for the terminator.
        snprintf(out->text, sizeof out->text, "%.*s", (int)sizeof out->text - 1, v.value.string);
    } else {
        out->kind = OledValue_NUMBER;
        out->number = ComValue_ToDouble(&v);
    }
    return 1;
}

// OledNav: the page stack, focus and scrolling, and press timing.

#include "Libs/Halvoria/Oled/OledNav.h"

#include "Libs/Halvoria/Oled/OledView.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Turns encoder steps and button press durations into movement between display pages. Input
// changes the stack, focus, scroll or homepage selection and sets redraw; nothing is drawn here.
// What is known about a page comes through the port callbacks, and a null callback has a fallback.
// A press runs through OledNav_OnButtonDown, repeated OledNav_OnButtonTick calls and
// OledNav_OnButtonUp, which share pressStart and pressHandled: holds fire while the button is
// still down, and the release acts only if no hold did.
constexpr uint64_t kBackMs = 600;
constexpr uint64_t kHomeMs = 2000;
constexpr int kScreenH = 64;
constexpr int kScrollStep = 8;

int Focusables(const OledNav *n, const char *id)
{
    return id && n->port.focusableCount ? n->port.focusableCount(id, n->port.user) : 0;
}

int Height(const OledNav *n, const char *id)
{
    return id && n->port.contentHeight ? n->port.contentHeight(id, n->port.user) : kScreenH;
}

// Focus and scroll are not stored per page, so a page uncovered by going back starts at its top
// with its first focusable element.
void RestoreView(OledNav *n)
{
    n->scroll = 0;
    const char *top = OledNav_CurrentPageId(n);
    n->focus = top && Focusables(n, top) > 0 ? 0 : -1;
    n->redraw = 1;
}

void LimitScroll(OledNav *n, const char *id)
{
    // The inner max keeps the upper bound from falling below zero: a page 40 high gives the range
    // 0..0, one 150 high gives 0..86.
    n->scroll = std::clamp(n->scroll, 0, std::max(0, Height(n, id) - kScreenH));
}

void Select(OledNav *n)
{
    const char *top = OledNav_CurrentPageId(n);
    if (top) {
        const char *link = n->focus >= 0 && n->port.focusedLink ? n->port.focusedLink(top, n->focus, n->port.user)
                                                                 : nullptr;
        if (link) {
            char copy[OledNav_ID + 1];
            snprintf(copy, sizeof copy, "%s", link);  // the link lives in the page document
            OledNav_Push(n, copy);
        } else {
            n->redraw = 1;
        }
        return;
    }
    char id[OledNav_ID + 1];
    if (n->port.homepagePageId && n->port.homepagePageId(n->selection, id, sizeof id, n->port.user))
        OledNav_Push(n, id);
}

}  // namespace

void OledNav_Initialize(OledNav *nav, const OledNavPort *port)
{
    if (!nav)
        return;
    memset(nav, 0, sizeof(*nav));
    nav->focus = -1;
    nav->redraw = 1;
    if (port)
        nav->port = *port;
}

void OledNav_Push(OledNav *nav, const char *pageId)
{
    if (!nav || !pageId || nav->depth >= OledNav_DEPTH)
        return;
    if (!nav->port.pageExists || !nav->port.pageExists(pageId, nav->port.user))
        return;
    snprintf(nav->stack[nav->depth], sizeof nav->stack[0], "%s", pageId);
    nav->depth++;
    nav->focus = Focusables(nav, nav->stack[nav->depth - 1]) > 0 ? 0 : -1;
    nav->scroll = 0;
    nav->redraw = 1;
}

void OledNav_Pop(OledNav *nav)
{
    if (!nav)
        return;
    if (nav->depth > 0)
        nav->depth--;
    RestoreView(nav);
}

void OledNav_PopToHome(OledNav *nav)
{
    if (!nav)
        return;
    nav->depth = 0;
    RestoreView(nav);
}

const char *OledNav_CurrentPageId(const OledNav *nav)
{
    return nav && nav->depth > 0 ? nav->stack[nav->depth - 1] : nullptr;
}

void OledNav_OnRotary(OledNav *nav, int steps)
{
    if (!nav || steps == 0)
        return;
    const char *top = OledNav_CurrentPageId(nav);
    if (!top) {
        int n = nav->port.homepageCount ? nav->port.homepageCount(nav->port.user) : 0;
        if (n <= 0) {
            nav->selection = 0;
            return;
        }
        nav->selection = std::clamp(nav->selection + steps, 0, n - 1);
        nav->redraw = 1;
        return;
    }
    int c = Focusables(nav, top);
    if (c > 0) {
        nav->focus = std::clamp(nav->focus + steps, 0, c - 1);
        OledRect r;
        if (nav->port.elementBounds && nav->port.elementBounds(top, nav->focus, &r, nav->port.user)) {
            // Scrolls just far enough to show the focused element: with scroll 0, an element at y
            // 70 and 12 high ends at 82, so scroll becomes 18.
            if (r.y < nav->scroll)
                nav->scroll = r.y;
            else if (r.y + r.h > nav->scroll + kScreenH)
                nav->scroll = r.y + r.h - kScreenH;
        }
    } else {
        nav->scroll += kScrollStep * steps;
    }
    LimitScroll(nav, top);
    nav->redraw = 1;
}

void OledNav_OnButtonDown(OledNav *nav, uint64_t now)
{
    if (!nav)
        return;
    // Zero means no press, so a press at time 0 is recorded as 1.
    nav->pressStart = now ? now : 1;
    nav->pressHandled = 0;
}

void OledNav_OnButtonTick(OledNav *nav, uint64_t now)
{
    if (!nav || !nav->pressStart || nav->pressHandled > 1)
        return;
    uint64_t held = now - nav->pressStart;
    // A long hold first goes back at 600 ms and then home at 2000 ms. Home is tested first, so a
    // first tick that comes after 2000 ms goes straight home.
    if (held >= kHomeMs) {
        OledNav_PopToHome(nav);
        nav->pressHandled = 2;
    } else if (nav->pressHandled != 1 && held >= kBackMs) {
        OledNav_Pop(nav);
        nav->pressHandled = 1;
    }
}

void OledNav_OnButtonUp(OledNav *nav, uint64_t now)
{
    if (!nav || !nav->pressStart)
        return;
    uint64_t held = now - nav->pressStart;
    int handled = nav->pressHandled;
    nav->pressStart = 0;
    // No tick may have run during the press, so the whole duration is classified here: a release
    // after 700 ms without a tick still goes back.
    if (handled == 0)
        OledNav_OnButton(nav, OledNav_ClassifyPress(0, held), now);
}

void OledNav_OnButton(OledNav *nav, int kind, uint64_t)
{
    if (!nav)
        return;
    if (kind == 0)
        Select(nav);
    else if (kind == 1)
        OledNav_Pop(nav);
    else if (kind == 2)
        OledNav_PopToHome(nav);
}

void OledNav_ReconcileAfterRemoval(OledNav *nav, const char *pageId)
{
    if (!nav || !pageId)
        return;
    for (int i = nav->depth - 1; i >= 0; i--)
        if (strncmp(nav->stack[i], pageId, OledNav_ID) == 0) {
            // Cutting at the match also drops the pages opened above it: removing B from A, B, C
            // leaves A.
            nav->depth = i;
            break;
        }
    while (nav->depth > 0 &&
           !(nav->port.pageExists && nav->port.pageExists(nav->stack[nav->depth - 1], nav->port.user)))
        nav->depth--;
    RestoreView(nav);
}

int OledNav_ClassifyPress(int forced, uint64_t heldMs)
{
    if (forced || heldMs >= kHomeMs)
        return 2;
    return heldMs >= kBackMs ? 1 : 0;
}

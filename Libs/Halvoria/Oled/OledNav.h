// OledNav: moving through display pages with the rotary encoder and the push
// button: a stack of up to 16 page ids above the homepage, focus and scroll
// on the top page, the homepage selection and press timing (select, back
// after 600 ms held, home after 2 s).
//
// Pages are looked at only through the OledNavPort adapter that the OLED
// service supplies, so the navigation holds ids, never documents.
#pragma once

#include <cstdint>

struct OledRect;

// What the navigation asks of the registered pages.
struct OledNavPort {
    int (*pageExists)(const char *pageId, void *user);
    int (*focusableCount)(const char *pageId, void *user);
    int (*contentHeight)(const char *pageId, void *user);
    int (*elementBounds)(const char *pageId, int n, OledRect *out, void *user);
    const char *(*focusedLink)(const char *pageId, int n, void *user);
    int (*homepageCount)(void *user);
    // Copies the n-th homepage entry's page id; 1 when there is one.
    int (*homepagePageId)(int n, char *out, int size, void *user);
    void *user;
};

constexpr int OledNav_DEPTH = 16;
constexpr int OledNav_ID = 36;

struct OledNav {
    char stack[OledNav_DEPTH][OledNav_ID + 1];
    int depth;            // 0: the homepage
    int focus;            // -1 none
    int scroll;           // pixels
    int selection;        // homepage entry
    uint64_t pressStart;  // 0: no press
    int pressHandled;     // 0 nothing fired, 1 back fired, 2 home fired
    uint8_t redraw;
    OledNavPort port;
};

void OledNav_Initialize(OledNav *nav, const OledNavPort *port);
void OledNav_Push(OledNav *nav, const char *pageId);
void OledNav_Pop(OledNav *nav);
void OledNav_PopToHome(OledNav *nav);
// The top page id, or none on the homepage.
const char *OledNav_CurrentPageId(const OledNav *nav);

void OledNav_OnRotary(OledNav *nav, int steps);
void OledNav_OnButtonDown(OledNav *nav, uint64_t now);
void OledNav_OnButtonTick(OledNav *nav, uint64_t now);
void OledNav_OnButtonUp(OledNav *nav, uint64_t now);
// kind 0 select, 1 back, 2 home.
void OledNav_OnButton(OledNav *nav, int kind, uint64_t now);
// Drops a page that is about to be removed from the stack.
void OledNav_ReconcileAfterRemoval(OledNav *nav, const char *pageId);
// 2 when forced or held >= 2000 ms, 1 when held >= 600 ms, else 0.
int OledNav_ClassifyPress(int forced, uint64_t heldMs);

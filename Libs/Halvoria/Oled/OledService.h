// OledService: the display's user interface. It keeps the display pages and
// fonts that content bundles deliver, decides what the panel shows (a setup
// code during enrollment, the PIN screen, a page, or the homepage of pinned
// pages), turns the display board's input into navigation, switches the
// panel off after 30 s without input and redraws on request or on its pace
// (pages every 200 ms so that live values stay current).
//
// One record, g_OledService; every operation is a no-op or answers -1 when
// it does not exist. A registered service "Oled" of the service framework
// without remote methods. Pages and fonts are untrusted bundle content: the
// drawing code checks every size against what was registered. Point values
// are read without touching the point's state (a page that shows an input
// point never takes its change report from the block that owns it).
// Hardware layer; the hardware master drives it with OledService_RenderTick
// every 10 ms and forwards the board's input.
#pragma once

#include <cstdint>
#include <jansson.h>

#include "Libs/Halvoria/Display.h"
#include "Libs/Halvoria/Oled/OledNav.h"
#include "Libs/Halvoria/Oled/OledPin.h"
#include "Libs/Halvoria/Oled/OledView.h"
#include "Libs/LinkedList.h"

struct Service;

constexpr int OledService_ID = 36;
constexpr int OledService_FONT_NAME = 63;
constexpr int OledService_CODE = 23;
constexpr uint64_t OledService_SLEEP_MS = 30000;

struct OledPage {
    char bundleId[OledService_ID + 1];
    char pageId[OledService_ID + 1];
    json_t *document;     // one reference held
    const char *name;     // the document's "name", or none
    uint8_t hasIcon;
    uint8_t pinned;
};

struct OledFont {
    char bundleId[OledService_ID + 1];  // of the bundle that registered it first
    char name[OledService_FONT_NAME + 1];
    uint8_t *bytes;                     // private copy
    uint32_t size;
    int refs;
    DisplayFont font;                   // bytes and size, as the drawing code takes them
};

struct OledService {
    Service *service;
    LinkedList pages;      // OledPage, in registration order
    LinkedList fonts;      // OledFont
    OledNav nav;
    OledPin pin;
    uint8_t pinActive;
    int pinWheel;          // 256 steps per value on a ring of 100 values
    uint8_t codeShown;
    char code[OledService_CODE + 1];
    uint64_t codeExpiry;   // monotonic ms
    uint8_t codeRedraw;
    OledViewContext view;
    uint64_t nextRender;   // monotonic ms
    uint8_t wake;
    uint64_t lastActivity; // 0: not yet set
    uint8_t asleep;
};

extern OledService *g_OledService;

// ---- life cycle ------------------------------------------------------------------

// Creates the service (disposing one that exists) and registers it as
// "Oled". 0; -1 out of memory; -2 the service could not be registered
// (logged; nothing kept).
int OledService_Initialize(void);
// Stops, unregisters (when the registry still lists it) and frees the
// service. Safe without one.
void OledService_Dispose(void);
// Removes every page and font. 0; -1 without a service.
int OledService_Stop(void);

// ---- bundle content ----------------------------------------------------------------

// Registers a page document (a reference is taken), replacing the page of
// the same bundle and page id. 0; -1 missing service or arguments; -2 no "id"
// text; -3 out of memory.
int OledService_RegisterPage(const char *bundleId, json_t *document);
// 0; -1 not found or missing arguments.
int OledService_UnregisterPage(const char *bundleId, const char *pageId);
// Registers a copy of the font bytes, or counts one more reference to a font
// of that name. 0; -1 missing arguments or size 0; -2/-3 out of memory.
int OledService_RegisterFont(const char *bundleId, const char *name, const uint8_t *bytes, uint32_t size);
// One reference less; freed at 0. 0; -1 without service or font.
int OledService_UnregisterFont(const char *bundleId, const char *name);
// Removes the bundle's pages and the fonts it registered first. 0; -1.
int OledService_UnregisterBundle(const char *bundleId);

// ---- setup code --------------------------------------------------------------------

// Shows the code (at most 23 characters) for duration ms; none clears it.
void OledService_ShowSystemCode(const char *code, uint64_t durationMs);
void OledService_ClearSystemCode(void);
int OledService_SystemCodeActive(void);

// ---- input and rendering --------------------------------------------------------------

void OledService_OnRotary(int steps);
void OledService_OnButtonDown(uint64_t now);
void OledService_OnButtonUp(uint64_t now);
void OledService_OnButton(int kind, uint64_t now);
// For the hardware master: restart the idle time, and redraw the setup code
// at the next tick.
void OledService_RequestWake(void);
void OledService_RequestCodeRedraw(void);
// The render step, every 10 ms. The frame buffer's update user is the panel
// driver when its update operation is SH1106_OnUpdate; that driver is the
// one switched off and on for sleep.
void OledService_RenderTick(Display *display, uint64_t now);

// ---- resolvers (the view context) -----------------------------------------------------

const DisplayFont *OledService_ResolveFont(const char *name, void *user);
int OledService_ResolvePoint(const char *address, OledPointValue *out, void *user);

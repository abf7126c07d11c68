// InlinePage: the inline-page block (type 0), a nested logic application run
// inside the application around it.
//
// Logic layer. The block's object carries the page's ".logic" document as
// "pageData"; while the block is enabled ("PageEnable", or else its constant
// "Enabled", default true) the page is loaded, with the block's constant
// "Name" as its name, and run inside each pass of the application around it
// with that pass's (now, tick). The page's terminals (ApplicationIO.h) become
// the block's own inputs and outputs by their "Name": each input block of the
// page an input of its kind, each output block an output. Loading or
// disposing the page rewires the application around it in the same pass, so
// that no input keeps the address of a value of a page that is gone; a page
// that fails to load sets "PageError" and is tried again on the next enabled
// pass. Outputs "PageEnabled" and "PageError" (BOOL).
#pragma once

#include <cstdint>

struct Logic;
struct LogicBlock;

struct Logics_InlinePage {
    LogicBlock *block;
    void *pageEnable;     // "PageEnable" slot, or none
    uint8_t pageEnabled;  // "PageEnabled"
    uint8_t pageError;    // "PageError"
    Logic *page;          // the loaded page, or none
};

int Logics_InlinePage_GetInputPtr(void *instance, const char *type, const char *name, void ***slot);
int Logics_InlinePage_GetOutputPtr(void *instance, const char *type, const char *name, void **out);
void Logics_InlinePage_Work(void *instance, double now, int32_t tick);
void Logics_InlinePage_Dispose(void *instance);

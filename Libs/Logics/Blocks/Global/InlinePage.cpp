// InlinePage: loading, running and disposing a nested page, and serving its
// terminals to the application around it.
#include "Libs/Logics/Blocks/Global/InlinePage.h"

#include <jansson.h>

#include <cstring>

#include "Libs/Logics/Blocks/Global/ApplicationIO.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/WAllocator.h"

namespace {

// The page's terminal of the kind and name, or none.
void *Terminal(const Logics_InlinePage *p, const char *type, const char *name, bool input)
{
    // KindOf answers -1 for a type text that names no kind, so the test has to come before the
    // cast to uint8_t, which would turn -1 into 255. While no page is loaded no terminal is found,
    // and the callers answer 0.
    const int kind = Logics_Terminal_KindOf(type);
    if (!p->page || kind < 0)
        return nullptr;
    const uint32_t typeId = input ? Logics_Terminal_InputType((uint8_t)kind) : Logics_Terminal_OutputType((uint8_t)kind);
    return Logic_GetBlockByTypeAndName(p->page, typeId, name);
}

}  // namespace

int Logics_InlinePage_Initialize(LogicBlock *block, void **instance)
{
    Logics_InlinePage *p = static_cast<Logics_InlinePage *>(WAllocator_Calloc(sizeof(Logics_InlinePage)));
    if (!p)
        return -1;
    p->block = block;
    block->GetInputPtr = Logics_InlinePage_GetInputPtr;
    block->GetOutputPtr = Logics_InlinePage_GetOutputPtr;
    block->Work = Logics_InlinePage_Work;
    block->Dispose = Logics_InlinePage_Dispose;
    json_t *enabled = nullptr;
    // Only a JSON false switches the page off; an absent constant, or another value such as the
    // number 0, leaves it on. Nothing is loaded here: the first Work does that.
    p->pageEnabled = LogicBlock_GetConstant(block, "Enabled", &enabled) && json_is_false(enabled) ? 0 : 1;
    *instance = p;
    return 0;
}

int Logics_InlinePage_GetInputPtr(void *instance, const char *type, const char *name, void ***slot)
{
    Logics_InlinePage *p = static_cast<Logics_InlinePage *>(instance);
    if (strcmp(type, LogicBlock_BOOL) == 0 && strcmp(name, "PageEnable") == 0) {
        *slot = &p->pageEnable;
        return 1;
    }
    // The block's own "PageEnable" is matched first, so a page input of that type and name can't
    // be reached. The slot handed out lies inside the page's terminal and is valid only as long as
    // the page is.
    Logics_ApplicationInput *terminal = static_cast<Logics_ApplicationInput *>(Terminal(p, type, name, true));
    if (!terminal)
        return 0;
    *slot = &terminal->input;
    return 1;
}

int Logics_InlinePage_GetOutputPtr(void *instance, const char *type, const char *name, void **out)
{
    Logics_InlinePage *p = static_cast<Logics_InlinePage *>(instance);
    if (strcmp(type, LogicBlock_BOOL) == 0 && strcmp(name, "PageEnabled") == 0) {
        *out = &p->pageEnabled;
        return 1;
    }
    if (strcmp(type, LogicBlock_BOOL) == 0 && strcmp(name, "PageError") == 0) {
        *out = &p->pageError;
        return 1;
    }
    // The look-up by output type id is what makes this cast valid. The address handed out is a
    // field of the page's own memory, chosen by the terminal's kind.
    Logics_ApplicationOutput *terminal = static_cast<Logics_ApplicationOutput *>(Terminal(p, type, name, false));
    if (!terminal)
        return 0;
    *out = Logics_Terminal_ValueAddress(&terminal->value, terminal->kind);
    return 1;
}

void Logics_InlinePage_Work(void *instance, double now, int32_t tick)
{
    Logics_InlinePage *p = static_cast<Logics_InlinePage *>(instance);
    Logic *owner = p->block->owner;
    // 1.
    if (p->pageEnable)
        p->pageEnabled = LogicBlock_ReadBool(p->pageEnable, p->pageEnabled);
    // 2. The inputs around the page that read its outputs are unwired before
    // any block reads them again.
    if (p->pageEnabled != 1 && p->page) {
        // The pointer is cleared before the rewiring, because the look-ups go through it: with no
        // page they find no terminal and can't hand out an address in the disposed one.
        Logic_Dispose(p->page);
        p->page = nullptr;
        Logic_ConnectBlocks(owner);
    }
    // 3.
    if (p->pageEnabled == 1 && !p->page) {
        // json_object_get lends the reference, so it is not released here.
        json_t *pageData = json_object_get(p->block->block, "pageData");
        if (!pageData) {
            p->pageError = 1;
        } else {
            const char *name = nullptr;
            (void)LogicBlock_GetConstant_STRING(p->block, "Name", &name);
            if (Logic_Initialize(owner->engine, nullptr, pageData, owner, name, &p->page) != 0) {
                // With the pointer empty, step 4 is skipped and the next enabled pass tries the
                // load again.
                p->page = nullptr;
                p->pageError = 1;
            } else {
                p->pageError = 0;
                // The page pointer is already set, so the rewiring finds the new terminals before
                // step 4 runs the page in this same pass.
                Logic_ConnectBlocks(owner);
            }
        }
    }
    // 4.
    if (p->page)
        Logic_Work(p->page, now, tick);
}

void Logics_InlinePage_Dispose(void *instance)
{
    Logics_InlinePage *p = static_cast<Logics_InlinePage *>(instance);
    Logic_Dispose(p->page);
    WAllocator_Free(p);
}

// WAllocator: the system heap behind one interface, and the compression
// library's hooks routed to it.

#include "Libs/WAllocator.h"

#include <cstdlib>
#include <cstring>

WAllocatorTestHooks g_WAllocator_Test = {-1, 0};

namespace {
constexpr size_t kMinizLimit = 0xffffff01u;

bool InjectedFailure(void)
{
    if (g_WAllocator_Test.failIn < 0)
        return false;
    if (g_WAllocator_Test.failIn == 0) {
        g_WAllocator_Test.failIn = -1;
        return true;
    }
    g_WAllocator_Test.failIn--;
    return false;
}

void *Counted(void *block)
{
    if (block)
        g_WAllocator_Test.live++;
    return block;
}
}  // namespace

void *WAllocator_Alloc(size_t size)
{
    if (InjectedFailure())
        return nullptr;
    return Counted(malloc(size));
}

void *WAllocator_Calloc(size_t size)
{
    if (InjectedFailure())
        return nullptr;
    return Counted(calloc(1, size));
}

// Never inlined: records that live on the stack or in the heap share one
// dispose, which frees only a heap one, and once the linker inlines this into
// such a dispose the compiler warns of a free it cannot see is never made.
__attribute__((noinline)) void WAllocator_Free(void *block)
{
    if (block)
        g_WAllocator_Test.live--;
    free(block);
}

int WAllocator_Realloc(void **holder, size_t currentLength, size_t newSize)
{
    if (!holder)
        return -1;
    if (currentLength >= newSize)
        return 0;
    void *fresh = WAllocator_Alloc(newSize);
    if (!fresh)
        return -1;
    if (*holder && currentLength > 0)
        memcpy(fresh, *holder, currentLength);
    WAllocator_Free(*holder);
    *holder = fresh;
    return 0;
}

void *wAlloc(size_t size)
{
    return malloc(size);
}

void *wCalloc(size_t count, size_t size)
{
    return calloc(count, size);
}

void *wRealloc(void *block, size_t size)
{
    return realloc(block, size);
}

void wFree(void *block)
{
    free(block);
}

void *miniz_walloc(size_t size)
{
    if (size >= kMinizLimit)
        return nullptr;
    return WAllocator_Alloc(size ? size : 1);
}

void miniz_wfree(void *block)
{
    if (block)
        WAllocator_Free(block);
}

void *miniz_wrealloc(void *block, size_t currentSize, size_t newSize)
{
    if (currentSize >= kMinizLimit || newSize >= kMinizLimit)
        return nullptr;
    if (newSize == 0)
        newSize = 1;
    if (!block)
        return miniz_walloc(newSize);
    if (newSize <= currentSize)
        return block;
    void *holder = block;
    if (WAllocator_Realloc(&holder, currentSize, newSize) != 0)
        return nullptr;
    return holder;
}

void *WAllocator_ZlibAlloc(void *, unsigned items, unsigned size)
{
    // zlib asks for items x size; refuse what would overflow before the limit.
    if (size != 0 && items > (kMinizLimit - 1) / size)
        return nullptr;
    return miniz_walloc((size_t)items * size);
}

void WAllocator_ZlibFree(void *, void *address)
{
    miniz_wfree(address);
}

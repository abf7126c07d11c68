// WAllocator: the one allocation interface of the program.
//
// Every module allocates and frees through WAllocator_Alloc and
// WAllocator_Free; the JSON library and the compression library are routed
// here too (jansson's pair by the core at start-up, zlib's pair through the
// miniz_* hooks below), so one place decides how memory is obtained. It maps
// straight onto the system heap and keeps no statistics.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- the allocation interface ----------------------------------------------

// A new block of size bytes, or none when out of memory.
[[nodiscard]] void *WAllocator_Alloc(size_t size);
// A new zero-filled block of size bytes, or none.
[[nodiscard]] void *WAllocator_Calloc(size_t size);
// Frees a block; none is allowed and does nothing.
void WAllocator_Free(void *block);
// Grows the block held in *holder from currentLength to newSize bytes.
// Returns 0 with nothing changed when currentLength >= newSize; otherwise
// allocates newSize bytes, copies currentLength bytes, frees the old block and
// stores the new one in *holder: 0, or -1 when out of memory (the old block is
// kept in *holder).
[[nodiscard]] int WAllocator_Realloc(void **holder, size_t currentLength, size_t newSize);

// Thin forms of the same heap.
void *wAlloc(size_t size);
void *wCalloc(size_t count, size_t size);
void *wRealloc(void *block, size_t size);
void wFree(void *block);

// ---- test hooks ------------------------------------------------------------

// Lets a test make an allocation fail and see what is still allocated.
//   failIn: -1 off; 0 makes the next WAllocator_Alloc/Calloc fail (then back
//           to -1); n > 0 lets n allocations succeed before one fails.
//   live:   blocks handed out by WAllocator_Alloc/Calloc/Realloc and not yet
//           given back to WAllocator_Free.
struct WAllocatorTestHooks {
    int failIn;
    int32_t live;
};
extern WAllocatorTestHooks g_WAllocator_Test;

// ---- compression library hooks ----------------------------------------------

// Allocation hook: WAllocator_Alloc of size (at least 1 byte); none for
// 4294967041 (0xffffff01) bytes or more.
void *miniz_walloc(size_t size);
// Free hook: WAllocator_Free; none is ignored.
void miniz_wfree(void *block);
// Resize hook: none when either size is 0xffffff01 or more; no block gives
// miniz_walloc(newSize); a larger newSize grows the block with
// WAllocator_Realloc (copying currentSize bytes); a newSize no larger than
// currentSize keeps the block; a newSize of 0 counts as 1. None on failure
// (the block is then still valid and owned by the caller).
void *miniz_wrealloc(void *block, size_t currentSize, size_t newSize);

// zlib's own hook shapes, (opaque, items, size) and (opaque, address), for
// z_stream.zalloc and z_stream.zfree. items x size is checked for overflow.
void *WAllocator_ZlibAlloc(void *opaque, unsigned items, unsigned size);
void WAllocator_ZlibFree(void *opaque, void *address);

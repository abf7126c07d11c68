// The allocation interface and the compression library's hooks.

#include "Libs/WAllocator.h"
#include "Libs/WStackRun.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <zlib.h>

// Takes blocks through each allocation entry point and checks what the caller gets back. The plain
// realloc works through the caller's pointer and returns a status, while the compression hooks
// return the block itself, or null when they refuse a size. The last test allocates nothing: there
// a global depth decides whether a filesystem call counts as a violation.
TEST(WAllocator, ReallocGrowsAndKeepsContent)
{
    void *block = WAllocator_Alloc(16);
    ASSERT_NE(block, nullptr);
    memset(block, 0xAB, 16);
    void *before = block;

    // A current length at least the new size changes nothing.
    EXPECT_EQ(WAllocator_Realloc(&block, 16, 8), 0);
    EXPECT_EQ(block, before);

    // Growing may move the block, so p is read from it only afterwards and the old address is no
    // longer valid. Only 16 bytes are compared, as the other 48 were never written.
    EXPECT_EQ(WAllocator_Realloc(&block, 16, 64), 0);
    unsigned char *p = (unsigned char *)block;
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(p[i], 0xAB);
    WAllocator_Free(block);
    WAllocator_Free(nullptr);

    unsigned char *z = (unsigned char *)WAllocator_Calloc(32);
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(z[i], 0);
    WAllocator_Free(z);
}

TEST(WAllocator, MinizHooks)
{
    // Zero bytes still give a usable block of one byte.
    unsigned char *one = (unsigned char *)miniz_walloc(0);
    ASSERT_NE(one, nullptr);
    one[0] = 7;
    miniz_wfree(one);
    miniz_wfree(nullptr);

    EXPECT_EQ(miniz_walloc(0xffffff01u), nullptr);
    EXPECT_EQ(miniz_wrealloc(nullptr, 0, 0xffffff01u), nullptr);

    char *b = (char *)miniz_wrealloc(nullptr, 0, 100);
    ASSERT_NE(b, nullptr);
    memcpy(b, "hello", 6);
    // Shrinking keeps the block as it is.
    EXPECT_EQ(miniz_wrealloc(b, 100, 10), b);
    // Ownership passes from b to g, so only g is freed.
    char *g = (char *)miniz_wrealloc(b, 100, 200);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g, "hello");
    miniz_wfree(g);
}

TEST(WAllocator, ZlibRoundTripThroughTheHooks)
{
    std::string text;
    for (int i = 0; i < 200; i++)
        text += "{\"point\":\"temperature\",\"value\":21.5}";

    z_stream c{};
    c.zalloc = WAllocator_ZlibAlloc;
    c.zfree = WAllocator_ZlibFree;
    ASSERT_EQ(deflateInit(&c, Z_DEFAULT_COMPRESSION), Z_OK);
    std::string packed(compressBound(text.size()), '\0');
    c.next_in = (Bytef *)text.data();
    c.avail_in = (uInt)text.size();
    c.next_out = (Bytef *)packed.data();
    c.avail_out = (uInt)packed.size();
    // A buffer of compressBound size lets one Z_FINISH call complete the stream.
    ASSERT_EQ(deflate(&c, Z_FINISH), Z_STREAM_END);
    packed.resize(c.total_out);
    deflateEnd(&c);
    EXPECT_LT(packed.size(), text.size());

    z_stream d{};
    d.zalloc = WAllocator_ZlibAlloc;
    d.zfree = WAllocator_ZlibFree;
    ASSERT_EQ(inflateInit(&d), Z_OK);
    std::string out(text.size(), '\0');
    d.next_in = (Bytef *)packed.data();
    d.avail_in = (uInt)packed.size();
    d.next_out = (Bytef *)out.data();
    d.avail_out = (uInt)out.size();
    ASSERT_EQ(inflate(&d, Z_FINISH), Z_STREAM_END);
    inflateEnd(&d);
    EXPECT_EQ(out, text);

    // items x size that overflows is refused, not wrapped.
    EXPECT_EQ(WAllocator_ZlibAlloc(nullptr, 0x10000u, 0x10000u), nullptr);
}

TEST(WStackRun, CountsFilesystemUseInsideMarkedSections)
{
    g_WStackRun_HostViolations = 0;
    EXPECT_EQ(WStackRun_OnPsramStack(), 0);
    WStackRun_GuardFilesystem("fopen", "x");
    EXPECT_EQ(g_WStackRun_HostViolations, 0u);
    // Depth 1 means inside a marked section. The same guard call left the count at 0 before and
    // now adds one; the depth is lowered again so that later tests start outside.
    g_WStackRun_HostDepth++;
    EXPECT_EQ(WStackRun_OnPsramStack(), 1);
    WStackRun_GuardFilesystem("fopen", "x");
    g_WStackRun_HostDepth--;
    EXPECT_EQ(g_WStackRun_HostViolations, 1u);
}

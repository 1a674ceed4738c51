/*
 * Exercises BufferCache and the page-memory helpers beneath it. Acquire returns a move-only Buffer
 * whose rounded size counts as active while it is held. When the Buffer is destroyed, that memory
 * becomes cached if it fits under the limit, and a later request of a size the block can serve
 * gets the same pointer back. The tests cover the limit, setLimit and clear, including under
 * concurrent use from several threads, and the process-wide shared cache. They also check that
 * page allocations are block-aligned, zeroed and keep their contents across reallocation, and that
 * PageVector moves to page storage past its threshold.
 */
#include "BufferCache.h"
#include "PageMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

using namespace vr;

TEST(TestBufferCache, testReusesReleasedBuffersWithinTheLimit)
{
    // The limit here is 1 MiB, far above the single buffer used.
    BufferCache cache(std::size_t(1) << 20);
    std::byte* first = nullptr;
    {
        Buffer buffer = cache.acquire(1000);
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer.size(), 1000u);
        // Data is expected to be 64-byte aligned.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 64, 0u);
        first = buffer.data();
        // A 1000-byte request is counted as 1024 active bytes, the rounded size actually held.
        EXPECT_EQ(cache.activeBytes(), 1024u);
        EXPECT_EQ(cache.cachedBytes(), 0u);
    }
    // Leaving the scope destroys the Buffer, which moves its 1024 bytes from active to cached.
    EXPECT_EQ(cache.activeBytes(), 0u);
    EXPECT_EQ(cache.cachedBytes(), 1024u);
    // A 900-byte request is served from the cached 1024-byte block, so the same pointer comes back
    // and nothing stays cached.
    Buffer again = cache.acquire(900);
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(cache.cachedBytes(), 0u);
}

TEST(TestBufferCache, testLimitAndClearFreeCachedBuffers)
{
    // The engine's setting: 64 MiB.
    BufferCache cache(67108864);
    {
        std::vector<Buffer> buffers;
        // Six 16 MiB buffers make 96 MiB active, 32 MiB over the 64 MiB limit.
        for (int i = 0; i < 6; ++i)
            buffers.push_back(cache.acquire(std::size_t(16) << 20)); // 6 × 16 MiB in use
        EXPECT_EQ(cache.activeBytes(), std::size_t(96) << 20);
    }
    // Only what fits under the limit stays cached.
    EXPECT_LE(cache.cachedBytes(), std::size_t(67108864));
    // When the buffers are released, four of them fit (4 × 16 = 64 MiB), and the other two are
    // freed.
    EXPECT_EQ(cache.cachedBytes(), std::size_t(64) << 20);
    // Lowering the limit to 20 MiB leaves room for one 16 MiB buffer only, since two would be 32
    // MiB.
    cache.setLimit(std::size_t(20) << 20);
    EXPECT_EQ(cache.cachedBytes(), std::size_t(16) << 20);
    cache.clear();
    EXPECT_EQ(cache.cachedBytes(), 0u);
    // A buffer larger than the limit is freed on release rather than cached.
    {
        // A 32 MiB buffer is larger than the 20 MiB limit.
        Buffer big = cache.acquire(std::size_t(32) << 20);
    }
    EXPECT_EQ(cache.cachedBytes(), 0u);
}

TEST(TestBufferCache, testMovesAndConcurrentUse)
{
    BufferCache cache;
    Buffer a = cache.acquire(100);
    // Moving leaves the source empty, so it tests false, and the target holds the only claim on
    // the memory.
    Buffer b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    b = Buffer();
    // Assigning an empty Buffer releases the one b held, so nothing stays active.
    EXPECT_EQ(cache.activeBytes(), 0u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 200; ++i) {
                // Sizes cycle through 64 to 448 bytes as (i + t) % 7 varies. Each Buffer is
                // released at the end of its iteration, so the threads acquire and release against
                // one cache at the same time.
                Buffer buffer = cache.acquire(std::size_t(64 * (1 + (i + t) % 7)));
                buffer.data()[0] = std::byte {1};
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // After all threads join, every buffer has been returned.
    EXPECT_EQ(cache.activeBytes(), 0u);
    cache.clear();
    EXPECT_EQ(cache.cachedBytes(), 0u);
}

TEST(TestBufferCache, testSharedCacheControls)
{
    // The shared cache is process-wide, so this limit and the clear below act on the same object
    // that sharedBufferCache returns.
    setCacheLimit(67108864);
    EXPECT_EQ(sharedBufferCache().limit(), 67108864u);
    {
        Buffer buffer = sharedBufferCache().acquire(4096);
    }
    clearCache();
    EXPECT_EQ(sharedBufferCache().cachedBytes(), 0u);
}

TEST(TestBufferCache, testPageMemoryIsAlignedZeroedAndKeepsItsContentsWhenResized)
{
    // pageRoundUp rounds up to whole blocks: one byte takes a full block, and one byte past a
    // block takes two.
    EXPECT_EQ(pageRoundUp(1), kPageBlockBytes);
    EXPECT_EQ(pageRoundUp(kPageBlockBytes), kPageBlockBytes);
    EXPECT_EQ(pageRoundUp(kPageBlockBytes + 1), 2 * kPageBlockBytes);

    const std::size_t bytes = kPageBlockBytes + 12345;
    std::byte* data = allocatePages(bytes);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % kPageBlockBytes, 0u);
    std::vector<std::byte> zeros(pageRoundUp(bytes));
    // The whole rounded range, not just the requested bytes, must read as zero.
    EXPECT_EQ(std::memcmp(data, zeros.data(), zeros.size()), 0);
    for (std::size_t i = 0; i < pageRoundUp(bytes); ++i)
        data[i] = std::byte(i * 7 % 251);

    // Growing keeps every byte and adds zeroed room; shrinking keeps the front.
    data = reallocatePages(data, bytes, 5 * kPageBlockBytes);
    for (std::size_t i = 0; i < pageRoundUp(bytes); ++i)
        ASSERT_EQ(data[i], std::byte(i * 7 % 251)) << "byte " << i;
    // The last byte of the grown five-block range is new room and must be zero.
    EXPECT_EQ(data[5 * kPageBlockBytes - 1], std::byte {0});
    // Shrinking to 100 bytes keeps one block, so only the first block's pattern is checked.
    data = reallocatePages(data, 5 * kPageBlockBytes, 100);
    for (std::size_t i = 0; i < kPageBlockBytes; ++i)
        ASSERT_EQ(data[i], std::byte(i * 7 % 251)) << "byte " << i;
    // freePages is given the current size, 100, not the original one.
    freePages(data, 100);

    // A large allocation is mapped in parts by several threads: all of it, zeroed.
    const std::size_t large = 20 * kPageBlockBytes + 1;
    // Twenty blocks plus one byte round to 21 blocks. Every 4096th byte is checked below, along
    // with the last one.
    std::byte* big = allocatePages(large);
    for (std::size_t i = 0; i < pageRoundUp(large); i += 4096)
        ASSERT_EQ(big[i], std::byte {0}) << "byte " << i;
    EXPECT_EQ(big[pageRoundUp(large) - 1], std::byte {0});
    freePages(big, large);

    // The cache's large buffers come from here and are reused like the others.
    BufferCache cache;
    std::byte* first = nullptr;
    {
        // Three blocks plus one byte round up to four. The Buffer is block-aligned, and four
        // blocks are counted as active.
        Buffer buffer = cache.acquire(3 * kPageBlockBytes + 1);
        first = buffer.data();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % kPageBlockBytes, 0u);
        EXPECT_EQ(cache.activeBytes(), 4 * kPageBlockBytes);
        // Writing the last byte of the rounded size shows the whole four blocks are usable.
        first[4 * kPageBlockBytes - 1] = std::byte {1};
    }
    // A request for exactly four blocks reuses the released memory.
    Buffer again = cache.acquire(4 * kPageBlockBytes);
    EXPECT_EQ(again.data(), first);
}

TEST(TestBufferCache, testPageVectorsTakeLargeArraysFromWholeBlocks)
{
    // A vector growing past the threshold moves from the heap to block-aligned pages, keeping its
    // elements; copies and comparisons work as for any vector.
    PageVector<float> values(100, 1.5f);
    // One float more than the threshold's worth of elements.
    const std::size_t large = kPageArrayBytes / sizeof(float) + 1;
    values.resize(large, 2.5f);
    // After growing, the storage is block-aligned. The first 100 elements keep 1.5, and the new
    // ones take 2.5.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % kPageBlockBytes, 0u);
    EXPECT_EQ(values[99], 1.5f);
    EXPECT_EQ(values[100], 2.5f);
    EXPECT_EQ(values.back(), 2.5f);
    PageVector<float> copy = values;
    EXPECT_EQ(copy, values);
    // Shrinking to ten elements and calling shrink_to_fit must keep the first ten values.
    values.resize(10);
    values.shrink_to_fit();
    EXPECT_EQ(values, PageVector<float>(copy.begin(), copy.begin() + 10));
}

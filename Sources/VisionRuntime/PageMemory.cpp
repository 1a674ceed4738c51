#include "PageMemory.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vr {

namespace {

// From this size on, the pages are mapped by several threads at once.
constexpr std::size_t kSharedPopulateBytes = std::size_t(32) << 20;
constexpr unsigned kPopulateThreads = 4;

// Both hints only: without them the memory works the same, a page fault at a time.
void preparePages(std::byte* begin, std::size_t bytes)
{
    if (bytes == 0)
        return;
    madvise(begin, bytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    // On virtual machines that hand freed memory back to the host, taking pages again costs the
    // host's faults too (about 1.5 ms a megabyte, measured), which several threads take faster
    // (two to four times): an image's activations and a prompt's cache are tens of megabytes.
    const unsigned threads = std::min(kPopulateThreads, std::max(1u, std::thread::hardware_concurrency()));
    if (bytes < kSharedPopulateBytes || threads == 1) {
        madvise(begin, bytes, MADV_POPULATE_WRITE);
        return;
    }
    const std::size_t blocks = bytes / kPageBlockBytes;
    const auto part = [&](unsigned index) {
        const std::size_t first = blocks * index / threads * kPageBlockBytes;
        const std::size_t last = index + 1 == threads ? bytes : blocks * (index + 1) / threads * kPageBlockBytes;
        madvise(begin + first, last - first, MADV_POPULATE_WRITE);
    };
    std::vector<std::thread> helpers;
    try {
        for (unsigned index = 1; index < threads; ++index)
            helpers.emplace_back(part, index);
    } catch (const std::system_error&) {
        // No thread to spare: the parts not started are mapped here.
        for (unsigned index = unsigned(helpers.size()) + 1; index < threads; ++index)
            part(index);
    }
    part(0);
    for (std::thread& helper : helpers)
        helper.join();
#endif
}

} // namespace

std::size_t pageRoundUp(std::size_t bytes)
{
    if (bytes == 0)
        bytes = 1;
    // Room for the rounding and for the block allocatePages maps beyond it to align the start.
    if (bytes > ~std::size_t(0) - 2 * kPageBlockBytes)
        throw std::bad_alloc();
    return (bytes + kPageBlockBytes - 1) / kPageBlockBytes * kPageBlockBytes;
}

std::byte* allocatePages(std::size_t bytes)
{
    const std::size_t size = pageRoundUp(bytes);
    // One block more than asked, then the ends trimmed, so the start is block-aligned and huge
    // pages can back all of it.
    void* mapping = mmap(nullptr, size + kPageBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        throw std::bad_alloc();
    auto* raw = static_cast<std::byte*>(mapping);
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    const std::size_t head = (kPageBlockBytes - address % kPageBlockBytes) % kPageBlockBytes;
    if (head)
        munmap(raw, head);
    const std::size_t tail = kPageBlockBytes - head;
    if (tail)
        munmap(raw + head + size, tail);
    std::byte* data = raw + head;
    preparePages(data, size);
    return data;
}

void freePages(std::byte* data, std::size_t bytes) noexcept
{
    if (data)
        munmap(data, pageRoundUp(bytes));
}

std::byte* reallocatePages(std::byte* data, std::size_t oldBytes, std::size_t newBytes)
{
    if (!data)
        return allocatePages(newBytes);
    const std::size_t oldSize = pageRoundUp(oldBytes);
    const std::size_t newSize = pageRoundUp(newBytes);
    if (newSize == oldSize)
        return data;
    void* moved = mremap(data, oldSize, newSize, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED)
        throw std::bad_alloc();
    auto* result = static_cast<std::byte*>(moved);
    if (newSize > oldSize)
        preparePages(result + oldSize, newSize - oldSize);
    return result;
}

void mapPagesNow(const void* begin, std::size_t bytes)
{
    if (!begin || bytes == 0)
        return;
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const auto end = std::uintptr_t(begin) + bytes;
#ifdef MADV_POPULATE_READ
    const auto first = std::uintptr_t(begin) / page * page;
    madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_READ);
#endif
    // Some virtual machines still take a slow exit at the first read of each page; read in order,
    // one byte a page, they map the pages in bulk (about 2 µs a page instead of 100 at random).
    unsigned char sink = 0;
    for (std::uintptr_t at = std::uintptr_t(begin); at < end; at = (at / page + 1) * page)
        sink ^= *reinterpret_cast<const volatile unsigned char*>(at);
    static_cast<void>(sink);
}

} // namespace vr

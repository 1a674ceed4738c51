/*
 * Pools aligned memory blocks by size class. acquire rounds a request up, then takes the smallest
 * cached block of at least that class and at most twice it, or else allocates a new one. Buffer
 * holds the block and hands it back through giveBack when it is destroyed or reassigned.
 * trimLocked keeps cached bytes within the limit by freeing the largest blocks first, and one
 * mutex guards the counts and the free map. threadScratch is separate: one growing block per
 * thread, never shared with the cache.
 */
#include "BufferCache.h"

#include "PageMemory.h"

#include <bit>
#include <cstdlib>
#include <new>
#include <utility>

namespace vr {

namespace {

constexpr std::size_t kAlignment = 64;

// Size classes: powers of two up to 1 MiB, then whole 2 MiB blocks of pages, so reuse wastes little.
std::size_t roundUp(std::size_t bytes)
{
    // Zero and tiny requests still get a 64-byte class, so every block is at least one alignment
    // unit.
    bytes = std::max<std::size_t>(bytes, kAlignment);
    constexpr std::size_t step = std::size_t(1) << 20;
    // Up to 1 MiB, the class is the next power of two: 100 bytes become 128, and 3000 become 4096.
    if (bytes <= step)
        return std::bit_ceil(bytes);
    return pageRoundUp(bytes);
}

// Large buffers come from whole pages (see PageMemory.h): activations of a prefill step are tens
// of megabytes each.
std::byte* allocate(std::size_t capacity)
{
    // The choice depends only on capacity. deallocate must therefore receive the same capacity the
    // block was allocated with, so that it frees the block the matching way.
    if (capacity >= kPageBlockBytes)
        return allocatePages(capacity);
    return static_cast<std::byte*>(::operator new[](capacity, std::align_val_t(kAlignment)));
}

void deallocate(std::byte* data, std::size_t capacity)
{
    if (capacity >= kPageBlockBytes)
        freePages(data, capacity);
    else
        ::operator delete[](data, std::align_val_t(kAlignment));
}

} // namespace

Buffer::~Buffer()
{
    release();
}

Buffer::Buffer(Buffer&& other) noexcept
    : m_cache(std::exchange(other.m_cache, nullptr))
    , m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_capacity(std::exchange(other.m_capacity, 0))
{ }

Buffer& Buffer::operator=(Buffer&& other) noexcept
{
    // Without the self check, release would hand back this buffer's own block and leave it empty.
    if (this != &other) {
        release();
        m_cache = std::exchange(other.m_cache, nullptr);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void Buffer::release()
{
    // m_cache is set whenever m_data is, because only BufferCache builds buffers that own a block.
    if (m_data)
        m_cache->giveBack(m_data, m_capacity);
    m_cache = nullptr;
    m_data = nullptr;
    m_size = m_capacity = 0;
}

BufferCache::BufferCache(std::size_t limitBytes)
    : m_limit(limitBytes)
{ }

BufferCache::~BufferCache()
{
    clear();
}

void BufferCache::setLimit(std::size_t bytes)
{
    const std::lock_guard lock(m_mutex);
    m_limit = bytes;
    trimLocked(m_limit);
}

std::size_t BufferCache::limit() const
{
    const std::lock_guard lock(m_mutex);
    return m_limit;
}

void BufferCache::clear()
{
    const std::lock_guard lock(m_mutex);
    trimLocked(0);
}

void BufferCache::trimLocked(std::size_t limit)
{
    // Largest first: frees the most memory for the fewest calls.
    while (m_cachedBytes > limit && !m_free.empty()) {
        auto last = std::prev(m_free.end());
        m_cachedBytes -= last->first;
        deallocate(last->second, last->first);
        m_free.erase(last);
    }
}

Buffer BufferCache::acquire(std::size_t bytes)
{
    const std::size_t capacity = roundUp(bytes);
    {
        const std::lock_guard lock(m_mutex);
        // Finds the smallest cached class at or above the request. Example: a 3000-byte request
        // has class 4096. A cached 8192 block is taken; a cached 16384 block is not, and a fresh
        // 4096 block is allocated instead.
        const auto it = m_free.lower_bound(capacity);
        // Reuse a buffer at most twice the size asked for.
        if (it != m_free.end() && it->first <= 2 * capacity) {
            std::byte* data = it->second;
            const std::size_t found = it->first;
            m_free.erase(it);
            m_cachedBytes -= found;
            m_activeBytes += found;
            // The buffer reports the requested size but keeps the found capacity, which is what
            // giveBack and the byte counts use.
            return Buffer(this, data, bytes, found);
        }
    }
    // Allocation runs outside the lock so that other threads are not held up by it.
    std::byte* data = allocate(capacity);
    const std::lock_guard lock(m_mutex);
    m_activeBytes += capacity;
    return Buffer(this, data, bytes, capacity);
}

void BufferCache::giveBack(std::byte* data, std::size_t capacity)
{
    const std::lock_guard lock(m_mutex);
    m_activeBytes -= capacity;
    // A block bigger than the whole limit could never be kept, so it is freed at once.
    if (capacity > m_limit) {
        deallocate(data, capacity);
        return;
    }
    m_free.emplace(capacity, data);
    m_cachedBytes += capacity;
    trimLocked(m_limit);
}

std::size_t BufferCache::cachedBytes() const
{
    const std::lock_guard lock(m_mutex);
    return m_cachedBytes;
}

std::size_t BufferCache::activeBytes() const
{
    const std::lock_guard lock(m_mutex);
    return m_activeBytes;
}

std::byte* threadScratch(std::size_t bytes)
{
    struct Scratch
    {
        std::byte* data = nullptr;
        std::size_t capacity = 0;
        ~Scratch()
        {
            if (data)
                ::operator delete[](data, std::align_val_t(kAlignment));
        }
    };
    thread_local Scratch scratch;
    if (bytes > scratch.capacity) {
        // Growing discards the old contents, and a pointer from an earlier call on this thread is
        // no longer valid afterwards.
        const std::size_t capacity = roundUp(bytes);
        auto* data = static_cast<std::byte*>(::operator new[](capacity, std::align_val_t(kAlignment)));
        if (scratch.data)
            ::operator delete[](scratch.data, std::align_val_t(kAlignment));
        scratch.data = data;
        scratch.capacity = capacity;
    }
    return scratch.data;
}

BufferCache& sharedBufferCache()
{
    static BufferCache cache;
    return cache;
}

} // namespace vr

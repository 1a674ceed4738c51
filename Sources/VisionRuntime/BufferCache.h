#pragma once

#include <cstddef>
#include <map>
#include <mutex>

namespace vr {

class BufferCache;

// A 64-byte aligned scratch or activation buffer; goes back to its cache when destroyed.
// Its contents are uninitialised.
class Buffer
{
public:
    Buffer() = default;
    ~Buffer();
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::byte* data() const { return m_data; }
    float* floats() const { return reinterpret_cast<float*>(m_data); }
    std::size_t size() const { return m_size; }
    explicit operator bool() const { return m_data != nullptr; }

private:
    friend class BufferCache;
    Buffer(BufferCache* cache, std::byte* data, std::size_t size, std::size_t capacity)
        : m_cache(cache)
        , m_data(data)
        , m_size(size)
        , m_capacity(capacity)
    { }
    void release();

    BufferCache* m_cache = nullptr;
    std::byte* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// Keeps released buffers for reuse, up to a byte limit on what it holds while unused (MLX's cache
// limit); clear() frees all of them (MLX's clear_cache). Buffers in use are never counted against
// the limit. Thread-safe. The cache must outlive its buffers.
class BufferCache
{
public:
    explicit BufferCache(std::size_t limitBytes = kDefaultLimit);
    ~BufferCache();
    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    static constexpr std::size_t kDefaultLimit = std::size_t(1) << 30;

    // Lowering the limit frees cached buffers beyond it at once.
    void setLimit(std::size_t bytes);
    std::size_t limit() const;
    void clear();

    // A buffer of at least `bytes` (rounded up to a size class); reuses a cached one when it fits.
    Buffer acquire(std::size_t bytes);
    // Convenience: room for `count` floats.
    Buffer acquireFloats(std::size_t count) { return acquire(count * sizeof(float)); }

    std::size_t cachedBytes() const;
    std::size_t activeBytes() const;

private:
    friend class Buffer;
    void giveBack(std::byte* data, std::size_t capacity);
    void trimLocked(std::size_t limit);

    mutable std::mutex m_mutex;
    std::size_t m_limit;
    std::size_t m_cachedBytes = 0;
    std::size_t m_activeBytes = 0;
    std::multimap<std::size_t, std::byte*> m_free; // capacity → buffer
};

// Scratch memory of the calling thread: at least `bytes`, 64-byte aligned, uninitialised, valid
// until the thread's next call. For the small buffers a kernel's task needs, which would otherwise
// all take the cache's lock at the start of every parallel job. Only for leaf code that calls no
// other user of it while it holds the memory.
std::byte* threadScratch(std::size_t bytes);

// The process-wide cache the runtime's kernels and models use, with the engine-facing controls.
BufferCache& sharedBufferCache();
inline void setCacheLimit(std::size_t bytes)
{
    sharedBufferCache().setLimit(bytes);
}
inline void clearCache()
{
    sharedBufferCache().clear();
}

} // namespace vr

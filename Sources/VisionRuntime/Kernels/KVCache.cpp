/*
 * Stores each decoder layer's keys and values as two page-backed byte arrays (Rows) plus a row
 * count. append grows a layer's arrays when the new rows would not fit, writes the rows (converted
 * to bfloat16 or copied as float32) across the pool, and only then advances the length. reserve
 * sizes every layer ahead of time, truncate lowers lengths but keeps the memory, and clear frees
 * it. Rows owns its pages: a move leaves the source empty, and reserve only ever grows.
 */
#include "Kernels/KVCache.h"

#include "DType.h"
#include "PageMemory.h"
#include "ThreadPool.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vr {

KVCache::Rows::~Rows()
{
    release();
}

KVCache::Rows::Rows(Rows&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_bytes(std::exchange(other.m_bytes, 0))
{ }

KVCache::Rows& KVCache::Rows::operator=(Rows&& other) noexcept
{
    // Without this check, a self-move would free the pages in release() and then take back the
    // null pointer it had just written, losing the rows.
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void KVCache::Rows::reserve(std::size_t bytes)
{
    // Rows never shrinks; rounding up to whole pages keeps m_bytes a page multiple, so capacity
    // may exceed the request.
    if (bytes <= capacity())
        return;
    const std::size_t rounded = pageRoundUp(bytes);
    m_data = reallocatePages(m_data, m_bytes, rounded);
    m_bytes = rounded;
}

void KVCache::Rows::release()
{
    freePages(m_data, m_bytes);
    m_data = nullptr;
    m_bytes = 0;
}

KVCache::KVCache(std::int64_t layers, std::int64_t kvHeads, std::int64_t headDim, Element element)
    : m_rowStride(kvHeads * headDim)
    , m_element(element)
    , m_layers(std::size_t(layers))
{ }

void KVCache::reserveLayer(Layer& layer, std::int64_t tokens)
{
    // A negative count becomes zero bytes, which Rows::reserve ignores. Keys and values are always
    // given the same size, which lets append check only the keys' capacity.
    const std::size_t bytes = std::size_t(std::max<std::int64_t>(tokens, 0)) * rowBytes();
    layer.keys.reserve(bytes);
    layer.values.reserve(bytes);
}

void KVCache::append(std::int64_t layer, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv,
    std::int64_t tokens, ThreadPool* pool)
{
    Layer& target = m_layers[std::size_t(layer)];
    const std::int64_t needed = target.length + tokens;
    const std::size_t row = rowBytes();
    if (std::size_t(needed) * row > target.keys.capacity()) {
        // Doubling, as a vector would: a conversation that outgrows its reserve grows rarely.
        const auto held = std::int64_t(target.keys.capacity() / std::max<std::size_t>(row, 1));
        reserveLayer(target, std::max(needed, 2 * held));
    }
    // Taken after any growth, because reserve may have moved the arrays.
    std::byte* keys = target.keys.data() + std::size_t(target.length) * row;
    std::byte* values = target.values.data() + std::size_t(target.length) * row;
    const auto copy = [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t t = first; t < last; ++t) {
            if (m_element == Element::BFloat16) {
                auto* keyRow = reinterpret_cast<std::uint16_t*>(keys + std::size_t(t) * row);
                auto* valueRow = reinterpret_cast<std::uint16_t*>(values + std::size_t(t) * row);
                for (std::int64_t c = 0; c < m_rowStride; ++c) {
                    keyRow[c] = floatToBf16(k[t * ldk + c]);
                    valueRow[c] = floatToBf16(v[t * ldv + c]);
                }
            } else {
                std::memcpy(keys + std::size_t(t) * row, k + t * ldk, row);
                std::memcpy(values + std::size_t(t) * row, v + t * ldv, row);
            }
        }
    };
    // Prefill's steps append hundreds of rows; a few stay on the calling thread.
    constexpr std::int64_t kRowsPerTask = 32;
    // Rows are written at disjoint offsets, so tasks never touch the same bytes.
    parallelForOrInline(pool, tokens, kRowsPerTask, copy);
    // The length advances only after every row is written.
    target.length = needed;
}

void KVCache::reserve(std::int64_t tokens, ThreadPool* pool)
{
    // Fresh pages can come slowly (PageMemory.h), and a prompt's cache is a hundred megabytes and
    // more: the layers take theirs on several threads at once.
    const auto layers = [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t l = first; l < last; ++l)
            reserveLayer(m_layers[std::size_t(l)], tokens);
    };
    parallelForOrInline(pool, std::int64_t(m_layers.size()), 1, layers);
}

void KVCache::truncate(std::int64_t tokens)
{
    // Lengths only go down: lengths 10 and 4 truncated to 6 become 6 and 4. The pages stay, so
    // later appends reuse them.
    for (Layer& layer : m_layers)
        layer.length = std::min(layer.length, std::max<std::int64_t>(tokens, 0));
}

void KVCache::clear()
{
    for (Layer& layer : m_layers) {
        layer.length = 0;
        layer.keys.release();
        layer.values.release();
    }
}

std::size_t KVCache::bytes() const
{
    std::size_t total = 0;
    for (const Layer& layer : m_layers)
        total += layer.keys.capacity() + layer.values.capacity();
    return total;
}

} // namespace vr

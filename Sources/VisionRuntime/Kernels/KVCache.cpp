#include "Kernels/KVCache.h"

#include "PageMemory.h"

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
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void KVCache::Rows::reserve(std::size_t floats)
{
    if (floats <= capacity())
        return;
    const std::size_t bytes = pageRoundUp(floats * sizeof(float));
    m_data = reallocatePages(m_data, m_bytes, bytes);
    m_bytes = bytes;
}

void KVCache::Rows::release()
{
    freePages(m_data, m_bytes);
    m_data = nullptr;
    m_bytes = 0;
}

KVCache::KVCache(std::int64_t layers, std::int64_t kvHeads, std::int64_t headDim)
    : m_rowStride(kvHeads * headDim)
    , m_layers(std::size_t(layers))
{ }

void KVCache::reserveLayer(Layer& layer, std::int64_t tokens)
{
    const std::size_t floats = std::size_t(std::max<std::int64_t>(tokens, 0) * m_rowStride);
    layer.keys.reserve(floats);
    layer.values.reserve(floats);
}

void KVCache::append(
    std::int64_t layer, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv, std::int64_t tokens)
{
    Layer& target = m_layers[std::size_t(layer)];
    const std::int64_t needed = target.length + tokens;
    if (std::size_t(needed * m_rowStride) > target.keys.capacity()) {
        // Doubling, as a vector would: a conversation that outgrows its reserve grows rarely.
        const auto held = std::int64_t(target.keys.capacity()) / std::max<std::int64_t>(m_rowStride, 1);
        reserveLayer(target, std::max(needed, 2 * held));
    }
    const std::size_t rowBytes = std::size_t(m_rowStride) * sizeof(float);
    float* keys = target.keys.floats() + target.length * m_rowStride;
    float* values = target.values.floats() + target.length * m_rowStride;
    for (std::int64_t t = 0; t < tokens; ++t) {
        std::memcpy(keys + t * m_rowStride, k + t * ldk, rowBytes);
        std::memcpy(values + t * m_rowStride, v + t * ldv, rowBytes);
    }
    target.length = needed;
}

void KVCache::reserve(std::int64_t tokens)
{
    for (Layer& layer : m_layers)
        reserveLayer(layer, tokens);
}

void KVCache::truncate(std::int64_t tokens)
{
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
        total += (layer.keys.capacity() + layer.values.capacity()) * sizeof(float);
    return total;
}

} // namespace vr

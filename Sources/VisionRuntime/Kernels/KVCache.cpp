#include "Kernels/KVCache.h"

#include "DType.h"
#include "PageMemory.h"
#include "RuntimeError.h"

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

void KVCache::Rows::reserve(std::size_t bytes)
{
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
    const std::size_t bytes = std::size_t(std::max<std::int64_t>(tokens, 0)) * rowBytes();
    layer.keys.reserve(bytes);
    layer.values.reserve(bytes);
}

void KVCache::append(
    std::int64_t layer, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv, std::int64_t tokens)
{
    Layer& target = m_layers[std::size_t(layer)];
    const std::int64_t needed = target.length + tokens;
    const std::size_t row = rowBytes();
    if (std::size_t(needed) * row > target.keys.capacity()) {
        // Doubling, as a vector would: a conversation that outgrows its reserve grows rarely.
        const auto held = std::int64_t(target.keys.capacity() / std::max<std::size_t>(row, 1));
        reserveLayer(target, std::max(needed, 2 * held));
    }
    std::byte* keys = target.keys.data() + std::size_t(target.length) * row;
    std::byte* values = target.values.data() + std::size_t(target.length) * row;
    for (std::int64_t t = 0; t < tokens; ++t) {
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
    target.length = needed;
}

KVCache::Prefix KVCache::prefix(std::int64_t tokens) const
{
    Prefix prefix;
    prefix.m_tokens = std::max<std::int64_t>(tokens, 0);
    prefix.m_rowStride = m_rowStride;
    prefix.m_element = m_element;
    const std::size_t bytes = std::size_t(prefix.m_tokens) * rowBytes();
    prefix.m_rows.resize(2 * bytes * m_layers.size());
    std::byte* out = prefix.m_rows.data();
    for (const Layer& layer : m_layers) {
        if (layer.length < prefix.m_tokens)
            throw RuntimeError("The key-value cache holds fewer positions than were asked for.");
        if (bytes == 0)
            continue;
        std::memcpy(out, layer.keys.data(), bytes);
        std::memcpy(out + bytes, layer.values.data(), bytes);
        out += 2 * bytes;
    }
    return prefix;
}

void KVCache::appendPrefix(const Prefix& prefix, std::int64_t tokens)
{
    const std::size_t held = std::size_t(prefix.m_tokens) * rowBytes();
    if (prefix.m_rowStride != m_rowStride || prefix.m_element != m_element
        || prefix.m_rows.size() != 2 * held * m_layers.size())
        throw RuntimeError("A key-value cache of another shape can\u2019t be continued.");
    if (tokens > prefix.m_tokens)
        throw RuntimeError("The key-value cache holds fewer positions than were asked for.");
    if (tokens <= 0)
        return;
    const std::size_t bytes = std::size_t(tokens) * rowBytes();
    const std::byte* in = prefix.m_rows.data();
    for (Layer& layer : m_layers) {
        reserveLayer(layer, layer.length + tokens);
        const std::size_t at = std::size_t(layer.length) * rowBytes();
        std::memcpy(layer.keys.data() + at, in, bytes);
        std::memcpy(layer.values.data() + at, in + held, bytes);
        in += 2 * held;
        layer.length += tokens;
    }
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
        total += layer.keys.capacity() + layer.values.capacity();
    return total;
}

} // namespace vr

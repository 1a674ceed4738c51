#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vr {

// Keys and values of every decoder layer for one conversation, float32, [length, kvHeads · headDim]
// per layer, contiguous (row stride rowStride()). append() may move a layer's arrays: take keys()
// and values() after it.
class KVCache
{
public:
    KVCache(std::int64_t layers, std::int64_t kvHeads, std::int64_t headDim);

    // Appends `tokens` rows of keys and values (row strides ldk, ldv) to `layer`.
    void append(
        std::int64_t layer, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv, std::int64_t tokens);
    std::int64_t length(std::int64_t layer) const { return m_lengths[std::size_t(layer)]; }
    const float* keys(std::int64_t layer) const { return m_keys[std::size_t(layer)].data(); }
    const float* values(std::int64_t layer) const { return m_values[std::size_t(layer)].data(); }
    std::int64_t rowStride() const { return m_rowStride; }
    std::int64_t layers() const { return std::int64_t(m_lengths.size()); }
    // Room for `tokens` positions in every layer, so that appending up to there never moves
    // (copies) the cache or touches memory twice.
    void reserve(std::int64_t tokens);
    // Keeps the first `tokens` positions of every layer.
    void truncate(std::int64_t tokens);
    // Drops everything and releases the memory.
    void clear();
    std::size_t bytes() const;

private:
    std::int64_t m_rowStride;
    std::vector<std::int64_t> m_lengths;
    std::vector<std::vector<float>> m_keys;
    std::vector<std::vector<float>> m_values;
};

} // namespace vr

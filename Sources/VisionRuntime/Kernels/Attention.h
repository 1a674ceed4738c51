#pragma once

#include "Kernels/Compute.h"

#include <cstdint>
#include <span>
#include <vector>

namespace vr {

struct AttentionShape
{
    std::int64_t queryHeads = 0;
    std::int64_t kvHeads = 0; // grouped-query: query head h reads kv head h / (queryHeads / kvHeads)
    std::int64_t headDim = 0;
    float scale = 0; // usually 1 / sqrt(headDim)
};

// Causal attention for the decoder. Queries q [tokens, queryHeads · headDim] (row stride ldq)
// sit at positions past … past + tokens − 1; keys and values [past + tokens, kvHeads · headDim]
// (row stride ldkv) hold every position so far, the new ones included; query t sees keys
// 0 … past + t. out [tokens, queryHeads · headDim], row stride ldo.
void causalAttention(const ComputeContext& context, const AttentionShape& shape, const float* q, std::int64_t ldq,
    std::int64_t tokens, const float* keys, const float* values, std::int64_t ldkv, std::int64_t past, float* out,
    std::int64_t ldo);

// Full attention inside segments, for the vision tower: tokens in [bounds[i], bounds[i + 1]) see
// each other and nothing else (cumulative sequence lengths, bounds[0] = 0). q, k, v are
// [tokens, heads · headDim] with row stride ld; out likewise with ldo.
void segmentAttention(const ComputeContext& context, const AttentionShape& shape, const float* q, const float* k,
    const float* v, std::int64_t ld, std::span<const std::int64_t> bounds, float* out, std::int64_t ldo);

// Scalar references, one thread, same contracts.
void causalAttentionReference(const AttentionShape& shape, const float* q, std::int64_t ldq, std::int64_t tokens,
    const float* keys, const float* values, std::int64_t ldkv, std::int64_t past, float* out, std::int64_t ldo);
void segmentAttentionReference(const AttentionShape& shape, const float* q, const float* k, const float* v,
    std::int64_t ld, std::span<const std::int64_t> bounds, float* out, std::int64_t ldo);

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

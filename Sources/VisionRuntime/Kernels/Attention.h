#pragma once

#include "Kernels/Compute.h"
#include "Kernels/KVCache.h"

#include <cstdint>
#include <span>

namespace vr {

struct AttentionShape
{
    std::int64_t queryHeads = 0;
    std::int64_t kvHeads = 0; // grouped-query: query head h reads kv head h / (queryHeads / kvHeads)
    std::int64_t headDim = 0;
    float scale = 0; // usually 1 / sqrt(headDim)
};

// From this many queries on, causal attention takes the fused tiles rather than decoding's key
// ranges (in Precision::Fast, BF16 products where the processor has them); each query's result
// depends only on which of the two its call took.
constexpr std::int64_t kFusedAttentionQueries = 16;

// Causal attention for the decoder. Queries q [tokens, queryHeads · headDim] (row stride ldq)
// sit at the last `tokens` positions of `layer` in `cache`, which holds the keys and values of
// every position so far, the new ones included: with past = cache.length(layer) − tokens, query t
// sees keys 0 … past + t. out [tokens, queryHeads · headDim], row stride ldo.
void causalAttention(const ComputeContext& context, const AttentionShape& shape, const float* q, std::int64_t ldq,
    std::int64_t tokens, const KVCache& cache, std::int64_t layer, float* out, std::int64_t ldo);

// Full attention inside segments, for the vision tower: tokens in [bounds[i], bounds[i + 1]) see
// each other and nothing else (cumulative sequence lengths, bounds[0] = 0). q, k, v are
// [tokens, heads · headDim] with row stride ld; out likewise with ldo.
void segmentAttention(const ComputeContext& context, const AttentionShape& shape, const float* q, const float* k,
    const float* v, std::int64_t ld, std::span<const std::int64_t> bounds, float* out, std::int64_t ldo);

// Scalar references, one thread, on float32 keys and values [past + tokens, kvHeads · headDim]
// (row stride ldkv); otherwise the same contracts.
void causalAttentionReference(const AttentionShape& shape, const float* q, std::int64_t ldq, std::int64_t tokens,
    const float* keys, const float* values, std::int64_t ldkv, std::int64_t past, float* out, std::int64_t ldo);
void segmentAttentionReference(const AttentionShape& shape, const float* q, const float* k, const float* v,
    std::int64_t ld, std::span<const std::int64_t> bounds, float* out, std::int64_t ldo);

} // namespace vr

#pragma once

// The register tiles of fused attention with BF16 dot products (AVX-512 BF16), for
// Precision::Fast: queries, keys, probabilities and values meet as bfloat16 pairs and sum in
// float32. Callers check cpuFeatures().avx512bf16 first. A pair is two bfloat16 values in one
// 32-bit word, the lower element in the low half.

#include <cstdint>

namespace vr::detail {

// Rows of a tile: twelve, as the float tiles of AVX-512.
constexpr std::int64_t kBf16TileRows = 12;

// s[r · lds + j] = q row r · key j, for j < 16 · panels (one or two panels) and the tile's twelve
// rows. q: [pairs][12] pairs of the rows' queries; keys: panels of 16 keys [pairs][16] pairs,
// panelStride elements apart.
void scoreTileBf16(const std::uint32_t* q, const std::uint16_t* keys, std::int64_t panelStride, int panels,
    std::int64_t pairs, float* s, std::int64_t lds);

// o[r · ldo + c] += Σ_j p_r[j] · v[j][c] for c < 16 · parts (one or two parts) and the tile's
// twelve rows, over `pairs` pairs of keys. p: row r's pairs of probabilities at p + r · ldp;
// v: [pairs][columns][2] values, each pair of keys ldv elements after the last.
void valueTileBf16(const std::uint32_t* p, std::int64_t ldp, const std::uint16_t* v, std::int64_t ldv,
    std::int64_t pairs, int parts, float* o, std::int64_t ldo);

// The `dim` floats at `row`, times `scale`, as (dim + 1) / 2 pairs (the odd last one padded with
// zero), pair t at out[t · stride]: the queries' and the keys' packing.
void toPairs(const float* row, std::int64_t dim, float scale, std::uint32_t* out, std::int64_t stride);

// Column c < width of two rows of `dim` floats (zero past dim, and for a missing row, null) as one
// pair, the first row's in the low half, at out[c]: the values' packing. width: a multiple of 16.
void toColumnPairs(const float* first, const float* second, std::int64_t dim, std::int64_t width, std::uint32_t* out);

// One key block's step of online softmax for a row of scores [0, width) (a multiple of 16), of
// which the first `visible` (at least one) count: raises `maximum` to the largest of them, writes
// their e^(s − maximum), zero for the rest, as width / 2 pairs over the row's start, and returns
// the sum of those exponentials in float32. The exponential is good to about 1e-5, far below the
// pairs' rounding.
float exponentiateToBf16Pairs(float* row, std::int64_t width, std::int64_t visible, float& maximum);

} // namespace vr::detail

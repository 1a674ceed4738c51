// Fused attention's BF16 tiles. All includes come first: the target pragma below then applies to
// this file's own functions only, so no inline or template code is shared with files compiled for
// the baseline.
#include "Kernels/AttentionBf16.h"

#include <cstdint>
#include <cstring>
#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(                                                                                          \
    __attribute__((target("avx2,fma,avx512f,avx512bw,avx512dq,avx512vl,avx512bf16"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512bw,avx512dq,avx512vl,avx512bf16")
#endif

namespace vr::detail {

namespace {

constexpr int kRows = int(kBf16TileRows);

// out[r · ldo + 16 · part + c] (+)= Σ_t a_r[t] · b_t[part][c] over t < pairs, for twelve rows r and
// Parts parts of 16 columns: a_r[t] is the pair at a + r · aRow + t · aPair, b_t[part] the 16 pairs
// at b + t · bPair + part · bPart. The scores and the weighted values are both such a tile.
template<int Parts>
void tile(const std::uint32_t* a, std::int64_t aRow, std::int64_t aPair, const std::uint16_t* b, std::int64_t bPair,
    std::int64_t bPart, std::int64_t pairs, bool accumulate, float* out, std::int64_t ldo)
{
    __m512 acc[kRows][Parts];
#pragma GCC unroll 12
    for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 2
        for (int part = 0; part < Parts; ++part)
            acc[r][part] = accumulate ? _mm512_loadu_ps(out + r * ldo + 16 * part) : _mm512_setzero_ps();
    }
    for (std::int64_t t = 0; t < pairs; ++t) {
        __m512bh x[Parts];
#pragma GCC unroll 2
        for (int part = 0; part < Parts; ++part)
            x[part] = (__m512bh)_mm512_loadu_si512(b + t * bPair + part * bPart);
#pragma GCC unroll 12
        for (int r = 0; r < kRows; ++r) {
            const __m512bh pair = (__m512bh)_mm512_set1_epi32(std::int32_t(a[r * aRow + t * aPair]));
#pragma GCC unroll 2
            for (int part = 0; part < Parts; ++part)
                acc[r][part] = _mm512_dpbf16_ps(acc[r][part], pair, x[part]);
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 2
        for (int part = 0; part < Parts; ++part)
            _mm512_storeu_ps(out + r * ldo + 16 * part, acc[r][part]);
    }
}

} // namespace

void scoreTileBf16(const std::uint32_t* q, const std::uint16_t* keys, std::int64_t panelStride, int panels,
    std::int64_t pairs, float* s, std::int64_t lds)
{
    if (panels == 2)
        tile<2>(q, 1, kRows, keys, 32, panelStride, pairs, false, s, lds);
    else
        tile<1>(q, 1, kRows, keys, 32, panelStride, pairs, false, s, lds);
}

void valueTileBf16(const std::uint32_t* p, std::int64_t ldp, const std::uint16_t* v, std::int64_t ldv,
    std::int64_t pairs, int parts, float* o, std::int64_t ldo)
{
    if (parts == 2)
        tile<2>(p, ldp, 1, v, ldv, 32, pairs, true, o, ldo);
    else
        tile<1>(p, ldp, 1, v, ldv, 32, pairs, true, o, ldo);
}

void toBf16Pairs(float* row, std::int64_t width)
{
    // Each step reads its floats before it writes half as many bytes over the first of them, so
    // the row's floats are all read before they are overwritten.
    std::int64_t j = 0;
    for (; j + 32 <= width; j += 32) {
        const __m512 low = _mm512_loadu_ps(row + j);
        const __m512 high = _mm512_loadu_ps(row + j + 16);
        _mm512_storeu_si512(row + j / 2, (__m512i)_mm512_cvtne2ps_pbh(high, low));
    }
    if (j < width)
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(row + j / 2), (__m256i)_mm512_cvtneps_pbh(_mm512_loadu_ps(row + j)));
}

} // namespace vr::detail

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif

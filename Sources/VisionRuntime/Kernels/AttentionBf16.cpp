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

template<int Panels>
void scores(const std::uint32_t* q, const std::uint16_t* keys, std::int64_t panelStride, std::int64_t pairs, float* s,
    std::int64_t lds)
{
    __m512 acc[kRows][Panels];
#pragma GCC unroll 12
    for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 2
        for (int p = 0; p < Panels; ++p)
            acc[r][p] = _mm512_setzero_ps();
    }
    for (std::int64_t t = 0; t < pairs; ++t) {
        __m512bh k[Panels];
#pragma GCC unroll 2
        for (int p = 0; p < Panels; ++p)
            k[p] = (__m512bh)_mm512_loadu_si512(keys + p * panelStride + t * 32);
#pragma GCC unroll 12
        for (int r = 0; r < kRows; ++r) {
            const __m512bh a = (__m512bh)_mm512_set1_epi32(std::int32_t(q[t * kRows + r]));
#pragma GCC unroll 2
            for (int p = 0; p < Panels; ++p)
                acc[r][p] = _mm512_dpbf16_ps(acc[r][p], a, k[p]);
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 2
        for (int p = 0; p < Panels; ++p)
            _mm512_storeu_ps(s + r * lds + 16 * p, acc[r][p]);
    }
}

template<int Parts>
void values(const std::uint32_t* p, std::int64_t ldp, const std::uint16_t* v, std::int64_t ldv, std::int64_t pairs,
    float* o, std::int64_t ldo)
{
    __m512 acc[kRows][Parts];
#pragma GCC unroll 12
    for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 2
        for (int part = 0; part < Parts; ++part)
            acc[r][part] = _mm512_loadu_ps(o + r * ldo + 16 * part);
    }
    for (std::int64_t t = 0; t < pairs; ++t) {
        __m512bh x[Parts];
#pragma GCC unroll 2
        for (int part = 0; part < Parts; ++part)
            x[part] = (__m512bh)_mm512_loadu_si512(v + t * ldv + 32 * part);
#pragma GCC unroll 12
        for (int r = 0; r < kRows; ++r) {
            const __m512bh a = (__m512bh)_mm512_set1_epi32(std::int32_t(p[r * ldp + t]));
#pragma GCC unroll 2
            for (int part = 0; part < Parts; ++part)
                acc[r][part] = _mm512_dpbf16_ps(acc[r][part], a, x[part]);
        }
    }
#pragma GCC unroll 12
    for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 2
        for (int part = 0; part < Parts; ++part)
            _mm512_storeu_ps(o + r * ldo + 16 * part, acc[r][part]);
    }
}

} // namespace

void scoreTileBf16(const std::uint32_t* q, const std::uint16_t* keys, std::int64_t panelStride, int panels,
    std::int64_t pairs, float* s, std::int64_t lds)
{
    if (panels == 2)
        scores<2>(q, keys, panelStride, pairs, s, lds);
    else
        scores<1>(q, keys, panelStride, pairs, s, lds);
}

void valueTileBf16(const std::uint32_t* p, std::int64_t ldp, const std::uint16_t* v, std::int64_t ldv,
    std::int64_t pairs, int parts, float* o, std::int64_t ldo)
{
    if (parts == 2)
        values<2>(p, ldp, v, ldv, pairs, o, ldo);
    else
        values<1>(p, ldp, v, ldv, pairs, o, ldo);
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

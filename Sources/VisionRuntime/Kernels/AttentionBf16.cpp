// Fused attention's BF16 tiles. All includes come first: the target pragma below then applies to
// this file's own functions only, so no inline or template code is shared with files compiled for
// the baseline.
#include "Kernels/AttentionBf16.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <limits>

#if defined(__clang__)
#pragma clang attribute push(                                                                                          \
    __attribute__((target("avx2,fma,avx512f,avx512bw,avx512dq,avx512vl,avx512bf16"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
// GCC 12's reduction intrinsics start from _mm512_undefined_*(), which it then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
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

namespace {

// Lanes [0, 16) of a row from `offset` on that are below `visible`.
__mmask16 visibleLanes(std::int64_t offset, std::int64_t visible)
{
    const std::int64_t left = visible - offset;
    return left >= 16 ? __mmask16(0xffff) : left <= 0 ? __mmask16(0) : __mmask16((1u << left) - 1);
}

// e^x for x ≤ 0 or −inf: x = n · ln 2 + r with |r| ≤ ln 2 / 2, e^r by its Taylor polynomial of
// degree 4 (relative error below 5e-5), times 2^n by scalef. Below −104 the result is zero.
[[gnu::always_inline]] inline __m512 exponentialNonPositive(__m512 x)
{
    x = _mm512_max_ps(x, _mm512_set1_ps(-104.0f));
    const __m512 n = _mm512_roundscale_ps(
        _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_fmadd_ps(r, _mm512_set1_ps(1.0f / 24.0f), _mm512_set1_ps(1.0f / 6.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(p, n);
}

} // namespace

void toPairs(const float* row, std::int64_t dim, float scale, std::uint32_t* out, std::int64_t stride)
{
    const __m512 factor = _mm512_set1_ps(scale);
    alignas(64) std::uint32_t words[16];
    for (std::int64_t c = 0; c < dim; c += 32) {
        const __m512 low = _mm512_mul_ps(_mm512_maskz_loadu_ps(visibleLanes(c, dim), row + c), factor);
        const __m512 high = _mm512_mul_ps(_mm512_maskz_loadu_ps(visibleLanes(c + 16, dim), row + c + 16), factor);
        _mm512_store_si512(words, (__m512i)_mm512_cvtne2ps_pbh(high, low));
        const std::int64_t count = std::min<std::int64_t>(16, (dim - c + 1) / 2);
        for (std::int64_t t = 0; t < count; ++t)
            out[(c / 2 + t) * stride] = words[t];
    }
}

void toColumnPairs(const float* first, const float* second, std::int64_t dim, std::int64_t width, std::uint32_t* out)
{
    const auto halves = [&](const float* row, std::int64_t c) {
        return row
            ? _mm512_cvtepu16_epi32((__m256i)_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(visibleLanes(c, dim), row + c)))
            : _mm512_setzero_si512();
    };
    for (std::int64_t c = 0; c < width; c += 16)
        _mm512_storeu_si512(out + c, _mm512_or_si512(halves(first, c), _mm512_slli_epi32(halves(second, c), 16)));
}

float exponentiateToBf16Pairs(float* row, std::int64_t width, std::int64_t visible, float& maximum)
{
    const __m512 hidden = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __m512 best = _mm512_set1_ps(maximum);
    for (std::int64_t j = 0; j < width; j += 16)
        best = _mm512_max_ps(best, _mm512_mask_loadu_ps(hidden, visibleLanes(j, visible), row + j));
    maximum = _mm512_reduce_max_ps(best);
    const __m512 shift = _mm512_set1_ps(maximum);
    const auto exponentials = [&](std::int64_t j) {
        return exponentialNonPositive(
            _mm512_sub_ps(_mm512_mask_loadu_ps(hidden, visibleLanes(j, visible), row + j), shift));
    };
    // Each step reads its floats before it writes half as many bytes over the first of them, so
    // the row's floats are all read before they are overwritten.
    __m512 sums = _mm512_setzero_ps();
    std::int64_t j = 0;
    for (; j + 32 <= width; j += 32) {
        const __m512 low = exponentials(j);
        const __m512 high = exponentials(j + 16);
        sums = _mm512_add_ps(sums, _mm512_add_ps(low, high));
        _mm512_storeu_si512(row + j / 2, (__m512i)_mm512_cvtne2ps_pbh(high, low));
    }
    if (j < width) {
        const __m512 low = exponentials(j);
        sums = _mm512_add_ps(sums, low);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + j / 2), (__m256i)_mm512_cvtneps_pbh(low));
    }
    return _mm512_reduce_add_ps(sums);
}

} // namespace vr::detail

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

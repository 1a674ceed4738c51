// AVX2 float32 FMA products against dense weights (BF16, F16 or F32, widened exactly), for
// prefill-sized inputs; exact, so they serve both precisions.
//
// All includes come first: the target pragma below then applies to this file's own functions
// only, which all have internal linkage, so no inline or template code is shared with files
// compiled for the baseline.
#include "Kernels/MatmulVariants.h"

#include "BufferCache.h"
#include "DType.h"

#include <algorithm>
#include <cstdint>
#include <immintrin.h>

// clang has no target pragma of its own; its attribute pragma gives every function here the same.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#endif

namespace vr::detail {

namespace {

// Outputs per panel (two vectors): a tile of 6 rows of x × 16 outputs keeps 12 sums in registers,
// enough independent FMAs to cover their latency on both ports, with 8 loads per 12 FMAs.
constexpr std::int64_t kPanel = 16;
constexpr int kTileRows = 6;
// Columns per depth block: a panel's block (16 KiB) stays in L1 while every tile of a task's rows
// passes over it.
constexpr std::int64_t kDepth = 256;
// Rows of x per task: their depth block (192 KiB) stays in L2 across the task's panels.
constexpr std::int64_t kRowBlock = 192;
// Packed panels per group, read by every thread from the last-level cache.
constexpr std::size_t kGroupBytes = std::size_t(4) << 20;

// Eight consecutive values of a row, widened exactly.
template<DType Type> __m256 loadEight(const std::byte* row, std::int64_t c)
{
    if constexpr (Type == DType::BF16) {
        const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * c));
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
    } else if constexpr (Type == DType::F16) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * c)));
    } else {
        return _mm256_loadu_ps(reinterpret_cast<const float*>(row) + c);
    }
}

void transpose8(__m256 (&v)[8])
{
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xee);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xee);
    v[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    v[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    v[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    v[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    v[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    v[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    v[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    v[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Rows n0 … n0 + 15 of w as float32 [cols][16], eight columns of eight rows at a time (widened
// with vector instructions and transposed in registers); rows past the matrix are zero.
template<DType Type> void packPanel(const MatrixView& w, std::int64_t n0, float* panel)
{
    const std::int64_t rows = std::min(kPanel, w.rows - n0);
    const std::int64_t elementBytes = Type == DType::F32 ? 4 : 2;
    std::int64_t c = 0;
    for (; c + 8 <= w.cols; c += 8) {
        for (std::int64_t half = 0; half < 2; ++half) {
            __m256 v[8];
            for (std::int64_t i = 0; i < 8; ++i) {
                const std::int64_t n = half * 8 + i;
                v[i] = n < rows ? loadEight<Type>(w.data + (n0 + n) * w.rowStride * elementBytes, c)
                                : _mm256_setzero_ps();
            }
            transpose8(v);
            for (std::int64_t j = 0; j < 8; ++j)
                _mm256_storeu_ps(panel + (c + j) * kPanel + half * 8, v[j]);
        }
    }
    for (; c < w.cols; ++c) {
        for (std::int64_t n = 0; n < kPanel; ++n)
            panel[c * kPanel + n] = n < rows ? loadAsFloat(w.dtype, w.data, (n0 + n) * w.rowStride + c) : 0.0f;
    }
}

void packPanel(const MatrixView& w, std::int64_t n0, float* panel)
{
    switch (w.dtype) {
    case DType::BF16:
        packPanel<DType::BF16>(w, n0, panel);
        return;
    case DType::F16:
        packPanel<DType::F16>(w, n0, panel);
        return;
    default:
        packPanel<DType::F32>(w, n0, panel);
        return;
    }
}

// y (the first `valid` of 8 columns) = v, or += v when accumulating.
void storeColumns(float* y, __m256 v, std::int64_t valid, bool accumulate)
{
    if (valid >= 8) {
        _mm256_storeu_ps(y, accumulate ? _mm256_add_ps(_mm256_loadu_ps(y), v) : v);
        return;
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    for (std::int64_t j = 0; j < valid; ++j)
        y[j] = accumulate ? y[j] + lanes[j] : lanes[j];
}

// Rows × 16 outputs over `depth` columns: panel [depth][16], x rows with stride ldx.
template<int Rows>
void tile(const float* panel, std::int64_t depth, const float* x, std::int64_t ldx, float* y, std::int64_t ldy,
    std::int64_t valid, bool accumulate)
{
    __m256 out[Rows][2];
#pragma GCC unroll 16
    for (int i = 0; i < Rows; ++i)
        out[i][0] = out[i][1] = _mm256_setzero_ps();
    const float* p = panel;
    for (std::int64_t k = 0; k < depth; ++k, p += kPanel) {
        const __m256 b0 = _mm256_load_ps(p);
        const __m256 b1 = _mm256_load_ps(p + 8);
#pragma GCC unroll 16
        for (int i = 0; i < Rows; ++i) {
            const __m256 a = _mm256_broadcast_ss(x + i * ldx + k);
            out[i][0] = _mm256_fmadd_ps(a, b0, out[i][0]);
            out[i][1] = _mm256_fmadd_ps(a, b1, out[i][1]);
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < Rows; ++i) {
        storeColumns(y + i * ldy, out[i][0], valid, accumulate);
        storeColumns(y + i * ldy + 8, out[i][1], valid - 8, accumulate);
    }
}

template<int Rows = kTileRows>
void remainderTile(std::int64_t rows, const float* panel, std::int64_t depth, const float* x, std::int64_t ldx,
    float* y, std::int64_t ldy, std::int64_t valid, bool accumulate)
{
    if constexpr (Rows > 0) {
        if (rows == Rows)
            tile<Rows>(panel, depth, x, ldx, y, ldy, valid, accumulate);
        else
            remainderTile<Rows - 1>(rows, panel, depth, x, ldx, y, ldy, valid, accumulate);
    }
}

} // namespace

// The weights go in groups of panels: a group is packed once (float32, by all threads), then each
// task multiplies a block of rows of x by a few of its panels, one depth block at a time.
void matmulDenseAvx2(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx,
    std::int64_t m, float* y, std::int64_t ldy)
{
    const std::int64_t cols = w.cols;
    const std::int64_t panels = (w.rows + kPanel - 1) / kPanel;
    const std::size_t panelFloats = std::size_t(cols * kPanel);
    const std::int64_t groupPanels
        = std::clamp<std::int64_t>(std::int64_t(kGroupBytes / (panelFloats * sizeof(float))), 1, panels);
    const std::int64_t depthBlocks = (cols + kDepth - 1) / kDepth;
    const std::int64_t depth = (cols + depthBlocks - 1) / depthBlocks;
    const std::int64_t rowBlocks = (m + kRowBlock - 1) / kRowBlock;
    // About eight tasks per thread, so that a thread that loses its core holds up little.
    const std::int64_t wanted = 8 * std::int64_t(context.pool->size());
    Buffer packed = context.buffers().acquireFloats(std::size_t(groupPanels) * panelFloats);
    float* const group = packed.floats();
    for (std::int64_t g0 = 0; g0 < panels; g0 += groupPanels) {
        const std::int64_t count = std::min(groupPanels, panels - g0);
        context.pool->parallelFor(count, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t p = begin; p < end; ++p)
                packPanel(w, (g0 + p) * kPanel, group + std::size_t(p) * panelFloats);
        });
        const std::int64_t sets = std::clamp<std::int64_t>((wanted + rowBlocks - 1) / rowBlocks, 1, count);
        const std::int64_t perSet = (count + sets - 1) / sets;
        const std::int64_t setCount = (count + perSet - 1) / perSet;
        context.pool->parallelFor(rowBlocks * setCount, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t task = begin; task < end; ++task) {
                const std::int64_t i0 = task / setCount * kRowBlock;
                const std::int64_t i1 = std::min(m, i0 + kRowBlock);
                const std::int64_t p0 = task % setCount * perSet;
                const std::int64_t p1 = std::min(count, p0 + perSet);
                for (std::int64_t k0 = 0; k0 < cols; k0 += depth) {
                    const std::int64_t d = std::min(depth, cols - k0);
                    for (std::int64_t p = p0; p < p1; ++p) {
                        const float* panel = group + std::size_t(p) * panelFloats + std::size_t(k0 * kPanel);
                        const std::int64_t n0 = (g0 + p) * kPanel;
                        const std::int64_t valid = w.rows - n0;
                        std::int64_t i = i0;
                        for (; i + kTileRows <= i1; i += kTileRows)
                            tile<kTileRows>(panel, d, x + i * ldx + k0, ldx, y + i * ldy + n0, ldy, valid, k0 > 0);
                        remainderTile(i1 - i, panel, d, x + i * ldx + k0, ldx, y + i * ldy + n0, ldy, valid, k0 > 0);
                    }
                }
            }
        });
    }
}

} // namespace vr::detail

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif

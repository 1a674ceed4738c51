// AVX2 float32 FMA products against dense weights (BF16, F16 or F32, widened exactly), for
// prefill-sized inputs; exact, so they serve both precisions.
//
// All includes come first: the target pragma below then applies to this file's own functions
// only, which all have internal linkage, so no inline or template code is shared with files
// compiled for the baseline.
#include "Kernels/MatmulVariants.h"

#include "DType.h"
#include "Kernels/MatmulTiling.h"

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

void storeColumns(float* y, __m256 v, std::int64_t valid)
{
    if (valid >= 8) {
        _mm256_storeu_ps(y, v);
        return;
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    for (std::int64_t j = 0; j < valid; ++j)
        y[j] = lanes[j];
}

// Dense panels of 16 outputs as float32 [cols][16]; exact conversion from BF16, F16 and F32.
constexpr std::int64_t kDensePanel = 16;

void packDensePanel(const MatrixView& w, std::int64_t n0, float* panel)
{
    for (std::int64_t n = 0; n < kDensePanel; ++n) {
        const std::int64_t r = n0 + n;
        for (std::int64_t c = 0; c < w.cols; ++c)
            panel[c * kDensePanel + n] = r < w.rows ? loadAsFloat(w.dtype, w.data, r * w.rowStride + c) : 0.0f;
    }
}

template<int Rows>
void denseTile(const float* panel, std::int64_t cols, const float* x, std::int64_t ldx, float* y, std::int64_t ldy,
    std::int64_t valid)
{
    __m256 out[Rows][2];
#pragma GCC unroll 16
    for (int i = 0; i < Rows; ++i)
        out[i][0] = out[i][1] = _mm256_setzero_ps();
    const float* p = panel;
    for (std::int64_t k = 0; k < cols; ++k, p += kDensePanel) {
        const __m256 b0 = _mm256_loadu_ps(p);
        const __m256 b1 = _mm256_loadu_ps(p + 8);
#pragma GCC unroll 16
        for (int i = 0; i < Rows; ++i) {
            const __m256 a = _mm256_broadcast_ss(x + i * ldx + k);
            out[i][0] = _mm256_fmadd_ps(a, b0, out[i][0]);
            out[i][1] = _mm256_fmadd_ps(a, b1, out[i][1]);
        }
    }
#pragma GCC unroll 16
    for (int i = 0; i < Rows; ++i) {
        storeColumns(y + i * ldy, out[i][0], valid);
        storeColumns(y + i * ldy + 8, out[i][1], valid - 8);
    }
}

void densePanels(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy)
{
    const std::int64_t panels = (w.rows + kDensePanel - 1) / kDensePanel;
    panelProduct<6>(
        context, panels, std::size_t(kDensePanel * w.cols) * 4, m,
        [&](std::int64_t p, std::byte* panel) { packDensePanel(w, p * kDensePanel, reinterpret_cast<float*>(panel)); },
        [&](auto rowCount, const std::byte* panel, std::int64_t p, std::int64_t i) {
            const std::int64_t n0 = p * kDensePanel;
            denseTile<decltype(rowCount)::value>(
                reinterpret_cast<const float*>(panel), w.cols, x + i * ldx, ldx, y + i * ldy + n0, ldy, w.rows - n0);
        });
}

} // namespace

void matmulDenseAvx2(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx,
    std::int64_t m, float* y, std::int64_t ldy)
{
    densePanels(context, w, x, ldx, m, y, ldy);
}

} // namespace vr::detail

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif

#pragma once

// The vectorised matrix products, one file per instruction set. Each is compiled for its target
// with a pragma placed after all includes, so no inline or template code shared with the other
// files is compiled with wider instructions. Each returns false for a case it does not handle.

#include "Kernels/Compute.h"
#include "Kernels/Matmul.h"
#include "Quantization.h"

#include <cstdint>
#include <span>

namespace vr::detail {

bool matmulAvx512(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy);
bool matmulAvx2(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy);
// Dense weights, at least a few rows of x (AVX2 and FMA).
void matmulDenseAvx2(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx,
    std::int64_t m, float* y, std::int64_t ldy);

// The generic threaded product (float32 activations, any matrix).
// The products of matmulShared in one parallel call; false when the kernels can't share x.
bool matmulSharedAvx512(const ComputeContext& context, std::span<const SharedProduct> products, const float* x,
    std::int64_t ldx, std::int64_t m);
bool matmulSharedAvx2(const ComputeContext& context, std::span<const SharedProduct> products, const float* x,
    std::int64_t ldx, std::int64_t m);

void matmulGeneric(const ComputeContext& context, const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m,
    float* y, std::int64_t ldy);

} // namespace vr::detail

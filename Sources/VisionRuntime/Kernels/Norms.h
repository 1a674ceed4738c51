#pragma once

#include "Kernels/Compute.h"

#include <cstdint>

namespace vr {

// Row-wise normalisations over `dim` entries; x and out may be the same array (in place).

// out = x / sqrt(mean(x²) + eps) · weight   (Qwen3 RMSNorm; also QK-norm with dim = head_dim)
void rmsNorm(const ComputeContext& context, const float* x, std::int64_t ldx, std::int64_t rows, std::int64_t dim,
    const float* weight, float eps, float* out, std::int64_t ldo);

// out = (x − mean) / sqrt(var + eps) · weight + bias   (torch.nn.LayerNorm; bias may be null)
void layerNorm(const ComputeContext& context, const float* x, std::int64_t ldx, std::int64_t rows, std::int64_t dim,
    const float* weight, const float* bias, float eps, float* out, std::int64_t ldo);

// Scalar references, one thread.
void rmsNormReference(const float* x, std::int64_t ldx, std::int64_t rows, std::int64_t dim, const float* weight,
    float eps, float* out, std::int64_t ldo);
void layerNormReference(const float* x, std::int64_t ldx, std::int64_t rows, std::int64_t dim, const float* weight,
    const float* bias, float eps, float* out, std::int64_t ldo);

} // namespace vr

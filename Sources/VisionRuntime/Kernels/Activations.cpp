#include "Kernels/Activations.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vr {

namespace {

constexpr std::int64_t kElementsPerTask = 1 << 14;

template<typename Body> void forChunks(const ComputeContext& context, std::int64_t n, const Body& body)
{
    context.pool->parallelFor(n, kElementsPerTask, [&](std::int64_t begin, std::int64_t end) { body(begin, end); });
}

} // namespace

float siluReference(float x)
{
    return x / (1.0f + std::exp(-x));
}

float geluTanhReference(float x)
{
    constexpr float kAlpha = 0.7978845608028654f; // sqrt(2 / pi)
    return 0.5f * x * (1.0f + std::tanh(kAlpha * (x + 0.044715f * x * x * x)));
}

float geluErfReference(float x)
{
    return 0.5f * x * (1.0f + std::erf(x * 0.7071067811865476f));
}

void softmaxReference(float* x, std::int64_t n)
{
    float maximum = -std::numeric_limits<float>::infinity();
    for (std::int64_t i = 0; i < n; ++i)
        maximum = std::max(maximum, x[i]);
    if (maximum == -std::numeric_limits<float>::infinity()) {
        std::fill(x, x + n, 0.0f);
        return;
    }
    float sum = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - maximum);
        sum += x[i];
    }
    const float inverse = 1.0f / sum;
    for (std::int64_t i = 0; i < n; ++i)
        x[i] *= inverse;
}

void silu(const ComputeContext& context, float* x, std::int64_t n)
{
    forChunks(context, n, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i)
            x[i] = siluReference(x[i]);
    });
}

void siluMul(const ComputeContext& context, const float* gate, const float* up, float* out, std::int64_t n)
{
    forChunks(context, n, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i)
            out[i] = siluReference(gate[i]) * up[i];
    });
}

void geluTanh(const ComputeContext& context, float* x, std::int64_t n)
{
    forChunks(context, n, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i)
            x[i] = geluTanhReference(x[i]);
    });
}

void geluErf(const ComputeContext& context, float* x, std::int64_t n)
{
    forChunks(context, n, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i)
            x[i] = geluErfReference(x[i]);
    });
}

void addInPlace(const ComputeContext& context, float* y, const float* x, std::int64_t n)
{
    forChunks(context, n, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i)
            y[i] += x[i];
    });
}

void softmax(const ComputeContext& context, float* x, std::int64_t ld, std::int64_t rows, std::int64_t n)
{
    const std::int64_t rowsPerTask = std::max<std::int64_t>(1, kElementsPerTask / std::max<std::int64_t>(n, 1));
    context.pool->parallelFor(rows, rowsPerTask, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r)
            softmaxReference(x + r * ld, n);
    });
}

} // namespace vr

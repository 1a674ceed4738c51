/*
 * Element-wise activations (SiLU, GELU in its tanh and erf forms, and addition) and row softmax
 * over float arrays. Each public function splits its array into ranges for the context's pool and
 * runs a *Range function on each range. Those functions go eight lanes at a time through
 * fastExpLanes and finish the tail with scalar forms. The *Reference functions use the standard
 * library's exp, tanh and erf, and geluErf switches to them unless the context asks for
 * Precision::Fast. Softmax works on whole rows, each task taking enough rows to cover about
 * kElementsPerTask elements.
 */
#include "Kernels/Activations.h"

#include "Kernels/FastMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vr {

namespace {

constexpr std::int64_t kElementsPerTask = 1 << 14;

// Width of the unrolled inner loop that scales softmax rows by the inverse total.
constexpr int kBlock = 16;

// The element-wise loops below go eight floats at a time in GCC vectors, with the scalar forms for
// the last few: written as plain loops over fastExp they stayed scalar in every clone.
typedef float Floats8 __attribute__((vector_size(32)));
typedef std::int32_t Ints8 __attribute__((vector_size(32)));
constexpr int kLanes = 8;

// memcpy lets the vector load from any float address, without the 32-byte alignment the vector
// type would otherwise demand.
[[gnu::always_inline]] inline void load(Floats8& to, const float* from)
{
    std::memcpy(&to, from, sizeof to);
}
[[gnu::always_inline]] inline void store(float* to, const Floats8& from)
{
    std::memcpy(to, &from, sizeof from);
}

inline float fastSilu(float x)
{
    return x / (1.0f + fastExp(-x));
}
[[gnu::always_inline]] inline void fastSilu(const Floats8& x, Floats8& out)
{
    const Floats8 minus = -x;
    Floats8 e;
    fastExpLanes<Floats8, Ints8>(minus, e);
    out = x / (1.0f + e);
}

// tanh(z) = 1 − 2 / (e^{2z} + 1): exact limits at both ends, absolute error a few 1e-8.
constexpr float kGeluAlpha = 0.7978845608028654f;
inline float fastGeluTanh(float x)
{
    const float z = kGeluAlpha * (x + 0.044715f * x * x * x);
    const float tanh = 1.0f - 2.0f / (fastExp(2.0f * z) + 1.0f);
    return 0.5f * x * (1.0f + tanh);
}
[[gnu::always_inline]] inline void fastGeluTanh(const Floats8& x, Floats8& out)
{
    const Floats8 twice = 2.0f * (kGeluAlpha * (x + 0.044715f * x * x * x));
    Floats8 e;
    fastExpLanes<Floats8, Ints8>(twice, e);
    const Floats8 tanh = 1.0f - 2.0f / (e + 1.0f);
    out = 0.5f * x * (1.0f + tanh);
}

// GELU with erf, by Abramowitz and Stegun 7.1.26: 1 − erf(z) ≈ q(t) · e^(−z²), t = 1 / (1 + p · z),
// z = |x| / √2, absolute error below 1.5e-7. For negative x the result is x · q / 2 straight, with
// no cancellation against 1.
constexpr float kErfP = 0.3275911f;
constexpr float kErfA[5] = {0.254829592f, -0.284496736f, 1.421413741f, -1.453152027f, 1.061405429f};
[[gnu::always_inline]] inline void fastGeluErf(const Floats8& x, Floats8& out)
{
    // Computes z = |x| / √2, with the sign chosen lane by lane.
    const Floats8 z = (x < 0.0f ? -x : x) * 0.7071067811865476f;
    const Floats8 t = 1.0f / (1.0f + kErfP * z);
    const Floats8 poly = t * (kErfA[0] + t * (kErfA[1] + t * (kErfA[2] + t * (kErfA[3] + t * kErfA[4]))));
    const Floats8 minusSquare = -(z * z);
    Floats8 e;
    fastExpLanes<Floats8, Ints8>(minusSquare, e);
    const Floats8 half = 0.5f * (poly * e);
    // half is (1 − erf(z)) / 2. For x ≥ 0 the result is x · (1 − half) = x · (1 + erf(z)) / 2. For
    // x < 0, erf(x / √2) = −erf(z), so GELU is x · half directly.
    out = x * (x < 0.0f ? half : 1.0f - half);
}

// x[i] = f(x[i]) over [0, n): Vector on eight lanes at a time, Scalar on the last few. Inlined
// into each instruction set's clone, with the functions it is given.
template<void (*Vector)(const Floats8&, Floats8&), float (*Scalar)(float)>
[[gnu::always_inline]] inline void mapInPlace(float* x, std::int64_t n)
{
    std::int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Floats8 v, r;
        load(v, x + i);
        Vector(v, r);
        store(x + i, r);
    }
    for (; i < n; ++i)
        x[i] = Scalar(x[i]);
}

VR_VECTOR_CLONES void siluRange(float* x, std::int64_t n)
{
    mapInPlace<fastSilu, fastSilu>(x, n);
}

VR_VECTOR_CLONES void siluMulRange(const float* gate, const float* up, float* out, std::int64_t n)
{
    std::int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Floats8 g, u, r;
        load(g, gate + i);
        load(u, up + i);
        fastSilu(g, r);
        r *= u;
        store(out + i, r);
    }
    for (; i < n; ++i)
        out[i] = fastSilu(gate[i]) * up[i];
}

VR_VECTOR_CLONES void geluTanhRange(float* x, std::int64_t n)
{
    mapInPlace<fastGeluTanh, fastGeluTanh>(x, n);
}

VR_VECTOR_CLONES void geluErfRange(float* x, std::int64_t n)
{
    // The scalar tail of erf-GELU uses the reference form with std::erf.
    mapInPlace<fastGeluErf, geluErfReference>(x, n);
}

VR_VECTOR_CLONES ExponentiatedRow exponentiateRange(float* x, std::int64_t n, float scale)
{
    // Lanes start at −∞ so that they only ever take values from x, even when n is below eight.
    Floats8 largest = Floats8 {} - std::numeric_limits<float>::infinity();
    std::int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        Floats8 v;
        load(v, x + i);
        v *= scale;
        store(x + i, v);
        largest = v > largest ? v : largest;
    }
    float maximum = -std::numeric_limits<float>::infinity();
    for (; i < n; ++i) {
        x[i] *= scale;
        maximum = x[i] > maximum ? x[i] : maximum;
    }
    for (int j = 0; j < kLanes; ++j)
        maximum = largest[j] > maximum ? largest[j] : maximum;
    // Also true for n = 0, or for a row that is all −∞ after scaling: the row becomes zeros and
    // the total 0, and softmaxRange then skips the division.
    if (maximum == -std::numeric_limits<float>::infinity()) {
        for (std::int64_t k = 0; k < n; ++k)
            x[k] = 0.0f;
        return {maximum, 0.0f};
    }
    Floats8 sums = {};
    for (i = 0; i + kLanes <= n; i += kLanes) {
        Floats8 v, e;
        load(v, x + i);
        // Subtracting the maximum keeps every exponent at or below 0, so no term exceeds 1.
        // Example: x = {1, 2, 3} with scale 1 gives maximum 3, values e^−2, e^−1 and 1, and a
        // total of about 1.503.
        v -= maximum;
        fastExpLanes<Floats8, Ints8>(v, e);
        store(x + i, e);
        sums += e;
    }
    float total = 0.0f;
    for (; i < n; ++i) {
        x[i] = fastExp(x[i] - maximum);
        total += x[i];
    }
    for (int j = 0; j < kLanes; ++j)
        total += sums[j];
    // Both values are in scaled units: the maximum is taken over x · scale.
    return {maximum, total};
}

VR_VECTOR_CLONES void softmaxRange(float* x, std::int64_t visible, std::int64_t n, float scale)
{
    const ExponentiatedRow row = exponentiateRange(x, visible, scale);
    // A zero total means the row was all −∞ and is already zeros.
    if (row.total > 0.0f) {
        const float inverse = 1.0f / row.total;
        std::int64_t i = 0;
        for (; i + kBlock <= visible; i += kBlock) {
            for (int j = 0; j < kBlock; ++j)
                x[i + j] *= inverse;
        }
        for (; i < visible; ++i)
            x[i] *= inverse;
    }
    // Entries from visible to n take no part in the softmax and are set to 0. With visible 3 and n
    // 5, x[3] and x[4] become 0.
    for (std::int64_t i = visible; i < n; ++i)
        x[i] = 0.0f;
}

template<typename Body> void forChunks(const ComputeContext& context, std::int64_t n, const Body& body)
{
    // kElementsPerTask is the grain passed to the pool's parallelFor, and body receives half-open
    // ranges [begin, end).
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
    // For a row that is all −∞, or an empty row, the result is zeros, matching exponentiateRange.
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
    forChunks(context, n, [&](std::int64_t begin, std::int64_t end) { siluRange(x + begin, end - begin); });
}

void siluMul(const ComputeContext& context, const float* gate, const float* up, float* out, std::int64_t n)
{
    forChunks(context, n, [&](std::int64_t begin, std::int64_t end) {
        siluMulRange(gate + begin, up + begin, out + begin, end - begin);
    });
}

void geluTanh(const ComputeContext& context, float* x, std::int64_t n)
{
    forChunks(context, n, [&](std::int64_t begin, std::int64_t end) { geluTanhRange(x + begin, end - begin); });
}

void geluErf(const ComputeContext& context, float* x, std::int64_t n)
{
    forChunks(context, n, [&](std::int64_t begin, std::int64_t end) {
        // The precision choice is checked per task, but every task of one call sees the same
        // context.
        if (context.precision == Precision::Fast) {
            geluErfRange(x + begin, end - begin);
            return;
        }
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
    // Sets the rows per task so that a task covers about 16384 elements: n = 1000 gives 16 rows,
    // and any n above 16384 gives 1. An n of 0 counts as 1.
    const std::int64_t rowsPerTask = std::max<std::int64_t>(1, kElementsPerTask / std::max<std::int64_t>(n, 1));
    context.pool->parallelFor(rows, rowsPerTask, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r)
            softmaxRange(x + r * ld, n, n, 1.0f);
    });
}

void softmaxScaledRow(float* x, std::int64_t visible, std::int64_t n, float scale)
{
    softmaxRange(x, visible, n, scale);
}

ExponentiatedRow exponentiateRow(float* x, std::int64_t n, float scale)
{
    return exponentiateRange(x, n, scale);
}

} // namespace vr

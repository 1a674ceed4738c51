/*
 * Tests that check the norm, activation, softmax, rotary and attention kernels against
 * double-precision formulas and against the `*Reference` functions. `contexts` lists one
 * `ComputeContext` per supported ISA level and precision, so each attention kernel is compared on
 * every path the machine can run. `describe` labels the failures that come from those loops. The
 * causal test fills a `KVCache` in two appends around a `reserve`, compares every context under a
 * tolerance set by its precision, and then truncates and clears the cache. The bfloat16
 * softmax-step test skips itself unless AVX-512 with BF16 is available.
 */
#include "RuntimeTestSupport.h"

#include "DType.h"
#include "Kernels/Activations.h"
#include "Kernels/Attention.h"
#include "Kernels/AttentionBf16.h"
#include "Kernels/Norms.h"
#include "Kernels/Rotary.h"
#include "RuntimeError.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace vr;
using runtime_test::maxAbsDifference;
using runtime_test::nmse;
using runtime_test::randomFloats;

namespace {

// Skips levels that `isaSupported` rejects and pairs each remaining level with both precisions, so
// a machine with only Generic and AVX2 yields four contexts.
std::vector<ComputeContext> contexts(ThreadPool& pool)
{
    std::vector<ComputeContext> out;
    for (IsaLevel level : {IsaLevel::Generic, IsaLevel::Avx2, IsaLevel::AvxVnni, IsaLevel::Avx512}) {
        if (!isaSupported(level))
            continue;
        for (Precision precision : {Precision::Exact, Precision::Fast})
            out.push_back({&pool, nullptr, level, precision});
    }
    return out;
}

// Builds a label such as the ISA name followed by " exact" or " fast" for failure messages.
std::string describe(const ComputeContext& context)
{
    return std::string(isaName(context.isa)) + (context.precision == Precision::Exact ? " exact" : " fast");
}

} // namespace

TEST(TestKernels, testNormsMatchTheirDefinitions)
{
    ThreadPool pool(3);
    const ComputeContext context {&pool};
    for (std::int64_t dim : {1, 32, 77, 1152}) {
        // Five padding floats per row force the kernels to honour the row stride instead of
        // assuming packed rows.
        const std::int64_t rows = 37, ld = dim + 5;
        const std::vector<float> x = randomFloats(std::size_t(rows * ld), std::uint32_t(dim), 3.0f);
        const std::vector<float> weight = randomFloats(std::size_t(dim), 7);
        const std::vector<float> bias = randomFloats(std::size_t(dim), 8);
        std::vector<float> out(std::size_t(rows * ld)), reference(std::size_t(rows * ld));
        rmsNorm(context, x.data(), ld, rows, dim, weight.data(), 1e-6f, out.data(), ld);
        rmsNormReference(x.data(), ld, rows, dim, weight.data(), 1e-6f, reference.data(), ld);
        layerNormReference(x.data(), ld, rows, dim, weight.data(), bias.data(), 1e-6f, reference.data(), ld);
        std::vector<float> layer(std::size_t(rows * ld));
        layerNorm(context, x.data(), ld, rows, dim, weight.data(), bias.data(), 1e-6f, layer.data(), ld);
        // The expected values are recomputed here in double, independently of both the kernels and
        // the references.
        for (std::int64_t r = 0; r < rows; ++r) {
            double squares = 0, sum = 0;
            for (std::int64_t i = 0; i < dim; ++i) {
                squares += double(x[std::size_t(r * ld + i)]) * x[std::size_t(r * ld + i)];
                sum += x[std::size_t(r * ld + i)];
            }
            // Two-pass population variance: deviations from the mean, divided by dim rather than
            // dim − 1.
            const double mean = sum / double(dim);
            double variance = 0;
            for (std::int64_t i = 0; i < dim; ++i)
                variance += (x[std::size_t(r * ld + i)] - mean) * (x[std::size_t(r * ld + i)] - mean);
            variance /= double(dim);
            for (std::int64_t i = 0; i < dim; ++i) {
                const double xi = x[std::size_t(r * ld + i)];
                // RMS norm is x / sqrt(mean of squares + eps) · weight. For dim 1 and x = 2 this
                // is 2 / sqrt(4 + 1e-6) · weight ≈ weight.
                const double rms = xi / std::sqrt(squares / double(dim) + 1e-6) * weight[std::size_t(i)];
                // For dim 1 the deviation and the variance are both zero, so the layer norm must
                // reduce to the bias, with eps keeping the division finite.
                const double ln
                    = (xi - mean) / std::sqrt(variance + 1e-6) * weight[std::size_t(i)] + bias[std::size_t(i)];
                // The tolerance is 1e-4 absolute plus 1e-4 relative, so it grows with the
                // magnitude of the expected value.
                ASSERT_NEAR(out[std::size_t(r * ld + i)], rms, 1e-4 * (1 + std::fabs(rms))) << "dim " << dim;
                ASSERT_NEAR(layer[std::size_t(r * ld + i)], ln, 1e-4 * (1 + std::fabs(ln))) << "dim " << dim;
                // The layer-norm kernel must agree bit for bit with `layerNormReference`, not
                // merely within tolerance.
                ASSERT_EQ(layer[std::size_t(r * ld + i)], reference[std::size_t(r * ld + i)]);
            }
        }
    }
    // In place.
    std::vector<float> x = randomFloats(64, 3);
    const std::vector<float> copy = x;
    const std::vector<float> ones(64, 1.0f);
    // The input and output pointers are the same buffer. The in-place result must still equal, bit
    // for bit, the reference run on an untouched copy.
    rmsNorm(context, x.data(), 64, 1, 64, ones.data(), 1e-6f, x.data(), 64);
    std::vector<float> expected(64);
    rmsNormReference(copy.data(), 64, 1, 64, ones.data(), 1e-6f, expected.data(), 64);
    EXPECT_EQ(x, expected);
}

TEST(TestKernels, testActivationsMatchTheirDefinitions)
{
    ThreadPool pool(4);
    const ComputeContext context {&pool};
    const std::int64_t n = 100003; // several tasks and an odd tail
    const std::vector<float> x = randomFloats(std::size_t(n), 11, 4.0f);
    // The activations overwrite their input, so each one gets its own copy of x.
    std::vector<float> silus = x, gelus = x, erfs = x;
    silu(context, silus.data(), n);
    geluTanh(context, gelus.data(), n);
    geluErf(context, erfs.data(), n);
    const std::vector<float> up = randomFloats(std::size_t(n), 12);
    std::vector<float> swiglu(static_cast<std::size_t>(n));
    siluMul(context, x.data(), up.data(), swiglu.data(), n);
    // Only every seventh element is checked, which is enough to cover every task's share of the
    // range and the tail.
    for (std::int64_t i = 0; i < n; i += 7) {
        const double v = x[std::size_t(i)];
        const double s = v / (1 + std::exp(-v));
        // This is the tanh approximation of GELU, with the cubic coefficient 0.044715.
        const double g = 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
        const double e = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
        ASSERT_NEAR(silus[std::size_t(i)], s, 1e-5 * (1 + std::fabs(s)));
        ASSERT_NEAR(gelus[std::size_t(i)], g, 1e-5 * (1 + std::fabs(g)));
        // The erf form is held to 1e-6 rather than 1e-5.
        ASSERT_NEAR(erfs[std::size_t(i)], e, 1e-6 * (1 + std::fabs(e)));
        // `siluMul` must give silu(x) · up element by element, the gated product.
        ASSERT_NEAR(swiglu[std::size_t(i)], s * up[std::size_t(i)], 1e-5 * (1 + std::fabs(s * up[std::size_t(i)])));
    }
    // The exact precision keeps the library's erf.
    const ComputeContext exact {.pool = &pool, .precision = Precision::Exact};
    std::vector<float> exactErfs = x;
    geluErf(exact, exactErfs.data(), n);
    // Every 997th element must match `geluErfReference` exactly, not just within tolerance.
    for (std::int64_t i = 0; i < n; i += 997)
        ASSERT_EQ(exactErfs[std::size_t(i)], geluErfReference(x[std::size_t(i)]));
    // A strongly negative input, -100 / (1 + e^100), must come out as zero and not as NaN.
    EXPECT_FLOAT_EQ(siluReference(-100.0f), -0.0f);
    EXPECT_FLOAT_EQ(geluTanhReference(0.0f), 0.0f);
    std::vector<float> y(std::size_t(n), 1.0f);
    addInPlace(context, y.data(), x.data(), n);
    // `addInPlace` accumulates x into y, checked exactly at one index.
    EXPECT_EQ(y[12345], 1.0f + x[12345]);
}

TEST(TestKernels, testSoftmaxIsStableAndHandlesMaskedRows)
{
    ThreadPool pool(2);
    const ComputeContext context {&pool};
    const float inf = std::numeric_limits<float>::infinity();
    // The layout is three rows of three scores at stride four, so each fourth entry is padding.
    // The second and third rows are entirely −inf.
    std::vector<float> rows {1000.0f, 1001.0f, 1002.0f, 0.0f, -inf, -inf, -inf, 9.0f, -inf, -inf, -inf, -inf};
    softmax(context, rows.data(), 4, 3, 3);
    // After subtracting the row maximum 1002, the exponentials are e^-2, e^-1 and 1; computed
    // directly, e^1000 would overflow a float.
    const double e0 = std::exp(-2.0), e1 = std::exp(-1.0), total = e0 + e1 + 1;
    EXPECT_NEAR(rows[0], e0 / total, 1e-6);
    EXPECT_NEAR(rows[2], 1 / total, 1e-6);
    EXPECT_EQ(rows[3], 0.0f); // outside the row: untouched
    EXPECT_EQ(rows[4], 0.0f);
    EXPECT_EQ(rows[5], 0.0f);
    EXPECT_EQ(rows[6], 0.0f);
    EXPECT_EQ(rows[7], 9.0f);
    for (int i = 8; i < 11; ++i)
        EXPECT_EQ(rows[std::size_t(i)], 0.0f) << "a fully masked row gives zeros, not NaN";
}

TEST(TestKernels, testRotaryRotatesHalvesByTheirAngles)
{
    // One padding float per token (ld = 17), and headDim 8 gives four rotation frequencies per
    // head.
    const std::int64_t tokens = 3, heads = 2, headDim = 8, ld = heads * headDim + 1;
    std::vector<float> x = randomFloats(std::size_t(tokens * ld), 5);
    const std::vector<float> original = x;
    const std::vector<float> inverse = rotaryInverseFrequencies(10000.0, headDim);
    ASSERT_EQ(inverse.size(), 4u);
    EXPECT_FLOAT_EQ(inverse[0], 1.0f);
    // The frequencies fall as base^(−2i/headDim), so the second is 10000^(−2/8) = 10000^(−0.25).
    EXPECT_NEAR(inverse[1], std::pow(10000.0, -0.25), 1e-7);
    std::vector<float> cos(std::size_t(tokens * 4)), sin(std::size_t(tokens * 4));
    // The tables hold one row of four cos/sin values per token, at positions offset by 5 so that
    // position zero is not the only angle tested.
    for (std::int64_t t = 0; t < tokens; ++t) {
        for (std::int64_t i = 0; i < 4; ++i) {
            cos[std::size_t(t * 4 + i)] = std::cos(float(t + 5) * inverse[std::size_t(i)]);
            sin[std::size_t(t * 4 + i)] = std::sin(float(t + 5) * inverse[std::size_t(i)]);
        }
    }
    applyRotary(x.data(), ld, tokens, heads, headDim, cos.data(), sin.data(), headDim);
    for (std::int64_t t = 0; t < tokens; ++t) {
        for (std::int64_t h = 0; h < heads; ++h) {
            for (std::int64_t i = 0; i < 4; ++i) {
                // Element i of each head is paired with element i + 4, the other half of the head,
                // not with its neighbour.
                const std::size_t a = std::size_t(t * ld + h * headDim + i), b = a + 4;
                const double angle = double(t + 5) * inverse[std::size_t(i)];
                EXPECT_NEAR(x[a], original[a] * std::cos(angle) - original[b] * std::sin(angle), 1e-5);
                EXPECT_NEAR(x[b], original[b] * std::cos(angle) + original[a] * std::sin(angle), 1e-5);
            }
        }
        EXPECT_EQ(x[std::size_t(t * ld + ld - 1)], original[std::size_t(t * ld + ld - 1)]) << "padding untouched";
    }
}

TEST(TestKernels, testCausalAttentionMatchesReferenceWithCache)
{
    ThreadPool pool(4);
    // The decoder's head size (its own decoding path, with groups of four query heads and of two),
    // one that is not a multiple of the vector blocks, the vision tower's (72: value columns of
    // 16 and a last 8), and one key-value head for eight query heads.
    for (const AttentionShape& shape :
        {AttentionShape {8, 2, 32, 1.0f / std::sqrt(32.0f)}, AttentionShape {8, 2, 128, 1.0f / std::sqrt(128.0f)},
            AttentionShape {4, 2, 128, 1.0f / std::sqrt(128.0f)}, AttentionShape {4, 2, 40, 1.0f / std::sqrt(40.0f)},
            AttentionShape {8, 2, 72, 1.0f / std::sqrt(72.0f)}, AttentionShape {8, 1, 128, 1.0f / std::sqrt(128.0f)}}) {
        // Each query row holds all query heads side by side, and each key/value row all key-value
        // heads.
        const std::int64_t kvStride = shape.kvHeads * shape.headDim, qStride = shape.queryHeads * shape.headDim;
        // Decoding's few queries; prefill's many, from the first query that takes them, with a
        // past, over several key blocks whose last is partial, and a last block of queries short.
        for (const auto& [past, tokens] : {std::pair<std::int64_t, std::int64_t> {0, 1}, {0, 5}, {9, 1}, {3, 40},
                 {0, 70}, {300, 1}, {517, 6}, {0, 16}, {131, 77}}) {
            const std::vector<float> q
                = randomFloats(std::size_t(tokens * qStride), std::uint32_t(past * 100 + tokens), 2.0f);
            for (const KVCache::Element element : {KVCache::Element::Float32, KVCache::Element::BFloat16}) {
                const bool bf16 = element == KVCache::Element::BFloat16;
                // Keys and values cover the past and the new tokens, so the reference sees the
                // whole sequence.
                std::vector<float> k = randomFloats(std::size_t((past + tokens) * kvStride), 2, 2.0f);
                std::vector<float> v = randomFloats(std::size_t((past + tokens) * kvStride), 3);
                // The cache is filled only at index 1, and index 0 must stay empty. The first
                // append stores the past rows and stores nothing when past is 0.
                KVCache cache(2, shape.kvHeads, shape.headDim, element);
                cache.append(1, k.data(), kvStride, v.data(), kvStride, past);
                cache.reserve(past + tokens + 7); // keeps what the cache holds
                // The rows shared out over the pool, as prefill appends them.
                cache.append(
                    1, k.data() + past * kvStride, kvStride, v.data() + past * kvStride, kvStride, tokens, &pool);
                ASSERT_EQ(cache.length(1), past + tokens);
                ASSERT_EQ(cache.length(0), 0);
                // A bfloat16 cache holds the rounded values: against those, its attention is as
                // exact as a float32 one.
                if (bf16) {
                    // The reference is fed the same bfloat16-rounded keys and values, so the bf16
                    // cache is held to the float32 tolerances.
                    for (std::vector<float>* values : {&k, &v}) {
                        for (float& value : *values)
                            value = bf16ToFloat(floatToBf16(value));
                    }
                }
                std::vector<float> expected(std::size_t(tokens * qStride));
                causalAttentionReference(
                    shape, q.data(), qStride, tokens, k.data(), v.data(), kvStride, past, expected.data(), qStride);
                // Every supported ISA level and precision reads the same cache and is compared
                // with the same reference.
                for (const ComputeContext& context : contexts(pool)) {
                    std::vector<float> out(std::size_t(tokens * qStride));
                    causalAttention(context, shape, q.data(), qStride, tokens, cache, 1, out.data(), qStride);
                    // The error is measured as normalised mean squared error: below 1e-10 for
                    // Exact and below 1e-4 for Fast.
                    EXPECT_LT(nmse(expected.data(), out.data(), out.size()),
                        context.precision == Precision::Exact ? 1e-10 : 1e-4)
                        << describe(context) << (bf16 ? " bf16" : " f32") << " head " << shape.headDim << " past "
                        << past << " tokens " << tokens;
                }
                // Query t must not see key past + t + 1: changing a later key leaves earlier rows alone.
                if (tokens > 1 && !bf16) {
                    // Adding 50 to the first element of the last key row may change only the last
                    // query's output. The earlier tokens · qStride values must stay bit for bit
                    // equal.
                    std::vector<float> changed = k;
                    changed[std::size_t((past + tokens - 1) * kvStride)] += 50.0f;
                    std::vector<float> again(std::size_t(tokens * qStride));
                    causalAttentionReference(shape, q.data(), qStride, tokens, changed.data(), v.data(), kvStride, past,
                        again.data(), qStride);
                    EXPECT_EQ(
                        maxAbsDifference(expected.data(), again.data(), std::size_t((tokens - 1) * qStride)), 0.0);
                }
                // Truncating back to the past length and then clearing must leave no bytes
                // allocated.
                cache.truncate(past);
                EXPECT_EQ(cache.length(1), past);
                cache.clear();
                EXPECT_EQ(cache.bytes(), 0u);
            }
        }
    }
}

TEST(TestKernels, testSegmentAttentionKeepsSegmentsApart)
{
    ThreadPool pool(4);
    // Segments of one token, of fewer than a key block and of several blocks with a partial last
    // one; head sizes below a vector block's multiple, an odd one (half a pair of bfloat16 past
    // its end), the vision tower's and the decoder's.
    struct Case
    {
        // Only equal query and key-value head counts are used here; grouped heads are rejected
        // below.
        AttentionShape shape;
        // Segment boundaries, starting at 0 and ending at the token count. For example, {0, 3, 40,
        // 41, 100} gives segments [0,3), [3,40), [40,41) and [41,100).
        std::vector<std::int64_t> bounds;
        std::int64_t lone; // a segment of one token there, or −1
    };
    const Case cases[] {{{4, 4, 16, 0.25f}, {0, 3, 40, 41, 100}, 40}, {{2, 2, 9, 1.0f / 3.0f}, {0, 37, 38}, 37},
        {{3, 3, 72, 1.0f / std::sqrt(72.0f)}, {0, 150, 151, 220, 293}, 150},
        {{2, 2, 128, 1.0f / std::sqrt(128.0f)}, {0, 65, 130}, -1}};
    for (const Case& c : cases) {
        const AttentionShape& shape = c.shape;
        // q, k and v share one row stride with three padding floats, and each row holds all heads.
        const std::int64_t ld = shape.queryHeads * shape.headDim + 3;
        const std::int64_t tokens = c.bounds.back();
        const std::vector<float> q = randomFloats(std::size_t(tokens * ld), 21, 2.0f);
        const std::vector<float> k = randomFloats(std::size_t(tokens * ld), 22, 2.0f);
        const std::vector<float> v = randomFloats(std::size_t(tokens * ld), 23);
        std::vector<float> expected(std::size_t(tokens * ld), 0.0f);
        segmentAttentionReference(shape, q.data(), k.data(), v.data(), ld, c.bounds, expected.data(), ld);
        // A lone token attends only to itself.
        for (std::int64_t d = 0; c.lone >= 0 && d < shape.headDim; ++d)
            EXPECT_FLOAT_EQ(expected[std::size_t(c.lone * ld + d)], v[std::size_t(c.lone * ld + d)]);
        for (const ComputeContext& context : contexts(pool)) {
            std::vector<float> out(std::size_t(tokens * ld), 0.0f);
            segmentAttention(context, shape, q.data(), k.data(), v.data(), ld, c.bounds, out.data(), ld);
            EXPECT_LT(
                nmse(expected.data(), out.data(), out.size()), context.precision == Precision::Exact ? 1e-10 : 1e-4)
                << describe(context) << " head " << shape.headDim;
        }
    }
    const std::vector<std::int64_t> bounds {0, 3, 40};
    const std::int64_t ld = 67, tokens = bounds.back();
    const std::vector<float> x = randomFloats(std::size_t(tokens * ld), 21, 2.0f);
    // Four query heads over two key-value heads: `segmentAttention` must throw `RuntimeError` for
    // this grouped shape.
    const AttentionShape grouped {4, 2, 16, 0.25f};
    std::vector<float> out(std::size_t(tokens * ld));
    EXPECT_THROW(
        segmentAttention({&pool}, grouped, x.data(), x.data(), x.data(), ld, bounds, out.data(), ld), RuntimeError);
}

TEST(TestKernels, testSoftmaxStepOfBf16AttentionExponentiatesVisibleScores)
{
    // The kernel under test needs AVX-512 BF16 instructions, so the test skips itself without
    // them.
    if (!isaSupported(IsaLevel::Avx512) || !cpuFeatures().avx512bf16)
        GTEST_SKIP() << "no AVX-512 BF16 here";
    // Scores far below the maximum (exponentials that vanish), a running maximum above the block's
    // and below it, and visible counts that end inside a vector, at its end and at the row's.
    struct Case
    {
        std::int64_t width, visible;
        // The maximum carried in from earlier key blocks, or −inf for the first block.
        float runningMaximum;
    };
    for (const Case& c : {Case {16, 1, -std::numeric_limits<float>::infinity()}, Case {48, 31, 2.0f},
             Case {48, 32, 9.0f}, Case {64, 64, -std::numeric_limits<float>::infinity()}}) {
        std::vector<float> scores = randomFloats(std::size_t(c.width), std::uint32_t(c.visible), 6.0f);
        // A score of −120 lies far below any maximum, so its exponential underflows to zero.
        scores[0] = -120.0f;
        std::vector<float> row = scores;
        float maximum = c.runningMaximum;
        // The maximum is updated in place, the exponentials are written back into the row's own
        // memory as bfloat16, and their sum is returned.
        const float sum = detail::exponentiateToBf16Pairs(row.data(), c.width, c.visible, maximum);
        // Only the visible scores may raise the maximum; the scores past `visible` are ignored.
        float expectedMaximum = c.runningMaximum;
        for (std::int64_t j = 0; j < c.visible; ++j)
            expectedMaximum = std::max(expectedMaximum, scores[std::size_t(j)]);
        EXPECT_EQ(maximum, expectedMaximum) << c.visible;
        double expectedSum = 0;
        for (std::int64_t j = 0; j < c.width; ++j) {
            // As a float: the smallest exponentials are zero.
            const float e = j < c.visible ? float(std::exp(double(scores[std::size_t(j)]) - expectedMaximum)) : 0.0f;
            expectedSum += e;
            std::uint16_t pair[2];
            // The jth 16-bit value in the row's bytes is the jth exponential. Only two bytes are
            // copied, so only `pair[0]` is filled.
            std::memcpy(pair, reinterpret_cast<const std::uint16_t*>(row.data()) + j, 2);
            // Within one rounding of bfloat16 (2^-8 relative), and exactly zero past the visible.
            EXPECT_NEAR(bf16ToFloat(pair[0]), e, e / 256.0f) << c.visible << " key " << j;
        }
        // The returned sum must agree with the float-rounded terms to a relative 1e-5.
        EXPECT_NEAR(sum, expectedSum, expectedSum * 1e-5) << c.visible;
    }
}

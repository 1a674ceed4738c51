#include "RuntimeTestSupport.h"

#include "Kernels/Matmul.h"
#include "Quantization.h"
#include "RuntimeError.h"
#include "SafeTensors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

using namespace vr;
using runtime_test::nmse;

namespace {

// Tolerances in normalised mean squared error against a double-precision product of the
// dequantized weights. Exact keeps float32 activations; Fast rounds them to 8-bit integers per
// weight group (or to bfloat16 against BF16 weights): error ≈ (max|x| / 127)² / 12 per element.
constexpr double kExactTolerance = 1e-10;
constexpr double kFastTolerance = 2e-3;
// Against the same rounding of the activations done in double: only summation order differs.
constexpr double kEmulatedTolerance = 1e-9;

constexpr float kSentinel = 12345.0f;

std::vector<IsaLevel> availableLevels()
{
    std::vector<IsaLevel> levels;
    for (IsaLevel level : {IsaLevel::Generic, IsaLevel::Avx2, IsaLevel::AvxVnni, IsaLevel::Avx512}) {
        if (isaSupported(level))
            levels.push_back(level);
    }
    return levels;
}

// y[i, r] in double from the dequantized rows.
std::vector<double> referenceProduct(const MatrixView& w, const float* x, std::int64_t ldx, std::int64_t m)
{
    std::vector<double> out(std::size_t(m * w.rows));
    std::vector<float> row(std::size_t(w.cols));
    for (std::int64_t r = 0; r < w.rows; ++r) {
        dequantizeRow(w, r, row.data());
        for (std::int64_t i = 0; i < m; ++i) {
            double sum = 0;
            for (std::int64_t c = 0; c < w.cols; ++c)
                sum += double(row[std::size_t(c)]) * double(x[i * ldx + c]);
            out[std::size_t(i * w.rows + r)] = sum;
        }
    }
    return out;
}

// What the vectorised Fast paths compute, in double: against quantized weights the activations are
// rounded per group (x ≈ d · round(x / d), d = max|x| / 127) in the scale term while the bias term
// uses the exact group sum, Σ (w − b) · x̃ + b · Σ x; against dense weights both are rounded to
// bfloat16. Empty when this level keeps float32 activations for this product.
std::vector<float> fastProduct(const MatrixView& w, IsaLevel level, const float* x, std::int64_t ldx, std::int64_t m)
{
    const bool integer = w.quantized()
        && (level == IsaLevel::Avx512 || ((level == IsaLevel::Avx2 || level == IsaLevel::AvxVnni) && w.bits == 4));
    const bool bf16 = !w.quantized() && level == IsaLevel::Avx512 && cpuFeatures().avx512bf16 && m >= 4;
    if (!integer && !bf16)
        return {};
    std::vector<float> out(std::size_t(m * w.rows));
    std::vector<float> row(std::size_t(w.cols));
    std::vector<float> rounded(std::size_t(w.cols));
    for (std::int64_t i = 0; i < m; ++i) {
        const float* xi = x + i * ldx;
        if (integer) {
            for (std::int64_t g = 0; g < w.cols / w.groupSize; ++g) {
                float amax = 0;
                for (int c = 0; c < w.groupSize; ++c)
                    amax = std::max(amax, std::fabs(xi[g * w.groupSize + c]));
                const float inverse = amax > 0 ? 127.0f / amax : 0.0f;
                for (int c = 0; c < w.groupSize; ++c)
                    rounded[std::size_t(g * w.groupSize + c)]
                        = amax / 127.0f * std::nearbyint(xi[g * w.groupSize + c] * inverse);
            }
        } else {
            for (std::int64_t c = 0; c < w.cols; ++c)
                rounded[std::size_t(c)] = bf16ToFloat(floatToBf16(xi[c]));
        }
        for (std::int64_t r = 0; r < w.rows; ++r) {
            dequantizeRow(w, r, row.data());
            double sum = 0;
            for (std::int64_t c = 0; c < w.cols; ++c) {
                if (integer) {
                    const double b = loadAsFloat(w.scaleType, w.biases, r * w.groupsPerRow() + c / w.groupSize);
                    sum += (double(row[std::size_t(c)]) - b) * rounded[std::size_t(c)] + b * xi[c];
                } else {
                    // F32 and F16 weights are rounded to bfloat16 as well.
                    sum += double(bf16ToFloat(floatToBf16(row[std::size_t(c)]))) * rounded[std::size_t(c)];
                }
            }
            out[std::size_t(i * w.rows + r)] = float(sum);
        }
    }
    return out;
}

struct ProductCase
{
    std::int64_t rows, cols, m;
    int bits, groupSize; // bits 0: dense
    DType denseType;
};

std::string describe(const ProductCase& c, IsaLevel level, Precision precision)
{
    return "rows " + std::to_string(c.rows) + " cols " + std::to_string(c.cols) + " m " + std::to_string(c.m) + " bits "
        + std::to_string(c.bits) + " group " + std::to_string(c.groupSize) + " dense "
        + std::string(dtypeName(c.denseType)) + " isa " + std::string(isaName(level)) + " precision "
        + (precision == Precision::Exact ? "exact" : "fast");
}

} // namespace

TEST(TestMatmul, testEveryVariantMatchesTheReference)
{
    const std::vector<ProductCase> cases {
        {1, 32, 1, 4, 32, DType::F32},
        {7, 96, 1, 4, 32, DType::F32},
        {33, 64, 1, 4, 64, DType::F32},
        {17, 192, 3, 4, 64, DType::F32},
        {64, 384, 1, 4, 128, DType::F32},
        {45, 640, 5, 4, 128, DType::F32},
        // Rows of many groups: whole blocks of sixteen groups, a partial block, a partial chunk.
        {5, 2176, 1, 4, 64, DType::F32},
        {3, 4160, 2, 4, 32, DType::F32},
        {9, 4224, 1, 4, 128, DType::F32},
        {19, 160, 1, 8, 32, DType::F32},
        {40, 448, 9, 8, 64, DType::F32},
        {23, 256, 2, 8, 128, DType::F32},
        {130, 1088, 37, 4, 64, DType::F32},
        // Several rows of x against 4-bit panels: group 32, partial last panels and tiles of rows,
        // and rows whose words are not a whole number of eights.
        {50, 2112, 7, 4, 32, DType::F32},
        {26, 1056, 6, 4, 32, DType::F32},
        {17, 1536, 4, 4, 128, DType::F32},
        {70, 576, 65, 8, 64, DType::F32},
        // Enough panels for every task to pack its own (at least four per thread), the last one
        // partial, in 4-bit, 8-bit and BF16; and rows of x shared out in chunks when the panels
        // are few.
        {600, 320, 5, 4, 64, DType::F32},
        {590, 96, 7, 8, 32, DType::F32},
        {600, 40, 9, 0, 0, DType::BF16},
        {40, 512, 300, 4, 64, DType::F32},
        {1, 1, 1, 0, 0, DType::BF16},
        {13, 7, 3, 0, 0, DType::BF16},
        {61, 77, 1, 0, 0, DType::BF16},
        {97, 300, 41, 0, 0, DType::BF16},
        // An odd last column and a partial last panel against several rows of x.
        {50, 77, 6, 0, 0, DType::BF16},
        {35, 129, 19, 0, 0, DType::F32},
        {21, 33, 4, 0, 0, DType::F16},
    };
    ThreadPool pool(3);
    BufferCache cache;
    std::uint32_t seed = 1;
    for (const ProductCase& c : cases) {
        ++seed;
        const std::vector<float> values = runtime_test::randomFloats(std::size_t(c.rows * c.cols), seed, 0.05f);
        QuantizedStorage quantized;
        std::vector<std::uint16_t> halves;
        MatrixView w;
        if (c.bits) {
            quantized = quantizeAffine(values.data(), c.rows, c.cols, c.bits, c.groupSize);
            w = quantized.view();
        } else if (c.denseType == DType::F32) {
            w = MatrixView::dense(values.data(), c.rows, c.cols);
        } else {
            for (float v : values) {
                if (c.denseType == DType::BF16) {
                    halves.push_back(floatToBf16(v));
                } else {
                    // float → IEEE half for small normal values (|v| < 1)
                    std::uint32_t bits;
                    std::memcpy(&bits, &v, 4);
                    const std::uint32_t sign = (bits >> 16) & 0x8000u;
                    const int exponent = int((bits >> 23) & 0xff) - 127 + 15;
                    halves.push_back(exponent <= 0
                            ? std::uint16_t(sign)
                            : std::uint16_t(sign | (std::uint32_t(exponent) << 10) | ((bits >> 13) & 0x3ff)));
                }
            }
            w = MatrixView::denseBf16(halves.data(), c.rows, c.cols);
            w.dtype = c.denseType;
        }
        // Row stride of x larger than cols, and a few outliers as real activations have.
        const std::int64_t ldx = c.cols + 3;
        std::vector<float> x = runtime_test::randomFloats(std::size_t(c.m * ldx), seed + 1000);
        if (x.size() > 5)
            x[5] = 9.0f;
        const std::vector<double> expected = referenceProduct(w, x.data(), ldx, c.m);
        std::vector<float> expectedFloat(expected.begin(), expected.end());

        // The scalar reference itself.
        {
            std::vector<float> y(std::size_t(c.m * c.rows));
            matmulReference(w, x.data(), ldx, c.m, y.data(), c.rows);
            EXPECT_LT(nmse(expectedFloat.data(), y.data(), y.size()), kExactTolerance)
                << describe(c, IsaLevel::Generic, Precision::Exact);
        }
        for (IsaLevel level : availableLevels()) {
            for (Precision precision : {Precision::Exact, Precision::Fast}) {
                const ComputeContext context {&pool, &cache, level, precision};
                const std::int64_t ldy = c.rows + 2;
                std::vector<float> y(std::size_t(c.m * ldy), kSentinel);
                matmul(context, w, x.data(), ldx, c.m, y.data(), ldy);
                std::vector<float> got;
                bool sentinelsIntact = true;
                for (std::int64_t i = 0; i < c.m; ++i) {
                    got.insert(got.end(), y.begin() + i * ldy, y.begin() + i * ldy + c.rows);
                    sentinelsIntact &= y[std::size_t(i * ldy + c.rows)] == kSentinel
                        && y[std::size_t(i * ldy + c.rows + 1)] == kSentinel;
                }
                const double error = nmse(expectedFloat.data(), got.data(), got.size());
                EXPECT_TRUE(sentinelsIntact) << describe(c, level, precision);
                EXPECT_LT(error, precision == Precision::Exact ? kExactTolerance : kFastTolerance)
                    << describe(c, level, precision) << " seed " << seed;
                const std::vector<float> emulatedFloat = fastProduct(w, level, x.data(), ldx, c.m);
                if (precision == Precision::Fast && !emulatedFloat.empty()) {
                    EXPECT_LT(nmse(emulatedFloat.data(), got.data(), got.size()), kEmulatedTolerance)
                        << "against rounded activations: " << describe(c, level, precision) << " seed " << seed;
                }
            }
        }
    }
}

TEST(TestMatmul, testLargestCodesAndActivationsDoNotOverflowIntegerSums)
{
    // Every code 15 against activations that all round to ±127: the integer kernels' narrow
    // partial sums reach their largest values, and a sum carried too far would wrap or saturate.
    struct ExtremeCase
    {
        int groupSize;
        std::int64_t m;
    };
    ThreadPool pool(2);
    BufferCache cache;
    for (const ExtremeCase& c : {ExtremeCase {32, 1}, ExtremeCase {64, 2}, ExtremeCase {64, 6}, ExtremeCase {128, 5}}) {
        QuantizedStorage q;
        q.rows = 21;
        q.cols = 1024;
        q.bits = 4;
        q.groupSize = c.groupSize;
        q.weight.assign(std::size_t(q.rows * q.cols / 8), 0xffffffffu);
        q.scales.assign(std::size_t(q.rows * q.cols / c.groupSize), floatToBf16(0.5f));
        q.biases.assign(std::size_t(q.rows * q.cols / c.groupSize), floatToBf16(0.0f));
        const MatrixView w = q.view();
        // Rows of x: all +1, all −1, and the sign changing every 256 columns.
        std::vector<float> x(std::size_t(c.m * q.cols));
        for (std::int64_t i = 0; i < c.m; ++i) {
            for (std::int64_t col = 0; col < q.cols; ++col) {
                const float sign = i % 3 == 0 ? 1.0f : i % 3 == 1 ? -1.0f : (col / 256) % 2 ? -1.0f : 1.0f;
                x[std::size_t(i * q.cols + col)] = sign;
            }
        }
        for (IsaLevel level : availableLevels()) {
            const ComputeContext context {&pool, &cache, level, Precision::Fast};
            std::vector<float> y(std::size_t(c.m * q.rows));
            matmul(context, w, x.data(), q.cols, c.m, y.data(), q.rows);
            for (std::int64_t i = 0; i < c.m; ++i) {
                const float expected = i % 3 == 0 ? 7.5f * 1024 : i % 3 == 1 ? -7.5f * 1024 : 0.0f;
                for (std::int64_t r = 0; r < q.rows; ++r)
                    EXPECT_NEAR(y[std::size_t(i * q.rows + r)], expected, 0.05f)
                        << "group " << c.groupSize << " m " << c.m << " row " << i << " isa " << isaName(level);
            }
        }
    }
}

TEST(TestMatmul, testSharedProductsEqualSeparateOnes)
{
    // q, k, v of unequal heights (not multiples of 16), and a set whose widths differ, which
    // cannot share x and takes the separate products (each reads its own leading columns). With
    // prefill's rows: panels that end inside a matrix, enough of them for a panel per task (37
    // rows) and too few, so the rows are split (300).
    ThreadPool pool(3);
    BufferCache cache;
    struct SharedCase
    {
        std::vector<std::int64_t> rows;
        std::vector<std::int64_t> cols;
        std::int64_t m;
    };
    for (const SharedCase& c : {SharedCase {{40, 24, 9}, {256, 256, 256}, 1}, SharedCase {{33, 17}, {512, 512}, 2},
             SharedCase {{16, 16}, {128, 256}, 1}, SharedCase {{100, 53, 7, 200}, {256, 256, 256, 256}, 37},
             SharedCase {{60, 30}, {128, 128}, 300}, SharedCase {{50, 20}, {128, 256}, 9}}) {
        std::vector<QuantizedStorage> storage;
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            const std::vector<float> values = runtime_test::randomFloats(
                std::size_t(c.rows[i] * c.cols[i]), std::uint32_t(70 + i + c.rows.size()), 0.05f);
            storage.push_back(quantizeAffine(values.data(), c.rows[i], c.cols[i], 4, 64));
        }
        const std::int64_t widest = *std::max_element(c.cols.begin(), c.cols.end());
        const std::vector<float> x = runtime_test::randomFloats(std::size_t(c.m * widest), 91);
        for (IsaLevel level : availableLevels()) {
            for (Precision precision : {Precision::Exact, Precision::Fast}) {
                const ComputeContext context {&pool, &cache, level, precision};
                std::vector<MatrixView> views;
                for (const QuantizedStorage& q : storage)
                    views.push_back(q.view());
                std::vector<std::vector<float>> shared, separate;
                std::vector<SharedProduct> products;
                for (std::size_t i = 0; i < views.size(); ++i) {
                    shared.emplace_back(std::size_t(c.m * (views[i].rows + 1)), kSentinel);
                    separate.emplace_back(std::size_t(c.m * (views[i].rows + 1)), kSentinel);
                    products.push_back({&views[i], shared.back().data(), views[i].rows + 1});
                }
                matmulShared(context, products, x.data(), widest, c.m);
                for (std::size_t i = 0; i < views.size(); ++i) {
                    matmul(context, views[i], x.data(), widest, c.m, separate[i].data(), views[i].rows + 1);
                    EXPECT_EQ(shared[i], separate[i]) << "product " << i << " of " << views.size() << ", m " << c.m
                                                      << ", level " << int(level) << ", precision " << int(precision);
                }
            }
        }
    }
}

TEST(TestMatmul, testVnniProductsEqualTheAvx2Ones)
{
    // vpdpbusd sums the same integers as the AVX2 kernels, so every output is the same float:
    // decoding's rows (m = 1, 2) and prefill's tiles, with a ragged last panel (37 rows) and a
    // block of rows short of a whole tile (m = 11).
    if (!isaSupported(IsaLevel::AvxVnni))
        GTEST_SKIP() << "no AVX-VNNI";
    ThreadPool pool(3);
    BufferCache cache;
    const std::vector<float> values = runtime_test::randomFloats(std::size_t(37 * 512), 17, 0.05f);
    const QuantizedStorage q = quantizeAffine(values.data(), 37, 512, 4, 64);
    const MatrixView w = q.view();
    for (std::int64_t m : {1, 2, 4, 11, 300}) {
        const std::vector<float> x = runtime_test::randomFloats(std::size_t(m * 512), std::uint32_t(m));
        std::vector<float> plain(std::size_t(m * 37)), vnni(std::size_t(m * 37));
        matmul({&pool, &cache, IsaLevel::Avx2, Precision::Fast}, w, x.data(), 512, m, plain.data(), 37);
        matmul({&pool, &cache, IsaLevel::AvxVnni, Precision::Fast}, w, x.data(), 512, m, vnni.data(), 37);
        EXPECT_EQ(plain, vnni) << "m " << m;
    }
}

TEST(TestMatmul, testQuantizedProductsMatchDequantizedFixtureWeights)
{
    SKIP_WITHOUT_FIXTURES();
    const ModelWeights weights = ModelWeights::open(runtime_test::tinyModel());
    const QuantizationConfig config;
    ThreadPool pool(4);
    for (const char* prefix :
        {"language_model.model.layers.0.self_attn.q_proj", "language_model.model.layers.1.mlp.down_proj",
            "language_model.model.layers.3.self_attn.k_proj", "language_model.lm_head"}) {
        const MatrixView w = loadMatrix(weights, prefix, config);
        ASSERT_TRUE(w.quantized()) << prefix;
        // Dequantize with the formula of the fixture's description, independently of the loader.
        const TensorView& packed = weights.get(std::string(prefix) + ".weight");
        const TensorView& scales = weights.get(std::string(prefix) + ".scales");
        const TensorView& biases = weights.get(std::string(prefix) + ".biases");
        std::vector<float> dense(std::size_t(w.rows * w.cols));
        for (std::int64_t r = 0; r < w.rows; ++r) {
            for (std::int64_t c = 0; c < w.cols; ++c) {
                const auto word = loadUnaligned<std::uint32_t>(packed.data, r * (w.cols / 8) + c / 8);
                const float q = float((word >> (4 * (c % 8))) & 0xf);
                const float s = bf16ToFloat(loadUnaligned<std::uint16_t>(scales.data, r * (w.cols / 64) + c / 64));
                const float b = bf16ToFloat(loadUnaligned<std::uint16_t>(biases.data, r * (w.cols / 64) + c / 64));
                dense[std::size_t(r * w.cols + c)] = s * q + b;
            }
        }
        std::vector<float> row(std::size_t(w.cols));
        dequantizeRow(w, 7, row.data());
        for (std::int64_t c = 0; c < w.cols; ++c)
            ASSERT_EQ(row[std::size_t(c)], dense[std::size_t(7 * w.cols + c)]) << prefix << " column " << c;

        const std::int64_t m = 11;
        const std::vector<float> x = runtime_test::randomFloats(std::size_t(m * w.cols), 77);
        std::vector<float> expected(std::size_t(m * w.rows));
        matmulReference(MatrixView::dense(dense.data(), w.rows, w.cols), x.data(), w.cols, m, expected.data(), w.rows);
        for (IsaLevel level : availableLevels()) {
            for (Precision precision : {Precision::Exact, Precision::Fast}) {
                for (std::int64_t rowsOfX : {std::int64_t(1), m}) {
                    const ComputeContext context {&pool, nullptr, level, precision};
                    std::vector<float> y(std::size_t(rowsOfX * w.rows));
                    matmul(context, w, x.data(), w.cols, rowsOfX, y.data(), w.rows);
                    EXPECT_LT(nmse(expected.data(), y.data(), y.size()),
                        precision == Precision::Exact ? kExactTolerance : kFastTolerance)
                        << prefix << " isa " << isaName(level) << " m " << rowsOfX;
                }
            }
        }
    }
}

TEST(TestMatmul, testEmbeddingLookupDequantizesRowsAndRejectsBadIds)
{
    SKIP_WITHOUT_FIXTURES();
    const ModelWeights weights = ModelWeights::open(runtime_test::tinyModel());
    const MatrixView table = loadMatrix(weights, "language_model.model.embed_tokens", QuantizationConfig {});
    const std::vector<std::int32_t> ids {0, 151655, 151935};
    std::vector<float> out(ids.size() * std::size_t(table.cols));
    embeddingLookup(table, ids, out.data());
    std::vector<float> row(std::size_t(table.cols));
    dequantizeRow(table, 151655, row.data());
    for (std::int64_t c = 0; c < table.cols; ++c)
        EXPECT_EQ(out[std::size_t(table.cols + c)], row[std::size_t(c)]);
    const std::vector<std::int32_t> bad {151936};
    EXPECT_THROW(embeddingLookup(table, bad, out.data()), RuntimeError);
    const std::vector<std::int32_t> negative {-1};
    EXPECT_THROW(embeddingLookup(table, negative, out.data()), RuntimeError);
}

TEST(TestMatmul, testLoadMatrixChecksQuantizedShapes)
{
    SKIP_WITHOUT_FIXTURES();
    const ModelWeights weights = ModelWeights::open(runtime_test::tinyModel());
    const MatrixView down = loadMatrix(weights, "language_model.model.layers.0.mlp.down_proj", QuantizationConfig {});
    EXPECT_EQ(down.rows, 128);
    EXPECT_EQ(down.cols, 256);
    EXPECT_EQ(down.groupSize, 64);
    const MatrixView qkv = loadMatrix(weights, "vision_tower.blocks.0.attn.qkv", QuantizationConfig {});
    EXPECT_FALSE(qkv.quantized());
    EXPECT_EQ(qkv.dtype, DType::BF16);
    EXPECT_EQ(qkv.rows, 192);
    EXPECT_EQ(loadBias(weights, "vision_tower.blocks.0.attn.qkv", 192).size(), 192u);
    EXPECT_THROW(loadBias(weights, "vision_tower.blocks.0.attn.qkv", 64), ModelFileError);
    // Settings that disagree with the stored shapes, and a layer the configuration leaves unquantized.
    EXPECT_THROW(
        loadMatrix(weights, "language_model.model.layers.0.mlp.down_proj", QuantizationConfig {32, 4, "affine"}),
        ModelFileError);
    EXPECT_THROW(
        loadMatrix(weights, "language_model.model.layers.0.mlp.down_proj", QuantizationConfig {64, 8, "affine"}),
        ModelFileError);
    EXPECT_THROW(loadMatrix(weights, "language_model.model.layers.0.mlp.down_proj", std::nullopt), ModelFileError);
}

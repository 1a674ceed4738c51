/*
 * Checks the affine quantizer, its packed storage and row dequantizer, and the bf16 and f16
 * conversions. One test compares packed words, scales, biases and dequantized rows exactly against
 * saved reference arrays, for each of two rounding modes. Another round-trips random data for
 * every bits and group size pair and bounds the error. The last pins exact conversion results.
 */
#include "Npy.h"
#include "RuntimeTestSupport.h"

#include "Quantization.h"

#include <gtest/gtest.h>

using namespace vr;

TEST(TestQuantization, testQuantizerMatchesBothMlxBehaviours)
{
    SKIP_WITHOUT_FIXTURES();
    const auto reference = runtime_test::tinyModel() / "reference";
    const NpyArray input = readNpy(reference / "quant_cases_input.npy");
    ASSERT_EQ(input.shape, (std::vector<std::int64_t> {5, 128}));
    // Each rounding mode is paired with the name of its reference arrays, so the GPU and CPU
    // roundings are checked against separate data.
    for (const auto& [rounding, name] :
        {std::pair {QuantizerRounding::Gpu, "metal"}, std::pair {QuantizerRounding::Cpu, "cpu"}}) {
        SCOPED_TRACE(name);
        const NpyArray packed = readNpy(reference / (std::string("quant_cases_") + name + "_packed.npy"));
        const NpyArray scales = readNpy(reference / (std::string("quant_cases_") + name + "_scales.npy"));
        const NpyArray biases = readNpy(reference / (std::string("quant_cases_") + name + "_biases.npy"));
        const NpyArray dequantized = readNpy(reference / (std::string("quant_cases_") + name + "_dequantized.npy"));
        // 5 rows of 128 values at 4 bits, in groups of 64, give 2 groups per row. That is 10
        // scales and 10 biases, and 128 × 4 / 32 = 16 packed words per row.
        const QuantizedStorage q = quantizeAffine(input.floats.data(), 5, 128, 4, 64, rounding);
        for (std::size_t i = 0; i < q.weight.size(); ++i)
            EXPECT_EQ(std::int64_t(q.weight[i]), packed.integers[i]) << "word " << i;
        for (std::size_t i = 0; i < q.scales.size(); ++i) {
            EXPECT_EQ(bf16ToFloat(q.scales[i]), scales.floats[i]) << "scale " << i;
            EXPECT_EQ(bf16ToFloat(q.biases[i]), biases.floats[i]) << "bias " << i;
        }
        const MatrixView view = q.view();
        std::vector<float> row(128);
        for (std::int64_t r = 0; r < 5; ++r) {
            dequantizeRow(view, r, row.data());
            for (std::int64_t c = 0; c < 128; ++c)
                EXPECT_EQ(row[std::size_t(c)], dequantized.floats[std::size_t(r * 128 + c)])
                    << "row " << r << " col " << c;
        }
    }
}

TEST(TestQuantization, testRoundTripStaysWithinOneStepForEverySetting)
{
    for (int bits : {4, 8}) {
        for (int groupSize : {32, 64, 128}) {
            const std::int64_t rows = 5, cols = 256;
            const std::vector<float> values
                = runtime_test::randomFloats(std::size_t(rows * cols), std::uint32_t(bits * 1000 + groupSize));
            const QuantizedStorage q = quantizeAffine(values.data(), rows, cols, bits, groupSize);
            const MatrixView view = q.view();
            EXPECT_EQ(view.wordsPerRow(), cols * bits / 32);
            std::vector<float> row(static_cast<std::size_t>(cols));
            for (std::int64_t r = 0; r < rows; ++r) {
                dequantizeRow(view, r, row.data());
                for (std::int64_t c = 0; c < cols; ++c) {
                    // g indexes groups row by row. With 256 columns in groups of 64, row 1 column
                    // 70 is group 1 * 4 + 1 = 5.
                    const std::size_t g = std::size_t(r * (cols / groupSize) + c / groupSize);
                    const float scale = std::fabs(bf16ToFloat(q.scales[g]));
                    const float bias = std::fabs(bf16ToFloat(q.biases[g]));
                    // One step, plus the bf16 rounding (2^-9 relative) of bias and of scale · q.
                    const float bound = 1.01f * scale + std::ldexp(bias + float((1 << bits) - 1) * scale, -8);
                    EXPECT_LE(std::fabs(row[std::size_t(c)] - values[std::size_t(r * cols + c)]), bound)
                        << "bits " << bits << " group " << groupSize << " row " << r << " col " << c;
                }
            }
        }
    }
}

TEST(TestQuantization, testBfloat16Rounding)
{
    EXPECT_EQ(floatToBf16(1.0f), 0x3f80);
    EXPECT_EQ(bf16ToFloat(0x3f80), 1.0f);
    // 1 + 2^-8 is halfway between two bf16 values: ties go to even.
    EXPECT_EQ(floatToBf16(1.00390625f), 0x3f80);
    // 1.01171875 is 1 + 1.5 · 2^-7, halfway between 0x3f81 and 0x3f82, so the tie goes to the even
    // 0x3f82.
    EXPECT_EQ(floatToBf16(1.01171875f), 0x3f82);
    EXPECT_TRUE(std::isnan(bf16ToFloat(floatToBf16(std::nanf("")))));
    EXPECT_EQ(f16ToFloat(0x3c00), 1.0f);
    EXPECT_EQ(f16ToFloat(0xc000), -2.0f);
    // 0x0001 is the smallest subnormal half-precision value, 2^-24.
    EXPECT_EQ(f16ToFloat(0x0001), std::ldexp(1.0f, -24));
    EXPECT_TRUE(std::isinf(f16ToFloat(0x7c00)));
}

#include "RuntimeTestSupport.h"

#include "DType.h"
#include "Kernels/Matmul.h"
#include "Quantization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace vr;

namespace {

constexpr float kSentinel = 12345.0f;

// Float to IEEE half for values well inside its normal range (the test's weights).
std::uint16_t floatToHalf(float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const int exponent = int((bits >> 23) & 0xff) - 127 + 15;
    return exponent <= 0 ? std::uint16_t(sign)
                         : std::uint16_t(sign | (std::uint32_t(exponent) << 10) | ((bits >> 13) & 0x3ff));
}

struct DenseCase
{
    std::int64_t rows, cols, m;
    DType type;
    std::int64_t rowStride; // of the weights; ≥ cols
    const char* what;
};

std::string describe(const DenseCase& c, unsigned threads)
{
    return std::string(c.what) + ": rows " + std::to_string(c.rows) + " cols " + std::to_string(c.cols) + " m "
        + std::to_string(c.m) + " " + std::string(dtypeName(c.type)) + ", " + std::to_string(threads) + " threads";
}

} // namespace

// The vectorised dense product at shapes that cross its blocking: weights in several groups of
// panels, depth blocks of unequal length, row blocks with a remainder of every tile height, a
// partial last panel, columns that are not a multiple of eight, weights with a row stride. Each
// output is checked against a double-precision product within a few float32 roundings of its
// terms' magnitude, so one missing or doubled block shows, and the result does not depend on
// the number of threads.
TEST(TestDenseMatmul, testBlockedProductsMatchTheReferenceAtEveryEdge)
{
    if (!isaSupported(IsaLevel::Avx2))
        GTEST_SKIP() << "no AVX2 on this processor";
    const std::vector<DenseCase> cases {
        {1000, 1152, 200, DType::BF16, 1152, "two groups of panels, five depth blocks, a partial row block"},
        {37, 520, 7, DType::F16, 520, "three depth blocks, one tile of six and one of one"},
        {50, 263, 197, DType::F32, 263, "a column tail of seven, five rows past two row blocks"},
        {17, 4309, 10, DType::BF16, 4320, "seventeen depth blocks, one row in the last panel, strided weights"},
        {4100, 24, 4, DType::BF16, 24, "a single short depth block, many panels, the fewest rows"},
        {40, 96, 393, DType::F16, 100, "three row blocks, a remainder of three"},
    };
    std::uint32_t seed = 500;
    for (const DenseCase& c : cases) {
        ++seed;
        const std::vector<float> values = runtime_test::randomFloats(std::size_t(c.rows * c.rowStride), seed, 0.05f);
        std::vector<std::uint16_t> halves;
        MatrixView w;
        if (c.type == DType::F32) {
            w = MatrixView::dense(values.data(), c.rows, c.cols, c.rowStride);
        } else {
            for (float v : values)
                halves.push_back(c.type == DType::BF16 ? floatToBf16(v) : floatToHalf(v));
            w = MatrixView::denseBf16(halves.data(), c.rows, c.cols, c.rowStride);
            w.dtype = c.type;
        }
        const std::int64_t ldx = c.cols + 5;
        std::vector<float> x = runtime_test::randomFloats(std::size_t(c.m * ldx), seed + 1000);
        x[std::size_t(ldx + 3)] = 40.0f; // an outlier, as real activations have

        std::vector<double> expected(std::size_t(c.m * c.rows)), magnitude(expected.size());
        std::vector<float> row(std::size_t(c.cols));
        for (std::int64_t r = 0; r < c.rows; ++r) {
            dequantizeRow(w, r, row.data());
            for (std::int64_t i = 0; i < c.m; ++i) {
                double sum = 0, absolute = 0;
                for (std::int64_t k = 0; k < c.cols; ++k) {
                    const double term = double(row[std::size_t(k)]) * double(x[std::size_t(i * ldx + k)]);
                    sum += term;
                    absolute += std::fabs(term);
                }
                expected[std::size_t(i * c.rows + r)] = sum;
                magnitude[std::size_t(i * c.rows + r)] = absolute;
            }
        }

        std::vector<float> first;
        for (unsigned threads : {1u, 5u}) {
            ThreadPool pool(threads);
            BufferCache cache;
            for (Precision precision : {Precision::Exact, Precision::Fast}) {
                const ComputeContext context {&pool, &cache, IsaLevel::Avx2, precision};
                const std::int64_t ldy = c.rows + 3;
                std::vector<float> y(std::size_t(c.m * ldy), kSentinel);
                matmul(context, w, x.data(), ldx, c.m, y.data(), ldy);
                int wrong = 0;
                for (std::int64_t i = 0; i < c.m; ++i) {
                    for (std::int64_t r = 0; r < c.rows; ++r) {
                        const std::size_t e = std::size_t(i * c.rows + r);
                        const double error = std::fabs(double(y[std::size_t(i * ldy + r)]) - expected[e]);
                        if (!(error <= 1e-5 * magnitude[e] + 1e-30) && wrong++ < 3)
                            ADD_FAILURE() << describe(c, threads) << ": y[" << i << ", " << r << "] "
                                          << y[std::size_t(i * ldy + r)] << " against " << expected[e];
                    }
                    for (std::int64_t r = c.rows; r < ldy; ++r)
                        ASSERT_EQ(y[std::size_t(i * ldy + r)], kSentinel)
                            << describe(c, threads) << ": wrote past row " << i;
                }
                EXPECT_EQ(wrong, 0) << describe(c, threads);
                if (first.empty())
                    first = y;
                else
                    EXPECT_EQ(y, first) << describe(c, threads) << ": differs from the first run";
            }
        }
    }
}

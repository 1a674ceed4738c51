// Speed of the runtime's kernels as ratios measured in one run:
//   memory bandwidth (read-only sum, triad) over at least 2 GiB with the same threads;
//   4-bit matrix × vector for the 8B decoder's shapes as achieved bytes/s ÷ read bandwidth;
//   4-bit matrix × matrix (M = 512) and BF16 matrix × matrix for the vision tower (M = 2,304)
//   as GFLOP/s beside OpenBLAS's float32 product on the same shape and threads.
// Usage: BenchmarkRuntimeKernels [--quick] [threads…]   (default: 1, 2 and all cores)
#include "Kernels/Matmul.h"
#include "Quantization.h"
#include "Support/Options.h"
#include "Support/Timing.h"

#include <cblas.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vr;
using bench::randomFloats;
using bench::timeBest;

namespace {

struct Bandwidth
{
    double read; // bytes/s
    double triad; // bytes/s (two reads, one write)
};

Bandwidth measureBandwidth(ThreadPool& pool, std::size_t bytes)
{
    const std::size_t words = bytes / 8;
    std::vector<std::uint64_t> data(words);
    pool.parallelFor(std::int64_t(words), 1 << 20, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t i = b; i < e; ++i)
            data[std::size_t(i)] = std::uint64_t(i);
    });
    // Chunks of 4 MiB from a shared counter, as the kernels split their work: on a busy machine a
    // thread that loses its core then holds up one chunk, not a fixed share of the array.
    constexpr std::int64_t kChunkWords = std::int64_t(1) << 19;
    std::vector<std::uint64_t> partial(std::size_t((std::int64_t(words) + kChunkWords - 1) / kChunkWords));
    volatile std::uint64_t sink = 0;
    const double read = timeBest(3, [&] {
        pool.parallelFor(std::int64_t(words), kChunkWords, [&](std::int64_t begin, std::int64_t end) {
            std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            for (std::int64_t i = begin; i + 4 <= end; i += 4) {
                s0 += data[std::size_t(i)];
                s1 += data[std::size_t(i + 1)];
                s2 += data[std::size_t(i + 2)];
                s3 += data[std::size_t(i + 3)];
            }
            partial[std::size_t(begin / kChunkWords)] = s0 + s1 + s2 + s3;
        });
        for (std::uint64_t value : partial)
            sink = sink + value;
    });
    // Triad a = b + s · c over three arrays of a third each.
    const std::size_t floats = bytes / 3 / 4;
    std::vector<float> a(floats), b(floats, 1.0f), c(floats, 2.0f);
    const double triad = timeBest(3, [&] {
        pool.parallelFor(std::int64_t(floats), kChunkWords, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i)
                a[std::size_t(i)] = b[std::size_t(i)] + 3.0f * c[std::size_t(i)];
        });
    });
    return {double(words * 8) / read, double(floats * 12) / triad};
}

// A 4-bit matrix with random codes and plausible scales; the values do not matter for speed.
QuantizedStorage randomQuantized(std::int64_t rows, std::int64_t cols, std::mt19937& generator)
{
    QuantizedStorage q;
    q.rows = rows;
    q.cols = cols;
    q.bits = 4;
    q.groupSize = 64;
    q.weight.resize(std::size_t(rows * cols / 8));
    for (auto& word : q.weight)
        word = std::uint32_t(generator());
    q.scales.assign(std::size_t(rows * cols / 64), floatToBf16(0.01f));
    q.biases.assign(std::size_t(rows * cols / 64), floatToBf16(-0.08f));
    return q;
}

void setBlasThreads(unsigned threads)
{
    openblas_set_num_threads(int(threads));
}

struct Shape
{
    std::int64_t rows, cols; // W [outputs, inputs]
    const char* name;
};

} // namespace

int main(int argc, char** argv)
{
    const unsigned cores = availableCores();
    const bench::KernelOptions options = bench::parseKernelOptions(argc, argv, {1, 2, cores});
    const bool quick = options.quick;
    const std::vector<unsigned>& threadCounts = options.threadCounts;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("cores %u, kernels %s, avx512bf16 %s\n", cores, std::string(isaName(bestIsaLevel())).c_str(),
        cpuFeatures().avx512bf16 ? "yes" : "no");

    std::mt19937 generator(20261215);
    std::printf("seed 20261215\n");
    const std::vector<Shape> decoderShapes {{12288, 4096, "gate/up 12288x4096"}, {4096, 12288, "down 4096x12288"},
        {4096, 4096, "q/o 4096x4096"}, {1024, 4096, "k/v 1024x4096"}, {151936, 4096, "lm_head 151936x4096"}};
    const std::vector<Shape> visionShapes {{3456, 1152, "qkv 3456x1152"}, {1152, 1152, "proj 1152x1152"},
        {4304, 1152, "fc1 4304x1152"}, {1152, 4304, "fc2 1152x4304"}};

    // Matrix × vector cycles through copies of each matrix totalling at least 256 MiB, so that
    // the weights come from memory, not from a last-level cache that could hold one copy.
    std::vector<std::vector<QuantizedStorage>> quantized;
    for (const Shape& s : decoderShapes) {
        const std::size_t bytes = std::size_t(s.rows * s.cols / 2 + s.rows * s.cols / 64 * 4);
        const std::size_t copies = std::max<std::size_t>(1, ((std::size_t(256) << 20) + bytes - 1) / bytes);
        quantized.emplace_back();
        for (std::size_t c = 0; c < copies; ++c)
            quantized.back().push_back(randomQuantized(s.rows, s.cols, generator));
    }

    for (unsigned threads : threadCounts) {
        ThreadPool pool(threads);
        BufferCache cache;
        const ComputeContext context {&pool, &cache, bestIsaLevel(), Precision::Fast};
        setBlasThreads(threads);
        std::printf("\n== %u thread%s ==\n", threads, threads == 1 ? "" : "s");
        const Bandwidth bandwidth = measureBandwidth(pool, std::size_t(quick ? 1 : 2) << 30 | (std::size_t(64) << 20));
        std::printf("bandwidth: read %.1f GB/s, triad %.1f GB/s\n", bandwidth.read / 1e9, bandwidth.triad / 1e9);

        std::printf("4-bit matrix x vector (bytes/s / read bandwidth, goal >= 0.8 with all threads)\n");
        for (std::size_t s = 0; s < decoderShapes.size(); ++s) {
            const std::vector<QuantizedStorage>& copies = quantized[s];
            const MatrixView first = copies[0].view();
            const std::vector<float> x = randomFloats(std::size_t(first.cols), generator);
            std::vector<float> y(std::size_t(first.rows));
            std::size_t next = 0;
            auto run = [&] {
                const MatrixView w = copies[next++ % copies.size()].view();
                matmul(context, w, x.data(), w.cols, 1, y.data(), w.rows);
            };
            for (std::size_t c = 0; c < copies.size(); ++c)
                run();
            const double seconds = timeBest(std::max<int>(quick ? 3 : 10, int(copies.size())), run);
            const double bytes = double(copies[0].weight.size() * 4 + copies[0].scales.size() * 4);
            std::printf("  %-22s %8.3f ms  %6.1f GB/s  ratio %.2f\n", decoderShapes[s].name, seconds * 1e3,
                bytes / seconds / 1e9, bytes / seconds / bandwidth.read);
        }

        std::printf("4-bit matrix x matrix, M = 512 (GFLOP/s beside OpenBLAS sgemm, goal >= 1.5x)\n");
        const std::int64_t m = 512;
        for (std::size_t s = 0; s < decoderShapes.size(); ++s) {
            if (quick && decoderShapes[s].rows > 100000)
                continue; // the head, whose prefill is one row
            const MatrixView w = quantized[s][0].view();
            const std::vector<float> x = randomFloats(std::size_t(m * w.cols), generator);
            std::vector<float> y(std::size_t(m * w.rows));
            const double flops = 2.0 * double(m) * double(w.rows) * double(w.cols);
            const double ours = timeBest(3, [&] { matmul(context, w, x.data(), w.cols, m, y.data(), w.rows); });
            std::vector<float> dense(std::size_t(w.rows * w.cols));
            for (std::int64_t r = 0; r < w.rows; r += 97)
                dequantizeRow(w, r, dense.data() + r * w.cols); // the values do not matter; touch the pages
            const double blas = timeBest(3, [&] {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(m), int(w.rows), int(w.cols), 1.0f, x.data(),
                    int(w.cols), dense.data(), int(w.cols), 0.0f, y.data(), int(w.rows));
            });
            std::printf("  %-22s ours %7.1f GFLOP/s  OpenBLAS %7.1f GFLOP/s  ratio %.2f\n", decoderShapes[s].name,
                flops / ours / 1e9, flops / blas / 1e9, blas / ours);
        }

        std::printf("BF16 matrix x matrix, M = 2304 (GFLOP/s beside OpenBLAS sgemm, goal >= 1x)\n");
        const std::int64_t patches = 2304;
        for (const Shape& shape : visionShapes) {
            std::vector<float> values = randomFloats(std::size_t(shape.rows * shape.cols), generator);
            std::vector<std::uint16_t> weights(values.size());
            for (std::size_t i = 0; i < values.size(); ++i)
                weights[i] = floatToBf16(values[i] * 0.02f);
            const MatrixView w = MatrixView::denseBf16(weights.data(), shape.rows, shape.cols);
            const std::vector<float> x = randomFloats(std::size_t(patches * shape.cols), generator);
            std::vector<float> y(std::size_t(patches * shape.rows));
            const double flops = 2.0 * double(patches) * double(shape.rows) * double(shape.cols);
            const double ours = timeBest(3, [&] { matmul(context, w, x.data(), w.cols, patches, y.data(), w.rows); });
            const double blas = timeBest(3, [&] {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(patches), int(shape.rows), int(shape.cols),
                    1.0f, x.data(), int(shape.cols), values.data(), int(shape.cols), 0.0f, y.data(), int(shape.rows));
            });
            std::printf("  %-22s ours %7.1f GFLOP/s  OpenBLAS %7.1f GFLOP/s  ratio %.2f\n", shape.name,
                flops / ours / 1e9, flops / blas / 1e9, blas / ours);
        }
    }
    return 0;
}

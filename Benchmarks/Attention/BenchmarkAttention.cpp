// Speed of attention at the model's shapes, as ratios measured in one run: the runtime's kernels
// beside the same attention done unfused with OpenBLAS on the same threads (prefill and the vision
// tower in GFLOP/s, decoding in milliseconds per token).
// Usage: BenchmarkAttention [--quick] [threads…]   (default: 2 and all cores)
#include "Kernels/Activations.h"
#include "Kernels/Attention.h"
#include "Kernels/KVCache.h"
#include "Support/Options.h"
#include "Support/Timing.h"
#include "ThreadPool.h"

#include <cblas.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace vr;
using bench::randomFloats;
using bench::timeBest;

namespace {

// Attention at the model's shapes: the decoder's prefill (650 new tokens, 32 query heads over 8
// key-value heads of 128, causal; bfloat16 cache in Fast, float32 in Exact) and the vision tower's
// one segment (2,304 tokens, 16 heads of 72). GFLOP/s count 4 · queries · keys · headDim · heads,
// halved when causal, beside the same attention done unfused with OpenBLAS (per head: scores by
// sgemm, softmax, values by sgemm, all keys: its causal half is not skipped).
void benchmarkAttention(ThreadPool& pool, BufferCache& cache, bool quick, std::mt19937& generator)
{
    std::printf("attention (GFLOP/s beside unfused OpenBLAS sgemm + softmax + sgemm)\n");
    struct Case
    {
        const char* name;
        AttentionShape shape;
        std::int64_t tokens;
        bool causal;
        Precision precision;
    };
    const Case cases[] {
        {"prefill 650, bf16 cache", {32, 8, 128, 1.0f / std::sqrt(128.0f)}, 650, true, Precision::Fast},
        {"prefill 650, f32 cache", {32, 8, 128, 1.0f / std::sqrt(128.0f)}, 650, true, Precision::Exact},
        {"vision 2304, 16 x 72", {16, 16, 72, 1.0f / std::sqrt(72.0f)}, 2304, false, Precision::Fast},
    };
    for (const Case& c : cases) {
        const AttentionShape& shape = c.shape;
        const ComputeContext context {&pool, &cache, bestIsaLevel(), c.precision};
        const std::int64_t qWidth = shape.queryHeads * shape.headDim, kvWidth = shape.kvHeads * shape.headDim;
        const std::vector<float> q = randomFloats(std::size_t(c.tokens * qWidth), generator);
        const std::vector<float> k = randomFloats(std::size_t(c.tokens * kvWidth), generator);
        const std::vector<float> v = randomFloats(std::size_t(c.tokens * kvWidth), generator);
        std::vector<float> out(std::size_t(c.tokens * qWidth));
        const int repeats = quick ? 2 : 5;
        double ours = 0;
        if (c.causal) {
            KVCache kv(1, shape.kvHeads, shape.headDim,
                c.precision == Precision::Fast ? KVCache::Element::BFloat16 : KVCache::Element::Float32);
            kv.append(0, k.data(), kvWidth, v.data(), kvWidth, c.tokens);
            ours = timeBest(repeats,
                [&] { causalAttention(context, shape, q.data(), qWidth, c.tokens, kv, 0, out.data(), qWidth); });
        } else {
            const std::int64_t bounds[] {0, c.tokens};
            ours = timeBest(repeats, [&] {
                segmentAttention(context, shape, q.data(), k.data(), v.data(), qWidth, bounds, out.data(), qWidth);
            });
        }
        const std::int64_t group = shape.queryHeads / shape.kvHeads;
        std::vector<float> scores(std::size_t(c.tokens * c.tokens));
        const double blas = timeBest(repeats, [&] {
            for (std::int64_t h = 0; h < shape.queryHeads; ++h) {
                const std::int64_t kvOffset = h / group * shape.headDim;
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(c.tokens), int(c.tokens), int(shape.headDim),
                    shape.scale, q.data() + h * shape.headDim, int(qWidth), k.data() + kvOffset, int(kvWidth), 0.0f,
                    scores.data(), int(c.tokens));
                pool.parallelFor(c.tokens, 16, [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t t = begin; t < end; ++t)
                        softmaxScaledRow(scores.data() + t * c.tokens, c.causal ? t + 1 : c.tokens, c.tokens, 1.0f);
                });
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(c.tokens), int(shape.headDim), int(c.tokens),
                    1.0f, scores.data(), int(c.tokens), v.data() + kvOffset, int(kvWidth), 0.0f,
                    out.data() + h * shape.headDim, int(qWidth));
            }
        });
        const double flops = 4.0 * double(c.tokens) * double(c.tokens) * double(shape.headDim)
            * double(shape.queryHeads) * (c.causal ? 0.5 : 1.0);
        std::printf("  %-24s ours %7.1f GFLOP/s (%7.2f ms)  OpenBLAS %7.1f GFLOP/s  ratio %.2f\n", c.name,
            flops / ours / 1e9, ours * 1e3, flops / blas / 1e9, blas / ours);
    }
}

// Decoding: one token's attention in each of the decoder's 36 layers, against a bfloat16 cache
// (Fast) of 800 and 2,000 keys, in milliseconds per token and the cache's bytes read per second,
// beside the same attention done unfused with OpenBLAS on a float32 copy of the cache (per
// key-value head: the scores of its four query heads by sgemm, softmax, values by sgemm). Every
// layer's cache is read once per token, so the caches come from memory, as when decoding.
void benchmarkDecodingAttention(ThreadPool& pool, BufferCache& cache, bool quick, std::mt19937& generator)
{
    std::printf("decoding attention, 36 layers (ms per token beside unfused OpenBLAS on a float32 cache)\n");
    const AttentionShape shape {32, 8, 128, 1.0f / std::sqrt(128.0f)};
    constexpr std::int64_t kLayers = 36;
    const ComputeContext context {&pool, &cache, bestIsaLevel(), Precision::Fast};
    const std::int64_t qWidth = shape.queryHeads * shape.headDim, kvWidth = shape.kvHeads * shape.headDim;
    const std::int64_t group = shape.queryHeads / shape.kvHeads;
    for (const std::int64_t keys : {std::int64_t(800), std::int64_t(2000)}) {
        const std::vector<float> q = randomFloats(std::size_t(qWidth), generator);
        const std::vector<float> k = randomFloats(std::size_t(keys * kvWidth), generator);
        const std::vector<float> v = randomFloats(std::size_t(keys * kvWidth), generator);
        KVCache kv(kLayers, shape.kvHeads, shape.headDim, KVCache::Element::BFloat16);
        std::vector<std::vector<float>> floatKeys, floatValues; // OpenBLAS's copies, one per layer
        for (std::int64_t layer = 0; layer < kLayers; ++layer) {
            kv.append(layer, k.data(), kvWidth, v.data(), kvWidth, keys);
            floatKeys.push_back(k);
            floatValues.push_back(v);
        }
        std::vector<float> out(static_cast<std::size_t>(qWidth));
        const int repeats = quick ? 3 : 10;
        const double ours = timeBest(repeats, [&] {
            for (std::int64_t layer = 0; layer < kLayers; ++layer)
                causalAttention(context, shape, q.data(), qWidth, 1, kv, layer, out.data(), qWidth);
        });
        std::vector<float> scores(std::size_t(group * keys));
        const double blas = timeBest(repeats, [&] {
            for (std::int64_t layer = 0; layer < kLayers; ++layer) {
                for (std::int64_t kvHead = 0; kvHead < shape.kvHeads; ++kvHead) {
                    const std::int64_t offset = kvHead * shape.headDim;
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(group), int(keys), int(shape.headDim),
                        shape.scale, q.data() + group * offset, int(shape.headDim),
                        floatKeys[std::size_t(layer)].data() + offset, int(kvWidth), 0.0f, scores.data(), int(keys));
                    for (std::int64_t h = 0; h < group; ++h)
                        softmaxScaledRow(scores.data() + h * keys, keys, keys, 1.0f);
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(group), int(shape.headDim), int(keys),
                        1.0f, scores.data(), int(keys), floatValues[std::size_t(layer)].data() + offset, int(kvWidth),
                        0.0f, out.data() + group * offset, int(shape.headDim));
                }
            }
        });
        const double bytes = double(kLayers * keys * kvWidth * 2) * double(sizeof(std::uint16_t));
        std::printf("  %4" PRId64
                    " keys, bf16 cache   ours %7.2f ms (%5.1f GB/s of cache)  OpenBLAS %7.2f ms  ratio %.2f\n",
            keys, ours * 1e3, bytes / ours / 1e9, blas * 1e3, blas / ours);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned cores = availableCores();
    const bench::KernelOptions options = bench::parseKernelOptions(argc, argv, {2, cores});
    const bool quick = options.quick;
    const std::vector<unsigned>& threadCounts = options.threadCounts;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("cores %u, kernels %s\n", cores, std::string(isaName(bestIsaLevel())).c_str());
    std::mt19937 generator(20261215);
    std::printf("seed 20261215\n");
    for (unsigned threads : threadCounts) {
        ThreadPool pool(threads);
        BufferCache cache;
        openblas_set_num_threads(int(threads));
        std::printf("\n== %u thread%s ==\n", threads, threads == 1 ? "" : "s");
        benchmarkAttention(pool, cache, quick, generator);
        benchmarkDecodingAttention(pool, cache, quick, generator);
    }
    return 0;
}

// Speed of the dense matrix products of the vision tower (BF16 weights, float32 activations), as
// ratios measured in one run: each shape's GFLOP/s beside OpenBLAS's float32 product on the same
// shape and threads, and the whole tower's products (27 blocks, the patch embedding, four mergers)
// added up from them. With --folder, also the vision tower of that model folder on a 768 × 768
// image, as the application runs it (Precision::Fast), in seconds and TFLOP/s.
// Usage: BenchmarkDenseProducts [--folder PATH [--tower-only]] [--repeats N] [threads…]   (default: 1 and all cores)
#include "Kernels/Matmul.h"
#include "ModelTokenizer.h"
#include "Qwen3VL/Conversation.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace vr;

namespace {

using Clock = std::chrono::steady_clock;

double processSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// The best of `repeats` runs: wall seconds, and the processor seconds of that run. On a shared
// machine the threads lose their cores now and then; flops per processor second are what a core
// does while it runs the product.
struct Timing
{
    double wall = 1e30;
    double processor = 0;
};

Timing timeBest(int repeats, const std::function<void()>& body)
{
    Timing best;
    for (int r = 0; r < repeats; ++r) {
        const double cpuStart = processSeconds();
        const auto start = Clock::now();
        body();
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        if (wall < best.wall)
            best = {wall, processSeconds() - cpuStart};
    }
    return best;
}

struct Shape
{
    std::int64_t rows, cols, m; // W [outputs, inputs], x [m, inputs]
    double perTower; // how many products of this shape one encode makes
    const char* name;
};

std::vector<float> randomFloats(std::size_t n, std::mt19937& generator, float scale = 1.0f)
{
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> out(n);
    for (float& v : out)
        v = uniform(generator);
    return out;
}

RgbaImage randomImage(std::int64_t side, std::mt19937& generator)
{
    RgbaImage image {side, side, std::vector<std::uint8_t>(std::size_t(side * side * 4))};
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = i % 4 == 3 ? 255 : std::uint8_t(byte(generator));
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    std::filesystem::path folder;
    int repeats = 3;
    bool towerOnly = false;
    std::vector<unsigned> threadCounts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc)
            folder = argv[++i];
        else if (std::strcmp(argv[i], "--tower-only") == 0)
            towerOnly = true;
        else if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc)
            repeats = std::max(1, std::stoi(argv[++i]));
        else
            threadCounts.push_back(unsigned(std::stoul(argv[i])));
    }
    if (threadCounts.empty())
        threadCounts = {1, availableCores()};
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("kernels %s, avx512bf16 %s, seed 20261217\n", std::string(isaName(bestIsaLevel())).c_str(),
        cpuFeatures().avx512bf16 ? "yes" : "no");

    // The tower at 768 × 768: 2,304 patches, 576 merged tokens.
    const std::vector<Shape> shapes {{1152, 1536, 2304, 1, "patch 1152x1536"}, {3456, 1152, 2304, 27, "qkv 3456x1152"},
        {1152, 1152, 2304, 27, "proj 1152x1152"}, {4304, 1152, 2304, 27, "fc1 4304x1152"},
        {1152, 4304, 2304, 27, "fc2 1152x4304"}, {4608, 4608, 576, 4, "merger 4608x4608"},
        {4096, 4608, 576, 4, "merger 4096x4608"}};
    std::mt19937 generator(20261217);
    for (unsigned threads : threadCounts) {
        ThreadPool pool(threads);
        BufferCache cache;
        openblas_set_num_threads(int(threads));
        std::printf("\n== %u thread%s ==\n", threads, threads == 1 ? "" : "s");
        double ourTower = 0, blasTower = 0, ourProcessor = 0, blasProcessor = 0, towerFlops = 0;
        for (const Shape& shape : shapes) {
            if (towerOnly)
                break;
            const std::vector<float> values = randomFloats(std::size_t(shape.rows * shape.cols), generator, 0.02f);
            std::vector<std::uint16_t> weights(values.size());
            for (std::size_t i = 0; i < values.size(); ++i)
                weights[i] = floatToBf16(values[i]);
            const MatrixView w = MatrixView::denseBf16(weights.data(), shape.rows, shape.cols);
            const std::vector<float> x = randomFloats(std::size_t(shape.m * shape.cols), generator);
            std::vector<float> y(std::size_t(shape.m * shape.rows));
            const double flops = 2.0 * double(shape.m) * double(shape.rows) * double(shape.cols);
            const ComputeContext context {&pool, &cache, bestIsaLevel(), Precision::Fast};
            const Timing ours
                = timeBest(repeats, [&] { matmul(context, w, x.data(), w.cols, shape.m, y.data(), w.rows); });
            const Timing blas = timeBest(repeats, [&] {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(shape.m), int(shape.rows), int(shape.cols),
                    1.0f, x.data(), int(shape.cols), values.data(), int(shape.cols), 0.0f, y.data(), int(shape.rows));
            });
            ourTower += shape.perTower * ours.wall;
            blasTower += shape.perTower * blas.wall;
            ourProcessor += shape.perTower * ours.processor;
            blasProcessor += shape.perTower * blas.processor;
            towerFlops += shape.perTower * flops;
            std::printf("  %-18s M %4lld  ours %6.1f GFLOP/s (%5.1f per core-second)  OpenBLAS %6.1f (%5.1f)  "
                        "ours/OpenBLAS %.2f (%.2f per core-second)\n",
                shape.name, static_cast<long long>(shape.m), flops / ours.wall / 1e9, flops / ours.processor / 1e9,
                flops / blas.wall / 1e9, flops / blas.processor / 1e9, blas.wall / ours.wall,
                blas.processor / ours.processor);
        }
        if (!towerOnly)
            std::printf("  the tower's products: ours %.2f s (%.1f GFLOP/s, %.1f per core-second), OpenBLAS %.2f s, "
                        "ours/OpenBLAS %.2f (%.2f per core-second)\n",
                ourTower, towerFlops / ourTower / 1e9, towerFlops / ourProcessor / 1e9, blasTower, blasTower / ourTower,
                blasProcessor / ourProcessor);

        if (!folder.empty()) {
            LibraryTokenizerLoader loader;
            auto model = ModelContainer::load(folder, loader, {threads, Precision::Fast});
            const RgbaImage image = randomImage(768, generator);
            Timing best;
            double flops = 0;
            for (int r = 0; r < std::min(repeats, 2); ++r) {
                model->dropImageCache();
                std::shared_ptr<const VisionFeatures> features;
                const Timing run = timeBest(1, [&] { features = model->encodeImage(image, ImageSize {768, 768}, {}); });
                best = run.wall < best.wall ? run : best;
                flops = model->visionEncoder().flops(features->gridT, features->gridH, features->gridW);
            }
            std::printf("  vision tower 768x768: %.2f s, %.2f processor seconds (%.3f TFLOP/s, %.1f GFLOP per "
                        "core-second)\n",
                best.wall, best.processor, flops / best.wall / 1e12, flops / best.processor / 1e9);
        }
    }
    return 0;
}

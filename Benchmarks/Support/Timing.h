#pragma once

// Small helpers the kernel benchmarks share.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <random>
#include <vector>

namespace bench {

// Best of `repeats` runs, in seconds: on a shared machine the best run is the one least disturbed.
inline double timeBest(int repeats, const std::function<void()>& body)
{
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        body();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// `count` values drawn from a normal distribution of deviation `scale`.
inline std::vector<float> randomFloats(std::size_t count, std::mt19937& generator, float scale = 1.0f)
{
    std::normal_distribution<float> distribution(0.0f, scale);
    std::vector<float> out(count);
    for (float& v : out)
        v = distribution(generator);
    return out;
}

} // namespace bench

/*
 * Shared helpers for the runtime tests. They provide the fixture paths, which come from a path the
 * build defines as a macro, and a macro that skips a test when the tiny model's weights are
 * missing. They also provide seeded normal random data and two error measures. Both measures stop
 * at the first non-finite actual value and return infinity, so NaN or Inf always fails a tolerance
 * check.
 */
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace runtime_test {

inline std::filesystem::path fixtures()
{
    return PICTOQUILL_FIXTURES;
}
inline std::filesystem::path tinyModel()
{
    return fixtures() / "qwen3-vl-tiny";
}

// Skips the calling test when the reference fixtures are not beside the repository.
#define SKIP_WITHOUT_FIXTURES()                                                                                        \
    do {                                                                                                               \
        if (!std::filesystem::exists(runtime_test::tinyModel() / "model.safetensors"))                                 \
            GTEST_SKIP() << "reference fixtures not found at " << runtime_test::tinyModel();                           \
    } while (false)

inline std::vector<float> randomFloats(std::size_t count, std::uint32_t seed, float scale = 1.0f)
{
    // A fixed seed repeats the same values with the same standard library.
    // std::normal_distribution's algorithm is implementation-defined, though, so values may differ
    // between libraries.
    std::mt19937 generator(seed);
    std::normal_distribution<float> distribution(0.0f, scale);
    std::vector<float> out(count);
    for (float& value : out)
        value = distribution(generator);
    return out;
}

// Normalised mean squared error, as the kernel tests of ggml measure it; NaN/Inf count as failure.
inline double nmse(const float* expected, const float* actual, std::size_t count)
{
    // Error is the sum of squared differences, and energy is the sum of squared expected values.
    // For expected {1, 2} and actual {1, 3}, that is 1 over 5, giving 0.2.
    double error = 0, energy = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Only the actual values are checked for finiteness; the expected ones are taken as given.
        if (!std::isfinite(actual[i]))
            return INFINITY;
        const double difference = double(expected[i]) - double(actual[i]);
        error += difference * difference;
        energy += double(expected[i]) * double(expected[i]);
    }
    // When all expected values are zero, the plain squared error is returned, so the comparison
    // becomes absolute.
    return energy > 0 ? error / energy : error;
}

inline double maxAbsDifference(const float* expected, const float* actual, std::size_t count)
{
    double worst = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(actual[i]))
            return INFINITY;
        // Keeps the largest absolute difference; expected {1, 2} against actual {1.5, 2} gives
        // 0.5.
        worst = std::max(worst, std::fabs(double(expected[i]) - double(actual[i])));
    }
    return worst;
}

} // namespace runtime_test

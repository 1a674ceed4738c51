/*
 * Helpers shared by the model tests: paths into the tiny model's reference folder, loading its
 * .npy arrays, and an element-wise comparison of float buffers that EXPECT_CLOSE turns into gtest
 * expectations. compare walks both buffers once and reports the largest absolute difference and
 * where it occurs, stopping at the first non-finite actual value.
 */
#pragma once

#include "Npy.h"
#include "Qwen3VL/ImageProcessing.h"
#include "RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace model_test {

using runtime_test::tinyModel;

inline std::filesystem::path reference()
{
    return tinyModel() / "reference";
}

inline NpyArray load(const std::string& name)
{
    return readNpy(reference() / (name + ".npy"));
}

// Decodes a PNG as the engine does (Qt, straight-alpha RGBA bytes).
vr::RgbaImage decodePng(const std::filesystem::path& file);

struct Difference
{
    double maxAbs = 0;
    // Stays -1 while no difference exceeds zero, so identical buffers report index -1.
    std::int64_t worstIndex = -1;
    bool finite = true;
};

inline Difference compare(const float* expected, const float* actual, std::size_t count)
{
    Difference d;
    for (std::size_t i = 0; i < count; ++i) {
        // Only the actual side is checked; a NaN in the expected buffer gives a NaN difference,
        // which never exceeds maxAbs and so is passed over.
        if (!std::isfinite(actual[i])) {
            d.finite = false;
            d.worstIndex = std::int64_t(i);
            return d;
        }
        const double diff = std::fabs(double(expected[i]) - double(actual[i]));
        if (diff > d.maxAbs) {
            d.maxAbs = diff;
            d.worstIndex = std::int64_t(i);
        }
    }
    return d;
}

// Activations and logits of a float32 engine against the float32 reference.
inline constexpr double kActivationTolerance = 1e-4;

// The do/while(false) makes the macro one statement after an if. `what` is streamed, so it may be
// a chain such as "decoder layer " << l.
#define EXPECT_CLOSE(expected, actual, count, tolerance, what)                                                         \
    do {                                                                                                               \
        const auto difference = model_test::compare((expected), (actual), (count));                                    \
        EXPECT_TRUE(difference.finite) << what << ": non-finite value at " << difference.worstIndex;                   \
        EXPECT_LE(difference.maxAbs, (tolerance))                                                                      \
            << what << ": worst at index " << difference.worstIndex << " of " << (count);                              \
    } while (false)

} // namespace model_test

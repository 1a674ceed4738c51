#include "Qwen3VL/Generation.h"
#include "ThreadPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Greedy picks scan the logits on the pool's threads, in parts: the pick must still be the first
// index of the largest value, wherever the parts begin and end.
TEST(Argmax, PoolPicksTheFirstLargestAcrossItsParts)
{
    struct Case
    {
        const char* name;
        std::size_t size;
        std::vector<std::size_t> peaks; // indices holding the largest value
        std::size_t expected;
    };
    const Case cases[] = {
        {"one value", 1, {0}, 0},
        {"one part", 8192, {8191}, 8191},
        {"a second part of one", 8193, {8192}, 8192},
        {"a tie across parts", 152000, {8192 * 7 + 5, 8191, 150000}, 8191},
        {"the last of a vocabulary", 151936, {151935}, 151935},
        {"the first of a vocabulary", 151936, {0, 151935}, 0},
        {"all equal", 40000, {}, 0},
    };
    vr::ThreadPool pool(4);
    for (const Case& c : cases) {
        std::vector<float> logits(c.size);
        for (std::size_t i = 0; i < c.size; ++i)
            logits[i] = c.peaks.empty() ? 1.0f : std::sin(float(i)) - 2.0f;
        for (const std::size_t peak : c.peaks)
            logits[peak] = 5.0f;
        EXPECT_EQ(vr::argmax(logits, &pool), std::int32_t(c.expected)) << c.name;
        EXPECT_EQ(vr::argmax(logits), std::int32_t(c.expected)) << c.name << ", on one thread";
    }
    std::vector<float> unset(100000, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(vr::argmax(unset, &pool), 0);
}

} // namespace

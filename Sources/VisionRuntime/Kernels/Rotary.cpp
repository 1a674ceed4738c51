/*
 * Builds the inverse-frequency table for rotary embeddings and rotates every head of each token in
 * place, using cos and sin rows that the caller supplies per token.
 */
#include "Kernels/Rotary.h"

#include <cmath>

namespace vr {

std::vector<float> rotaryInverseFrequencies(double theta, std::int64_t dim)
{
    std::vector<float> out(std::size_t(dim / 2));
    for (std::int64_t i = 0; i < dim / 2; ++i) {
        // For example, dim = 128 and i = 3 give an exponent of 6 / 128; an odd dim drops its last
        // entry, because dim / 2 truncates.
        const float exponent = float(2 * i) / float(dim);
        out[std::size_t(i)] = 1.0f / std::pow(float(theta), exponent);
    }
    return out;
}

void applyRotary(float* x, std::int64_t ldx, std::int64_t tokens, std::int64_t heads, std::int64_t headDim,
    const float* cos, const float* sin, std::int64_t rotaryDim)
{
    const std::int64_t half = rotaryDim / 2;
    for (std::int64_t t = 0; t < tokens; ++t) {
        const float* c = cos + t * half;
        const float* s = sin + t * half;
        for (std::int64_t h = 0; h < heads; ++h) {
            float* v = x + t * ldx + h * headDim;
            for (std::int64_t i = 0; i < half; ++i) {
                // Both halves are read before either is written, so each pair (i, i + half) turns
                // as one vector.
                const float a = v[i];
                const float b = v[i + half];
                v[i] = a * c[i] - b * s[i];
                v[i + half] = b * c[i] + a * s[i];
            }
        }
    }
}

} // namespace vr

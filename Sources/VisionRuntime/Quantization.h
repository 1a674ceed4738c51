#pragma once

#include "DType.h"
#include "ModelConfig.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vr {

class ModelWeights;
struct TensorView;

// The weight operand of a matrix product, W [rows = outputs, cols = inputs], row-major, never
// copied: it points into a mapped file (or into a test's own arrays).
//
// Dense: `dtype` is F32, BF16 or F16; row r starts `rowStride` elements after row r-1.
// Quantized (bits != 0): MLX affine, `data` holds uint32 words [rows, cols · bits / 32]; element j
// of a word sits in bits [bits·j, bits·(j+1)); `scales` and `biases` are [rows, cols / groupSize]
// of `scaleType` (BF16, F16 or F32); W[r, c] = scale[r, c / g] · q[r, c] + bias[r, c / g].
struct MatrixView
{
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    DType dtype = DType::F32;
    const std::byte* data = nullptr;
    std::int64_t rowStride = 0; // dense only; elements

    int bits = 0;
    int groupSize = 0;
    DType scaleType = DType::BF16;
    const std::byte* scales = nullptr;
    const std::byte* biases = nullptr;

    bool quantized() const { return bits != 0; }
    std::int64_t wordsPerRow() const { return cols * bits / 32; }
    std::int64_t groupsPerRow() const { return groupSize ? cols / groupSize : 0; }

    static MatrixView dense(const float* values, std::int64_t rows, std::int64_t cols, std::int64_t rowStride = 0);
    static MatrixView denseBf16(
        const std::uint16_t* values, std::int64_t rows, std::int64_t cols, std::int64_t rowStride = 0);
};

// The weight of module `prefix` (e.g. "language_model.model.layers.0.mlp.up_proj"): quantized
// exactly when "<prefix>.scales" exists, then with the settings of `quantization` (group size and
// bits; the shapes of weight, scales and biases must agree with them); otherwise the dense
// "<prefix>.weight" must be 2-D F32/BF16/F16. Throws ModelFileError naming the tensor.
MatrixView loadMatrix(
    const ModelWeights& weights, std::string_view prefix, const std::optional<QuantizationConfig>& quantization);

// "<prefix>.bias" as floats, or an empty vector when the module has none; checked against `size`.
std::vector<float> loadBias(const ModelWeights& weights, std::string_view prefix, std::int64_t size);

// W[row, c] for c in [0, cols), as float32 (exact for the affine formula in float32).
void dequantizeRow(const MatrixView& matrix, std::int64_t row, float* out);

// MLX's affine quantizer, for tests and benchmarks. The Apple GPU kernel (which converted the
// models on the hub) rounds halves away from zero and starts the group maximum at 0; MLX's CPU
// path rounds half to even and uses the true maximum.
enum class QuantizerRounding { Gpu, Cpu };

struct QuantizedStorage
{
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    int bits = 0;
    int groupSize = 0;
    std::vector<std::uint32_t> weight;
    std::vector<std::uint16_t> scales; // bf16
    std::vector<std::uint16_t> biases; // bf16

    MatrixView view() const;
};

// `values` is [rows, cols] float32 (normally bf16 values widened); cols must be a multiple of
// groupSize; bits 4 or 8; groupSize 32, 64 or 128.
QuantizedStorage quantizeAffine(const float* values, std::int64_t rows, std::int64_t cols, int bits, int groupSize,
    QuantizerRounding rounding = QuantizerRounding::Gpu);

} // namespace vr

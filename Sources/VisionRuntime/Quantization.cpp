/*
 * Describes weight matrices as MatrixView values: either dense floating-point rows, or MLX
 * affine-quantized U32 words with per-group scales and biases. Tensor types and shapes are checked
 * against the quantization settings. A quantized row can be expanded back to floats, and float
 * matrices can be quantized into an owned QuantizedStorage. loadMatrix chooses the quantized path
 * when a ".scales" tensor exists, and throws when the configuration says otherwise. Views hold
 * only pointers, so they must not outlive the tensors or storage they point into.
 */
#include "Quantization.h"

#include "RuntimeError.h"
#include "SafeTensors.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace vr {

namespace {

std::string inQuotes(std::string_view text)
{
    return "\u201c" + std::string(text) + "\u201d";
}

[[noreturn]] void failTensor(const TensorView& tensor, const std::string& what)
{
    throw ModelFileError("The model tensor " + inQuotes(tensor.name) + " " + what + ".");
}

bool isFloat(DType type)
{
    return type == DType::BF16 || type == DType::F16 || type == DType::F32;
}

} // namespace

MatrixView MatrixView::dense(const float* values, std::int64_t rows, std::int64_t cols, std::int64_t rowStride)
{
    MatrixView view;
    view.rows = rows;
    view.cols = cols;
    view.dtype = DType::F32;
    view.data = reinterpret_cast<const std::byte*>(values);
    // A stride of zero means tightly packed rows: dense(v, 3, 5) gets a stride of 5.
    view.rowStride = rowStride ? rowStride : cols;
    return view;
}

MatrixView MatrixView::denseBf16(
    const std::uint16_t* values, std::int64_t rows, std::int64_t cols, std::int64_t rowStride)
{
    // Built through dense so the stride rule is shared; only the type and pointer are replaced.
    MatrixView view = dense(nullptr, rows, cols, rowStride);
    view.dtype = DType::BF16;
    view.data = reinterpret_cast<const std::byte*>(values);
    return view;
}

MatrixView loadMatrix(
    const ModelWeights& weights, std::string_view prefix, const std::optional<QuantizationConfig>& quantization)
{
    const std::string base(prefix);
    const TensorView& weight = weights.get(base + ".weight");
    const TensorView* scales = weights.find(base + ".scales");
    MatrixView view;
    // With no scales, the stored float matrix is used in place, its rows packed one after another.
    if (!scales) {
        if (weight.rank() != 2 || !isFloat(weight.dtype))
            failTensor(weight, "is not a two-dimensional floating-point matrix");
        view.rows = weight.shape[0];
        view.cols = weight.shape[1];
        view.dtype = weight.dtype;
        view.data = weight.data;
        view.rowStride = view.cols;
        return view;
    }
    // The tensors say quantized but the configuration says not, so the loader refuses to guess
    // bits or a group size.
    if (!quantization)
        failTensor(*scales, "belongs to a layer the configuration leaves unquantized");
    // get rather than find, so a quantized layer without biases is an error.
    const TensorView& biases = weights.get(base + ".biases");
    const int bits = quantization->bits;
    const int groupSize = quantization->groupSize;
    if (weight.dtype != DType::U32 || weight.rank() != 2)
        failTensor(weight, "is quantized but not a two-dimensional U32 matrix");
    if (!isFloat(scales->dtype) || scales->rank() != 2)
        failTensor(*scales, "is not a two-dimensional floating-point matrix");
    if (biases.dtype != scales->dtype || biases.shape != scales->shape)
        failTensor(biases, "does not match the type and shape of its scales");
    const std::int64_t rows = weight.shape[0];
    // Each U32 word packs 32 / bits values: a [4096, 512] weight at 4 bits holds 512 · 8 = 4096
    // columns.
    const std::int64_t cols = weight.shape[1] * 32 / bits;
    // Scales need one column per group: 4096 columns in groups of 64 need 64. A zero width is
    // rejected.
    if (scales->shape[0] != rows || scales->shape[1] * groupSize != cols || cols == 0)
        failTensor(*scales,
            "has the shape [" + std::to_string(scales->shape[0]) + ", " + std::to_string(scales->shape[1])
                + "], which does not fit its weight with " + std::to_string(bits) + " bits and groups of "
                + std::to_string(groupSize));
    view.rows = rows;
    view.cols = cols;
    view.dtype = DType::U32;
    view.data = weight.data;
    view.bits = bits;
    view.groupSize = groupSize;
    view.scaleType = scales->dtype;
    view.scales = scales->data;
    view.biases = biases.data;
    return view;
}

std::vector<float> loadBias(const ModelWeights& weights, std::string_view prefix, std::int64_t size)
{
    const TensorView* bias = weights.find(std::string(prefix) + ".bias");
    // An empty vector stands for a layer without a bias.
    if (!bias)
        return {};
    if (bias->rank() != 1 || bias->shape[0] != size)
        failTensor(*bias, "does not have " + std::to_string(size) + " entries");
    return toFloatVector(*bias);
}

void dequantizeRow(const MatrixView& m, std::int64_t row, float* out)
{
    if (!m.quantized()) {
        loadAsFloats(m.dtype, m.data, row * m.rowStride, m.cols, out);
        return;
    }
    // Column c sits in word c / perWord, slot c % perWord. At 4 bits (8 per word, mask 15), column
    // 13 is word 1, slot 5, shifted by 20 bits, and falls in group 0.
    const std::int64_t words = m.wordsPerRow();
    const std::int64_t groups = m.groupsPerRow();
    const int perWord = 32 / m.bits;
    const std::uint32_t mask = (1u << m.bits) - 1u;
    for (std::int64_t w = 0; w < words; ++w) {
        // Read with loadUnaligned, so the packed words need no 4-byte alignment.
        const auto word = loadUnaligned<std::uint32_t>(m.data, row * words + w);
        for (int j = 0; j < perWord; ++j) {
            const std::int64_t c = w * perWord + j;
            const std::int64_t g = c / m.groupSize;
            const float scale = loadAsFloat(m.scaleType, m.scales, row * groups + g);
            const float bias = loadAsFloat(m.scaleType, m.biases, row * groups + g);
            out[c] = scale * float((word >> (m.bits * j)) & mask) + bias;
        }
    }
}

// Points into this object's vectors, so it is valid only while they live unchanged. Scales and
// biases here are always BF16.
MatrixView QuantizedStorage::view() const
{
    MatrixView view;
    view.rows = rows;
    view.cols = cols;
    view.dtype = DType::U32;
    view.data = reinterpret_cast<const std::byte*>(weight.data());
    view.bits = bits;
    view.groupSize = groupSize;
    view.scaleType = DType::BF16;
    view.scales = reinterpret_cast<const std::byte*>(scales.data());
    view.biases = reinterpret_cast<const std::byte*>(biases.data());
    return view;
}

QuantizedStorage quantizeAffine(
    const float* values, std::int64_t rows, std::int64_t cols, int bits, int groupSize, QuantizerRounding rounding)
{
    // Only 4 or 8 bits with groups of 32, 64 or 128 are accepted, and the columns must divide into
    // whole groups.
    if ((bits != 4 && bits != 8) || (groupSize != 32 && groupSize != 64 && groupSize != 128) || cols % groupSize != 0)
        throw RuntimeError("These quantization settings are not supported.");
    QuantizedStorage out;
    out.rows = rows;
    out.cols = cols;
    out.bits = bits;
    out.groupSize = groupSize;
    const std::int64_t groups = cols / groupSize;
    const int perWord = 32 / bits;
    // Zeroed because each quantized value is OR'd into its slot.
    out.weight.assign(std::size_t(rows * cols / perWord), 0);
    out.scales.resize(std::size_t(rows * groups));
    out.biases.resize(std::size_t(rows * groups));
    const float levels = float((1 << bits) - 1);
    // std::round rounds halves away from zero. std::nearbyint follows the current rounding mode,
    // by default halves to even.
    auto round = [rounding](float v) { return rounding == QuantizerRounding::Gpu ? std::round(v) : std::nearbyint(v); };
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t g = 0; g < groups; ++g) {
            const float* w = values + r * cols + g * groupSize;
            // In Gpu mode the maximum starts at 0, so a group of negative values still counts 0 as
            // its top.
            float wMax = rounding == QuantizerRounding::Gpu ? 0.0f : w[0];
            float wMin = w[0];
            for (int i = 0; i < groupSize; ++i) {
                wMax = std::max(wMax, w[i]);
                wMin = std::min(wMin, w[i]);
            }
            // 4 bits over [-0.3, 1.2] gives 1.5 / 15 = 0.1. The 1e-7 floor keeps a constant group
            // from dividing by zero.
            float scale = std::max((wMax - wMin) / levels, 1e-7f);
            const bool minDominates = std::fabs(wMin) > std::fabs(wMax);
            const float edge = minDominates ? wMin : wMax;
            if (!minDominates)
                scale = -scale;
            // The larger-magnitude edge is fitted to q = 0 exactly. For max 1.2: scale -0.1, q0 =
            // -12, scale = 1.2 / -12 = -0.1, bias = 1.2. Then 1.2 maps to 0 and -0.3 maps to 15.
            // If the edge rounds to 0, bias stays 0.
            const float q0 = round(edge / scale);
            float bias = 0.0f;
            if (q0 != 0.0f) {
                scale = edge / q0;
                bias = edge;
            }
            for (int i = 0; i < groupSize; ++i) {
                // Clamped to [0, levels] and packed in the same word and slot layout that
                // dequantizeRow reads.
                const float q = std::clamp(round((w[i] - bias) / scale), 0.0f, levels);
                const std::int64_t c = g * groupSize + i;
                out.weight[std::size_t(r * cols / perWord + c / perWord)] |= std::uint32_t(q) << (bits * (c % perWord));
            }
            // Scale and bias are stored rounded to BF16, so dequantized values carry that rounding
            // as well.
            out.scales[std::size_t(r * groups + g)] = floatToBf16(scale);
            out.biases[std::size_t(r * groups + g)] = floatToBf16(bias);
        }
    }
    return out;
}

} // namespace vr

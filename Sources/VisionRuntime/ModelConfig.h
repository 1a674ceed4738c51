#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// MLX affine quantization of one layer: w = scale · q + bias per group of `groupSize` inputs.
struct QuantizationConfig
{
    int groupSize = 64;
    int bits = 4;
    std::string mode = "affine";
};

// The "quantization" section of config.json: defaults plus per-layer entries keyed by module path
// (an object overriding group size / bits, or false for a layer left unquantized).
struct QuantizationSection
{
    QuantizationConfig defaults;
    std::map<std::string, std::optional<QuantizationConfig>, std::less<>> overrides;

    // The settings for the module at `path` (e.g. "language_model.model.layers.0.mlp.down_proj");
    // none when the section marks it unquantized.
    std::optional<QuantizationConfig> forModule(std::string_view path) const;
};

struct RopeScaling
{
    std::string type = "default";
    std::vector<int> mropeSection; // [t, h, w] frequency counts
    bool mropeInterleaved = false;
};

struct TextConfig
{
    std::int64_t vocabSize = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t numHiddenLayers = 0;
    std::int64_t numAttentionHeads = 0;
    std::int64_t numKeyValueHeads = 0;
    std::int64_t headDim = 0;
    std::int64_t maxPositionEmbeddings = 0;
    std::string hiddenAct = "silu";
    double rmsNormEps = 1e-6;
    double ropeTheta = 10000.0;
    RopeScaling ropeScaling;
    bool attentionBias = false;
    bool tieWordEmbeddings = false;
};

struct VisionConfig
{
    std::int64_t depth = 0;
    std::int64_t hiddenSize = 0;
    std::int64_t intermediateSize = 0;
    std::int64_t numHeads = 0;
    std::int64_t inChannels = 3;
    std::int64_t patchSize = 16;
    std::int64_t spatialMergeSize = 2;
    std::int64_t temporalPatchSize = 2;
    std::int64_t outHiddenSize = 0;
    std::int64_t numPositionEmbeddings = 0;
    std::string hiddenAct = "gelu_pytorch_tanh";
    std::vector<std::int64_t> deepstackVisualIndexes;
};

// config.json of a Qwen3-VL model in the MLX layout.
struct ModelConfig
{
    std::string modelType;
    TextConfig text;
    VisionConfig vision;
    std::optional<QuantizationSection> quantization; // none: nothing is quantized
    std::int64_t imageTokenId = -1;
    std::int64_t videoTokenId = -1;
    std::int64_t visionStartTokenId = -1;
    std::int64_t visionEndTokenId = -1;
    bool tieWordEmbeddings = false;
};

struct PreprocessorConfig
{
    std::int64_t minPixels = 0; // size.shortest_edge
    std::int64_t maxPixels = 0; // size.longest_edge
    std::int64_t patchSize = 16;
    std::int64_t temporalPatchSize = 2;
    std::int64_t mergeSize = 2;
    std::vector<double> imageMean;
    std::vector<double> imageStd;
};

struct GenerationConfig
{
    std::vector<std::int64_t> eosTokenIds;
    std::optional<std::int64_t> bosTokenId;
    std::optional<std::int64_t> padTokenId;
};

// Each reader throws ModelFileError naming the file and the field that is missing or wrong.
ModelConfig readModelConfig(const std::filesystem::path& file);
PreprocessorConfig readPreprocessorConfig(const std::filesystem::path& file);
GenerationConfig readGenerationConfig(const std::filesystem::path& file);

// The same, from text (for tests); `fileName` names the source in errors.
ModelConfig parseModelConfig(std::string_view json, std::string_view fileName = "config.json");
PreprocessorConfig parsePreprocessorConfig(
    std::string_view json, std::string_view fileName = "preprocessor_config.json");
GenerationConfig parseGenerationConfig(std::string_view json, std::string_view fileName = "generation_config.json");

} // namespace vr

#pragma once

#include "ModelConfig.h"
#include "Quantization.h"
#include "SafeTensors.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace vr {

// Everything about a Qwen3-VL folder that is not a tensor: config.json, preprocessor_config.json
// and generation_config.json.
struct Qwen3VLHyperparameters
{
    ModelConfig model;
    PreprocessorConfig preprocessor;
    GenerationConfig generation;

    // Reads the three files; a config.json whose model_type is not Qwen3-VL fails with a sentence
    // naming the type it has. Throws ModelFileError.
    static Qwen3VLHyperparameters read(const std::filesystem::path& folder);
    // Checks the relations the forward pass relies on (head sizes, merge factors, ...).
    void validate() const;
};

// A linear layer: the weight points into the mapped file; the bias (when present) is a small copy.
struct Linear
{
    MatrixView weight; // [out, in]
    std::vector<float> bias; // [out] or empty
};

// A LayerNorm or RMSNorm: small copies as float.
struct Norm
{
    std::vector<float> weight;
    std::vector<float> bias; // empty for RMSNorm
};

struct VisionBlockWeights
{
    Norm norm1, norm2; // LayerNorm [hidden]
    Linear qkv; // [3 · hidden, hidden], rows q then k then v
    Linear proj; // [hidden, hidden]
    Linear fc1; // [intermediate, hidden]
    Linear fc2; // [hidden, intermediate]
};

struct PatchMergerWeights
{
    bool normAfterShuffle = false; // DeepStack mergers normalise the concatenated 2×2 window
    Norm norm; // [hidden] or [hidden · merge²]
    Linear fc1; // [hidden · merge², hidden · merge²]
    Linear fc2; // [outHidden, hidden · merge²]
};

struct VisionWeights
{
    // Conv3d with kernel = stride = [temporal, patch, patch] as a matrix over one patch whose
    // values are ordered [time][y][x][channel] (the file's channels-last layout):
    // [hidden, temporal · patch · patch · channels].
    Linear patchEmbed;
    const TensorView* positionEmbedding = nullptr; // [numPositionEmbeddings, hidden], a square grid
    std::int64_t positionGridSide = 0;
    std::vector<VisionBlockWeights> blocks;
    PatchMergerWeights merger;
    std::vector<PatchMergerWeights> deepstackMergers; // in deepstack_visual_indexes order
};

struct DecoderLayerWeights
{
    Norm inputNorm, postAttentionNorm; // RMSNorm [hidden]
    Linear q, k, v, o; // q [heads · headDim, hidden], k/v [kvHeads · headDim, hidden], o [hidden, heads · headDim]
    Norm qNorm, kNorm; // RMSNorm [headDim]
    Linear gate, up, down; // gate/up [intermediate, hidden], down [hidden, intermediate]
};

struct TextWeights
{
    MatrixView embedTokens; // [vocab, hidden], looked up row by row
    std::vector<DecoderLayerWeights> layers;
    Norm finalNorm;
    MatrixView lmHead; // [vocab, hidden]
};

// The weights of a Qwen3-VL folder, mapped: matrices are views into the safetensors files held
// by `files`, so they stay valid as long as this object.
struct Qwen3VLWeights
{
    ModelWeights files;
    VisionWeights vision;
    TextWeights text;

    // Opens the shards and checks every tensor the model uses against the hyperparameters.
    static Qwen3VLWeights load(const std::filesystem::path& folder, const Qwen3VLHyperparameters& hyper);
};

} // namespace vr

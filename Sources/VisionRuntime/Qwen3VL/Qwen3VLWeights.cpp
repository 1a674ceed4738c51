/*
 * Reads a Qwen3-VL model folder's JSON settings, checks that they agree, and binds the opened
 * weight tensors into the vision tower and text decoder structures. read checks the architecture
 * first, then reads the model, preprocessor and, when present, generation settings and validates
 * them; load takes those hyperparameters, and every shape it demands comes from them. Each tensor
 * goes through a small loader (norm, linear, merger) that checks its shape and throws
 * ModelFileError naming the tensor. The returned Qwen3VLWeights carries the opened files alongside
 * the loaded structures.
 */
#include "Qwen3VL/Qwen3VLWeights.h"

#include "RuntimeError.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace vr {

namespace {

// Wraps a name in typographic quotes for user-facing messages.
std::string inQuotes(std::string_view text)
{
    return "\u201c" + std::string(text) + "\u201d";
}

// Never returns, so callers need no code after a failed check.
[[noreturn]] void failConfig(const std::string& what)
{
    throw ModelFileError("The model file \u201cconfig.json\u201d is not usable: " + what + ".");
}

// The architecture is checked before the rest of the file is read, so that a folder of another
// model names its type instead of a missing field.
void checkArchitecture(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        throw ModelFileError("The model file \u201cconfig.json\u201d couldn\u2019t be read.");
    std::stringstream text;
    text << stream.rdbuf();
    // Parsing with exceptions disabled yields a discarded value on malformed text, which becomes a
    // ModelFileError instead of a parser exception.
    const nlohmann::json root = nlohmann::json::parse(text.str(), nullptr, false);
    if (root.is_discarded() || !root.is_object())
        failConfig("it is not a JSON object");
    const auto type = root.find("model_type");
    // A missing or non-string model_type raises a plain RuntimeError rather than ModelFileError.
    if (type == root.end() || !type->is_string())
        throw RuntimeError(
            "The model folder doesn\u2019t say which kind of model it holds, so it can\u2019t be loaded.");
    const std::string name = type->get<std::string>();
    if (name != "qwen3_vl")
        throw RuntimeError("The model folder holds a model of type " + inQuotes(name)
            + ", which this app can\u2019t run; it runs Qwen3-VL models only.");
}

// A norm's weight must be one-dimensional with exactly `size` entries; the bias is loaded only
// when asked for.
Norm loadNorm(const ModelWeights& files, const std::string& prefix, std::int64_t size, bool withBias)
{
    Norm norm;
    const TensorView& weight = files.get(prefix + ".weight");
    if (weight.rank() != 1 || weight.shape[0] != size)
        throw ModelFileError("The model tensor " + inQuotes(weight.name) + " has the wrong shape.");
    norm.weight = toFloatVector(weight);
    if (withBias)
        norm.bias = loadBias(files, prefix, size);
    return norm;
}

// Example message: a q_proj weight that is 2048 × 1024 where 4096 × 1024 is needed names both
// shapes.
void checkShape(const MatrixView& matrix, std::string_view name, std::int64_t rows, std::int64_t cols)
{
    if (matrix.rows != rows || matrix.cols != cols)
        throw ModelFileError("The model tensor " + inQuotes(std::string(name) + ".weight") + " is "
            + std::to_string(matrix.rows) + " \u00d7 " + std::to_string(matrix.cols) + " instead of "
            + std::to_string(rows) + " \u00d7 " + std::to_string(cols) + ".");
}

// Each module asks the quantization section for its own settings; a null section loads the matrix
// with no quantization settings at all, which is what the mergers pass.
Linear loadLinear(const ModelWeights& files, const std::string& prefix, std::int64_t rows, std::int64_t cols,
    const std::optional<QuantizationSection>& quantization, bool withBias)
{
    Linear linear;
    linear.weight = loadMatrix(files, prefix, quantization ? quantization->forModule(prefix) : std::nullopt);
    checkShape(linear.weight, prefix, rows, cols);
    if (withBias) {
        linear.bias = loadBias(files, prefix, rows);
        // An empty bias vector counts as a missing tensor.
        if (linear.bias.empty())
            throw ModelFileError("The model tensor " + inQuotes(prefix + ".bias") + " is missing.");
    }
    return linear;
}

PatchMergerWeights loadMerger(
    const ModelWeights& files, const std::string& prefix, const VisionConfig& v, bool normAfterShuffle)
{
    // Width after merging merge × merge patches, e.g. 1024 · 2 · 2 = 4096.
    const std::int64_t merged = v.hiddenSize * v.spatialMergeSize * v.spatialMergeSize;
    PatchMergerWeights merger;
    merger.normAfterShuffle = normAfterShuffle;
    // The main merger normalises each patch before the shuffle (hiddenSize wide); the DeepStack
    // mergers normalise after it (merged width).
    merger.norm = loadNorm(files, prefix + ".norm", normAfterShuffle ? merged : v.hiddenSize, true);
    merger.fc1 = loadLinear(files, prefix + ".linear_fc1", merged, merged, std::nullopt, true);
    merger.fc2 = loadLinear(files, prefix + ".linear_fc2", v.outHiddenSize, merged, std::nullopt, true);
    return merger;
}

} // namespace

Qwen3VLHyperparameters Qwen3VLHyperparameters::read(const std::filesystem::path& folder)
{
    // The architecture check runs before readModelConfig, so a folder of another model type fails
    // with its type named.
    checkArchitecture(folder / "config.json");
    Qwen3VLHyperparameters hyper;
    hyper.model = readModelConfig(folder / "config.json");
    hyper.preprocessor = readPreprocessorConfig(folder / "preprocessor_config.json");
    // generation_config.json is optional; without it hyper.generation keeps its default.
    if (std::filesystem::exists(folder / "generation_config.json"))
        hyper.generation = readGenerationConfig(folder / "generation_config.json");
    hyper.validate();
    return hyper;
}

void Qwen3VLHyperparameters::validate() const
{
    const TextConfig& t = model.text;
    const VisionConfig& v = model.vision;
    // Rejects an odd text head dimension.
    if (t.headDim % 2 != 0)
        failConfig("the text head dimension is odd");
    // Parsed as (hiddenSize / numHeads) % 4; e.g. 1152 / 16 = 72 passes.
    if (v.hiddenSize / v.numHeads % 4 != 0)
        failConfig("the vision head dimension is not a multiple of four");
    if (t.ropeScaling.mropeSection.size() != 3)
        failConfig("the field \u201cmrope_section\u201d does not have three entries");
    if (v.hiddenAct != "gelu_pytorch_tanh")
        failConfig("the vision activation " + inQuotes(v.hiddenAct) + " is not supported");
    if (t.hiddenAct != "silu")
        failConfig("the text activation " + inQuotes(t.hiddenAct) + " is not supported");
    // Each DeepStack feature needs a decoder layer, so there can be no more of them than layers.
    if (std::int64_t(v.deepstackVisualIndexes.size()) > t.numHiddenLayers)
        failConfig("there are more DeepStack features than decoder layers");
    // The image token must be a valid row of the vocabulary, in [0, vocabSize).
    if (model.imageTokenId < 0 || model.imageTokenId >= t.vocabSize)
        failConfig("the image token is missing or outside the vocabulary");
    // patchify builds rows from the preprocessor's sizes, so they must equal the vision tower's or
    // the patch embedding would receive rows of the wrong width.
    if (preprocessor.patchSize != v.patchSize || preprocessor.mergeSize != v.spatialMergeSize
        || preprocessor.temporalPatchSize != v.temporalPatchSize)
        throw ModelFileError(
            "The model file \u201cpreprocessor_config.json\u201d does not match the vision tower\u2019s patches.");
    // The position table must be a square grid, e.g. 2304 entries give side 48; load recomputes
    // the side the same way.
    const std::int64_t side = std::int64_t(std::lround(std::sqrt(double(v.numPositionEmbeddings))));
    if (side * side != v.numPositionEmbeddings)
        failConfig("the vision position embeddings do not form a square grid");
}

Qwen3VLWeights Qwen3VLWeights::load(const std::filesystem::path& folder, const Qwen3VLHyperparameters& hyper)
{
    Qwen3VLWeights weights {ModelWeights::open(folder), {}, {}};
    const ModelWeights& files = weights.files;
    const VisionConfig& v = hyper.model.vision;
    const TextConfig& t = hyper.model.text;
    const auto& quantization = hyper.model.quantization;

    // Vision tower: never quantized in these conversions, but a quantized layer would load too.
    VisionWeights& vision = weights.vision;
    {
        const TensorView& conv = files.get("vision_tower.patch_embed.proj.weight");
        // The convolution weight is stored as [hidden, time, y, x, channel].
        const std::vector<std::int64_t> shape {
            v.hiddenSize, v.temporalPatchSize, v.patchSize, v.patchSize, v.inChannels};
        if (conv.shape != shape || (conv.dtype != DType::BF16 && conv.dtype != DType::F16 && conv.dtype != DType::F32))
            throw ModelFileError(
                "The model tensor \u201cvision_tower.patch_embed.proj.weight\u201d has the wrong shape "
                "or type.");
        // The weight is reused as a matrix without reshaping: each output channel's kernel becomes
        // one row of time · patch · patch · channel values, taking the tensor's data and dtype
        // directly.
        const std::int64_t cols = v.temporalPatchSize * v.patchSize * v.patchSize * v.inChannels;
        vision.patchEmbed.weight.rows = v.hiddenSize;
        vision.patchEmbed.weight.cols = cols;
        vision.patchEmbed.weight.dtype = conv.dtype;
        vision.patchEmbed.weight.data = conv.data;
        vision.patchEmbed.weight.rowStride = cols;
        vision.patchEmbed.bias = loadBias(files, "vision_tower.patch_embed.proj", v.hiddenSize);
        if (vision.patchEmbed.bias.empty())
            throw ModelFileError("The model tensor \u201cvision_tower.patch_embed.proj.bias\u201d is missing.");
    }
    {
        const TensorView& table = files.get("vision_tower.pos_embed.weight");
        if (table.rank() != 2 || table.shape[0] != v.numPositionEmbeddings || table.shape[1] != v.hiddenSize
            || (table.dtype != DType::BF16 && table.dtype != DType::F16 && table.dtype != DType::F32))
            throw ModelFileError(
                "The model tensor \u201cvision_tower.pos_embed.weight\u201d has the wrong shape or type.");
        // Keeps a pointer to the tensor held by the opened files rather than a converted copy.
        vision.positionEmbedding = &table;
        vision.positionGridSide = std::int64_t(std::lround(std::sqrt(double(v.numPositionEmbeddings))));
    }
    // One block per depth step, each with biased norms and linears, loaded in block order.
    for (std::int64_t b = 0; b < v.depth; ++b) {
        const std::string prefix = "vision_tower.blocks." + std::to_string(b);
        VisionBlockWeights block;
        block.norm1 = loadNorm(files, prefix + ".norm1", v.hiddenSize, true);
        block.norm2 = loadNorm(files, prefix + ".norm2", v.hiddenSize, true);
        block.qkv = loadLinear(files, prefix + ".attn.qkv", 3 * v.hiddenSize, v.hiddenSize, quantization, true);
        block.proj = loadLinear(files, prefix + ".attn.proj", v.hiddenSize, v.hiddenSize, quantization, true);
        block.fc1 = loadLinear(files, prefix + ".mlp.linear_fc1", v.intermediateSize, v.hiddenSize, quantization, true);
        block.fc2 = loadLinear(files, prefix + ".mlp.linear_fc2", v.hiddenSize, v.intermediateSize, quantization, true);
        vision.blocks.push_back(std::move(block));
    }
    vision.merger = loadMerger(files, "vision_tower.merger", v, false);
    // One DeepStack merger per entry of deepstackVisualIndexes, numbered from 0.
    for (std::size_t k = 0; k < v.deepstackVisualIndexes.size(); ++k)
        vision.deepstackMergers.push_back(
            loadMerger(files, "vision_tower.deepstack_merger_list." + std::to_string(k), v, true));

    // Text decoder.
    TextWeights& text = weights.text;
    // Loads a bias-free linear and keeps only its matrix, so the embedding and output head follow
    // the same quantization lookup as other layers.
    auto matrix = [&](const std::string& prefix, std::int64_t rows, std::int64_t cols) {
        return loadLinear(files, prefix, rows, cols, quantization, false).weight;
    };
    text.embedTokens = matrix("language_model.model.embed_tokens", t.vocabSize, t.hiddenSize);
    // With fewer key-value heads, k and v are narrower than q; e.g. 16 heads · 128 = 2048 rows for
    // q, 8 heads · 128 = 1024 for k and v.
    const std::int64_t qRows = t.numAttentionHeads * t.headDim;
    const std::int64_t kvRows = t.numKeyValueHeads * t.headDim;
    for (std::int64_t l = 0; l < t.numHiddenLayers; ++l) {
        const std::string prefix = "language_model.model.layers." + std::to_string(l);
        DecoderLayerWeights layer;
        layer.inputNorm = loadNorm(files, prefix + ".input_layernorm", t.hiddenSize, false);
        layer.postAttentionNorm = loadNorm(files, prefix + ".post_attention_layernorm", t.hiddenSize, false);
        layer.q = loadLinear(files, prefix + ".self_attn.q_proj", qRows, t.hiddenSize, quantization, t.attentionBias);
        layer.k = loadLinear(files, prefix + ".self_attn.k_proj", kvRows, t.hiddenSize, quantization, t.attentionBias);
        layer.v = loadLinear(files, prefix + ".self_attn.v_proj", kvRows, t.hiddenSize, quantization, t.attentionBias);
        layer.o = loadLinear(files, prefix + ".self_attn.o_proj", t.hiddenSize, qRows, quantization, t.attentionBias);
        // q_norm and k_norm act on one head at a time, so their width is headDim.
        layer.qNorm = loadNorm(files, prefix + ".self_attn.q_norm", t.headDim, false);
        layer.kNorm = loadNorm(files, prefix + ".self_attn.k_norm", t.headDim, false);
        layer.gate
            = loadLinear(files, prefix + ".mlp.gate_proj", t.intermediateSize, t.hiddenSize, quantization, false);
        layer.up = loadLinear(files, prefix + ".mlp.up_proj", t.intermediateSize, t.hiddenSize, quantization, false);
        layer.down
            = loadLinear(files, prefix + ".mlp.down_proj", t.hiddenSize, t.intermediateSize, quantization, false);
        text.layers.push_back(std::move(layer));
    }
    text.finalNorm = loadNorm(files, "language_model.model.norm", t.hiddenSize, false);
    // The output head reuses the embedding matrix only when tying is requested and no separate
    // lm_head tensor exists; a present lm_head tensor is always loaded.
    const bool tied = t.tieWordEmbeddings && !files.contains("language_model.lm_head.weight");
    text.lmHead = tied ? text.embedTokens : matrix("language_model.lm_head", t.vocabSize, t.hiddenSize);
    return weights;
}

} // namespace vr

#include "ModelConfig.h"

#include "RuntimeError.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace vr {

namespace {

using nlohmann::json;

std::string inQuotes(std::string_view text)
{
    return "\u201c" + std::string(text) + "\u201d";
}

class Reader
{
public:
    explicit Reader(std::string_view fileName)
        : m_fileName(fileName)
    { }

    [[noreturn]] void fail(const std::string& what) const
    {
        throw ModelFileError("The model file " + inQuotes(m_fileName) + " is not usable: " + what + ".");
    }

    json parse(std::string_view text) const
    {
        try {
            json value = json::parse(text);
            if (!value.is_object())
                fail("it is not a JSON object");
            return value;
        } catch (const json::exception& error) {
            fail(std::string("it is not valid JSON (") + error.what() + ")");
        }
    }

    std::int64_t integer(const json& object, const char* key, std::optional<std::int64_t> fallback = std::nullopt) const
    {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null()) {
            if (fallback)
                return *fallback;
            fail("the field " + inQuotes(key) + " is missing");
        }
        if (!it->is_number_integer())
            fail("the field " + inQuotes(key) + " is not an integer");
        return it->get<std::int64_t>();
    }

    std::int64_t positive(const json& object, const char* key) const
    {
        const std::int64_t value = integer(object, key);
        if (value <= 0 || value > (std::int64_t(1) << 40))
            fail("the field " + inQuotes(key) + " is out of range");
        return value;
    }

    double number(const json& object, const char* key, double fallback) const
    {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return fallback;
        if (!it->is_number())
            fail("the field " + inQuotes(key) + " is not a number");
        return it->get<double>();
    }

    bool boolean(const json& object, const char* key, bool fallback) const
    {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return fallback;
        if (!it->is_boolean())
            fail("the field " + inQuotes(key) + " is not true or false");
        return it->get<bool>();
    }

    std::string text(const json& object, const char* key, std::string fallback) const
    {
        const auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return fallback;
        if (!it->is_string())
            fail("the field " + inQuotes(key) + " is not text");
        return it->get<std::string>();
    }

    const json& object(const json& parent, const char* key) const
    {
        const auto it = parent.find(key);
        if (it == parent.end() || !it->is_object())
            fail("the section " + inQuotes(key) + " is missing");
        return *it;
    }

    QuantizationConfig quantization(const json& object, const QuantizationConfig& base, const std::string& where) const
    {
        QuantizationConfig config = base;
        if (object.contains("group_size"))
            config.groupSize = int(integer(object, "group_size"));
        if (object.contains("bits"))
            config.bits = int(integer(object, "bits"));
        config.mode = text(object, "mode", config.mode);
        if (config.mode != "affine")
            fail("the quantization mode " + inQuotes(config.mode) + where + " is not supported");
        if (config.bits != 4 && config.bits != 8)
            fail("quantization with " + std::to_string(config.bits) + " bits" + where + " is not supported");
        if (config.groupSize != 32 && config.groupSize != 64 && config.groupSize != 128)
            fail("the quantization group size " + std::to_string(config.groupSize) + where + " is not supported");
        return config;
    }

private:
    std::string m_fileName;
};

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        throw ModelFileError("The model file " + inQuotes(file.filename().string()) + " couldn\u2019t be read.");
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

} // namespace

std::optional<QuantizationConfig> QuantizationSection::forModule(std::string_view path) const
{
    const auto it = overrides.find(path);
    if (it != overrides.end())
        return it->second;
    return defaults;
}

ModelConfig parseModelConfig(std::string_view source, std::string_view fileName)
{
    const Reader reader(fileName);
    const json root = reader.parse(source);
    ModelConfig config;
    config.modelType = reader.text(root, "model_type", "");
    config.imageTokenId = reader.integer(root, "image_token_id", -1);
    config.videoTokenId = reader.integer(root, "video_token_id", -1);
    config.visionStartTokenId = reader.integer(root, "vision_start_token_id", -1);
    config.visionEndTokenId = reader.integer(root, "vision_end_token_id", -1);
    config.tieWordEmbeddings = reader.boolean(root, "tie_word_embeddings", false);

    const json& text = reader.object(root, "text_config");
    TextConfig& t = config.text;
    t.vocabSize = reader.positive(text, "vocab_size");
    t.hiddenSize = reader.positive(text, "hidden_size");
    t.intermediateSize = reader.positive(text, "intermediate_size");
    t.numHiddenLayers = reader.positive(text, "num_hidden_layers");
    t.numAttentionHeads = reader.positive(text, "num_attention_heads");
    t.numKeyValueHeads = reader.positive(text, "num_key_value_heads");
    t.headDim = text.contains("head_dim") ? reader.positive(text, "head_dim") : t.hiddenSize / t.numAttentionHeads;
    t.maxPositionEmbeddings = reader.integer(text, "max_position_embeddings", 0);
    t.hiddenAct = reader.text(text, "hidden_act", "silu");
    t.rmsNormEps = reader.number(text, "rms_norm_eps", 1e-6);
    t.ropeTheta = reader.number(text, "rope_theta", 10000.0);
    t.attentionBias = reader.boolean(text, "attention_bias", false);
    t.tieWordEmbeddings = reader.boolean(text, "tie_word_embeddings", config.tieWordEmbeddings);
    if (t.numAttentionHeads % t.numKeyValueHeads != 0)
        reader.fail("the attention heads are not a multiple of the key-value heads");
    if (const auto it = text.find("rope_scaling"); it != text.end() && it->is_object()) {
        t.ropeScaling.type = reader.text(*it, "rope_type", reader.text(*it, "type", "default"));
        t.ropeScaling.mropeInterleaved = reader.boolean(*it, "mrope_interleaved", false);
        if (const auto section = it->find("mrope_section"); section != it->end()) {
            if (!section->is_array())
                reader.fail("the field \u201cmrope_section\u201d is not a list");
            int total = 0;
            for (const auto& entry : *section) {
                if (!entry.is_number_integer() || entry.get<std::int64_t>() < 0 || entry.get<std::int64_t>() > 4096)
                    reader.fail("the field \u201cmrope_section\u201d holds an invalid entry");
                t.ropeScaling.mropeSection.push_back(entry.get<int>());
                total += entry.get<int>();
            }
            if (total * 2 != t.headDim)
                reader.fail("the field \u201cmrope_section\u201d does not cover half the head dimension");
        }
    }

    const json& vision = reader.object(root, "vision_config");
    VisionConfig& v = config.vision;
    v.depth = reader.positive(vision, "depth");
    v.hiddenSize = reader.positive(vision, "hidden_size");
    v.intermediateSize = reader.positive(vision, "intermediate_size");
    v.numHeads = reader.positive(vision, "num_heads");
    v.inChannels = reader.integer(vision, "in_channels", 3);
    v.patchSize = reader.positive(vision, "patch_size");
    v.spatialMergeSize = reader.positive(vision, "spatial_merge_size");
    v.temporalPatchSize = reader.positive(vision, "temporal_patch_size");
    v.outHiddenSize = reader.positive(vision, "out_hidden_size");
    v.numPositionEmbeddings = reader.positive(vision, "num_position_embeddings");
    v.hiddenAct = reader.text(vision, "hidden_act", "gelu_pytorch_tanh");
    if (v.hiddenSize % v.numHeads != 0)
        reader.fail("the vision hidden size is not a multiple of its heads");
    if (const auto it = vision.find("deepstack_visual_indexes"); it != vision.end() && !it->is_null()) {
        if (!it->is_array())
            reader.fail("the field \u201cdeepstack_visual_indexes\u201d is not a list");
        for (const auto& entry : *it) {
            if (!entry.is_number_integer() || entry.get<std::int64_t>() < 0 || entry.get<std::int64_t>() >= v.depth)
                reader.fail("the field \u201cdeepstack_visual_indexes\u201d names a block the tower does not have");
            v.deepstackVisualIndexes.push_back(entry.get<std::int64_t>());
        }
    }

    const json* quantization = nullptr;
    if (const auto it = root.find("quantization"); it != root.end() && it->is_object())
        quantization = &*it;
    else if (const auto it2 = root.find("quantization_config"); it2 != root.end() && it2->is_object())
        quantization = &*it2;
    if (quantization) {
        QuantizationSection section;
        section.defaults = reader.quantization(*quantization, QuantizationConfig {}, "");
        for (const auto& [key, value] : quantization->items()) {
            if (value.is_object())
                section.overrides.emplace(key, reader.quantization(value, section.defaults, " for " + inQuotes(key)));
            else if (value.is_boolean() && !value.get<bool>())
                section.overrides.emplace(key, std::nullopt);
        }
        config.quantization = std::move(section);
    }
    return config;
}

PreprocessorConfig parsePreprocessorConfig(std::string_view text, std::string_view fileName)
{
    const Reader reader(fileName);
    const json root = reader.parse(text);
    PreprocessorConfig config;
    if (const auto it = root.find("size"); it != root.end() && it->is_object()) {
        config.minPixels = reader.positive(*it, "shortest_edge");
        config.maxPixels = reader.positive(*it, "longest_edge");
    } else {
        config.minPixels = reader.positive(root, "min_pixels");
        config.maxPixels = reader.positive(root, "max_pixels");
    }
    if (config.minPixels > config.maxPixels)
        reader.fail("the smallest image size exceeds the largest");
    config.patchSize = reader.positive(root, "patch_size");
    config.temporalPatchSize = reader.positive(root, "temporal_patch_size");
    config.mergeSize = reader.positive(root, "merge_size");
    auto readTriple = [&](const char* key) {
        std::vector<double> values;
        const auto it = root.find(key);
        if (it == root.end() || !it->is_array() || it->size() != 3)
            reader.fail("the field " + inQuotes(key) + " is not a list of three numbers");
        for (const auto& entry : *it) {
            if (!entry.is_number())
                reader.fail("the field " + inQuotes(key) + " is not a list of three numbers");
            values.push_back(entry.get<double>());
        }
        return values;
    };
    config.imageMean = readTriple("image_mean");
    config.imageStd = readTriple("image_std");
    for (double deviation : config.imageStd) {
        if (!(deviation > 0))
            reader.fail("the field \u201cimage_std\u201d holds a value that is not positive");
    }
    return config;
}

GenerationConfig parseGenerationConfig(std::string_view text, std::string_view fileName)
{
    const Reader reader(fileName);
    const json root = reader.parse(text);
    GenerationConfig config;
    if (const auto it = root.find("eos_token_id"); it != root.end() && !it->is_null()) {
        if (it->is_number_integer()) {
            config.eosTokenIds.push_back(it->get<std::int64_t>());
        } else if (it->is_array()) {
            for (const auto& entry : *it) {
                if (!entry.is_number_integer())
                    reader.fail("the field \u201ceos_token_id\u201d holds a value that is not an integer");
                config.eosTokenIds.push_back(entry.get<std::int64_t>());
            }
        } else {
            reader.fail("the field \u201ceos_token_id\u201d is not an integer or a list");
        }
    }
    if (root.contains("bos_token_id") && !root["bos_token_id"].is_null())
        config.bosTokenId = reader.integer(root, "bos_token_id");
    if (root.contains("pad_token_id") && !root["pad_token_id"].is_null())
        config.padTokenId = reader.integer(root, "pad_token_id");
    return config;
}

ModelConfig readModelConfig(const std::filesystem::path& file)
{
    return parseModelConfig(readFile(file), file.filename().string());
}

PreprocessorConfig readPreprocessorConfig(const std::filesystem::path& file)
{
    return parsePreprocessorConfig(readFile(file), file.filename().string());
}

GenerationConfig readGenerationConfig(const std::filesystem::path& file)
{
    return parseGenerationConfig(readFile(file), file.filename().string());
}

} // namespace vr

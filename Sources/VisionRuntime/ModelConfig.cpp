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

// How each field type is recognised in JSON and named in errors ("… is not <name>").
template<typename T> struct FieldType;
template<> struct FieldType<std::int64_t>
{
    static bool holds(const json& value) { return value.is_number_integer(); }
    static constexpr const char* name = "an integer";
};
template<> struct FieldType<double>
{
    static bool holds(const json& value) { return value.is_number(); }
    static constexpr const char* name = "a number";
};
template<> struct FieldType<bool>
{
    static bool holds(const json& value) { return value.is_boolean(); }
    static constexpr const char* name = "true or false";
};
template<> struct FieldType<std::string>
{
    static bool holds(const json& value) { return value.is_string(); }
    static constexpr const char* name = "text";
};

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

    // A null field counts as absent.
    static bool present(const json& object, const char* key)
    {
        const auto it = object.find(key);
        return it != object.end() && !it->is_null();
    }

    // The field at `key` when it is present; a field of another type fails.
    template<typename T> std::optional<T> field(const json& object, const char* key) const
    {
        if (!present(object, key))
            return std::nullopt;
        const json& value = object.at(key);
        if (!FieldType<T>::holds(value))
            fail("the field " + inQuotes(key) + " is not " + FieldType<T>::name);
        return value.get<T>();
    }

    template<typename T> T field(const json& object, const char* key, T fallback) const
    {
        return field<T>(object, key).value_or(std::move(fallback));
    }

    std::int64_t integer(const json& object, const char* key) const
    {
        if (const auto value = field<std::int64_t>(object, key))
            return *value;
        fail("the field " + inQuotes(key) + " is missing");
    }

    std::int64_t positive(const json& object, const char* key) const
    {
        const std::int64_t value = integer(object, key);
        if (value <= 0 || value > (std::int64_t(1) << 40))
            fail("the field " + inQuotes(key) + " is out of range");
        return value;
    }

    // The list at `key`, which must be there; `entry` reads and checks each element.
    template<typename Entry> void list(const json& object, const char* key, Entry&& entry) const
    {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_array())
            fail("the field " + inQuotes(key) + " is not a list");
        for (const json& element : *it)
            entry(element);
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
        config.mode = field<std::string>(object, "mode", config.mode);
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
    config.modelType = reader.field<std::string>(root, "model_type", "");
    config.imageTokenId = reader.field<std::int64_t>(root, "image_token_id", -1);
    config.videoTokenId = reader.field<std::int64_t>(root, "video_token_id", -1);
    config.visionStartTokenId = reader.field<std::int64_t>(root, "vision_start_token_id", -1);
    config.visionEndTokenId = reader.field<std::int64_t>(root, "vision_end_token_id", -1);
    config.tieWordEmbeddings = reader.field<bool>(root, "tie_word_embeddings", false);

    const json& text = reader.object(root, "text_config");
    TextConfig& t = config.text;
    t.vocabSize = reader.positive(text, "vocab_size");
    t.hiddenSize = reader.positive(text, "hidden_size");
    t.intermediateSize = reader.positive(text, "intermediate_size");
    t.numHiddenLayers = reader.positive(text, "num_hidden_layers");
    t.numAttentionHeads = reader.positive(text, "num_attention_heads");
    t.numKeyValueHeads = reader.positive(text, "num_key_value_heads");
    t.headDim = text.contains("head_dim") ? reader.positive(text, "head_dim") : t.hiddenSize / t.numAttentionHeads;
    t.maxPositionEmbeddings = reader.field<std::int64_t>(text, "max_position_embeddings", 0);
    t.hiddenAct = reader.field<std::string>(text, "hidden_act", "silu");
    t.rmsNormEps = reader.field<double>(text, "rms_norm_eps", 1e-6);
    t.ropeTheta = reader.field<double>(text, "rope_theta", 10000.0);
    t.attentionBias = reader.field<bool>(text, "attention_bias", false);
    t.tieWordEmbeddings = reader.field<bool>(text, "tie_word_embeddings", config.tieWordEmbeddings);
    if (t.numAttentionHeads % t.numKeyValueHeads != 0)
        reader.fail("the attention heads are not a multiple of the key-value heads");
    if (const auto it = text.find("rope_scaling"); it != text.end() && it->is_object()) {
        t.ropeScaling.type
            = reader.field<std::string>(*it, "rope_type", reader.field<std::string>(*it, "type", "default"));
        t.ropeScaling.mropeInterleaved = reader.field<bool>(*it, "mrope_interleaved", false);
        // A null section is refused as not a list rather than taken as absent.
        if (it->contains("mrope_section")) {
            int total = 0;
            reader.list(*it, "mrope_section", [&](const json& entry) {
                if (!entry.is_number_integer() || entry.get<std::int64_t>() < 0 || entry.get<std::int64_t>() > 4096)
                    reader.fail("the field \u201cmrope_section\u201d holds an invalid entry");
                t.ropeScaling.mropeSection.push_back(entry.get<int>());
                total += entry.get<int>();
            });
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
    v.inChannels = reader.field<std::int64_t>(vision, "in_channels", 3);
    v.patchSize = reader.positive(vision, "patch_size");
    v.spatialMergeSize = reader.positive(vision, "spatial_merge_size");
    v.temporalPatchSize = reader.positive(vision, "temporal_patch_size");
    v.outHiddenSize = reader.positive(vision, "out_hidden_size");
    v.numPositionEmbeddings = reader.positive(vision, "num_position_embeddings");
    v.hiddenAct = reader.field<std::string>(vision, "hidden_act", "gelu_pytorch_tanh");
    if (v.hiddenSize % v.numHeads != 0)
        reader.fail("the vision hidden size is not a multiple of its heads");
    if (reader.present(vision, "deepstack_visual_indexes")) {
        reader.list(vision, "deepstack_visual_indexes", [&](const json& entry) {
            if (!entry.is_number_integer() || entry.get<std::int64_t>() < 0 || entry.get<std::int64_t>() >= v.depth)
                reader.fail("the field \u201cdeepstack_visual_indexes\u201d names a block the tower does not have");
            v.deepstackVisualIndexes.push_back(entry.get<std::int64_t>());
        });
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
    if (reader.present(root, "eos_token_id")) {
        const json& ids = root.at("eos_token_id");
        if (ids.is_number_integer()) {
            config.eosTokenIds.push_back(ids.get<std::int64_t>());
        } else if (ids.is_array()) {
            for (const auto& entry : ids) {
                if (!entry.is_number_integer())
                    reader.fail("the field \u201ceos_token_id\u201d holds a value that is not an integer");
                config.eosTokenIds.push_back(entry.get<std::int64_t>());
            }
        } else {
            reader.fail("the field \u201ceos_token_id\u201d is not an integer or a list");
        }
    }
    config.bosTokenId = reader.field<std::int64_t>(root, "bos_token_id");
    config.padTokenId = reader.field<std::int64_t>(root, "pad_token_id");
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

/*
 * Parses the JSON files that describe a model, its image preprocessing and its generation into
 * plain structs, checking each field's type and bounding each size. Reader carries the file name,
 * so every failure throws ModelFileError naming that file. Each parse function calls Reader::parse
 * first and then reads fields through Reader's typed accessors. The readX functions load a file
 * whole and hand it to the matching parse function. Quantization comes out as default settings
 * plus per-module overrides, which QuantizationSection::forModule looks up by path.
 */
#include "ModelConfig.h"

#include "RuntimeError.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <type_traits>

namespace vr {

namespace {

using nlohmann::json;

// Each size a file gives is bounded so that the products the runtime forms of them (a tensor's
// rows times its columns, a merged patch's width, heads times head size) stay far inside 64 bits.
constexpr std::int64_t kMaxWidth = std::int64_t(1) << 20; // hidden and intermediate sizes
constexpr std::int64_t kMaxVocabulary = std::int64_t(1) << 24;
constexpr std::int64_t kMaxCount = std::int64_t(1) << 12; // layers, blocks, heads, head size
constexpr std::int64_t kMaxPatch = std::int64_t(1) << 10;
constexpr std::int64_t kMaxFactor = 64; // temporal patch, spatial merge, input channels
constexpr std::int64_t kMaxPositions = std::int64_t(1) << 40;
constexpr std::int64_t kMaxPixels = std::int64_t(1) << 28;
// Token ids must fit a signed 32-bit value, because other code narrows them to int.
constexpr std::int64_t kMaxTokenId = INT32_MAX;

// Wraps text in typographic quotes for error messages.
std::string inQuotes(std::string_view text)
{
    return "\u201c" + std::string(text) + "\u201d";
}

// How each field type is recognised in JSON and named in errors ("… is not <name>").
template<typename T> struct FieldType;
// is_number_integer accepts signed and unsigned integers alike, so field() also checks the
// unsigned ones against the int64 range.
template<> struct FieldType<std::int64_t>
{
    static bool holds(const json& value) { return value.is_number_integer(); }
    static constexpr const char* name = "an integer";
};
template<> struct FieldType<double>
{
    // is_number also accepts integers, so a value of 1 reads as 1.0.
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

// Typed, bounds-checked access to JSON fields; every failure goes through fail, so all errors
// share one message shape.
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

    // fail is noreturn, so the catch needs no return after it.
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
        // A field that is present but null is treated like a missing one, so it falls back to the
        // default.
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
        // An unsigned value past the signed range would wrap to a negative one.
        if constexpr (std::is_same_v<T, std::int64_t>)
            if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
                fail("the field " + inQuotes(key) + " is out of range");
        return value.get<T>();
    }

    template<typename T> T field(const json& object, const char* key, T fallback) const
    {
        // The fallback covers only an absent or null field; a field of the wrong type still fails.
        return field<T>(object, key).value_or(std::move(fallback));
    }

    std::int64_t integer(const json& object, const char* key) const
    {
        // A null field also ends up here and is reported as missing.
        if (const auto value = field<std::int64_t>(object, key))
            return *value;
        fail("the field " + inQuotes(key) + " is missing");
    }

    // The integer at `key`, which must be there and lie in [1, high].
    std::int64_t positive(const json& object, const char* key, std::int64_t high) const
    {
        return checked(key, integer(object, key), 1, high);
    }

    // The integer at `key` in [low, high], or `fallback` when it is absent.
    std::int64_t integerIn(
        const json& object, const char* key, std::int64_t fallback, std::int64_t low, std::int64_t high) const
    {
        // An absent field returns the fallback unchecked, so it may lie outside [low, high], as
        // the −1 used for token ids does.
        if (const auto value = field<std::int64_t>(object, key))
            return checked(key, *value, low, high);
        return fallback;
    }

    std::int64_t checked(const char* key, std::int64_t value, std::int64_t low, std::int64_t high) const
    {
        if (value < low || value > high)
            fail("the field " + inQuotes(key) + " is out of range");
        return value;
    }

    // The list at `key`, which must be there; `entry` reads and checks each element.
    template<typename Entry> void list(const json& object, const char* key, Entry&& entry) const
    {
        const auto it = object.find(key);
        // An absent field, a null one and any non-array all fail the same way.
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

    // Reads group_size, bits and mode from object; anything not given is taken from base, so
    // module overrides inherit the defaults.
    QuantizationConfig quantization(const json& object, const QuantizationConfig& base, const std::string& where) const
    {
        QuantizationConfig config = base;
        // Checked at their full width: narrowed first, 4294967360 would pass as 64.
        std::int64_t groupSize = base.groupSize;
        std::int64_t bits = base.bits;
        // contains is true for a null field, and integer then reports it as missing instead of
        // using base.
        if (object.contains("group_size"))
            groupSize = integer(object, "group_size");
        if (object.contains("bits"))
            bits = integer(object, "bits");
        // Only "affine" is accepted, whether the mode comes from this object or is inherited from
        // base.
        config.mode = field<std::string>(object, "mode", config.mode);
        if (config.mode != "affine")
            fail("the quantization mode " + inQuotes(config.mode) + where + " is not supported");
        if (bits != 4 && bits != 8)
            fail("quantization with " + std::to_string(bits) + " bits" + where + " is not supported");
        if (groupSize != 32 && groupSize != 64 && groupSize != 128)
            fail("the quantization group size " + std::to_string(groupSize) + where + " is not supported");
        // The values are narrowed to int only after the checks above limit them to a few small
        // values.
        config.groupSize = int(groupSize);
        config.bits = int(bits);
        return config;
    }

private:
    std::string m_fileName;
};

std::string readFile(const std::filesystem::path& file)
{
    // The whole file is read in binary mode into one string; only a failure to open it is reported
    // here.
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        throw ModelFileError("The model file " + inQuotes(file.filename().string()) + " couldn\u2019t be read.");
    std::stringstream text;
    text << stream.rdbuf();
    return text.str();
}

} // namespace

// Looks the path up exactly; otherwise the defaults apply. An override parsed from false holds no
// config, so that module gets none even when defaults exist.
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
    // The top-level fields are optional; a missing token id reads as −1.
    config.modelType = reader.field<std::string>(root, "model_type", "");
    config.imageTokenId = reader.integerIn(root, "image_token_id", -1, 0, kMaxTokenId);
    config.videoTokenId = reader.integerIn(root, "video_token_id", -1, 0, kMaxTokenId);
    config.visionStartTokenId = reader.integerIn(root, "vision_start_token_id", -1, 0, kMaxTokenId);
    config.visionEndTokenId = reader.integerIn(root, "vision_end_token_id", -1, 0, kMaxTokenId);
    config.tieWordEmbeddings = reader.field<bool>(root, "tie_word_embeddings", false);

    // text_config is required, and each listed size must lie between 1 and its bound.
    const json& text = reader.object(root, "text_config");
    TextConfig& t = config.text;
    t.vocabSize = reader.positive(text, "vocab_size", kMaxVocabulary);
    t.hiddenSize = reader.positive(text, "hidden_size", kMaxWidth);
    t.intermediateSize = reader.positive(text, "intermediate_size", kMaxWidth);
    t.numHiddenLayers = reader.positive(text, "num_hidden_layers", kMaxCount);
    t.numAttentionHeads = reader.positive(text, "num_attention_heads", kMaxCount);
    t.numKeyValueHeads = reader.positive(text, "num_key_value_heads", kMaxCount);
    // A null head_dim counts as present here and then fails as missing, instead of being derived.
    if (text.contains("head_dim")) {
        t.headDim = reader.positive(text, "head_dim", kMaxCount);
    } else {
        // Example: 4096 / 32 gives 128; a hidden size of 8 with 16 heads gives 0, which is
        // refused.
        t.headDim = t.hiddenSize / t.numAttentionHeads;
        if (t.headDim < 1 || t.headDim > kMaxCount)
            reader.fail("the hidden size divided by the attention heads is out of range for a head dimension");
    }
    t.maxPositionEmbeddings = reader.integerIn(text, "max_position_embeddings", 0, 0, kMaxPositions);
    t.hiddenAct = reader.field<std::string>(text, "hidden_act", "silu");
    t.rmsNormEps = reader.field<double>(text, "rms_norm_eps", 1e-6);
    t.ropeTheta = reader.field<double>(text, "rope_theta", 10000.0);
    t.attentionBias = reader.field<bool>(text, "attention_bias", false);
    // When the text section does not say, it inherits the top-level value.
    t.tieWordEmbeddings = reader.field<bool>(text, "tie_word_embeddings", config.tieWordEmbeddings);
    // numKeyValueHeads is at least 1 here, so the modulo cannot divide by zero.
    if (t.numAttentionHeads % t.numKeyValueHeads != 0)
        reader.fail("the attention heads are not a multiple of the key-value heads");
    // A rope_scaling field that is not an object is ignored.
    if (const auto it = text.find("rope_scaling"); it != text.end() && it->is_object()) {
        // rope_type takes precedence over type, but the inner type lookup always runs, so a
        // wrongly typed type fails even when rope_type is given.
        t.ropeScaling.type
            = reader.field<std::string>(*it, "rope_type", reader.field<std::string>(*it, "type", "default"));
        t.ropeScaling.mropeInterleaved = reader.field<bool>(*it, "mrope_interleaved", false);
        // A null section is refused as not a list rather than taken as absent.
        if (it->contains("mrope_section")) {
            // Entries are at most 4096 and the sum stops once past half the head dimension: no overflow.
            std::int64_t total = 0;
            reader.list(*it, "mrope_section", [&](const json& entry) {
                if (!entry.is_number_integer() || entry.get<std::int64_t>() < 0 || entry.get<std::int64_t>() > 4096)
                    reader.fail("the field \u201cmrope_section\u201d holds an invalid entry");
                total += entry.get<std::int64_t>();
                // Failing as soon as the sum passes half the head size keeps total below headDim /
                // 2 + 4096.
                if (total * 2 > t.headDim)
                    reader.fail("the field \u201cmrope_section\u201d does not cover half the head dimension");
                // The range check above lets get<int> hold the value exactly.
                t.ropeScaling.mropeSection.push_back(entry.get<int>());
            });
            // Example: head size 128 with sections 24, 20 and 20 sums to 64, which is half, so it
            // passes.
            if (total * 2 != t.headDim)
                reader.fail("the field \u201cmrope_section\u201d does not cover half the head dimension");
        }
    }

    const json& vision = reader.object(root, "vision_config");
    VisionConfig& v = config.vision;
    v.depth = reader.positive(vision, "depth", kMaxCount);
    v.hiddenSize = reader.positive(vision, "hidden_size", kMaxWidth);
    v.intermediateSize = reader.positive(vision, "intermediate_size", kMaxWidth);
    v.numHeads = reader.positive(vision, "num_heads", kMaxCount);
    // in_channels is the one vision size that is optional; it defaults to 3.
    v.inChannels = reader.integerIn(vision, "in_channels", 3, 1, kMaxFactor);
    v.patchSize = reader.positive(vision, "patch_size", kMaxPatch);
    v.spatialMergeSize = reader.positive(vision, "spatial_merge_size", kMaxFactor);
    v.temporalPatchSize = reader.positive(vision, "temporal_patch_size", kMaxFactor);
    v.outHiddenSize = reader.positive(vision, "out_hidden_size", kMaxWidth);
    v.numPositionEmbeddings = reader.positive(vision, "num_position_embeddings", kMaxVocabulary);
    v.hiddenAct = reader.field<std::string>(vision, "hidden_act", "gelu_pytorch_tanh");
    // This gives each vision head an equal whole share of the hidden size.
    if (v.hiddenSize % v.numHeads != 0)
        reader.fail("the vision hidden size is not a multiple of its heads");
    // Each index must name an existing block, from 0 to depth − 1; a null field counts as absent.
    if (reader.present(vision, "deepstack_visual_indexes")) {
        reader.list(vision, "deepstack_visual_indexes", [&](const json& entry) {
            if (!entry.is_number_integer() || entry.get<std::int64_t>() < 0 || entry.get<std::int64_t>() >= v.depth)
                reader.fail("the field \u201cdeepstack_visual_indexes\u201d names a block the tower does not have");
            v.deepstackVisualIndexes.push_back(entry.get<std::int64_t>());
        });
    }

    const json* quantization = nullptr;
    // quantization is preferred over quantization_config; if it is present but not an object, the
    // second one is tried.
    if (const auto it = root.find("quantization"); it != root.end() && it->is_object())
        quantization = &*it;
    else if (const auto it2 = root.find("quantization_config"); it2 != root.end() && it2->is_object())
        quantization = &*it2;
    if (quantization) {
        QuantizationSection section;
        // The defaults come from the section's own group_size, bits and mode, on top of
        // QuantizationConfig's defaults.
        section.defaults = reader.quantization(*quantization, QuantizationConfig {}, "");
        // Only object values and false create overrides; scalar settings such as bits or mode,
        // true and every other value are skipped.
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
    // A size object with shortest_edge and longest_edge wins; otherwise both min_pixels and
    // max_pixels must be at the top level.
    if (const auto it = root.find("size"); it != root.end() && it->is_object()) {
        config.minPixels = reader.positive(*it, "shortest_edge", kMaxPixels);
        config.maxPixels = reader.positive(*it, "longest_edge", kMaxPixels);
    } else {
        config.minPixels = reader.positive(root, "min_pixels", kMaxPixels);
        config.maxPixels = reader.positive(root, "max_pixels", kMaxPixels);
    }
    if (config.minPixels > config.maxPixels)
        reader.fail("the smallest image size exceeds the largest");
    config.patchSize = reader.positive(root, "patch_size", kMaxPatch);
    config.temporalPatchSize = reader.positive(root, "temporal_patch_size", kMaxFactor);
    config.mergeSize = reader.positive(root, "merge_size", kMaxFactor);
    // Each list must have exactly three entries, all numbers.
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
        // Zero and negative deviations are refused.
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
    // eos_token_id may be one integer or a list; an empty list leaves no end tokens, and an absent
    // field leaves the struct's default.
    if (reader.present(root, "eos_token_id")) {
        const json& ids = root.at("eos_token_id");
        if (ids.is_number_integer()) {
            config.eosTokenIds.push_back(reader.checked("eos_token_id", ids.get<std::int64_t>(), 0, kMaxTokenId));
        } else if (ids.is_array()) {
            for (const auto& entry : ids) {
                if (!entry.is_number_integer())
                    reader.fail("the field \u201ceos_token_id\u201d holds a value that is not an integer");
                config.eosTokenIds.push_back(reader.checked("eos_token_id", entry.get<std::int64_t>(), 0, kMaxTokenId));
            }
        } else {
            reader.fail("the field \u201ceos_token_id\u201d is not an integer or a list");
        }
    }
    // A null or absent id leaves the struct's default, since present() skips the read.
    if (reader.present(root, "bos_token_id"))
        config.bosTokenId = reader.integerIn(root, "bos_token_id", 0, 0, kMaxTokenId);
    if (reader.present(root, "pad_token_id"))
        config.padTokenId = reader.integerIn(root, "pad_token_id", 0, 0, kMaxTokenId);
    return config;
}

ModelConfig readModelConfig(const std::filesystem::path& file)
{
    // Errors name only the file name, not the full path.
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

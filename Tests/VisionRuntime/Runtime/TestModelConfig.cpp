/*
 * Checks that the model, preprocessor and generation config readers turn JSON into typed settings
 * and refuse bad input with ModelFileError. Two tests read fixture folders on disk and are skipped
 * when those are absent. The rest feed JSON strings straight to the parse functions. The failure
 * tests start from minimal valid text and vision sections, then add, drop or corrupt one field, so
 * each expected message can be tied to that field. Errors are matched by substring, so the message
 * wording is part of what is tested.
 */
#include "RuntimeTestSupport.h"

#include "ModelConfig.h"
#include "RuntimeError.h"

#include <gtest/gtest.h>

#include <string>

using namespace vr;

TEST(TestModelConfig, testReadsTheEightBillionLayout)
{
    // This test checks for its own config.json rather than using SKIP_WITHOUT_FIXTURES, so it
    // depends only on this folder being present.
    const auto folder = runtime_test::fixtures() / "qwen3-vl-8b-config";
    if (!std::filesystem::exists(folder / "config.json"))
        GTEST_SKIP() << "reference fixtures not found at " << folder;
    const ModelConfig config = readModelConfig(folder / "config.json");
    EXPECT_EQ(config.modelType, "qwen3_vl");
    EXPECT_EQ(config.text.hiddenSize, 4096);
    EXPECT_EQ(config.text.intermediateSize, 12288);
    EXPECT_EQ(config.text.numHiddenLayers, 36);
    EXPECT_EQ(config.text.numAttentionHeads, 32);
    EXPECT_EQ(config.text.numKeyValueHeads, 8);
    EXPECT_EQ(config.text.headDim, 128);
    EXPECT_EQ(config.text.vocabSize, 151936);
    EXPECT_DOUBLE_EQ(config.text.ropeTheta, 5000000.0);
    EXPECT_DOUBLE_EQ(config.text.rmsNormEps, 1e-6);
    // The three rotary sections sum to 24 + 20 + 20 = 64, half of headDim 128. The tiny fixture
    // keeps the same relation: 6 + 5 + 5 = 16 against headDim 32.
    EXPECT_EQ(config.text.ropeScaling.mropeSection, (std::vector<int> {24, 20, 20}));
    EXPECT_TRUE(config.text.ropeScaling.mropeInterleaved);
    EXPECT_FALSE(config.text.tieWordEmbeddings);
    EXPECT_EQ(config.vision.depth, 27);
    EXPECT_EQ(config.vision.hiddenSize, 1152);
    EXPECT_EQ(config.vision.intermediateSize, 4304);
    EXPECT_EQ(config.vision.numHeads, 16);
    EXPECT_EQ(config.vision.outHiddenSize, 4096);
    EXPECT_EQ(config.vision.numPositionEmbeddings, 2304);
    EXPECT_EQ(config.vision.deepstackVisualIndexes, (std::vector<std::int64_t> {8, 16, 24}));
    EXPECT_EQ(config.vision.hiddenAct, "gelu_pytorch_tanh");
    EXPECT_EQ(config.imageTokenId, 151655);
    EXPECT_EQ(config.visionStartTokenId, 151652);
    EXPECT_EQ(config.visionEndTokenId, 151653);
    // quantization is optional. ASSERT ends the test here when it is empty, because the
    // dereferences below need a value.
    ASSERT_TRUE(config.quantization);
    EXPECT_EQ(config.quantization->defaults.groupSize, 64);
    EXPECT_EQ(config.quantization->defaults.bits, 4);
    // forModule's result is dereferenced without a check, so the fixture must leave this module
    // quantized.
    EXPECT_EQ(config.quantization->forModule("language_model.model.layers.0.mlp.up_proj")->bits, 4);

    const PreprocessorConfig preprocessor = readPreprocessorConfig(folder / "preprocessor_config.json");
    EXPECT_EQ(preprocessor.minPixels, 65536);
    EXPECT_EQ(preprocessor.maxPixels, 16777216);
    EXPECT_EQ(preprocessor.patchSize, 16);
    EXPECT_EQ(preprocessor.mergeSize, 2);
    EXPECT_EQ(preprocessor.imageMean, (std::vector<double> {0.5, 0.5, 0.5}));

    const GenerationConfig generation = readGenerationConfig(folder / "generation_config.json");
    // The id 151643 is both the second end-of-sequence id and the pad id.
    EXPECT_EQ(generation.eosTokenIds, (std::vector<std::int64_t> {151645, 151643}));
    EXPECT_EQ(generation.padTokenId, 151643);
}

TEST(TestModelConfig, testReadsTheTinyFixture)
{
    SKIP_WITHOUT_FIXTURES();
    const ModelConfig config = readModelConfig(runtime_test::tinyModel() / "config.json");
    EXPECT_EQ(config.text.numHiddenLayers, 4);
    EXPECT_EQ(config.text.headDim, 32);
    EXPECT_EQ(config.text.ropeScaling.mropeSection, (std::vector<int> {6, 5, 5}));
    // Indexes 1, 2 and 3 must each name a block of the tiny vision tower, since the deepstack
    // range check tested below would otherwise refuse them.
    EXPECT_EQ(config.vision.deepstackVisualIndexes, (std::vector<std::int64_t> {1, 2, 3}));
    EXPECT_EQ(config.vision.outHiddenSize, 128);
}

TEST(TestModelConfig, testPerLayerQuantizationOverrides)
{
    // Per-module entries sit beside group_size and bits in the quantization object and are keyed
    // by module path. An object entry overrides some fields, and false turns quantization off for
    // that module.
    const std::string json = R"({
        "text_config": {"vocab_size": 10, "hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 1,
                        "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 32},
        "vision_config": {"depth": 1, "hidden_size": 16, "intermediate_size": 32, "num_heads": 2, "patch_size": 16,
                          "spatial_merge_size": 2, "temporal_patch_size": 2, "out_hidden_size": 64,
                          "num_position_embeddings": 4},
        "quantization": {"group_size": 64, "bits": 4,
                         "language_model.model.layers.0.mlp.down_proj": {"bits": 8},
                         "language_model.lm_head": {"group_size": 32, "bits": 8},
                         "language_model.model.embed_tokens": false}})";
    const ModelConfig config = parseModelConfig(json);
    ASSERT_TRUE(config.quantization);
    const auto down = config.quantization->forModule("language_model.model.layers.0.mlp.down_proj");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->bits, 8);
    // down_proj sets only bits, so it inherits its group size of 64 from the top-level defaults.
    EXPECT_EQ(down->groupSize, 64);
    EXPECT_EQ(config.quantization->forModule("language_model.lm_head")->groupSize, 32);
    // A false entry makes forModule return an empty result rather than falling back to the
    // defaults.
    EXPECT_FALSE(config.quantization->forModule("language_model.model.embed_tokens"));
    // A module with no entry of its own gets the defaults: 4 bits in groups of 64.
    EXPECT_EQ(config.quantization->forModule("language_model.model.layers.0.mlp.up_proj")->bits, 4);
}

TEST(TestModelConfig, testRejectsMissingAndUnsupportedFields)
{
    // vision and text are minimal valid sections. Each case below breaks exactly one thing, so the
    // field the error names is unambiguous.
    const std::string vision = R"("vision_config": {"depth": 1, "hidden_size": 16, "intermediate_size": 32,
        "num_heads": 2, "patch_size": 16, "spatial_merge_size": 2, "temporal_patch_size": 2, "out_hidden_size": 64,
        "num_position_embeddings": 4})";
    const std::string text = R"("text_config": {"vocab_size": 10, "hidden_size": 64, "intermediate_size": 128,
        "num_hidden_layers": 1, "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 32})";
    struct Case
    {
        const char* what;
        std::string json;
        const char* expected;
    };
    // The cases cover several refusals. Bits of 3, a group size of 16 and a mode of mxfp4 are
    // refused outright. In the last case, 3 attention heads cannot be shared evenly among 2
    // key-value heads.
    const std::vector<Case> cases {
        {"not JSON", "{", "not valid JSON"},
        {"no text section", "{" + vision + "}", "text_config"},
        {"missing field", R"({"text_config": {"vocab_size": 10}, )" + vision + "}", "hidden_size"},
        {"wrong type", R"({"text_config": {"vocab_size": "ten"}, )" + vision + "}", "vocab_size"},
        {"three bits", "{" + text + "," + vision + R"(, "quantization": {"group_size": 64, "bits": 3}})", "3 bits"},
        {"group of 16", "{" + text + "," + vision + R"(, "quantization": {"group_size": 16, "bits": 4}})",
            "group size 16"},
        {"other mode",
            "{" + text + "," + vision + R"(, "quantization": {"group_size": 64, "bits": 4, "mode": "mxfp4"}})", "mode"},
        // Narrowed to 32 bits these would read as 64 and 4.
        {"group past 32 bits",
            "{" + text + "," + vision + R"(, "quantization": {"group_size": 4294967360, "bits": 4}})",
            "group size 4294967360"},
        {"bits past 32 bits",
            "{" + text + "," + vision + R"(, "quantization": {"group_size": 64, "bits": 4294967300}})",
            "4294967300 bits"},
        {"layer group past 32 bits",
            "{" + text + "," + vision
                + R"(, "quantization": {"group_size": 64, "bits": 4, "lm_head": {"group_size": 4294967328}}})",
            "group size 4294967328 for \u201clm_head\u201d"},
        {"heads not divisible",
            R"({"text_config": {"vocab_size": 10, "hidden_size": 64, "intermediate_size": 128, "num_hidden_layers": 1,
                "num_attention_heads": 3, "num_key_value_heads": 2, "head_dim": 32}, )"
                + vision + "}",
            "key-value heads"},
    };
    // A parse that returns normally counts as a failure. Only ModelFileError is caught, so any
    // other exception type ends the test with an error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parseModelConfig(c.json);
            ADD_FAILURE() << "no error";
        } catch (const ModelFileError& error) {
            // The message must name config.json even though parseModelConfig was given a string,
            // not a path.
            EXPECT_NE(std::string(error.what()).find("config.json"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }
    // A shortest edge of 10 above a longest edge of 5 must be refused, as must an eos_token_id
    // given as text.
    EXPECT_THROW(parsePreprocessorConfig(R"({"size": {"shortest_edge": 10, "longest_edge": 5}})"), ModelFileError);
    EXPECT_THROW(parseGenerationConfig(R"({"eos_token_id": "x"})"), ModelFileError);
}

// Optional fields may be absent or null; present, they must have their type, and the error names it.
TEST(TestModelConfig, testOptionalFieldsAreTypeChecked)
{
    // config builds a minimal valid document and splices textExtra and visionExtra in just before
    // each section's closing brace, so an extra key can add a field or repeat one already there.
    // Vision depth is 2 here, which the deepstack case below depends on.
    const auto config = [](const std::string& textExtra, const std::string& visionExtra = "") {
        return R"({"text_config": {"vocab_size": 10, "hidden_size": 64, "intermediate_size": 128,
            "num_hidden_layers": 1, "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 32)"
            + textExtra + R"(}, "vision_config": {"depth": 2, "hidden_size": 16, "intermediate_size": 32,
            "num_heads": 2, "patch_size": 16, "spatial_merge_size": 2, "temporal_patch_size": 2,
            "out_hidden_size": 64, "num_position_embeddings": 4)"
            + visionExtra + "}}";
    };
    // Explicit nulls must act like absent fields and yield the defaults.
    const ModelConfig defaults = parseModelConfig(config(R"(, "rms_norm_eps": null, "hidden_act": null)"));
    EXPECT_DOUBLE_EQ(defaults.text.rmsNormEps, 1e-6);
    EXPECT_EQ(defaults.text.hiddenAct, "silu");
    EXPECT_EQ(defaults.text.maxPositionEmbeddings, 0);
    EXPECT_TRUE(defaults.vision.deepstackVisualIndexes.empty());

    struct Case
    {
        std::string json;
        const char* expected;
    };
    // The ranges are checked on the full value, with nothing narrowed first. [8, 4, 2] sums to 14,
    // but head_dim 32 needs 16. The second entry of [16, 9223372036854775807] is the largest
    // 64-bit integer. 4294967306 is 2^32 + 10, 4294967298 is 2^32 + 2, and 1099511627776 is 2^40.
    // Negative counts such as -1 and -3 are out of range as well.
    const Case cases[] = {
        {config(R"(, "rms_norm_eps": "small")"), "\u201crms_norm_eps\u201d is not a number"},
        {config(R"(, "max_position_embeddings": 1.5)"), "\u201cmax_position_embeddings\u201d is not an integer"},
        {config(R"(, "attention_bias": 1)"), "\u201cattention_bias\u201d is not true or false"},
        {config(R"(, "hidden_act": 5)"), "\u201chidden_act\u201d is not text"},
        {config(R"(, "rope_scaling": {"mrope_section": null})"), "\u201cmrope_section\u201d is not a list"},
        {config(R"(, "rope_scaling": {"mrope_section": [8, 4, 2]})"), "half the head dimension"},
        // Summed in 32 bits, these entries would overflow.
        {config(R"(, "rope_scaling": {"mrope_section": [)" +
             [] {
                 // entries ends up with 600001 copies of 4096. Their true sum, 2457604096, is past
                 // 2^31 − 1, yet it must still be seen to differ from 16.
                 std::string entries = "4096";
                 for (int i = 0; i < 600000; ++i)
                     entries += ", 4096";
                 return entries;
             }()
             + "]}"),
            "half the head dimension"},
        {config(R"(, "rope_scaling": {"mrope_section": [16, 9223372036854775807]})"), "an invalid entry"},
        {config(R"(, "hidden_size": 18446744073709551615)"), "\u201chidden_size\u201d is out of range"},
        {config(R"(, "vocab_size": 4294967306)"), "\u201cvocab_size\u201d is out of range"},
        {config(R"(, "num_attention_heads": 4294967298)"), "\u201cnum_attention_heads\u201d is out of range"},
        {config(R"(, "max_position_embeddings": -1)"), "\u201cmax_position_embeddings\u201d is out of range"},
        {config("", R"(, "in_channels": -3)"), "\u201cin_channels\u201d is out of range"},
        {config("", R"(, "spatial_merge_size": 4294967298)"), "\u201cspatial_merge_size\u201d is out of range"},
        {config("", R"(, "patch_size": 1099511627776)"), "\u201cpatch_size\u201d is out of range"},
        {R"({"image_token_id": 4294967296, )" + config("").substr(1), "\u201cimage_token_id\u201d is out of range"},
        {R"({"text_config": {"vocab_size": 10, "hidden_size": 4, "intermediate_size": 128, "num_hidden_layers": 1,
            "num_attention_heads": 8, "num_key_value_heads": 1}, )"
                + config("").substr(config("").find("\"vision_config\"")),
            "head dimension"},
        {config("", R"(, "deepstack_visual_indexes": 1)"), "\u201cdeepstack_visual_indexes\u201d is not a list"},
        {config("", R"(, "deepstack_visual_indexes": [0, 2])"), "a block the tower does not have"},
    };
    // Two earlier cases splice text instead of using config alone. substr(1) drops the opening
    // brace so image_token_id lands at top level. The head-dimension case keeps config's text from
    // "vision_config" on, after a text section that leaves out head_dim and pairs hidden_size 4
    // with 8 heads.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        try {
            parseModelConfig(c.json);
            ADD_FAILURE() << "no error";
        } catch (const ModelFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
        }
    }

    // A single integer eos_token_id becomes a one-element list. A null bos_token_id reads as
    // absent, just like the missing pad_token_id.
    const GenerationConfig generation = parseGenerationConfig(R"({"eos_token_id": 7, "bos_token_id": null})");
    EXPECT_EQ(generation.eosTokenIds, (std::vector<std::int64_t> {7}));
    EXPECT_FALSE(generation.bosTokenId);
    EXPECT_FALSE(generation.padTokenId);
    // Ids given as text are refused, including a single text entry inside a list.
    EXPECT_THROW(parseGenerationConfig(R"({"pad_token_id": "0"})"), ModelFileError);
    EXPECT_THROW(parseGenerationConfig(R"({"eos_token_id": [1, "2"]})"), ModelFileError);
    // Token ids are 32-bit: a wider one would name another token.
    for (const char* json : {R"({"eos_token_id": 4294967297})", R"({"eos_token_id": [1, -2]})",
             R"({"bos_token_id": 2147483648})", R"({"pad_token_id": -1})"}) {
        // 4294967297 is 2^32 + 1, and 2147483648 is 2^31, one past the largest signed 32-bit
        // value. The negative ids are refused too.
        SCOPED_TRACE(json);
        EXPECT_THROW(parseGenerationConfig(json), ModelFileError);
    }
    // preprocessor wraps the given size fields in a complete preprocessor document, with merge
    // size 2 unless stated.
    const auto preprocessor = [](const std::string& sizes, const char* merge = "2") {
        return "{" + sizes + R"(, "patch_size": 16, "temporal_patch_size": 2, "merge_size": )" + merge
            + R"(, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5]})";
    };
    EXPECT_NO_THROW(parsePreprocessorConfig(preprocessor(R"("min_pixels": 3136, "max_pixels": 12845056)")));
    // Each document must fail with "is out of range": max_pixels of 2^40, a negative shortest
    // edge, and a merge size of 2^32 + 2.
    for (const std::string& json : {preprocessor(R"("min_pixels": 3136, "max_pixels": 1099511627776)"),
             preprocessor(R"("size": {"shortest_edge": -5, "longest_edge": 100})"),
             preprocessor(R"("min_pixels": 1, "max_pixels": 2)", "4294967298")}) {
        SCOPED_TRACE(json);
        try {
            parsePreprocessorConfig(json);
            ADD_FAILURE() << "no error";
        } catch (const ModelFileError& error) {
            EXPECT_NE(std::string(error.what()).find("is out of range"), std::string::npos) << error.what();
        }
    }
}

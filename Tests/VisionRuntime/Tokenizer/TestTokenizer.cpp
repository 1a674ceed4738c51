/*
 * Tests the loading, encoding and decoding of `vr::Tokenizer` in three ways. First, it checks the
 * shared Qwen tokenizer.json against reference cases read from JSON files; those tests skip when
 * the fixture is absent. Second, it checks a tiny `tokenizer.json` built in code, whose merges and
 * added-token flags can be traced by hand. Third, it damages that tiny file, or swaps in deeply
 * nested components, and expects a `TokenizerError` whose message has a fixed opening and ends
 * with a period. The Qwen tokenizer is loaded once per test program and shared through a pointer,
 * so no test may change it.
 */
#include "Tokenizer/Tokenizer.h"

#include "TokenizerTestData.h"

#include <gtest/gtest.h>

using TokenizerTestData::Json;
using TokenizerTestData::TemporaryFolder;
using vr::Tokenizer;
using vr::TokenizerError;

namespace {

// Must be the first statement of a test. The skip returns from the test body when the fixture is
// missing, so the `tokenizer` pointer declared here is non-null wherever later code uses it.
#define REQUIRE_QWEN_TOKENIZER()                                                                                       \
    SKIP_WITHOUT_QWEN_TOKENIZER();                                                                                     \
    const Tokenizer* tokenizer = TokenizerTestData::qwenTokenizer()

// Converts a JSON array of numbers into the id vector type that `encode` returns, so the two can
// be compared with `EXPECT_EQ`.
std::vector<Tokenizer::TokenId> idsOf(const Json& json)
{
    return json.get<std::vector<Tokenizer::TokenId>>();
}

// A complete byte-level tokenizer.json with a tiny vocabulary: the 256 byte tokens, "ab",
// "abc" and "Ġab", two added tokens, the Qwen pre-tokenizer.
Json tinyTokenizerJson()
{
    Json vocab = TokenizerTestData::byteLevelVocabulary();
    // Byte tokens take ids 0 to 255, so the merged tokens continue from 256: "ab" is 256, "abc"
    // 257, "Ġa" 258 and "Ġab" 259. The tests below rely on exactly these numbers.
    int id = 256;
    vocab["ab"] = id++;
    vocab["abc"] = id++;
    vocab["Ġa"] = id++;
    vocab["Ġab"] = id++;
    // The merges mix the pair-array form and the space-joined string form, so loading must accept
    // both. Their order is Ġ+a, Ġa+b, a+b, ab+c. For example, " ab" becomes "Ġab" in the byte
    // alphabet, then Ġ+a gives "Ġa" and Ġa+b gives "Ġab" (259).
    Json root = Json::parse(R"({
        "version": "1.0", "truncation": null, "padding": null,
        "added_tokens": [
            {"id": 300, "content": "<|end|>", "single_word": false, "lstrip": false, "rstrip": false,
             "normalized": false, "special": true},
            {"id": 301, "content": "<x>", "single_word": false, "lstrip": true, "rstrip": true,
             "normalized": false, "special": false},
            {"id": 302, "content": "\u00e9", "single_word": false, "lstrip": false, "rstrip": false,
             "normalized": true, "special": false},
            {"id": 303, "content": "zz", "single_word": true, "lstrip": false, "rstrip": false,
             "normalized": false, "special": false}
        ],
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"},
             "behavior": "Isolated", "invert": false},
            {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": false, "use_regex": false}]},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": false, "use_regex": false},
        "decoder": {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": false, "use_regex": false},
        "model": {"type": "BPE", "dropout": null, "unk_token": null, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": false, "byte_fallback": false, "ignore_merges": false,
                  "merges": [["Ġ", "a"], "Ġa b", ["a", "b"], "ab c"]}
    })");
    // The vocabulary is attached after parsing because it is built in code; the malformed-file
    // cases edit or erase this member.
    root["model"]["vocab"] = vocab;
    return root;
}

// Names the end token by its content, with `bos_token` and `unk_token` null. The tiny tokenizer's
// `eosToken()` is then "<|end|>", and a number in its place is refused.
const char* kTinyConfig = R"({"eos_token": "<|end|>", "bos_token": null, "unk_token": null})";

} // namespace

TEST(TestTokenizer, testEncodeReferenceCases)
{
    REQUIRE_QWEN_TOKENIZER();
    const Json cases = TokenizerTestData::readCases("encode_cases.json")["cases"];
    // A lower bound on the case count, so that an emptied or truncated fixture file fails instead
    // of passing with no checks.
    ASSERT_GE(cases.size(), 63u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>() + " (" + c["why"].get<std::string>() + ")");
        const std::string text = c["text"];
        const auto expected = idsOf(c["ids"]);
        const auto ids = tokenizer->encode(text, false);
        EXPECT_EQ(ids, expected);
        // On a mismatch, it spells out the produced tokens so they can be read beside the expected
        // ones; ids with no token print as "?".
        if (ids != expected) {
            std::string tokens;
            for (const auto id : ids)
                tokens += tokenizer->idToToken(id).value_or("?") + " | ";
            ADD_FAILURE() << "got tokens " << tokens << "\nexpected " << c["tokens"].dump();
        }
        EXPECT_EQ(tokenizer->encode(text, true), expected) << "adding special tokens adds nothing here";
        // The normalizer rewrites the input to NFC, so cases whose text is not already NFC give
        // the normalized form, `text_nfc`, as the decoded result.
        const std::string roundTrip = c.contains("text_nfc") ? c["text_nfc"].get<std::string>() : text;
        EXPECT_EQ(tokenizer->decode(expected, false), roundTrip);
        // Each expected id must map back to the token string the reference case recorded at the
        // same position.
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(tokenizer->idToToken(expected[i]), c["tokens"][i].get<std::string>());
    }
}

TEST(TestTokenizer, testDecodeReferenceCases)
{
    REQUIRE_QWEN_TOKENIZER();
    const Json cases = TokenizerTestData::readCases("decode_cases.json")["cases"];
    ASSERT_GE(cases.size(), 21u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>() + " (" + c["why"].get<std::string>() + ")");
        const auto ids = idsOf(c["ids"]);
        EXPECT_EQ(tokenizer->decode(ids, false), c["text"].get<std::string>());
        // With the skip flag set, special tokens are left out of the decoded text; the case file
        // gives both forms of the output.
        EXPECT_EQ(tokenizer->decode(ids, true), c["text_skip_special"].get<std::string>());
    }
}

TEST(TestTokenizer, testTokenLookupsAndSpecialTokens)
{
    REQUIRE_QWEN_TOKENIZER();
    // These ids come from the fixture's vocabulary. 151669, one above the `</think>` id, has no
    // token, and neither has a negative id.
    EXPECT_EQ(tokenizer->tokenToId("Ġworld"), 1879);
    EXPECT_EQ(tokenizer->tokenToId("<|im_end|>"), 151645);
    EXPECT_EQ(tokenizer->tokenToId("</think>"), 151668);
    EXPECT_EQ(tokenizer->tokenToId("no such token anywhere"), std::nullopt);
    EXPECT_EQ(tokenizer->idToToken(151644), "<|im_start|>");
    EXPECT_EQ(tokenizer->idToToken(9707), "Hello");
    EXPECT_EQ(tokenizer->idToToken(-1), std::nullopt);
    EXPECT_EQ(tokenizer->idToToken(151669), std::nullopt);
    EXPECT_EQ(tokenizer->bosToken(), std::nullopt);
    EXPECT_EQ(tokenizer->eosToken(), "<|im_end|>");
    EXPECT_EQ(tokenizer->unknownToken(), std::nullopt);
    // Ids the vocabulary does not have are dropped from decoding.
    EXPECT_EQ(tokenizer->decode(std::vector<Tokenizer::TokenId> {9707, 999999, -4, 1879}), "Hello world");
}

TEST(TestTokenizer, testInvalidUtf8InputIsReplacedNotRejected)
{
    REQUIRE_QWEN_TOKENIZER();
    // "\xC3" starts a two-byte sequence and "\xF0\x9F" starts a four-byte one, but both are cut
    // short. Each truncated sequence comes back as one U+FFFD, whose UTF-8 bytes are EF BF BD, and
    // the encode does not throw.
    const std::string invalid = "caf\xC3 ok \xF0\x9F";
    EXPECT_EQ(tokenizer->decode(tokenizer->encode(invalid)), "caf\xEF\xBF\xBD ok \xEF\xBF\xBD");
}

// Long runs of one kind of character are single pieces for the split expression and single
// words for BPE; they must neither exhaust the matcher nor take quadratic time.
TEST(TestTokenizer, testLongRunsRoundTrip)
{
    REQUIRE_QWEN_TOKENIZER();
    const std::string runs[] = {
        std::string(100000, ' '),
        std::string(100000, 'a'),
        std::string(50000, '\n') + "x",
        std::string(100000, '7'),
        std::string(100000, '!'),
        [] {
            std::string s;
            for (int i = 0; i < 20000; ++i)
                s += " \t\r\n";
            return s + "end";
        }(),
        [] {
            std::string s;
            for (int i = 0; i < 30000; ++i)
                s += "é";
            return s;
        }(),
    };
    for (const auto& text : runs) {
        // The trace shows only the first 8 bytes, so a 100,000-byte text does not flood the
        // failure output.
        SCOPED_TRACE(text.substr(0, 8) + "… (" + std::to_string(text.size()) + " bytes)");
        const auto ids = tokenizer->encode(text);
        EXPECT_FALSE(ids.empty());
        EXPECT_EQ(tokenizer->decode(ids), text);
    }
}

TEST(TestTokenizer, testTinyTokenizerMergesAndAddedTokenFlags)
{
    // Loads straight from the two file texts, so this test needs neither the fixtures nor a folder
    // on disk.
    const Tokenizer tokenizer = Tokenizer::fromContents(tinyTokenizerJson().dump(), kTinyConfig);
    struct Case
    {
        const char* text;
        std::vector<Tokenizer::TokenId> ids;
    };
    // Byte-token ids equal the byte values, so character literals stand for single-byte tokens.
    // For example, "ab ab" splits into "ab" and " ab", giving 256 and then 259. "zz zz" gives 303,
    // the space byte 32, and 303 again.
    const Case cases[] = {
        {"abc", {257}},
        {"ab ab", {256, 259}},
        {"abab", {256, 256}}, // one piece; no merge joins two "ab"
        {"ab<|end|>ab", {256, 300, 256}},
        // lstrip and rstrip take the white space around "<x>".
        {"ab  <x>  ab", {256, 301, 256}},
        // A normalized added token matches the text after NFC: e + U+0301 becomes é.
        {"cafe\xCC\x81", {'c', 'a', 'f', 302}},
        {"caf\xC3\xA9", {'c', 'a', 'f', 302}},
        // A single-word token matches only where no letter or digit touches it.
        {"zz zz", {303, ' ', 303}},
        {"azz", {'a', 'z', 'z'}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer.encode(c.text), c.ids);
    }
    // Id 300 is marked special, so decoding with the skip flag drops "<|end|>", and the 256 and
    // 257 join into "ababc".
    EXPECT_EQ(tokenizer.decode(std::vector<Tokenizer::TokenId> {256, 300, 257}, true), "ababc");
    EXPECT_EQ(tokenizer.decode(std::vector<Tokenizer::TokenId> {256, 300, 257}, false), "ab<|end|>abc");
    EXPECT_EQ(tokenizer.eosToken(), "<|end|>");
}

// Damaged or foreign tokenizer files fail to load with a sentence that says what is wrong.
TEST(TestTokenizer, testMalformedTokenizerFilesAreRefused)
{
    struct Case
    {
        const char* name;
        std::function<void(Json&)> damage;
        const char* mentions;
    };
    // Each case damages its own fresh copy, and `mentions` is a piece of text the refusal must
    // contain, usually a name in curly quotes. Byte 0 is the first byte outside the printable
    // ranges, so its token is "Ā" (U+0100). Erasing it leaves a byte with no token.
    const std::vector<Case> cases {
        {"no model", [](Json& j) { j.erase("model"); }, "“model”"},
        {"no vocabulary", [](Json& j) { j["model"].erase("vocab"); }, "“vocab”"},
        {"no merges", [](Json& j) { j["model"].erase("merges"); }, "“merges”"},
        {"no decoder", [](Json& j) { j.erase("decoder"); }, "“decoder”"},
        {"unknown model type", [](Json& j) { j["model"]["type"] = "WordPiece"; }, "“WordPiece”"},
        {"model without type", [](Json& j) { j["model"].erase("type"); }, "“type”"},
        {"merge naming an unknown token",
            [](Json& j) {
                j["model"]["merges"].push_back({"zz", "q"});
            },
            "“zz”"},
        {"merge making an unknown token", [](Json& j) { j["model"]["merges"].push_back("b c"); }, "“b”"},
        {"merge string of three parts", [](Json& j) { j["model"]["merges"].push_back("a b c"); }, "“a b c”"},
        {"merge of one element", [](Json& j) { j["model"]["merges"].push_back(Json::array({"a"})); }, "merge"},
        {"unknown normalizer",
            [](Json& j) {
                j["normalizer"] = {{"type", "NFKC"}};
            },
            "“NFKC”"},
        {"unknown pre-tokenizer",
            [](Json& j) {
                j["pre_tokenizer"] = {{"type", "Whitespace"}};
            },
            "“Whitespace”"},
        {"unknown split behavior", [](Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Contiguous"; },
            "“Contiguous”"},
        {"inverted split", [](Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["invert"] = true; }, "“invert”"},
        {"broken split pattern",
            [](Json& j) { j["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(unclosed"; }, "pattern"},
        {"unknown decoder",
            [](Json& j) {
                j["decoder"] = {{"type", "WordPiece"}};
            },
            "“WordPiece”"},
        {"unknown post-processor",
            [](Json& j) {
                j["post_processor"] = {{"type", "TemplateProcessing"}};
            },
            "“TemplateProcessing”"},
        {"truncation",
            [](Json& j) {
                j["truncation"] = {{"max_length", 8}};
            },
            "“truncation”"},
        {"byte fallback", [](Json& j) { j["model"]["byte_fallback"] = true; }, "“byte_fallback”"},
        {"dropout", [](Json& j) { j["model"]["dropout"] = 0.1; }, "“dropout”"},
        {"word suffix", [](Json& j) { j["model"]["end_of_word_suffix"] = "</w>"; }, "“end_of_word_suffix”"},
        {"missing byte token", [](Json& j) { j["model"]["vocab"].erase("Ā"); }, "“Ā”"},
        {"negative id", [](Json& j) { j["model"]["vocab"]["ab"] = -3; }, "“ab”"},
        {"sparse ids", [](Json& j) { j["model"]["vocab"]["ab"] = 2000000000; }, "range"},
        {"added token without id", [](Json& j) { j["added_tokens"][0].erase("id"); }, "“id”"},
        {"added token without text", [](Json& j) { j["added_tokens"][0]["content"] = ""; }, "no text"},
        {"flag that is not a boolean", [](Json& j) { j["added_tokens"][0]["special"] = "yes"; }, "“special”"},
        {"vocabulary that is a list", [](Json& j) { j["model"]["vocab"] = Json::array(); }, "vocabulary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file for each case keeps earlier damage from leaking into later cases.
        Json json = tinyTokenizerJson();
        c.damage(json);
        try {
            Tokenizer::fromContents(json.dump(), kTinyConfig);
            // Reached only when a damaged file loads, which counts as a failure.
            ADD_FAILURE() << "loaded";
        } catch (const TokenizerError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
            // Every load failure shares this opening and ends with a period, so callers can show
            // the message as one sentence.
            EXPECT_TRUE(message.starts_with("The model’s tokenizer can’t be loaded: ")) << message;
            EXPECT_TRUE(message.ends_with(".")) << message;
        }
    }
    // Texts that fail before any member is read: empty input, a cut-off object, and valid JSON
    // that is not an object.
    const std::pair<const char*, const char*> texts[] = {
        {"", "tokenizer.json is not valid JSON"},
        {"{\"model\": ", "tokenizer.json is not valid JSON"},
        {"[1, 2]", "tokenizer.json is not an object"},
    };
    for (const auto& [text, mentions] : texts) {
        SCOPED_TRACE(text);
        try {
            Tokenizer::fromContents(text, kTinyConfig);
            ADD_FAILURE() << "loaded";
        } catch (const TokenizerError& error) {
            EXPECT_NE(std::string(error.what()).find(mentions), std::string::npos) << error.what();
        }
    }
    // `tokenizer_config.json` is checked too: it must parse, and an `eos_token` given as a number
    // is refused.
    EXPECT_THROW(Tokenizer::fromContents(tinyTokenizerJson().dump(), "{not json"), TokenizerError);
    EXPECT_THROW(Tokenizer::fromContents(tinyTokenizerJson().dump(), R"({"eos_token": 5})"), TokenizerError);
}

// Components nested without end, or expressions that could leave a character, fail to load with
// a sentence instead of exhausting the stack or reading past the text.
TEST(TestTokenizer, testHostileTokenizerFilesAreRefused)
{
    // The tiny tokenizer with one member replaced by raw JSON text.
    const auto withMember = [](const std::string& name, const std::string& text) {
        Json json = tinyTokenizerJson();
        json[name] = "@@";
        std::string dumped = json.dump();
        dumped.replace(dumped.find("\"@@\""), 4, text);
        return dumped;
    };
    // Each level adds an object and an array, so it adds two JSON levels. At depth 40000 that is
    // 80,000 levels, far past the 64-level limit. At depth 20 it is about 42 levels, under 64, so
    // the 16-level sequence limit refuses it instead.
    const auto sequence = [](const std::string& list, int depth, const std::string& inner) {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += R"({"type": "Sequence", ")" + list + R"(": [)";
        text += inner;
        for (int i = 0; i < depth; ++i)
            text += "]}";
        return text;
    };
    const std::string byteLevel = R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": false})";
    struct Case
    {
        const char* name;
        std::string json;
        const char* mentions;
    };
    const Case cases[] = {
        {"deep normalizer", withMember("normalizer", sequence("normalizers", 40000, R"({"type": "NFC"})")),
            "nests its values more than 64 deep"},
        {"deep pre-tokenizer", withMember("pre_tokenizer", sequence("pretokenizers", 40000, byteLevel)),
            "nests its values more than 64 deep"},
        {"deep post-processor", withMember("post_processor", sequence("processors", 40000, byteLevel)),
            "nests its values more than 64 deep"},
        {"deep decoder", withMember("decoder", sequence("decoders", 40000, byteLevel)),
            "nests its values more than 64 deep"},
        {"deep unread member", withMember("version", std::string(40000, '[') + std::string(40000, ']')),
            "nests its values more than 64 deep"},
        {"normalizer sequences", withMember("normalizer", sequence("normalizers", 20, R"({"type": "NFC"})")),
            "the normalizer sequences nest more than 16 deep"},
        {"pre-tokenizer sequences", withMember("pre_tokenizer", sequence("pretokenizers", 20, byteLevel)),
            "the pre-tokenizer sequences nest more than 16 deep"},
        {"post-processor sequences", withMember("post_processor", sequence("processors", 20, byteLevel)),
            "the post-processor sequences nest more than 16 deep"},
        {"decoder sequences", withMember("decoder", sequence("decoders", 20, byteLevel)),
            "the decoder sequences nest more than 16 deep"},
        // \C matches one byte of a character: the pieces after it would end inside one, and the
        // next step would read past them.
        {"single-byte escape",
            withMember("pre_tokenizer",
                R"({"type": "Sequence", "pretokenizers": [
                    {"type": "Split", "pattern": {"Regex": "\\C"}, "behavior": "Isolated", "invert": false},
                    {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true}]})"),
            "split pattern does not compile"},
        {"single-byte escape among others",
            withMember("pre_tokenizer",
                R"({"type": "Split", "pattern": {"Regex": "a|\\C\\C"}, "behavior": "Removed", "invert": false})"),
            "split pattern does not compile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Encoding after loading means a file that loads but fails on its first text also
            // counts as refused. Either step throwing `TokenizerError` lands in the catch block.
            Tokenizer::fromContents(c.json, kTinyConfig).encode("é ü ab");
            ADD_FAILURE() << "loaded";
        } catch (const TokenizerError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
            EXPECT_TRUE(message.starts_with("The model’s tokenizer can’t be loaded: ")) << message;
            EXPECT_TRUE(message.ends_with(".")) << message;
        }
    }
    // Nesting up to the bounds loads and encodes as the flat form does.
    const Tokenizer nested = Tokenizer::fromContents(
        withMember("normalizer", sequence("normalizers", 16, R"({"type": "NFC"})")), kTinyConfig);
    // Sixteen nested levels sit at the sequence limit, and they must encode "e" plus a combining
    // accent to the same ids as a single NFC normalizer.
    EXPECT_EQ(nested.encode("cafe\xCC\x81"), (std::vector<Tokenizer::TokenId> {'c', 'a', 'f', 302}));
    // A deep tokenizer_config.json is only read where it matters.
    const std::string deepConfig
        = R"({"eos_token": "<|end|>", "extra": )" + std::string(40000, '[') + std::string(40000, ']') + "}";
    // The 80,000-level "extra" member is not checked against the depth limit, because only the
    // `eos_token` is taken from the config.
    EXPECT_EQ(Tokenizer::fromContents(tinyTokenizerJson().dump(), deepConfig).eosToken(), "<|end|>");
}

TEST(TestTokenizer, testMissingFolderFilesAreReported)
{
    // The folder is created empty, so `loadPretrained` finds no `tokenizer.json` and must say so.
    TemporaryFolder folder("missing");
    try {
        Tokenizer::loadPretrained(folder.path());
        ADD_FAILURE() << "loaded";
    } catch (const TokenizerError& error) {
        EXPECT_NE(std::string(error.what()).find("tokenizer.json can’t be read"), std::string::npos) << error.what();
    }
}

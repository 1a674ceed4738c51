/*
 * Checks how Tokenizer finds, loads and applies a chat template. The tests compare reference
 * renders with saved texts and token ids, check the order in which a pretrained folder's template
 * files are consulted, and check that the real model folder's three copies of the template agree.
 * They also cover the errors for a missing, malformed or failing template. Most tests write a
 * temporary folder around a tiny byte-level tokenizer, so only the template varies between cases.
 */
#include "Tokenizer/Tokenizer.h"

#include "Tokenizer/Jinja/JinjaTemplate.h"
#include "TokenizerTestData.h"

#include <gtest/gtest.h>

using TokenizerTestData::Json;
using TokenizerTestData::TemporaryFolder;
using vr::Tokenizer;
using vr::jinja::Value;
using vr::jinja::ValueList;
using vr::jinja::ValueMap;

namespace {

// A minimal byte-level tokenizer.json: enough to load, encode and render templates.
std::string tinyTokenizerJson()
{
    // With no merges, every byte stays its own token. So "ok" encodes to two ids, and decoding the
    // ids returns the rendered text unchanged.
    Json root
        = {{"model", {{"type", "BPE"}, {"vocab", TokenizerTestData::byteLevelVocabulary()}, {"merges", Json::array()}}},
            {"decoder", {{"type", "ByteLevel"}}},
            {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
            {"added_tokens", Json::array()}};
    return root.dump();
}

const ValueList kOneUserMessage {ValueMap {{"role", "user"}, {"content", "hi"}}};

} // namespace

// Every reference render, through the tokenizer: the rendered text and its ids.
TEST(TestChatTemplate, testReferenceRenders)
{
    // Skips the test when the Qwen tokenizer data is not available.
    SKIP_WITHOUT_QWEN_TOKENIZER();
    // This tokenizer is built with the vision chat_template.jinja. Cases naming that file use it,
    // and all other cases use the shared text tokenizer.
    const Tokenizer visionTokenizer = Tokenizer::fromContents(TokenizerTestData::qwenTokenizerJson(),
        TokenizerTestData::readText(TokenizerTestData::dataPath("tokenizer_config.json")),
        TokenizerTestData::readText(TokenizerTestData::dataPath("chat_template.jinja")));
    const Tokenizer& textTokenizer = *TokenizerTestData::qwenTokenizer();

    const Json cases = TokenizerTestData::readCases("template_cases.json")["cases"];
    // Requiring at least 14 cases makes a truncated case file fail instead of passing quietly.
    ASSERT_GE(cases.size(), 14u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>() + " (" + c["why"].get<std::string>() + ")");
        const Tokenizer& tokenizer = c["template"] == "chat_template.jinja" ? visionTokenizer : textTokenizer;
        const Value messages = TokenizerTestData::toValue(c["messages"]);
        std::optional<ValueList> tools;
        // A missing or null "tools" entry leaves tools empty rather than passing an empty list.
        if (c.contains("tools") && !c["tools"].is_null())
            tools = TokenizerTestData::toValue(c["tools"]).list();
        const Value extra = TokenizerTestData::toValue(c["extra_variables"]);
        const bool prompt = c["add_generation_prompt"];
        // Catching here turns a throw into one failure for this case and lets the later cases run.
        try {
            EXPECT_EQ(tokenizer.renderChatTemplate(messages.list(), tools, extra.map(), prompt),
                c["rendered"].get<std::string>());
            // applyChatTemplate must give exactly the ids recorded for the same messages, tools,
            // variables and prompt flag.
            EXPECT_EQ(tokenizer.applyChatTemplate(messages.list(), tools, extra.map(), prompt),
                c["ids"].get<std::vector<Tokenizer::TokenId>>());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "threw " << error.what();
        }
    }
}

// The template is read as Hugging Face reads it: chat_template.jinja, else chat_template.json,
// else tokenizer_config.json (a text, or the list entry named "default").
TEST(TestChatTemplate, testTemplateSourcesInOrder)
{
    const std::string tokenizerJson = tinyTokenizerJson();
    // A null template leaves chat_template out of the configuration entirely. eos_token "E" is
    // always present for templates that print it.
    const auto configWith = [](const Json& chatTemplate) {
        Json config = {{"eos_token", "E"}};
        if (!chatTemplate.is_null())
            config["chat_template"] = chatTemplate;
        return config.dump();
    };
    struct Case
    {
        const char* name;
        std::optional<std::string> jinja;
        std::optional<std::string> json;
        Json configTemplate;
        const char* rendered;
    };
    // The first case has all three sources and gets the .jinja text. The second lacks it and reads
    // chat_template.json, printing eos_token as E from the configuration. The third has only the
    // configuration string, and the default call prints add_generation_prompt as True. The last
    // picks the list entry named "default" over "tool_use".
    const std::vector<Case> cases {
        {"jinja file first", "jinja:{{ messages[0].content }}", Json {{"chat_template", "json"}}.dump(), "config",
            "jinja:hi"},
        {"json file next", std::nullopt, Json {{"chat_template", "json:{{ eos_token }}"}}.dump(), "config", "json:E"},
        {"configuration string", std::nullopt, std::nullopt, "config:{{ add_generation_prompt }}", "config:True"},
        {"configuration list uses default", std::nullopt, std::nullopt,
            Json::array(
                {{{"name", "tool_use"}, {"template", "tools"}}, {{"name", "default"}, {"template", "default"}}}),
            "default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder("sources");
        folder.write("tokenizer.json", tokenizerJson);
        folder.write("tokenizer_config.json", configWith(c.configTemplate));
        if (c.jinja)
            folder.write("chat_template.jinja", *c.jinja);
        if (c.json)
            folder.write("chat_template.json", *c.json);
        const Tokenizer tokenizer = Tokenizer::loadPretrained(folder.path());
        EXPECT_EQ(tokenizer.renderChatTemplate(kOneUserMessage), c.rendered);
        // Rendering, encoding and then decoding must give back the same text.
        EXPECT_EQ(tokenizer.decode(tokenizer.applyChatTemplate(kOneUserMessage)), c.rendered);
    }
}

TEST(TestChatTemplate, testRealFolderFilesGiveTheSameTemplate)
{
    const std::string expected = TokenizerTestData::readText(TokenizerTestData::dataPath("chat_template.jinja"));
    const Json wrapped = Json::parse(
        TokenizerTestData::readText(TokenizerTestData::dataPath("qwen3-vl-8b-instruct/chat_template.json")));
    const Json config = Json::parse(
        TokenizerTestData::readText(TokenizerTestData::dataPath("qwen3-vl-8b-instruct/tokenizer_config.json")));
    // The JSON-wrapped copy and the configuration's copy must match the .jinja file exactly, so
    // loading from either gives the same template.
    EXPECT_EQ(wrapped["chat_template"].get<std::string>(), expected);
    EXPECT_EQ(config["chat_template"].get<std::string>(), expected);
    // The first pass provides chat_template.json. The second leaves it out, so the template comes
    // from tokenizer_config.json.
    for (const char* file : {"chat_template.json", "tokenizer_config.json"}) {
        SCOPED_TRACE(file);
        TemporaryFolder folder("real");
        folder.write("tokenizer.json", tinyTokenizerJson());
        folder.write("tokenizer_config.json",
            TokenizerTestData::readText(TokenizerTestData::dataPath("qwen3-vl-8b-instruct/tokenizer_config.json")));
        if (std::string_view(file) == "chat_template.json")
            folder.write(file,
                TokenizerTestData::readText(TokenizerTestData::dataPath("qwen3-vl-8b-instruct/chat_template.json")));
        const Tokenizer tokenizer = Tokenizer::loadPretrained(folder.path());
        EXPECT_EQ(
            tokenizer.renderChatTemplate(kOneUserMessage), "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
        // The end-of-sequence token also comes from the real configuration.
        EXPECT_EQ(tokenizer.eosToken(), "<|im_end|>");
    }
}

TEST(TestChatTemplate, testMissingTemplateIsItsOwnError)
{
    TemporaryFolder folder("none");
    folder.write("tokenizer.json", tinyTokenizerJson());
    folder.write("tokenizer_config.json", R"({"eos_token": "E"})");
    const Tokenizer tokenizer = Tokenizer::loadPretrained(folder.path());
    // Loading succeeds without a template. MissingChatTemplateError arises only when a template is
    // actually used.
    EXPECT_EQ(tokenizer.encode("ok").size(), 2u) << "a tokenizer without a template still encodes";
    EXPECT_THROW(tokenizer.applyChatTemplate(kOneUserMessage), vr::MissingChatTemplateError);
    EXPECT_THROW(tokenizer.renderChatTemplate(kOneUserMessage), vr::MissingChatTemplateError);
}

TEST(TestChatTemplate, testTemplateErrorsAreReported)
{
    struct Case
    {
        const char* name;
        Json chatTemplate;
        const char* mentions;
    };
    const std::vector<Case> cases {
        {"syntax error at load", "line one\n{% if %}", "line 2"},
        {"list without default", Json::array({{{"name", "tool_use"}, {"template", "x"}}}), "“default”"},
        {"template that is a number", 7, "not text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json config = {{"chat_template", c.chatTemplate}};
        try {
            // These failures surface from fromContents as TokenizerError, before any render is
            // attempted.
            Tokenizer::fromContents(tinyTokenizerJson(), config.dump());
            ADD_FAILURE() << "loaded";
        } catch (const vr::TokenizerError& error) {
            EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
        }
    }
    // raise_exception reaches the caller with the template's own message.
    const Tokenizer tokenizer = Tokenizer::fromContents(tinyTokenizerJson(),
        Json {{"chat_template",
                  "{% if messages|length > 1 %}{{ raise_exception('Only one message, please.') }}{% endif %}"}}
            .dump());
    try {
        tokenizer.applyChatTemplate(ValueList {kOneUserMessage[0], kOneUserMessage[0]});
        ADD_FAILURE() << "rendered";
    } catch (const vr::jinja::TemplateError& error) {
        EXPECT_EQ(error.message(), "Only one message, please.");
        EXPECT_EQ(error.line(), 1);
    }
}

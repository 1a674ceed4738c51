#pragma once

#include "Tokenizer/Jinja/JinjaValue.h"
#include "Tokenizer/TokenizerError.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// A Hugging Face tokenizer read from a model folder: tokenizer.json (byte-level BPE, added
// tokens, NFC, Split and ByteLevel pre-tokenizers, ByteLevel decoder and post-processor),
// tokenizer_config.json (special tokens) and the chat template. Loading is strict: a component
// it does not know fails with a sentence naming it, never a silent approximation.
// Immutable after loading; copies share the loaded data and may be used from any thread.
class Tokenizer
{
public:
    using TokenId = std::int32_t;

    // Reads tokenizer.json and tokenizer_config.json from `folder`, and the chat template from
    // chat_template.jinja, else chat_template.json, else tokenizer_config.json. Throws TokenizerError.
    static Tokenizer loadPretrained(const std::filesystem::path& folder);

    // The same from file contents; `chatTemplate`, when given, replaces the configuration's.
    static Tokenizer fromContents(std::string_view tokenizerJson, std::string_view tokenizerConfigJson,
        std::optional<std::string> chatTemplate = std::nullopt);

    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens = true) const;
    // Bytes that form no complete UTF-8 character become U+FFFD, one per maximal invalid subpart.
    std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens = false) const;
    std::optional<TokenId> tokenToId(std::string_view token) const;
    std::optional<std::string> idToToken(TokenId id) const;
    std::optional<std::string> bosToken() const;
    std::optional<std::string> eosToken() const;
    std::optional<std::string> unknownToken() const;

    // Renders the chat template with Hugging Face's variables (messages, tools, documents,
    // add_generation_prompt, the special tokens) and then `extraVariables`, and encodes the
    // text without adding special tokens. Throws MissingChatTemplateError when the folder has
    // no template, jinja::TemplateError when rendering fails.
    std::vector<TokenId> applyChatTemplate(const jinja::ValueList& messages,
        const std::optional<jinja::ValueList>& tools = std::nullopt, const jinja::ValueMap& extraVariables = {},
        bool addGenerationPrompt = true) const;
    std::string renderChatTemplate(const jinja::ValueList& messages,
        const std::optional<jinja::ValueList>& tools = std::nullopt, const jinja::ValueMap& extraVariables = {},
        bool addGenerationPrompt = true) const;

    struct Model;

private:
    explicit Tokenizer(std::shared_ptr<const Model> model)
        : m_model(std::move(model))
    { }
    std::shared_ptr<const Model> m_model;
};

} // namespace vr

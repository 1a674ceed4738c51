#pragma once

#include "RuntimeError.h"
#include "Tokenizer/Jinja/JinjaValue.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// The tokenizer operations the runtime needs, in the order the engine implements them. The engine
// adapts its tokenizer library to this interface; LibraryTokenizerLoader below is the direct one.
class ModelTokenizer
{
public:
    using TokenId = std::int32_t;

    virtual ~ModelTokenizer() = default;
    virtual std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const = 0;
    virtual std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens) const = 0;
    virtual std::optional<TokenId> tokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> idToToken(TokenId id) const = 0;
    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    // Renders the chat template with a generation prompt and encodes it. Throws
    // MissingChatTemplate when the model has none.
    virtual std::vector<TokenId> applyChatTemplate(const jinja::ValueList& messages,
        const std::optional<jinja::ValueList>& tools, const jinja::ValueMap& extraVariables) const = 0;
};

// Loads the tokenizer of a model folder; called once per model load.
class TokenizerLoader
{
public:
    virtual ~TokenizerLoader() = default;
    virtual std::shared_ptr<const ModelTokenizer> load(const std::filesystem::path& folder) = 0;
};

// The runtime's own error for a model without a chat template.
class MissingChatTemplate : public RuntimeError
{
public:
    MissingChatTemplate()
        : RuntimeError("The model has no chat template, so it can\u2019t hold a conversation.")
    { }
};

// The tokenizer library behind the interface, with its missing-template error mapped to the
// runtime's.
class LibraryTokenizerLoader : public TokenizerLoader
{
public:
    std::shared_ptr<const ModelTokenizer> load(const std::filesystem::path& folder) override;
};

} // namespace vr

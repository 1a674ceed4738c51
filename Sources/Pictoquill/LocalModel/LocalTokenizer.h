#pragma once

#include "ModelTokenizer.h"
#include "Tokenizer/Tokenizer.h"

#include <filesystem>
#include <memory>

// The tokenizer library behind the runtime's tokenizer interface. Every operation forwards to
// `upstream` unchanged; the one exception is the chat template, whose absence is reported with
// the runtime's own error.
class LocalTokenizer : public vr::ModelTokenizer
{
public:
    explicit LocalTokenizer(vr::Tokenizer upstream)
        : m_upstream(std::move(upstream))
    { }

    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const override;
    std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens) const override;
    std::optional<TokenId> tokenToId(std::string_view token) const override;
    std::optional<std::string> idToToken(TokenId id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;
    // Throws vr::MissingChatTemplate when the model has no chat template; other errors unchanged.
    std::vector<TokenId> applyChatTemplate(const vr::jinja::ValueList& messages,
        const std::optional<vr::jinja::ValueList>& tools, const vr::jinja::ValueMap& extraVariables) const override;

    const vr::Tokenizer& upstream() const { return m_upstream; }

private:
    vr::Tokenizer m_upstream;
};

// Made fresh for every model load: loads the folder's pretrained tokenizer, strictly, and wraps
// it as a LocalTokenizer. The library's errors pass unchanged.
class LocalTokenizerLoader : public vr::TokenizerLoader
{
public:
    std::shared_ptr<const vr::ModelTokenizer> load(const std::filesystem::path& folder) override;
};

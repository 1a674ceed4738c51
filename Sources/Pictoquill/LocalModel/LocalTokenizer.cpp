/*
 * Implements the runtime's tokenizer interface by forwarding each call to the wrapped tokenizer
 * library object, and loads that object from a model folder when the runtime asks.
 */
#include "LocalTokenizer.h"

std::vector<LocalTokenizer::TokenId> LocalTokenizer::encode(std::string_view text, bool addSpecialTokens) const
{
    return m_upstream.encode(text, addSpecialTokens);
}

std::string LocalTokenizer::decode(std::span<const TokenId> ids, bool skipSpecialTokens) const
{
    return m_upstream.decode(ids, skipSpecialTokens);
}

std::optional<LocalTokenizer::TokenId> LocalTokenizer::tokenToId(std::string_view token) const
{
    return m_upstream.tokenToId(token);
}

std::optional<std::string> LocalTokenizer::idToToken(TokenId id) const
{
    return m_upstream.idToToken(id);
}

std::optional<std::string> LocalTokenizer::bosToken() const
{
    return m_upstream.bosToken();
}

std::optional<std::string> LocalTokenizer::eosToken() const
{
    return m_upstream.eosToken();
}

std::optional<std::string> LocalTokenizer::unknownToken() const
{
    return m_upstream.unknownToken();
}

// Only the missing-template case is translated, so callers that catch the runtime's
// vr::MissingChatTemplate also see this library's version of it. Any other exception passes
// through unchanged.
std::vector<LocalTokenizer::TokenId> LocalTokenizer::applyChatTemplate(const vr::jinja::ValueList& messages,
    const std::optional<vr::jinja::ValueList>& tools, const vr::jinja::ValueMap& extraVariables) const
{
    try {
        return m_upstream.applyChatTemplate(messages, tools, extraVariables);
    } catch (const vr::MissingChatTemplateError&) {
        throw vr::MissingChatTemplate();
    }
}

// Each call builds a new shared tokenizer. Errors from loadPretrained propagate to the model load
// that asked for it.
std::shared_ptr<const vr::ModelTokenizer> LocalTokenizerLoader::load(const std::filesystem::path& folder)
{
    return std::make_shared<LocalTokenizer>(vr::Tokenizer::loadPretrained(folder));
}

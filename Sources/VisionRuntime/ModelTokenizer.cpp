/*
 * Wraps a library Tokenizer in the ModelTokenizer interface. Each call is passed straight to the
 * wrapped Tokenizer. Only applyChatTemplate changes anything: it turns the library's
 * MissingChatTemplateError into the runtime's MissingChatTemplate. LibraryTokenizerLoader loads a
 * model folder with Tokenizer::loadPretrained and returns the wrapper as a shared const pointer,
 * so several users can hold the same tokenizer.
 */
#include "ModelTokenizer.h"

#include "Tokenizer/Tokenizer.h"

namespace vr {

namespace {

class LibraryTokenizer : public ModelTokenizer
{
public:
    explicit LibraryTokenizer(Tokenizer upstream)
        : m_upstream(std::move(upstream))
    { }

    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const override
    {
        return m_upstream.encode(text, addSpecialTokens);
    }
    std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens) const override
    {
        return m_upstream.decode(ids, skipSpecialTokens);
    }
    std::optional<TokenId> tokenToId(std::string_view token) const override { return m_upstream.tokenToId(token); }
    std::optional<std::string> idToToken(TokenId id) const override { return m_upstream.idToToken(id); }
    std::optional<std::string> bosToken() const override { return m_upstream.bosToken(); }
    std::optional<std::string> eosToken() const override { return m_upstream.eosToken(); }
    std::optional<std::string> unknownToken() const override { return m_upstream.unknownToken(); }
    std::vector<TokenId> applyChatTemplate(const jinja::ValueList& messages,
        const std::optional<jinja::ValueList>& tools, const jinja::ValueMap& extraVariables) const override
    {
        // Only the missing-template error is mapped; any other exception from the library reaches
        // the caller unchanged.
        try {
            return m_upstream.applyChatTemplate(messages, tools, extraVariables);
        } catch (const MissingChatTemplateError&) {
            throw MissingChatTemplate();
        }
    }

private:
    Tokenizer m_upstream;
};

} // namespace

std::shared_ptr<const ModelTokenizer> LibraryTokenizerLoader::load(const std::filesystem::path& folder)
{
    // When loadPretrained throws, the exception propagates and no wrapper is made.
    return std::make_shared<LibraryTokenizer>(Tokenizer::loadPretrained(folder));
}

} // namespace vr

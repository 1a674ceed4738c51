#include "../FuzzInput.h"

#include "Tokenizer/Jinja/TemplateError.h"
#include "Tokenizer/Tokenizer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// Input: tokenizer.json, NUL, tokenizer_config.json, NUL, a text. Any files load or fail with a
// TokenizerError; a loaded tokenizer encodes any text to ids it knows, decodes any ids, and
// renders its chat template or fails with a TemplateError.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parts = fuzzInputParts(data, size, 3);
    std::optional<vr::Tokenizer> tokenizer;
    try {
        tokenizer = vr::Tokenizer::fromContents(parts[0], parts[1]);
    } catch (const vr::TokenizerError&) {
        return 0;
    }
    const std::string_view text = parts[2];
    try {
        const std::vector<vr::Tokenizer::TokenId> ids = tokenizer->encode(text);
        for (const auto id : ids)
            if (!tokenizer->idToToken(id))
                std::abort();
        tokenizer->decode(ids, false);
        tokenizer->decode(ids, true);
    } catch (const vr::TokenizerError&) { }

    // The text's bytes as ids, known or not.
    std::vector<vr::Tokenizer::TokenId> raw;
    for (std::size_t i = 0; i + 4 <= text.size() && raw.size() < 64; i += 4)
        raw.push_back(
            vr::Tokenizer::TokenId(std::uint32_t(std::uint8_t(text[i])) | std::uint32_t(std::uint8_t(text[i + 1])) << 8
                | std::uint32_t(std::uint8_t(text[i + 2])) << 16 | std::uint32_t(std::uint8_t(text[i + 3])) << 24));
    tokenizer->decode(raw, false);
    for (const auto id : raw)
        if (const auto token = tokenizer->idToToken(id); token && !tokenizer->tokenToId(*token))
            std::abort();
    tokenizer->tokenToId(text);
    tokenizer->bosToken();
    tokenizer->eosToken();
    tokenizer->unknownToken();

    try {
        const vr::jinja::ValueList messages {
            vr::jinja::ValueMap {{"role", "system"}, {"content", "Describe images."}},
            vr::jinja::ValueMap {{"role", "user"}, {"content", std::string(text)}},
        };
        tokenizer->applyChatTemplate(messages);
    } catch (const vr::TokenizerError&) {
    } catch (const vr::jinja::TemplateError&) { }
    return 0;
}

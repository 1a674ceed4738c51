#pragma once

#include <stdexcept>
#include <string>

namespace vr {

// A tokenizer failure; what() is one complete sentence for the user.
class TokenizerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The model folder has no chat template at all (no chat_template.jinja, no chat_template.json,
// no chat_template in tokenizer_config.json). Kept apart so the runtime can map it to its own error.
class MissingChatTemplateError : public TokenizerError
{
public:
    MissingChatTemplateError()
        : TokenizerError("The model’s tokenizer has no chat template, so it can’t format a conversation.")
    { }
};

} // namespace vr

/*
 * Builds the error so what() reads "Chat template line N: message" when the line is positive and
 * the bare message otherwise, while message() keeps the bare text.
 */
#include "Tokenizer/Jinja/TemplateError.h"

namespace vr::jinja {

namespace {

std::string describe(const std::string& message, int line)
{
    if (line <= 0)
        return message;
    return "Chat template line " + std::to_string(line) + ": " + message;
}

} // namespace

TemplateError::TemplateError(std::string kind, std::string message, int line)
    : std::runtime_error(describe(message, line))
    , m_kind(std::move(kind))
    , m_message(std::move(message))
    , m_line(line)
{ }

} // namespace vr::jinja

#pragma once

#include <stdexcept>
#include <string>

namespace vr::jinja {

// Every failure of compiling or rendering a template. `kind` names the class of error
// ("TemplateSyntaxError", "UndefinedError", "TypeError", "SecurityError", "TemplateError" for
// raise_exception, ...); `line` is the template line, 0 when not known yet.
class TemplateError : public std::runtime_error
{
public:
    TemplateError(std::string kind, std::string message, int line = 0);

    const std::string& kind() const { return m_kind; }
    const std::string& message() const { return m_message; }
    int line() const { return m_line; }

    TemplateError atLine(int line) const { return TemplateError(m_kind, m_message, line); }

private:
    std::string m_kind;
    std::string m_message;
    int m_line;
};

} // namespace vr::jinja

#pragma once

#include "Tokenizer/Jinja/JinjaValue.h"
#include "Tokenizer/Jinja/TemplateError.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vr::jinja {

// Bounds of one render. Templates come from downloaded files, so a render can neither loop
// nor recurse nor grow without end.
struct RenderLimits
{
    std::size_t maxLoopIterations = 1'000'000;
    std::size_t maxOutputBytes = 16 * 1024 * 1024;
    int maxCallDepth = 64;
    // Statements and expressions inside one another, across calls: each takes stack.
    int maxNestingDepth = 500;
    // What the strings, lists and mappings the render makes may hold at once (see MemoryBudget),
    // output set aside while a macro or a set block renders included.
    std::size_t maxMemoryBytes = 64 * 1024 * 1024;
};

// A compiled chat template: the Jinja subset that Hugging Face chat templates use, rendered as
// Hugging Face's sandboxed environment renders them (trim_blocks and lstrip_blocks on, loop
// controls, immutable values, raise_exception, tojson, strftime_now). It reaches no file,
// process, environment variable or network. Every failure is a TemplateError with its line.
class Template
{
public:
    static Template compile(std::string_view source);

    std::string render(const ValueMap& variables, const RenderLimits& limits = {}) const;

    struct Program;

private:
    explicit Template(std::shared_ptr<const Program> program)
        : m_program(std::move(program))
    { }
    std::shared_ptr<const Program> m_program;
};

} // namespace vr::jinja

#include "../FuzzInput.h"

#include "Tokenizer/Jinja/JinjaTemplate.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

// Input: a chat template, NUL, its variables as a JSON object. Any template compiles and renders
// within its limits or fails with a TemplateError; anything else escaping is a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto parts = fuzzInputParts(data, size, 2);
    vr::jinja::ValueMap variables;
    if (!parts[1].empty()) {
        try {
            const vr::jinja::Value parsed = vr::jinja::Value::parseJson(parts[1]);
            if (parsed.isMap())
                variables = parsed.map();
        } catch (const std::invalid_argument&) { }
    }
    // Fewer iterations, less output and less memory than a real render may use keep each run short; the call
    // depth stays as it is, since it decides how deep the interpreter recurses.
    vr::jinja::RenderLimits limits;
    limits.maxLoopIterations = 20'000;
    limits.maxOutputBytes = 1 << 20;
    limits.maxMemoryBytes = 16 << 20;
    try {
        const std::string output = vr::jinja::Template::compile(parts[0]).render(variables, limits);
        if (output.size() > limits.maxOutputBytes)
            std::abort();
    } catch (const vr::jinja::TemplateError& error) {
        if (error.line() < 1)
            std::abort();
    }
    return 0;
}

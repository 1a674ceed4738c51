/*
 * Declares the interface between the template renderer and the built-in filters, tests, attribute
 * and item access, slicing and operators. The free functions do the value work. Those that may run
 * template code, loop or build large values take a BuiltinContext, through which they call back
 * into the render and stay inside its limits.
 */
#pragma once

#include "Tokenizer/Jinja/JinjaValue.h"

#include <cstddef>
#include <string>

namespace vr::jinja {

// What the built-in filters, tests and methods need from the running render.
class BuiltinContext
{
public:
    virtual ~BuiltinContext() = default;
    // In Renderer, checkSize throws before a value of the given byte count is built.
    // countIteration adds one step to the render's total loop count and throws once that passes
    // its cap.
    virtual void checkSize(std::size_t bytes) const = 0;
    virtual void countIteration() = 0;
    virtual Value applyFilter(const std::string& name, const Value& input, CallArguments& arguments) = 0;
    virtual bool applyTest(const std::string& name, const Value& input, CallArguments& arguments) = 0;
    virtual Value call(const Value& callee, CallArguments& arguments) = 0;
};

bool hasFilter(const std::string& name);
bool hasTest(const std::string& name);
Value callFilter(const std::string& name, const Value& input, CallArguments& arguments, BuiltinContext& context);
bool callTest(const std::string& name, const Value& input, CallArguments& arguments, BuiltinContext& context);

Value builtinRange(CallArguments& arguments, BuiltinContext& context);

std::string undefinedMessage(const Value& undefined);
// obj.name: methods, mapping members and namespace attributes; the sandbox refuses mutators.
Value getAttribute(const Value& object, const std::string& name);
// obj[key]
Value getItem(const Value& object, const Value& key);
Value slice(const Value& subject, const Value& start, const Value& stop, const Value& step);

Value negate(const Value& value);
Value binary(const std::string& op, const Value& left, const Value& right, BuiltinContext& context);
Value compare(const std::string& op, const Value& left, const Value& right);
bool equals(const Value& left, const Value& right);

} // namespace vr::jinja

/*
 * Tests the sandboxed Jinja engine. Reference snippets must render, or fail, as Jinja2 does, and
 * errors must carry their source line and kind. Arithmetic and printing must follow Python. Every
 * render must stay within bounds on loops, output size, call and nesting depth, value depth and
 * memory. Each template goes through Template::compile and then render with a variable map and
 * optional RenderLimits, and the reference cases tell compile-time failures from render-time ones.
 * Breaches of the sandbox end as a TemplateError of kind "SecurityError".
 */
#include "Tokenizer/Jinja/JinjaTemplate.h"

#include "TokenizerTestData.h"

#include <gtest/gtest.h>

using namespace vr::jinja;
using TokenizerTestData::Json;

namespace {

ValueMap contextOf(const Json& json)
{
    const Value value = TokenizerTestData::toValue(json);
    // A case context that is not a JSON object gives an empty variable map.
    return value.isMap() ? value.map() : ValueMap {};
}

std::string render(const std::string& source, const ValueMap& variables = {}, const RenderLimits& limits = {})
{
    // The template is compiled afresh on every call, so syntax errors and render errors both
    // surface from this helper as TemplateError.
    return Template::compile(source).render(variables, limits);
}

} // namespace

// Every snippet of the reference cases renders as Jinja2 renders it, or fails as it fails.
TEST(TestJinja, testReferenceCases)
{
    const Json cases = TokenizerTestData::readCases("jinja_cases.json")["cases"];
    ASSERT_GE(cases.size(), 59u);
    for (const auto& c : cases) {
        const std::string name = c["name"];
        const std::string source = c["template"];
        SCOPED_TRACE(name + ": " + source);
        const ValueMap variables = contextOf(c["context"]);
        // Each case holds either "expected" output or an "expected_error" giving its type, message
        // and whether it strikes at compile or render time.
        if (c.contains("expected")) {
            try {
                EXPECT_EQ(render(source, variables), c["expected"].get<std::string>());
            } catch (const TemplateError& error) {
                ADD_FAILURE() << "threw " << error.kind() << ": " << error.what();
            }
            continue;
        }
        const Json& expected = c["expected_error"];
        // A case expecting a compile-time error must fail in compile. One expecting a render-time
        // error must compile and then fail in render.
        const bool atCompile = expected["when"] == "compile";
        std::optional<Template> compiled;
        try {
            compiled = Template::compile(source);
        } catch (const TemplateError& error) {
            EXPECT_TRUE(atCompile) << "failed at compile time: " << error.what();
            continue;
        }
        EXPECT_FALSE(atCompile) << "compiled";
        try {
            const std::string output = compiled->render(variables);
            ADD_FAILURE() << "rendered " << output;
        } catch (const TemplateError& error) {
            // The message is compared only for plain TemplateError. For other kinds only the kind
            // must match.
            if (expected["type"] == "TemplateError") {
                EXPECT_EQ(error.message(), expected["message"].get<std::string>());
            }
            EXPECT_EQ(error.kind(), expected["type"].get<std::string>()) << error.what();
        }
    }
}

TEST(TestJinja, testErrorsCarryTheTemplateLine)
{
    struct Case
    {
        const char* source;
        int line;
        const char* kind;
    };
    const Case cases[] = {
        {"a\nb\n{{ nothing.attr }}", 3, "UndefinedError"},
        {"{% if true %}\n\n{{ 'a' + 1 }}{% endif %}", 3, "TypeError"},
        {"line\n{% for x in %}", 2, "TemplateSyntaxError"},
        {"{% if true %}\nopen", 2, "TemplateSyntaxError"},
        {"\n{{ 'unterminated }}", 2, "TemplateSyntaxError"},
        {"{% frobnicate %}", 1, "TemplateSyntaxError"},
        {"{% break %}", 1, "TemplateSyntaxError"},
        {"\n\n{{ x | nope }}", 3, "TemplateAssertionError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            render(c.source);
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& error) {
            EXPECT_EQ(error.line(), c.line) << error.what();
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            // The same line number must also appear in what() as "line N".
            EXPECT_NE(std::string(error.what()).find("line " + std::to_string(c.line)), std::string::npos);
        }
    }
}

// Arithmetic as Python does it: floored division and modulo, integers while they fit in 64 bits.
TEST(TestJinja, testArithmeticFollowsPython)
{
    // Division is floored: -7 // 2 is -4, and -7 % 2 is 1 because (-4)·2 + 1 = -7. The remainder
    // takes the divisor's sign, so 7 % -2 is -1. (-2) ** 63 is exactly the smallest 64-bit integer
    // and stays an integer. That value // -1, and INT64_MAX + 1, would overflow 64 bits, so they
    // print as floats.
    const std::pair<const char*, const char*> results[] = {
        {"7 / 2", "3.5"},
        {"-7 // 2", "-4"},
        {"-7 % 2", "1"},
        {"7 % -2", "-1"},
        {"-7.5 // 2", "-4.0"},
        {"7.5 % -2", "-0.5"},
        {"7 // 0.5", "14.0"},
        {"2 ** 10", "1024"},
        {"2 ** -1", "0.5"},
        {"2 ** 0.5", "1.4142135623730951"},
        {"0 ** 0", "1"},
        {"0 ** 9223372036854775807", "0"},
        {"1 ** 9223372036854775807", "1"},
        {"(-1) ** 9223372036854775807", "-1"},
        {"(-1) ** 9223372036854775806", "1"},
        {"(-2) ** 63", "-9223372036854775808"},
        {"5 - 7", "-2"},
        {"1.5 * 2", "3.0"},
        {"true + 1", "2"},
        {"3 - true", "2"},
        {"-9223372036854775807 - 1", "-9223372036854775808"},
        {"(-9223372036854775807 - 1) % -1", "0"},
        // Past 64 bits the result is a float, for want of big integers.
        {"9223372036854775807 + 1", "9.223372036854776e+18"},
        {"(-9223372036854775807 - 1) // -1", "9.223372036854776e+18"},
        {"2 ** 64", "1.8446744073709552e+19"},
    };
    // Each expression is wrapped in {{ }} and its printed form compared, so float results must
    // print with Python's repr, e.g. 3.0 rather than 3.
    for (const auto& [expression, expected] : results) {
        SCOPED_TRACE(expression);
        EXPECT_EQ(render(std::string("{{ ") + expression + " }}"), expected);
    }
    // Division or modulo by zero, integer or float, fails as ZeroDivisionError. An unknown name in
    // arithmetic is an UndefinedError rather than an empty value.
    const std::pair<const char*, const char*> errors[] = {
        {"1 / 0", "ZeroDivisionError"},
        {"1 // 0", "ZeroDivisionError"},
        {"1 % 0", "ZeroDivisionError"},
        {"1.0 // 0", "ZeroDivisionError"},
        {"1.5 % 0.0", "ZeroDivisionError"},
        {"none + 1", "TypeError"},
        {"[1] - [1]", "TypeError"},
        {"x + 1", "UndefinedError"},
    };
    for (const auto& [expression, kind] : errors) {
        SCOPED_TRACE(expression);
        try {
            render(std::string("{{ ") + expression + " }}");
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& error) {
            EXPECT_EQ(error.kind(), kind) << error.what();
        }
    }
}

// Downloaded templates must not be able to loop, recurse or grow without end.
TEST(TestJinja, testSandboxBoundsEveryRender)
{
    // The nested loop runs 40 × 40 = 1600 iterations while each loop alone stays under 1000, so
    // the iteration bound must count across the whole render. Likewise 500 × 10 bytes = 5000
    // exceeds the 4096-byte output bound.
    RenderLimits limits;
    limits.maxLoopIterations = 1000;
    limits.maxOutputBytes = 4096;
    limits.maxCallDepth = 16;
    // Doubling 'ab' 30 times reaches 2^31 bytes, and doubling [1] 40 times reaches 2^40 elements.
    // The last two sources ask for sizes too large for a signed 64-bit count: 'ab' × 2^62 is 2^63
    // bytes.
    const char* runaway[] = {
        "{% for i in range(100000) %}{% endfor %}",
        "{% for i in range(40) %}{% for j in range(40) %}{% endfor %}{% endfor %}",
        "{{ 'x' * 100000 }}",
        "{% for i in range(500) %}0123456789{% endfor %}",
        "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}",
        "{% set s = namespace(t='ab') %}{% for i in range(30) %}{% set s.t = s.t ~ s.t %}{% endfor %}",
        "{% set s = namespace(l=[1]) %}{% for i in range(40) %}{% set s.l = s.l + s.l %}{% endfor %}",
        "{{ [1, 2] * 9223372036854775807 }}",
        "{{ 'ab' * 4611686018427387904 }}",
    };
    for (const char* source : runaway) {
        SCOPED_TRACE(source);
        try {
            render(source, {}, limits);
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& error) {
            EXPECT_EQ(error.kind(), "SecurityError") << error.what();
        }
    }
    // With default limits, 5000 parentheses, 3000 brackets, a 5000-long chain of conditional
    // expressions and 300 nested ifs must all fail as TemplateError.
    std::string deep(5000, '(');
    EXPECT_THROW(render("{{ " + deep + " }}"), TemplateError);
    EXPECT_THROW(render("{{ " + std::string(3000, '[') + " }}"), TemplateError);
    std::string chain = "{{ 1";
    for (int i = 0; i < 5000; ++i)
        chain += " if x else 1";
    EXPECT_THROW(render(chain + " }}"), TemplateError);
    std::string nested;
    for (int i = 0; i < 300; ++i)
        nested += "{% if true %}";
    EXPECT_THROW(render(nested), TemplateError);
}

TEST(TestJinja, testNoAccessOutsideTheTemplate)
{
    // Python's escape hatches are plain undefined names or refused attributes here.
    EXPECT_EQ(render("{{ cycler }}{{ joiner }}{{ lipsum }}{{ self }}{{ config }}{{ os }}"), "");
    // Dunder attributes are refused, and the tags that would read other templates fail.
    EXPECT_THROW(render("{{ ''.__class__.__mro__ }}"), TemplateError);
    EXPECT_THROW(render("{% include 'x' %}"), TemplateError);
    EXPECT_THROW(render("{% import 'x' as y %}"), TemplateError);
    EXPECT_THROW(render("{% extends 'x' %}"), TemplateError);
}

TEST(TestJinja, testNamespaceHoldingItselfPrintsAndIsFreed)
{
    // The namespace holds itself. Printing shows it nested once and then "..." where the cycle
    // closes.
    const std::string output = render("{% set ns = namespace(a=1) %}{% set ns.me = ns %}{{ ns }}");
    EXPECT_TRUE(output.starts_with("<Namespace {'a': 1, 'me': <Namespace {'a': 1, ")) << output;
    EXPECT_TRUE(output.find("...") != std::string::npos) << output;
}

TEST(TestJinja, testValuesPrintAsPython)
{
    struct Case
    {
        const char* source;
        const char* expected;
    };
    // Printing follows Python's repr: floats in their shortest round-tripping form, None for none,
    // and double quotes around a string that contains a single quote. tojson honours separators,
    // sort_keys and ensure_ascii.
    const Case cases[] = {
        {"{{ 0.1 + 0.2 }}", "0.30000000000000004"},
        {"{{ 1e20 }} {{ 1e-5 }} {{ 123456.0 }}", "1e+20 1e-05 123456.0"},
        {"{{ -7 // 2 }} {{ -7 % 3 }}", "-4 2"},
        {"{{ {'a': [1, 'it\\'s', none]} }}", "{'a': [1, \"it's\", None]}"},
        {"{{ [1, 2]|tojson(separators=[',', ':']) }}", "[1,2]"},
        {"{{ {'b': 1, 'a': 2}|tojson(sort_keys=true) }}", "{\"a\": 2, \"b\": 1}"},
        {"{{ 'é'|tojson(ensure_ascii=true) }}", "\"\\u00e9\""},
        {"{{ messages|selectattr('role', 'equalto', 'user')|map(attribute='content')|join(',') }}", "a,c"},
    };
    // The first and third messages come from the user, so the selectattr, map and join chain
    // yields "a,c".
    ValueMap variables {{"messages",
        ValueList {ValueMap {{"role", "user"}, {"content", "a"}}, ValueMap {{"role", "assistant"}, {"content", "b"}},
            ValueMap {{"role", "user"}, {"content", "c"}}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(render(c.source, variables), c.expected);
    }
}

// Values built in a loop can nest or share without end; destroying, comparing or printing them
// must end in the sandbox's error, not run off the stack or print for ever.
TEST(TestJinja, testValuesBuiltWithoutEndAreRefused)
{
    const char* runaway[] = {
        "{% set ns = namespace(x=[]) %}{% for i in range(200000) %}{% set ns.x = [ns.x] %}{% endfor %}ok",
        "{% set ns = namespace(x={}) %}{% for i in range(200000) %}{% set ns.x = {'a': ns.x} %}{% endfor %}ok",
        "{% set a = namespace(x=[]) %}{% set b = namespace(x=[]) %}{% for i in range(100000) %}"
        "{% set a.x = [a.x] %}{% set b.x = [b.x] %}{% endfor %}{{ a.x == b.x }}",
        // A bound method holds its list.
        "{% set ns = namespace(x=[]) %}{% for i in range(200000) %}{% set ns.x = [ns.x.count] %}{% endfor %}ok",
        "{% set ns = namespace(x=[1]) %}{% for i in range(64) %}{% set ns.x = [ns.x, ns.x] %}{% endfor %}"
        "{{ ns.x == ns.x|list }}",
        "{% set ns = namespace() %}{% set ns.x = [ns, ns] %}{{ ns }}",
        "{% set l = ['x' * 20000] * 1000 %}{{ l|length }}{{ l }}",
        "{% set l = ['x' * 20000] * 1000 %}{{ l|tojson|length }}",
    };
    for (const char* source : runaway) {
        SCOPED_TRACE(source);
        try {
            render(source);
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& error) {
            EXPECT_EQ(error.kind(), "SecurityError") << error.what();
            EXPECT_EQ(error.line(), 1) << error.what();
        }
    }
    // Up to the bound, nesting is fine, and the same holds for values handed in.
    EXPECT_EQ(render("{% set ns = namespace(x=[]) %}{% for i in range(255) %}{% set ns.x = [ns.x] %}{% endfor %}"
                     "{{ ns.x == ns.x }} {{ (ns.x|tojson)[:3] }}"),
        "True [[[");
    Value deep = ValueList {};
    // Wrapping the empty list kMaxValueDepth - 1 times builds a value exactly at the bound.
    for (int i = 1; i < kMaxValueDepth; ++i)
        deep = ValueList {deep};
    EXPECT_EQ(deep.depth(), kMaxValueDepth);
    // One more level fails as the Value is built, so values handed in from outside cannot exceed
    // the bound either.
    EXPECT_THROW(Value(ValueList {deep}), TemplateError);
    // JSON parsing refuses 300 nested arrays with std::invalid_argument rather than TemplateError,
    // and accepts 256.
    EXPECT_THROW(Value::parseJson(std::string(300, '[') + std::string(300, ']')), std::invalid_argument);
    EXPECT_NO_THROW(Value::parseJson(std::string(256, '[') + std::string(256, ']')));
}

// A macro calling itself from deep inside statements or expressions runs the interpreter as deep
// as both multiplied; the render's nesting bound ends it before the stack does.
TEST(TestJinja, testDeepRecursionEndsInAnError)
{
    const auto repeat = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += text;
        return out;
    };
    // Each level of macro recursion adds 190 ifs, 60 brackets or 150 nots of depth. The combined
    // depth, not the call count alone, must end each render with the nesting-depth message.
    const std::string runaway[] = {
        "{% macro f(n) %}" + repeat("{% if true %}", 190) + "{{ f(n + 1) }}" + repeat("{% endif %}", 190)
            + "{% endmacro %}{{ f(0) }}",
        "{% macro f(n) %}{{ " + repeat("[", 60) + "f(n + 1)" + repeat("]", 60) + " }}{% endmacro %}{{ f(0) }}",
        "{% macro f(n) %}{{ " + repeat("not ", 150) + "f(n + 1) }}{% endmacro %}{{ f(0) }}",
    };
    for (const std::string& source : runaway) {
        SCOPED_TRACE(source.substr(0, 60));
        try {
            render(source);
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& error) {
            EXPECT_EQ(error.kind(), "SecurityError") << error.what();
            EXPECT_EQ(error.message(), "The template exceeds its nesting depth limit") << error.what();
        }
    }
    // As deep as the parser allows, without calls, renders.
    EXPECT_EQ(render(repeat("{% if true %}", 190) + "deep" + repeat("{% endif %}", 190)), "deep");
    EXPECT_EQ(render("{{ " + repeat("not ", 150) + "true }}"), "True");
}

// Values share what they hold, and every string, list and mapping a render makes is charged to
// its memory budget while it lives: templates that would build gigabytes, by repeating, joining
// or concatenating large strings, end in the sandbox's error at a few megabytes.
TEST(TestJinja, testMemoryOfARenderIsBounded)
{
    // The two messages are told apart: building values past the memory budget gives the first, and
    // output or serialised text past its size bound gives the second.
    const std::string memory = "The template exceeds its memory limit";
    const std::string text = "The template output exceeds its size limit";
    struct Case
    {
        const char* source;
        const std::string& message;
    };
    // The 16000 references to one 1 MB string cost little, but joining them would make 16 GB and
    // is refused by the memory budget, while tojson and string hit the size bound instead. 10**7 *
    // 10**5 reaches 10^12 in two steps. replace('a', 'aaaa') and |e on 10 MB each make 40 MB, and
    // tojson turns each \x01 into a six-byte escape. Splitting or listing 16 MB makes millions of
    // values. Each macro level holds another 15 MB.
    const Case runaway[] = {
        {"{% set l = ['x' * 1000000] * 16000 %}{{ l|join|length }}", memory},
        {"{% set l = ['x' * 1000000] * 16000 %}{{ ''.join(l)|length }}", memory},
        {"{% set l = ['x' * 1000000] * 16000 %}{{ l|tojson|length }}", text},
        {"{% set l = ['x' * 1000000] * 16000 %}{{ l|string|length }}", text},
        {"{{ ('x' * 10**12)|length }}", memory},
        {"{{ ('x' * 10**7 * 10**5)|length }}", memory},
        {"{% set ns = namespace(s='x') %}{% for i in range(100000) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}", memory},
        {"{% set ns = namespace(s='x') %}{% for i in range(100000) %}{% set ns.s = ns.s + ns.s %}{% endfor %}", memory},
        {"{% set ns = namespace(l=[]) %}{% for i in range(100000) %}{% set ns.l = ns.l + ['x' * 1000000 ~ i] %}"
         "{% endfor %}",
            memory},
        {"{% set ns = namespace(l=[]) %}{% for i in range(100000) %}{% set ns.l = ns.l + [('x' * 1000000)|upper] %}"
         "{% endfor %}",
            memory},
        {"{% set ns = namespace(l=[]) %}{% for i in range(100000) %}{% set ns.l = ns.l + [('ab' * 500000)|replace('a', "
         "'xy')] %}{% endfor %}",
            memory},
        {"{% set ns = namespace(l=[]) %}{% for i in range(100000) %}{% set ns.l = ns.l + [('<' * 1000000)|e] %}"
         "{% endfor %}",
            memory},
        {"{% set s = 'a' * 10000000 %}{{ s|replace('a', 'aaaa')|length }}", memory},
        {"{{ ('<' * 10000000)|e|length }}", memory},
        {"{{ ('\\x01' * 10000000)|tojson|length }}", text},
        {"{% set s = 'a,' * 8000000 %}{{ s.split(',')|length }}", memory},
        {"{% set s = 'ab' * 8000000 %}{{ s|list|length }}", memory},
        {"{% set s = 'ab' * 8000000 %}{% for c in s %}{% endfor %}", memory},
        {"{% set ns = namespace(l=[]) %}{% for i in range(100000) %}"
         "{% set ns.l = ns.l + [namespace(s='x' * 10000 ~ i)] %}{% endfor %}",
            memory},
        {"{% macro f(n) %}{{ 'x' * 15000000 }}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", memory},
        {"{% macro f(n) %}{% set s %}{{ 'x' * 15000000 }}{{ f(n + 1) }}{% endset %}{% endmacro %}{{ f(0) }}", memory},
    };
    for (const Case& c : runaway) {
        SCOPED_TRACE(c.source);
        try {
            render(c.source);
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& error) {
            EXPECT_EQ(error.kind(), "SecurityError") << error.what();
            EXPECT_EQ(error.message(), c.message) << error.what();
            EXPECT_EQ(error.line(), 1) << error.what();
        }
    }
    // Sharing keeps many places of one large string cheap, and memory is returned as values go.
    EXPECT_EQ(render("{% set l = ['x' * 1000000] * 16000 %}{{ l|length }} {{ l[15999]|length }} {{ (l + l)|length }}"),
        "16000 1000000 32000");
    // Twenty 10 MB strings fit one after another because each assignment releases the charge of
    // the string it replaces.
    EXPECT_EQ(render("{% for i in range(20) %}{% set s = 'x' * 10000000 ~ i %}{% endfor %}done"), "done");
    // A set block captures its rendered text as a string. In a macro called without a call block,
    // caller prints nothing, so the output is "abcabcabc[]abc".
    EXPECT_EQ(render("{% set s %}{{ 'abc' * 3 }}{% endset %}{{ s }}{% macro m() %}[{{ caller }}]{% endmacro %}"
                     "{{ m() }}{{ s[:3] }}"),
        "abcabcabc[]abc");
    // A tight budget refuses what a default one holds.
    RenderLimits limits;
    // A 1 MiB budget (1 << 20 = 1048576 bytes) cannot hold two 600000-byte strings, 1200000 bytes
    // in all, though the default budget can.
    limits.maxMemoryBytes = 1 << 20;
    const std::string wide = "{% set l = ['y' * 600000, 'z' * 600000] %}{{ l|length }}";
    EXPECT_EQ(render(wide), "2");
    EXPECT_THROW(render(wide, {}, limits), TemplateError);
}

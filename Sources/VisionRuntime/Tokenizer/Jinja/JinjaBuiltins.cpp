/*
 * Implements the built-in filters, tests, string, dict and list methods and the expression
 * operators of a Jinja template engine over Value, following Python's results. Filters and tests
 * are plain functions looked up by name in static tables. callFilter and callTest dispatch to
 * them, and getAttribute binds methods as Callables that carry their receiver. Text work decodes
 * UTF-8 to code points, so lengths, indices, slices, reversal and case mapping count characters
 * rather than bytes. Steps that build strings or lists report their size to
 * BuiltinContext::checkSize, and range and select report each iteration, so the context's bounds
 * hold for them.
 */
#include "Tokenizer/Jinja/JinjaBuiltins.h"

#include "Tokenizer/Jinja/JinjaTemplate.h"
#include "Tokenizer/Jinja/TemplateError.h"
#include "Tokenizer/Utf8.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <set>

namespace vr::jinja {

namespace {

// Raised as TemplateError of kind "TypeError". Being [[noreturn]], it can end a value-returning
// function without a return.
[[noreturn]] void typeError(const std::string& message)
{
    throw TemplateError("TypeError", message);
}

// The message comes from undefinedMessage, so a hint carried by the undefined value, such as "No
// first item, sequence was empty.", reaches the error.
[[noreturn]] void undefinedError(const Value& value)
{
    throw TemplateError("UndefinedError", undefinedMessage(value));
}

// ---- code points

std::u32string decode(const std::string& text)
{
    // Steps through the text one code point at a time; utf8::next advances pos past each one.
    std::u32string out;
    std::size_t pos = 0;
    while (pos < text.size())
        out.push_back(utf8::next(text, pos));
    return out;
}

std::string encode(std::u32string_view text)
{
    std::string out;
    for (const char32_t c : text)
        utf8::append(out, c);
    return out;
}

// str.isspace() of Python.
bool isPythonSpace(char32_t c)
{
    // Besides the ASCII controls 0x09…0x0D, this counts the separators 0x1C…0x1F and the Unicode
    // spaces that Python also treats as white space.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t upper(char32_t c)
{
    // Uses utf8proc's one-to-one mapping, so each code point maps to exactly one and the text
    // keeps its code-point count.
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

char32_t lower(char32_t c)
{
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

bool isCased(char32_t c)
{
    // A character is cased when either mapping changes it: 'a' and 'A' are cased, '1' and '\'' are
    // not.
    return upper(c) != c || lower(c) != c;
}

std::string mapCase(const std::string& text, char32_t (*fn)(char32_t))
{
    std::u32string s = decode(text);
    for (auto& c : s)
        c = fn(c);
    return encode(s);
}

std::string capitalize(const std::string& text)
{
    // Python's str.capitalize: the first character is raised and all the others are lowered, so
    // "hELLO wORLD" gives "Hello world".
    std::u32string s = decode(text);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = i == 0 ? upper(s[i]) : lower(s[i]);
    return encode(s);
}

// Python's str.title(): a cased character after a cased one is lowered, others raised.
std::string pythonTitle(const std::string& text)
{
    // An uncased character resets the state, so "they're bill's" gives "They'Re Bill'S": after the
    // apostrophe, 'r' starts a new cased run.
    std::u32string s = decode(text);
    bool previousCased = false;
    for (auto& c : s) {
        const bool cased = isCased(c);
        if (cased)
            c = previousCased ? lower(c) : upper(c);
        previousCased = cased;
    }
    return encode(s);
}

// Jinja's title filter: each word after white space or one of -({[< is capitalized.
std::string jinjaTitle(const std::string& text)
{
    // Unlike pythonTitle, a non-separator such as an apostrophe or a digit still ends the word
    // start, so "they're o'neil-x" gives "They're O'neil-X" and "1st" stays "1st".
    std::u32string s = decode(text);
    bool start = true;
    for (auto& c : s) {
        const bool separator = isPythonSpace(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
        if (separator) {
            start = true;
            continue;
        }
        c = start ? upper(c) : lower(c);
        start = false;
    }
    return encode(s);
}

// An undefined or None `chars` strips Python white space. Otherwise every code point of `chars` is
// strippable, in any order, so "xyhix" with "xy" gives "hi". The right loop stops at `begin`, so
// text that is all strippable yields "".
std::string strip(const std::string& text, const Value& chars, bool left, bool right)
{
    std::u32string s = decode(text);
    std::u32string set;
    const bool whitespace = chars.isUndefined() || chars.isNone();
    if (!whitespace) {
        if (!chars.isString())
            typeError("strip arg must be None or str");
        set = decode(chars.string());
    }
    const auto strippable
        = [&](char32_t c) { return whitespace ? isPythonSpace(c) : set.find(c) != std::u32string::npos; };
    std::size_t begin = 0;
    std::size_t end = s.size();
    if (left)
        while (begin < end && strippable(s[begin]))
            ++begin;
    if (right)
        while (end > begin && strippable(s[end - 1]))
            --end;
    return encode(std::u32string_view(s).substr(begin, end - begin));
}

ValueList split(const std::string& text, const Value& separator, std::int64_t maxSplit)
{
    ValueList parts;
    // Without a separator, runs of white space separate the parts and no empty part is made. Once
    // maxSplit parts exist, the rest becomes one last part with its trailing white space stripped.
    // For example, "  a b  c  " with maxsplit 1 gives ["a", "b  c"].
    if (separator.isUndefined() || separator.isNone()) {
        const std::u32string s = decode(text);
        std::size_t i = 0;
        while (i < s.size()) {
            while (i < s.size() && isPythonSpace(s[i]))
                ++i;
            if (i >= s.size())
                break;
            if (maxSplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxSplit) {
                std::size_t end = s.size();
                while (end > i && isPythonSpace(s[end - 1]))
                    --end;
                appendItem(parts, encode(std::u32string_view(s).substr(i, end - i)));
                break;
            }
            std::size_t j = i;
            while (j < s.size() && !isPythonSpace(s[j]))
                ++j;
            appendItem(parts, encode(std::u32string_view(s).substr(i, j - i)));
            i = j;
        }
        return parts;
    }
    if (!separator.isString())
        typeError("must be str or None, not " + typeName(separator));
    const std::string& sep = separator.string();
    // As in Python, an empty separator is a ValueError. With a real separator, empty parts are
    // kept, so "a,,b" split on "," gives ["a", "", "b"].
    if (sep.empty())
        throw TemplateError("ValueError", "empty separator");
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(sep, start);
        // A negative maxSplit means no limit. Otherwise, after maxSplit cuts the remainder of the
        // text is appended whole.
        if (found == std::string::npos || (maxSplit >= 0 && static_cast<std::int64_t>(parts.size()) == maxSplit)) {
            appendItem(parts, text.substr(start));
            return parts;
        }
        appendItem(parts, text.substr(start, found - start));
        start = found + sep.size();
    }
}

std::string replace(const std::string& text, const std::string& from, const std::string& to, std::int64_t count,
    BuiltinContext& context)
{
    std::string out;
    std::int64_t done = 0;
    // A negative count replaces every occurrence. With an empty `from`, count limits the
    // insertions, counting the one before the first character. For example, "ab" with "-" gives
    // "-a-b-", and with count 2 gives "-a-b".
    if (from.empty()) {
        // Python inserts the replacement around every character.
        std::size_t pos = 0;
        out += to;
        ++done;
        while (pos < text.size() && (count < 0 || done < count)) {
            const std::size_t start = pos;
            // The text advances one whole code point at a time, so the insertions never split a
            // multi-byte character.
            utf8::next(text, pos);
            out.append(text, start, pos - start);
            out += to;
            ++done;
            context.checkSize(out.size());
        }
        out.append(text, pos, std::string::npos);
        return out;
    }
    std::size_t start = 0;
    while (count < 0 || done < count) {
        const std::size_t found = text.find(from, start);
        if (found == std::string::npos)
            break;
        out.append(text, start, found - start);
        out += to;
        // The size is checked after each replacement, so a long result stops growing as soon as it
        // passes the bound rather than after it is complete.
        context.checkSize(out.size());
        start = found + from.size();
        ++done;
    }
    out.append(text, start, std::string::npos);
    return out;
}

// ---- arguments

// By value: the fallback is often a temporary.
Value argument(CallArguments& args, std::size_t index, const char* keyword, const Value& fallback)
{
    // A keyword wins over the positional slot, so f(1, chars="x") gives "x" for a parameter at
    // index 0.
    for (const auto& [name, value] : args.keywords)
        if (name == keyword)
            return value;
    if (index < args.positional.size())
        return args.positional[index];
    return fallback;
}

// A missing, undefined or None value gives the fallback, a boolean counts as 0 or 1, and any other
// kind is a TypeError, as in Python.
std::int64_t integerArgument(CallArguments& args, std::size_t index, const char* keyword, std::int64_t fallback)
{
    const Value value = argument(args, index, keyword, Value());
    if (value.isUndefined() || value.isNone())
        return fallback;
    if (value.kind() == Value::Kind::Integer)
        return value.integer();
    if (value.kind() == Value::Kind::Boolean)
        return value.boolean() ? 1 : 0;
    typeError("'" + typeName(value) + "' object cannot be interpreted as an integer");
}

std::string stringArgument(CallArguments& args, std::size_t index, const char* keyword)
{
    // A missing argument comes back undefined and fails the string check, so leaving out a
    // required argument is also a TypeError.
    const Value value = argument(args, index, keyword, Value());
    if (!value.isString())
        typeError(std::string("argument '") + keyword + "' must be str, not " + typeName(value));
    return value.string();
}

// Declared ahead because the join method below iterates its argument with it.
ValueList toList(const Value& value);

// The Callable holds a copy of `self` in its closure, so the bound method keeps its receiver
// however long the Callable lives. It passes self.depth() as the Callable's depth.
Value bindMethod(const Value& self, const std::string& name, std::function<Value(const Value&, CallArguments&)> fn)
{
    return Value(std::make_shared<const Callable>(
        Callable {name, [self, fn = std::move(fn)](CallArguments& args) { return fn(self, args); }, self.depth()}));
}

// Methods have no render at hand; the default output bound and the running render's memory
// bound hold for them.
struct MethodContext final : BuiltinContext
{
    // Checks against the default RenderLimits output bound and then the running render's memory
    // bound. In this file the methods use only checkSize: replace and join call it, and nothing
    // here calls the other members on it.
    void checkSize(std::size_t bytes) const override
    {
        if (bytes > RenderLimits {}.maxOutputBytes)
            throw TemplateError("SecurityError", "The template exceeds its memory limit");
        checkMemory(bytes);
    }
    void countIteration() override { }
    Value applyFilter(const std::string&, const Value&, CallArguments&) override { return {}; }
    bool applyTest(const std::string&, const Value&, CallArguments&) override { return false; }
    Value call(const Value&, CallArguments&) override { return {}; }
};

bool prefixTest(const Value& self, CallArguments& args, bool suffix)
{
    // A list pattern, Python's tuple form, matches when any of its strings does. Each candidate
    // must be a string, and the comparison is bytewise on the UTF-8.
    const std::string& text = self.string();
    const Value pattern = argument(args, 0, "prefix", Value());
    const auto test = [&](const Value& candidate) {
        if (!candidate.isString())
            typeError("startswith first arg must be str or a tuple of str, not " + typeName(candidate));
        const std::string& p = candidate.string();
        return suffix ? text.ends_with(p) : text.starts_with(p);
    };
    if (pattern.isList())
        return std::any_of(pattern.list().begin(), pattern.list().end(), test);
    return test(pattern);
}

// Each name returns a fresh Callable bound to the string. An unknown name gives an undefined value
// with a hint rather than an error, so a test such as `is defined` can still look at it.
Value stringMethod(const Value& self, const std::string& name)
{
    using Args = CallArguments;
    if (name == "startswith" || name == "endswith")
        return bindMethod(self, name,
            [suffix = name == "endswith"](const Value& s, Args& a) { return Value(prefixTest(s, a, suffix)); });
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
        // strip trims both ends, lstrip only the left end and rstrip only the right end.
        const bool left = name != "rstrip";
        const bool right = name != "lstrip";
        return bindMethod(self, name, [left, right](const Value& s, Args& a) {
            return Value(strip(s.string(), argument(a, 0, "chars", Value()), left, right));
        });
    }
    if (name == "split")
        return bindMethod(self, name, [](const Value& s, Args& a) {
            return Value(split(s.string(), argument(a, 0, "sep", Value()), integerArgument(a, 1, "maxsplit", -1)));
        });
    if (name == "upper")
        return bindMethod(self, name, [](const Value& s, Args&) { return Value(mapCase(s.string(), upper)); });
    if (name == "lower")
        return bindMethod(self, name, [](const Value& s, Args&) { return Value(mapCase(s.string(), lower)); });
    if (name == "title")
        return bindMethod(self, name, [](const Value& s, Args&) { return Value(pythonTitle(s.string())); });
    if (name == "capitalize")
        return bindMethod(self, name, [](const Value& s, Args&) { return Value(capitalize(s.string())); });
    if (name == "replace")
        return bindMethod(self, name, [](const Value& s, Args& a) {
            MethodContext context;
            return Value(replace(s.string(), stringArgument(a, 0, "old"), stringArgument(a, 1, "new"),
                integerArgument(a, 2, "count", -1), context));
        });
    if (name == "join")
        return bindMethod(self, name, [](const Value& s, Args& a) {
            MethodContext context;
            std::string out;
            bool first = true;
            for (const auto& item : toList(argument(a, 0, "iterable", Value()))) {
                if (!item.isString())
                    typeError("sequence item: expected str instance, " + typeName(item) + " found");
                // The check runs before appending and counts a separator even for the first item,
                // so it can only overestimate the new length.
                context.checkSize(out.size() + s.string().size() + item.string().size());
                if (!first)
                    out += s.string();
                first = false;
                out += item.string();
            }
            return Value(std::move(out));
        });
    if (name == "find")
        return bindMethod(self, name, [](const Value& s, Args& a) {
            const std::size_t found = s.string().find(stringArgument(a, 0, "sub"));
            if (found == std::string::npos)
                return Value(-1);
            // The byte offset is turned into a code-point index by counting the characters before
            // it, so "héllo".find("l") gives 2, not 3.
            return Value(static_cast<std::int64_t>(utf8::length(std::string_view(s.string()).substr(0, found))));
        });
    if (name == "count")
        return bindMethod(self, name, [](const Value& s, Args& a) {
            const std::string sub = stringArgument(a, 0, "sub");
            // As in Python, an empty substring occurs at each gap between characters and at both
            // ends, so "abc".count("") is 4.
            if (sub.empty())
                return Value(static_cast<std::int64_t>(utf8::length(s.string()) + 1));
            std::int64_t n = 0;
            // The search resumes after each match, so matches don't overlap: "aaaa".count("aa") is
            // 2.
            for (std::size_t pos = s.string().find(sub); pos != std::string::npos;
                 pos = s.string().find(sub, pos + sub.size()))
                ++n;
            return Value(n);
        });
    if (name == "isdigit" || name == "isalpha" || name == "isspace" || name == "isalnum")
        return bindMethod(self, name, [name](const Value& s, Args&) {
            const std::u32string text = decode(s.string());
            if (text.empty())
                return Value(false);
            return Value(std::all_of(text.begin(), text.end(), [&](char32_t c) {
                const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
                // utf8proc's letter categories Lu, Ll, Lt, Lm and Lo are consecutive in its
                // enumeration, so one range test covers them all.
                const bool letter = category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
                const bool digit = category == UTF8PROC_CATEGORY_ND;
                if (name == "isdigit")
                    return digit;
                if (name == "isalpha")
                    return letter;
                // isalnum also accepts the other numeric categories Nl and No, which isdigit
                // rejects.
                if (name == "isalnum")
                    return letter || digit || category == UTF8PROC_CATEGORY_NL || category == UTF8PROC_CATEGORY_NO;
                return isPythonSpace(c);
            }));
        });
    return Value::undefined("'str object' has no attribute '" + name + "'");
}

// Each member becomes a two-item [key, value] list, in the map's iteration order.
Value itemsOf(const Value& map)
{
    ValueList items;
    for (const auto& [key, value] : map.map())
        items.emplace_back(ValueList {Value(key), value});
    return items;
}

// ---- numbers

bool isNumeric(const Value& v)
{
    // Booleans count as numbers, as in Python, so true + 1 is 2 and true == 1.
    return v.isNumber() || v.kind() == Value::Kind::Boolean;
}

bool isIntegral(const Value& v)
{
    return v.kind() == Value::Kind::Integer || v.kind() == Value::Kind::Boolean;
}

// Callers check isIntegral first: a boolean becomes 0 or 1, and anything else is read as an
// integer.
std::int64_t asInteger(const Value& v)
{
    return v.kind() == Value::Kind::Boolean ? (v.boolean() ? 1 : 0) : v.integer();
}

double asDouble(const Value& v)
{
    return v.kind() == Value::Kind::Float ? v.floating() : static_cast<double>(asInteger(v));
}

[[noreturn]] void unsupported(const std::string& op, const Value& left, const Value& right)
{
    typeError("unsupported operand type(s) for " + op + ": '" + typeName(left) + "' and '" + typeName(right) + "'");
}

Value repeat(const Value& sequence, std::int64_t times, BuiltinContext& context)
{
    // A count of zero or less gives an empty string or list, as in Python: "ab" * -3 is "".
    if (times <= 0)
        return sequence.isString() ? Value(std::string()) : Value(ValueList {});
    // The size is predicted before anything is built. Strings count bytes and lists count
    // sizeof(Value) per item, and a product that overflows saturates at SIZE_MAX, so checkSize
    // sees a huge size instead of a small wrapped one. For example, "ab" * 3 predicts 6 bytes.
    const std::size_t unit = sequence.isString() ? sequence.string().size() : sequence.list().size() * sizeof(Value);
    std::size_t total = 0;
    if (__builtin_mul_overflow(unit, static_cast<std::size_t>(times), &total))
        total = SIZE_MAX;
    context.checkSize(total);
    if (sequence.isString()) {
        std::string out;
        for (std::int64_t i = 0; i < times; ++i)
            out += sequence.string();
        return out;
    }
    ValueList out;
    for (std::int64_t i = 0; i < times; ++i)
        out.insert(out.end(), sequence.list().begin(), sequence.list().end());
    return out;
}

// Three-way comparison: -1, 0 or 1. Integers and booleans compare exactly, mixed numbers compare
// as doubles, and strings compare bytewise, which for UTF-8 matches code-point order. `op` serves
// only in the error message.
int order(const Value& left, const Value& right, const std::string& op)
{
    if (left.isUndefined())
        undefinedError(left);
    if (right.isUndefined())
        undefinedError(right);
    if (isNumeric(left) && isNumeric(right)) {
        if (isIntegral(left) && isIntegral(right))
            return asInteger(left) < asInteger(right) ? -1 : asInteger(left) > asInteger(right) ? 1 : 0;
        const double a = asDouble(left);
        const double b = asDouble(right);
        return a < b ? -1 : a > b ? 1 : 0;
    }
    if (left.isString() && right.isString()) {
        const int c = left.string().compare(right.string());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    // Lists compare lexicographically: the first unequal pair decides, otherwise the shorter list
    // is smaller. So [1, 2] < [1, 3] and [1] < [1, 0].
    if (left.isList() && right.isList()) {
        const auto& a = left.list();
        const auto& b = right.list();
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            if (!equals(a[i], b[i]))
                return order(a[i], b[i], op);
        return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    }
    typeError("'" + op + "' not supported between instances of '" + typeName(left) + "' and '" + typeName(right) + "'");
}

bool contains(const Value& container, const Value& needle)
{
    // Membership in an undefined container is false rather than an error. For a map, only string
    // needles can match, and only its keys are searched.
    switch (container.kind()) {
    case Value::Kind::Undefined:
        return false;
    case Value::Kind::String:
        if (!needle.isString())
            typeError("'in <string>' requires string as left operand, not " + typeName(needle));
        return container.string().find(needle.string()) != std::string::npos;
    case Value::Kind::List:
        return std::any_of(
            container.list().begin(), container.list().end(), [&](const Value& item) { return equals(item, needle); });
    case Value::Kind::Map:
        return needle.isString() && container.find(needle.string()) != nullptr;
    default:
        typeError("argument of type '" + typeName(container) + "' is not iterable");
    }
}

// Iteration as templates see it: an undefined value is empty, a map yields its keys, and a string
// yields one-character strings, one per code point.
ValueList toList(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Undefined:
        return {};
    case Value::Kind::List:
        return value.list();
    case Value::Kind::Map: {
        ValueList keys;
        for (const auto& member : value.map())
            keys.emplace_back(member.first);
        return keys;
    }
    case Value::Kind::String: {
        ValueList characters;
        for (const char32_t c : decode(value.string()))
            appendItem(characters, encode(std::u32string(1, c)));
        return characters;
    }
    default:
        typeError("'" + typeName(value) + "' object is not iterable");
    }
}

// An attribute path such as "function.name" or "0", as map() and selectattr() take it.
Value attributePath(const Value& item, const std::string& path)
{
    // A digit part indexes a list, and any other part is a key or attribute looked up through
    // getItem. For example, "0.name" on a list of maps takes the first map's "name". On a map, a
    // digit part such as "0" is looked up as the string key "0".
    Value current = item;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t dot = path.find('.', start);
        const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!part.empty() && std::all_of(part.begin(), part.end(), ::isdigit) && current.isList())
            current = getItem(current, Value(static_cast<std::int64_t>(std::stoll(part))));
        else
            current = getItem(current, Value(part));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return current;
}

// Replaces & < > " ' with entities. The size is checked only once the output is longer than the
// input, since until then it is no larger than text already held.
std::string escapeHtml(const std::string& text, BuiltinContext& context)
{
    std::string out;
    for (const char c : text) {
        // Entities take up to five times the character they stand for.
        if (out.size() > text.size())
            context.checkSize(out.size());
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// ---- filters

using Filter = Value (*)(const Value&, CallArguments&, BuiltinContext&);

// A string's length counts code points, so "héllo" has length 5. An undefined value has length 0
// instead of raising.
Value filterLength(const Value& v, CallArguments&, BuiltinContext&)
{
    switch (v.kind()) {
    case Value::Kind::Undefined:
        return 0;
    case Value::Kind::String:
        return static_cast<std::int64_t>(utf8::length(v.string()));
    case Value::Kind::List:
        return static_cast<std::int64_t>(v.list().size());
    case Value::Kind::Map:
        return static_cast<std::int64_t>(v.map().size());
    default:
        typeError("object of type '" + typeName(v) + "' has no len()");
    }
}

Value filterToJson(const Value& v, CallArguments& args, BuiltinContext& context)
{
    // ensure_ascii is off unless the caller asks for it. An integer indent is clamped to 0…64 and
    // drops the space after item commas, as Python's json.dumps does with an indent. Explicit
    // separators then replace both the item and the key separator.
    JsonOptions options;
    options.ensureAscii = argument(args, 0, "ensure_ascii", Value(false)).truthy();
    const Value indent = argument(args, 1, "indent", Value());
    if (indent.kind() == Value::Kind::Integer) {
        options.indent = static_cast<int>(std::clamp<std::int64_t>(indent.integer(), 0, 64));
        options.itemSeparator = ",";
    } else if (indent.isString()) {
        typeError("tojson indent must be an integer");
    }
    const Value separators = argument(args, 2, "separators", Value());
    if (separators.isList()) {
        if (separators.list().size() != 2 || !separators.list()[0].isString() || !separators.list()[1].isString())
            typeError("tojson separators must be two strings");
        options.itemSeparator = separators.list()[0].string();
        options.keySeparator = separators.list()[1].string();
    }
    options.sortKeys = argument(args, 3, "sort_keys", Value(false)).truthy();
    std::string json = toJson(v, options);
    // The size is checked once the whole text exists, because toJson builds it in one call.
    context.checkSize(json.size());
    return json;
}

Value filterTrim(const Value& v, CallArguments& args, BuiltinContext&)
{
    return strip(toText(v), argument(args, 0, "chars", Value()), true, true);
}

Value filterDefault(const Value& v, CallArguments& args, BuiltinContext&)
{
    // Only undefined values are replaced unless `boolean` is true, in which case falsy values such
    // as "", 0 and [] are replaced too. The default value is "".
    const bool boolean = argument(args, 1, "boolean", Value(false)).truthy();
    if (v.isUndefined() || (boolean && !v.truthy()))
        return argument(args, 0, "default_value", Value(""));
    return v;
}

Value filterJoin(const Value& v, CallArguments& args, BuiltinContext& context)
{
    // The separator's keyword is "d". It and each item go through toText, so numbers join without
    // error: [1, 2] with "," gives "1,2".
    const Value separator = argument(args, 0, "d", Value(""));
    const Value attribute = argument(args, 1, "attribute", Value());
    std::string out;
    bool first = true;
    for (const auto& item : toList(v)) {
        if (!first)
            out += toText(separator);
        first = false;
        out += toText(attribute.isUndefined() || attribute.isNone() ? item : attributePath(item, toText(attribute)));
        context.checkSize(out.size());
    }
    return out;
}

Value filterFirst(const Value& v, CallArguments&, BuiltinContext&)
{
    // An empty sequence gives an undefined value with a hint instead of an error, so the template
    // fails only if it then uses it.
    const ValueList items = toList(v);
    return items.empty() ? Value::undefined("No first item, sequence was empty.") : items.front();
}

Value filterLast(const Value& v, CallArguments&, BuiltinContext&)
{
    const ValueList items = toList(v);
    return items.empty() ? Value::undefined("No last item, sequence was empty.") : items.back();
}

Value filterUpper(const Value& v, CallArguments&, BuiltinContext&)
{
    return mapCase(toText(v), upper);
}

Value filterLower(const Value& v, CallArguments&, BuiltinContext&)
{
    return mapCase(toText(v), lower);
}

Value filterCapitalize(const Value& v, CallArguments&, BuiltinContext&)
{
    return capitalize(toText(v));
}

Value filterTitle(const Value& v, CallArguments&, BuiltinContext&)
{
    return jinjaTitle(toText(v));
}

Value filterReplace(const Value& v, CallArguments& args, BuiltinContext& context)
{
    return replace(toText(v), toText(argument(args, 0, "old", Value(""))), toText(argument(args, 1, "new", Value(""))),
        integerArgument(args, 2, "count", -1), context);
}

Value filterString(const Value& v, CallArguments&, BuiltinContext&)
{
    return toText(v);
}

// Integers and booleans pass through, finite floats truncate toward zero, and other floats give
// the fallback. A stripped string must parse to its end: " 42 " gives 42 and " 3.9 " gives 3
// through the stod pass. "12abc" gives the fallback, as do strings that stoll and stod throw on.
Value filterInt(const Value& v, CallArguments& args, BuiltinContext&)
{
    const Value fallback = argument(args, 0, "default", Value(0));
    if (isIntegral(v))
        return asInteger(v);
    if (v.kind() == Value::Kind::Float)
        return std::isfinite(v.floating()) ? Value(static_cast<std::int64_t>(v.floating())) : fallback;
    if (v.isString()) {
        try {
            std::size_t used = 0;
            const std::string text = strip(v.string(), Value(), true, true);
            // stoll stops at the first non-digit, so "1e3" parses only "1". It then falls through
            // to stod, which reads 1000.
            const long long parsed = std::stoll(text, &used);
            if (used == text.size())
                return static_cast<std::int64_t>(parsed);
            const double d = std::stod(text, &used);
            if (used == text.size() && std::isfinite(d))
                return static_cast<std::int64_t>(d);
        } catch (const std::exception&) { }
    }
    return fallback;
}

Value filterFloat(const Value& v, CallArguments& args, BuiltinContext&)
{
    const Value fallback = argument(args, 0, "default", Value(0.0));
    if (isNumeric(v))
        return asDouble(v);
    if (v.isString()) {
        try {
            std::size_t used = 0;
            const std::string text = strip(v.string(), Value(), true, true);
            // The whole stripped string must be consumed, so "2.5" gives 2.5 and "2.5x" gives the
            // fallback. stod also accepts forms such as "inf".
            const double d = std::stod(text, &used);
            if (used == text.size())
                return d;
        } catch (const std::exception&) { }
    }
    return fallback;
}

Value filterList(const Value& v, CallArguments&, BuiltinContext&)
{
    return toList(v);
}

Value filterAbs(const Value& v, CallArguments&, BuiltinContext&)
{
    if (isIntegral(v)) {
        const std::int64_t n = asInteger(v);
        // INT64_MIN has no positive 64-bit counterpart, so its absolute value comes back as a
        // float.
        return n == INT64_MIN ? Value(-static_cast<double>(n)) : Value(n < 0 ? -n : n);
    }
    if (v.kind() == Value::Kind::Float)
        return std::fabs(v.floating());
    typeError("bad operand type for abs(): '" + typeName(v) + "'");
}

Value filterRound(const Value& v, CallArguments& args, BuiltinContext&)
{
    if (!isNumeric(v))
        typeError("round() needs a number, not '" + typeName(v) + "'");
    // The precision is clamped to -20…20, which keeps 10^precision a finite double. The value is
    // scaled, rounded and scaled back. For example, 3.14159 with precision 2 and "floor" becomes
    // 314.159, then 314, then 3.14. The result is always a float.
    const std::int64_t precision = std::clamp<std::int64_t>(integerArgument(args, 0, "precision", 0), -20, 20);
    const std::string method = toText(argument(args, 1, "method", Value("common")));
    const double factor = std::pow(10.0, static_cast<double>(precision));
    const double x = asDouble(v) * factor;
    double rounded = 0;
    if (method == "common")
        rounded = std::round(x);
    else if (method == "ceil")
        rounded = std::ceil(x);
    else if (method == "floor")
        rounded = std::floor(x);
    else
        throw TemplateError("FilterArgumentError", "method must be common, ceil or floor");
    return rounded / factor;
}

Value filterReverse(const Value& v, CallArguments&, BuiltinContext&)
{
    // Strings reverse by code point, so multi-byte characters stay whole. Anything else reverses
    // as the list toList makes of it.
    if (v.isString()) {
        std::u32string s = decode(v.string());
        std::reverse(s.begin(), s.end());
        return encode(s);
    }
    ValueList items = toList(v);
    std::reverse(items.begin(), items.end());
    return items;
}

Value filterSort(const Value& v, CallArguments& args, BuiltinContext&)
{
    ValueList items = toList(v);
    const bool reverse = argument(args, 0, "reverse", Value(false)).truthy();
    const bool caseSensitive = argument(args, 1, "case_sensitive", Value(false)).truthy();
    const Value attribute = argument(args, 2, "attribute", Value());
    // The key is recomputed at every comparison. Case-insensitive sorting, the default, lowers
    // only string keys and leaves the items themselves unchanged.
    const auto key = [&](const Value& item) {
        Value k = attribute.isUndefined() || attribute.isNone() ? item : attributePath(item, toText(attribute));
        if (!caseSensitive && k.isString())
            k = mapCase(k.string(), lower);
        return k;
    };
    // Reversing swaps the arguments instead of negating the result, so the stable sort keeps equal
    // items in their original order in both directions.
    std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
        return reverse ? order(key(b), key(a), "<") < 0 : order(key(a), key(b), "<") < 0;
    });
    return items;
}

Value filterUnique(const Value& v, CallArguments&, BuiltinContext&)
{
    // The first occurrence is kept and order is preserved. Items are compared with equals, so case
    // matters and 1, 1.0 and true count as one value.
    ValueList out;
    for (const auto& item : toList(v))
        if (std::none_of(out.begin(), out.end(), [&](const Value& seen) { return equals(seen, item); }))
            out.push_back(item);
    return out;
}

Value filterItems(const Value& v, CallArguments&, BuiltinContext&)
{
    if (v.isUndefined())
        return ValueList {};
    if (!v.isMap())
        typeError("can only get items of a mapping, not '" + typeName(v) + "'");
    return itemsOf(v);
}

Value filterMap(const Value& v, CallArguments& args, BuiltinContext& context)
{
    ValueList out;
    // The index 99 has no positional slot, so the attribute form is chosen only by the keyword.
    // Its `default` replaces only undefined results.
    const Value attribute = argument(args, 99, "attribute", Value());
    if (!attribute.isUndefined()) {
        const Value fallback = argument(args, 99, "default", Value());
        for (const auto& item : toList(v)) {
            Value mapped = attributePath(item, toText(attribute));
            out.push_back(mapped.isUndefined() && !fallback.isUndefined() ? fallback : mapped);
        }
        return out;
    }
    if (args.positional.empty() || !args.positional[0].isString())
        typeError("map() needs a filter name or an attribute");
    const std::string name = args.positional[0].string();
    if (!hasFilter(name))
        throw TemplateError("TemplateRuntimeError", "No filter named '" + name + "'.");
    // The first positional argument is the filter name. The other positional arguments and all
    // keywords are passed to that filter, and each item gets its own copy, because filters take
    // CallArguments by non-const reference.
    CallArguments rest;
    rest.positional.assign(args.positional.begin() + 1, args.positional.end());
    rest.keywords = args.keywords;
    for (const auto& item : toList(v)) {
        CallArguments copy = rest;
        out.push_back(context.applyFilter(name, item, copy));
    }
    return out;
}

Value selectWith(const Value& v, CallArguments& args, BuiltinContext& context, bool byAttribute, bool keep)
{
    // The positional layout is [attribute,] [test, test arguments…]. Without a test, an item's
    // truthiness decides. `keep` says whether passing items are selected or rejected.
    std::size_t next = 0;
    std::string attribute;
    if (byAttribute) {
        if (args.positional.empty())
            typeError("selectattr() needs an attribute name");
        attribute = toText(args.positional[next++]);
    }
    std::string test;
    if (next < args.positional.size())
        test = toText(args.positional[next++]);
    if (!test.empty() && !hasTest(test))
        throw TemplateError("TemplateRuntimeError", "No test named '" + test + "'.");
    CallArguments testArgs;
    testArgs.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(next), args.positional.end());
    ValueList out;
    for (const auto& item : toList(v)) {
        context.countIteration();
        const Value subject = byAttribute ? attributePath(item, attribute) : item;
        CallArguments copy = testArgs;
        const bool passed = test.empty() ? subject.truthy() : context.applyTest(test, subject, copy);
        if (passed == keep)
            out.push_back(item);
    }
    return out;
}

Value filterSelect(const Value& v, CallArguments& a, BuiltinContext& c)
{
    return selectWith(v, a, c, false, true);
}
Value filterReject(const Value& v, CallArguments& a, BuiltinContext& c)
{
    return selectWith(v, a, c, false, false);
}
Value filterSelectAttr(const Value& v, CallArguments& a, BuiltinContext& c)
{
    return selectWith(v, a, c, true, true);
}
Value filterRejectAttr(const Value& v, CallArguments& a, BuiltinContext& c)
{
    return selectWith(v, a, c, true, false);
}

Value filterSafe(const Value& v, CallArguments&, BuiltinContext&)
{
    // Returns the value unchanged.
    return v;
}

Value filterEscape(const Value& v, CallArguments&, BuiltinContext& context)
{
    return escapeHtml(toText(v), context);
}

Value filterIndent(const Value& v, CallArguments& args, BuiltinContext& context)
{
    const Value width = argument(args, 0, "width", Value(4));
    // A string width is used as the pad itself, and a number is clamped to 0…256 spaces.
    const std::string pad = width.isString()
        ? width.string()
        : std::string(static_cast<std::size_t>(std::clamp<std::int64_t>(asInteger(width), 0, 256)), ' ');
    const bool first = argument(args, 1, "first", Value(false)).truthy();
    const bool blank = argument(args, 2, "blank", Value(false)).truthy();
    const ValueList lines = split(toText(v), Value("\n"), -1);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i].string();
        if (i > 0)
            out += "\n";
        // The first line is padded only with `first`, and empty lines only with `blank`. For
        // example, "a\n\nb" with width 2 gives "a\n\n  b".
        if ((i > 0 || first) && (blank || !line.empty()))
            out += pad;
        out += line;
        context.checkSize(out.size());
    }
    return out;
}

Value extreme(const Value& v, CallArguments& args, bool wantMax)
{
    const ValueList items = toList(v);
    if (items.empty())
        return Value::undefined("No aggregated item, sequence was empty.");
    const Value attribute = argument(args, 1, "attribute", Value());
    const auto key = [&](const Value& item) {
        return attribute.isUndefined() || attribute.isNone() ? item : attributePath(item, toText(attribute));
    };
    // Only a strict improvement replaces `best`, so among equal items the first one wins. An empty
    // sequence gives an undefined value with a hint.
    const Value* best = &items.front();
    for (const auto& item : items) {
        const int c = order(key(item), key(*best), "<");
        if (wantMax ? c > 0 : c < 0)
            best = &item;
    }
    return *best;
}

Value filterMin(const Value& v, CallArguments& args, BuiltinContext&)
{
    return extreme(v, args, false);
}

Value filterMax(const Value& v, CallArguments& args, BuiltinContext&)
{
    return extreme(v, args, true);
}

Value filterSum(const Value& v, CallArguments& args, BuiltinContext& context)
{
    const Value attribute = argument(args, 0, "attribute", Value());
    // Items are added one by one through binary("+"), starting from `start` (0 by default). So
    // strings or lists need a matching start, and every step is size-checked.
    Value total = argument(args, 1, "start", Value(0));
    for (const auto& item : toList(v))
        total = binary("+", total,
            attribute.isUndefined() || attribute.isNone() ? item : attributePath(item, toText(attribute)), context);
    return total;
}

Value filterWordcount(const Value& v, CallArguments&, BuiltinContext&)
{
    // Counts the parts of a white-space split, so runs of white space separate words and leading
    // or trailing space adds none.
    return static_cast<std::int64_t>(split(toText(v), Value(), -1).size());
}

const std::map<std::string, Filter>& filters()
{
    // Aliases share a function: count and length, d and default, e and escape. std::map keeps
    // lookups by name sorted.
    static const std::map<std::string, Filter> table {
        {"abs", filterAbs},
        {"capitalize", filterCapitalize},
        {"count", filterLength},
        {"d", filterDefault},
        {"default", filterDefault},
        {"e", filterEscape},
        {"escape", filterEscape},
        {"first", filterFirst},
        {"float", filterFloat},
        {"indent", filterIndent},
        {"int", filterInt},
        {"items", filterItems},
        {"join", filterJoin},
        {"last", filterLast},
        {"length", filterLength},
        {"list", filterList},
        {"lower", filterLower},
        {"map", filterMap},
        {"max", filterMax},
        {"min", filterMin},
        {"reject", filterReject},
        {"rejectattr", filterRejectAttr},
        {"replace", filterReplace},
        {"reverse", filterReverse},
        {"round", filterRound},
        {"safe", filterSafe},
        {"select", filterSelect},
        {"selectattr", filterSelectAttr},
        {"sort", filterSort},
        {"string", filterString},
        {"sum", filterSum},
        {"title", filterTitle},
        {"tojson", filterToJson},
        {"trim", filterTrim},
        {"unique", filterUnique},
        {"upper", filterUpper},
        {"wordcount", filterWordcount},
    };
    return table;
}

// ---- tests

using Test = bool (*)(const Value&, CallArguments&);

// The operand of a comparison test is its first positional argument, and a test called without one
// raises a TypeError.
const Value& testOperand(CallArguments& args)
{
    static const Value missing;
    if (args.positional.empty())
        typeError("the test needs an argument");
    return args.positional.empty() ? missing : args.positional[0];
}

const std::map<std::string, Test>& tests()
{
    // iterable and sequence both accept strings, lists and maps. sameas compares with equals just
    // as eq does. number accepts booleans, while odd and even are false for non-integers.
    static const std::map<std::string, Test> table {
        {"defined", [](const Value& v, CallArguments&) { return !v.isUndefined(); }},
        {"undefined", [](const Value& v, CallArguments&) { return v.isUndefined(); }},
        {"none", [](const Value& v, CallArguments&) { return v.isNone(); }},
        {"string", [](const Value& v, CallArguments&) { return v.isString(); }},
        {"mapping", [](const Value& v, CallArguments&) { return v.isMap(); }},
        {"iterable", [](const Value& v, CallArguments&) { return v.isList() || v.isMap() || v.isString(); }},
        {"sequence", [](const Value& v, CallArguments&) { return v.isList() || v.isMap() || v.isString(); }},
        {"number", [](const Value& v, CallArguments&) { return isNumeric(v); }},
        {"integer", [](const Value& v, CallArguments&) { return v.kind() == Value::Kind::Integer; }},
        {"float", [](const Value& v, CallArguments&) { return v.kind() == Value::Kind::Float; }},
        {"boolean", [](const Value& v, CallArguments&) { return v.kind() == Value::Kind::Boolean; }},
        {"true", [](const Value& v, CallArguments&) { return v.kind() == Value::Kind::Boolean && v.boolean(); }},
        {"false", [](const Value& v, CallArguments&) { return v.kind() == Value::Kind::Boolean && !v.boolean(); }},
        {"callable", [](const Value& v, CallArguments&) { return v.kind() == Value::Kind::Callable; }},
        {"odd", [](const Value& v, CallArguments&) { return isIntegral(v) && asInteger(v) % 2 != 0; }},
        {"even", [](const Value& v, CallArguments&) { return isIntegral(v) && asInteger(v) % 2 == 0; }},
        {"divisibleby",
            [](const Value& v, CallArguments& a) {
                const std::int64_t d = integerArgument(a, 0, "num", 0);
                // Zero is rejected with Python's ZeroDivisionError before the modulo, so the
                // integer division never sees it.
                if (d == 0)
                    throw TemplateError("ZeroDivisionError", "integer division or modulo by zero");
                return isIntegral(v) && asInteger(v) % d == 0;
            }},
        {"eq", [](const Value& v, CallArguments& a) { return equals(v, testOperand(a)); }},
        {"equalto", [](const Value& v, CallArguments& a) { return equals(v, testOperand(a)); }},
        {"sameas", [](const Value& v, CallArguments& a) { return equals(v, testOperand(a)); }},
        {"ne", [](const Value& v, CallArguments& a) { return !equals(v, testOperand(a)); }},
        {"lt", [](const Value& v, CallArguments& a) { return order(v, testOperand(a), "<") < 0; }},
        {"le", [](const Value& v, CallArguments& a) { return order(v, testOperand(a), "<=") <= 0; }},
        {"gt", [](const Value& v, CallArguments& a) { return order(v, testOperand(a), ">") > 0; }},
        {"ge", [](const Value& v, CallArguments& a) { return order(v, testOperand(a), ">=") >= 0; }},
        {"in", [](const Value& v, CallArguments& a) { return contains(testOperand(a), v); }},
        {"lower",
            [](const Value& v, CallArguments&) { return v.isString() && mapCase(v.string(), lower) == v.string(); }},
        {"upper",
            [](const Value& v, CallArguments&) { return v.isString() && mapCase(v.string(), upper) == v.string(); }},
    };
    return table;
}

} // namespace

bool hasFilter(const std::string& name)
{
    return filters().count(name) != 0;
}

bool hasTest(const std::string& name)
{
    return tests().count(name) != 0;
}

// An unknown name is a TemplateAssertionError here. The map filter checks hasFilter first, so its
// unknown names become a TemplateRuntimeError instead.
Value callFilter(const std::string& name, const Value& input, CallArguments& arguments, BuiltinContext& context)
{
    const auto found = filters().find(name);
    if (found == filters().end())
        throw TemplateError("TemplateAssertionError", "No filter named '" + name + "'.");
    return found->second(input, arguments, context);
}

bool callTest(const std::string& name, const Value& input, CallArguments& arguments, BuiltinContext&)
{
    const auto found = tests().find(name);
    if (found == tests().end())
        throw TemplateError("TemplateAssertionError", "No test named '" + name + "'.");
    return found->second(input, arguments);
}

// Takes 1 to 3 integer or boolean arguments as Python does: range(0, 10, 3) gives 0, 3, 6, 9, and
// a step of zero is a ValueError.
Value builtinRange(CallArguments& args, BuiltinContext& context)
{
    std::int64_t start = 0;
    std::int64_t stop = 0;
    std::int64_t step = 1;
    const auto number = [&](std::size_t i) {
        const Value& v = args.positional[i];
        if (!isIntegral(v))
            typeError("'" + typeName(v) + "' object cannot be interpreted as an integer");
        return asInteger(v);
    };
    if (args.positional.size() == 1) {
        stop = number(0);
    } else if (args.positional.size() == 2 || args.positional.size() == 3) {
        start = number(0);
        stop = number(1);
        if (args.positional.size() == 3)
            step = number(2);
    } else {
        typeError("range expected 1 to 3 arguments");
    }
    if (step == 0)
        throw TemplateError("ValueError", "range() arg 3 must not be zero");
    ValueList out;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
        // Each value is reported to the context before it is appended, so a huge range is cut off
        // by the iteration bound and not by memory.
        context.countIteration();
        appendItem(out, i);
        // The loop stops after the last value whose next step would overflow, so `i += step` never
        // overflows and a range up to INT64_MAX still ends.
        if ((step > 0 && i > INT64_MAX - step) || (step < 0 && i < INT64_MIN - step))
            break;
    }
    return out;
}

std::string undefinedMessage(const Value& undefined)
{
    // A hint is used only when the value really is undefined. Any other value, or a bare
    // undefined, gives the generic message.
    return undefined.isUndefined() && !undefined.undefinedHint().empty() ? undefined.undefinedHint()
                                                                         : "value is undefined";
}

Value getAttribute(const Value& object, const std::string& name)
{
    // Mutating methods are refused with a SecurityError, so a template can't change the data it
    // was given.
    static const std::set<std::string> listMutators {
        "append", "extend", "insert", "pop", "remove", "clear", "sort", "reverse"};
    static const std::set<std::string> mapMutators {"pop", "popitem", "setdefault", "update", "clear"};
    switch (object.kind()) {
    case Value::Kind::Undefined:
        // undefinedError never returns, so this case does not fall through into the String case.
        undefinedError(object);
    case Value::Kind::String:
        return stringMethod(object, name);
    case Value::Kind::Map:
        if (mapMutators.count(name))
            throw TemplateError("SecurityError", "access to attribute '" + name + "' of 'dict' object is unsafe.");
        // The method names get, items, keys and values come before member lookup. As a result
        // x.items is the method even when the map has a key "items", while x["items"] (see
        // getItem) finds the key.
        if (name == "get")
            return bindMethod(object, name, [](const Value& self, CallArguments& a) {
                const Value key = argument(a, 0, "key", Value());
                // A non-string key is never found. The default is then returned, or None when none
                // is given.
                const Value* found = key.isString() ? self.find(key.string()) : nullptr;
                return found ? *found : argument(a, 1, "default", Value(nullptr));
            });
        if (name == "items")
            return bindMethod(object, name, [](const Value& self, CallArguments&) { return itemsOf(self); });
        if (name == "keys")
            return bindMethod(object, name, [](const Value& self, CallArguments&) {
                ValueList keys;
                for (const auto& member : self.map())
                    keys.emplace_back(member.first);
                return Value(std::move(keys));
            });
        if (name == "values")
            return bindMethod(object, name, [](const Value& self, CallArguments&) {
                ValueList values;
                for (const auto& member : self.map())
                    values.push_back(member.second);
                return Value(std::move(values));
            });
        if (const Value* member = object.find(name))
            return *member;
        return Value::undefined("'dict object' has no attribute '" + name + "'");
    case Value::Kind::List:
        if (listMutators.count(name))
            throw TemplateError("SecurityError", "access to attribute '" + name + "' of 'list' object is unsafe.");
        if (name == "index")
            return bindMethod(object, name, [](const Value& self, CallArguments& a) {
                const Value needle = argument(a, 0, "value", Value());
                const auto& items = self.list();
                for (std::size_t i = 0; i < items.size(); ++i)
                    if (equals(items[i], needle))
                        return Value(static_cast<std::int64_t>(i));
                throw TemplateError("ValueError", toRepr(needle) + " is not in list");
            });
        if (name == "count")
            return bindMethod(object, name, [](const Value& self, CallArguments& a) {
                const Value needle = argument(a, 0, "value", Value());
                return Value(static_cast<std::int64_t>(std::count_if(
                    self.list().begin(), self.list().end(), [&](const Value& v) { return equals(v, needle); })));
            });
        return Value::undefined("'list object' has no attribute '" + name + "'");
    case Value::Kind::Namespace:
        // A linear scan of the namespace's attribute pairs; the first matching name wins.
        for (const auto& [key, value] : object.ns()->attributes)
            if (key == name)
                return value;
        return Value::undefined("'Namespace object' has no attribute '" + name + "'");
    default:
        return Value::undefined("'" + typeName(object) + " object' has no attribute '" + name + "'");
    }
}

// Integer indices may be negative and wrap once, so -1 is the last item. An index still out of
// range gives an undefined value, not an error. A string key on a list or string looks up a
// method, which lets "abc"["upper"] work as "abc".upper does.
Value getItem(const Value& object, const Value& key)
{
    switch (object.kind()) {
    case Value::Kind::Undefined:
        undefinedError(object);
    case Value::Kind::List:
    case Value::Kind::String: {
        if (!isIntegral(key)) {
            if (key.isString())
                return getAttribute(object, key.string());
            typeError("indices must be integers or slices, not " + typeName(key));
        }
        std::int64_t index = asInteger(key);
        if (object.isList()) {
            const auto size = static_cast<std::int64_t>(object.list().size());
            if (index < 0)
                index += size;
            if (index < 0 || index >= size)
                return Value::undefined("'list object' has no element " + std::to_string(asInteger(key)));
            return object.list()[static_cast<std::size_t>(index)];
        }
        const std::u32string s = decode(object.string());
        const auto size = static_cast<std::int64_t>(s.size());
        if (index < 0)
            index += size;
        if (index < 0 || index >= size)
            return Value::undefined("'str object' has no element " + std::to_string(asInteger(key)));
        // Strings are indexed by code point, so "héllo"[1] is "é".
        return encode(std::u32string(1, s[static_cast<std::size_t>(index)]));
    }
    case Value::Kind::Map:
        if (key.isString()) {
            // Map members come before methods here, the reverse of getAttribute's order.
            if (const Value* member = object.find(key.string()))
                return *member;
            return getAttribute(object, key.string());
        }
        return Value::undefined("'dict object' has no element " + toText(key));
    case Value::Kind::Namespace:
        if (key.isString())
            return getAttribute(object, key.string());
        return Value::undefined("'Namespace object' has no element " + toText(key));
    default:
        if (key.isString())
            return getAttribute(object, key.string());
        return Value::undefined("'" + typeName(object) + " object' has no element " + toText(key));
    }
}

Value slice(const Value& subject, const Value& startValue, const Value& stopValue, const Value& stepValue)
{
    if (subject.isUndefined())
        undefinedError(subject);
    if (!subject.isList() && !subject.isString())
        typeError("'" + typeName(subject) + "' object is not subscriptable");
    // A missing, undefined or None bound falls back to the default for the step's direction. A
    // bound that is present must be an integer or boolean.
    const auto bound = [](const Value& v, const char* what) -> std::optional<std::int64_t> {
        if (v.isUndefined() || v.isNone())
            return std::nullopt;
        if (!isIntegral(v))
            typeError(std::string("slice ") + what + " must be an integer or None");
        return asInteger(v);
    };
    const std::int64_t step = bound(stepValue, "step").value_or(1);
    if (step == 0)
        throw TemplateError("ValueError", "slice step cannot be zero");
    const std::u32string text = subject.isString() ? decode(subject.string()) : std::u32string();
    const auto length = static_cast<std::int64_t>(subject.isString() ? text.size() : subject.list().size());
    const auto clamp = [&](std::optional<std::int64_t> v, std::int64_t fallback, std::int64_t low, std::int64_t high) {
        if (!v)
            return fallback;
        // A negative bound counts from the end and is then clamped into range. With a negative
        // step the range is -1…length-1, where -1 means just before the first item.
        std::int64_t x = *v < 0 ? *v + length : *v;
        return std::clamp(x, low, high);
    };
    std::int64_t start;
    std::int64_t stop;
    if (step > 0) {
        start = clamp(bound(startValue, "start"), 0, 0, length);
        stop = clamp(bound(stopValue, "stop"), length, 0, length);
    } else {
        // For "hello"[::-1], start is 4 and stop is -1, so the loop visits 4 down to 0 and gives
        // "olleh". For "hello"[1:-1], stop becomes 4 and the result is "ell".
        start = clamp(bound(startValue, "start"), length - 1, -1, length - 1);
        stop = clamp(bound(stopValue, "stop"), -1, -1, length - 1);
    }
    if (subject.isString()) {
        std::u32string out;
        for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
            out.push_back(text[static_cast<std::size_t>(i)]);
        return encode(out);
    }
    ValueList out;
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step)
        out.push_back(subject.list()[static_cast<std::size_t>(i)]);
    return out;
}

Value negate(const Value& value)
{
    if (value.isUndefined())
        undefinedError(value);
    if (isIntegral(value)) {
        const std::int64_t n = asInteger(value);
        // INT64_MIN has no 64-bit negation, so its negation is returned as a float.
        if (n == INT64_MIN)
            return -static_cast<double>(n);
        return -n;
    }
    if (value.kind() == Value::Kind::Float)
        return -value.floating();
    typeError("bad operand type for unary -: '" + typeName(value) + "'");
}

namespace {

// Python's floor division: the quotient rounds down, so the remainder takes the divisor's sign.
struct Floored
{
    std::int64_t quotient;
    std::int64_t remainder;
};

Floored floorDivide(std::int64_t a, std::int64_t b)
{
    if (b == 0)
        throw TemplateError("ZeroDivisionError", "integer division or modulo by zero");
    // C++ division truncates toward zero. For -7 // 2 it gives quotient -3 and remainder -1; since
    // the remainder's sign differs from the divisor's, the quotient becomes -4 and the remainder
    // 1, as in Python.
    Floored out {a / b, a % b};
    if (out.remainder != 0 && ((out.remainder < 0) != (b < 0))) {
        --out.quotient;
        out.remainder += b;
    }
    return out;
}

double floorRemainder(double a, double b)
{
    if (b == 0.0)
        throw TemplateError("ZeroDivisionError", "float floor division by zero");
    // fmod keeps the dividend's sign, so it is shifted onto the divisor's. -7.5 % 2 gives fmod
    // -1.5, then 0.5.
    double m = std::fmod(a, b);
    if (m != 0 && ((m < 0) != (b < 0)))
        m += b;
    return m;
}

// An arithmetic operator on numbers. Two integers give an integer while it fits in 64 bits
// (`integers` returns true when it does not); otherwise, or without an integer form, both
// operands are taken as floats, for want of big integers.
struct ArithmeticOperator
{
    std::string_view symbol;
    bool (*integers)(std::int64_t a, std::int64_t b, std::int64_t* result);
    double (*floats)(double a, double b);
};

// Searched linearly by symbol. "/" has no integer form, so 7 / 2 is always 3.5. "%" with divisor
// -1 answers 0 at once, since every integer is divisible by -1 and INT64_MIN % -1 would overflow
// in C++.
const ArithmeticOperator kArithmetic[] = {
    {"+", [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_add_overflow(a, b, r); },
        [](double a, double b) { return a + b; }},
    {"-", [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_sub_overflow(a, b, r); },
        [](double a, double b) { return a - b; }},
    {"*", [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_mul_overflow(a, b, r); },
        [](double a, double b) { return a * b; }},
    {"**",
        [](std::int64_t a, std::int64_t b, std::int64_t* r) {
            // A negative exponent gives a fraction, so integers fall back to pow: 2 ** -1 is 0.5.
            if (b < 0)
                return true; // a fraction
            // Only 0, 1 and -1 keep fitting as the exponent grows; answer them without a loop of
            // up to 2^63 steps. Every other base overflows within 63 multiplications.
            if (a >= -1 && a <= 1) {
                *r = a == 0 ? (b == 0 ? 1 : 0) : (a == 1 || b % 2 == 0 ? 1 : -1);
                return false;
            }
            *r = 1;
            // For example, 2 ** 63: after 62 multiplications r is 2^62, and the 63rd overflows, so
            // the result comes from pow as the float 9.223372036854776e18.
            for (std::int64_t i = 0; i < b; ++i)
                if (__builtin_mul_overflow(*r, a, r))
                    return true;
            return false;
        },
        [](double a, double b) { return std::pow(a, b); }},
    {"/", nullptr,
        [](double a, double b) {
            if (b == 0.0)
                throw TemplateError("ZeroDivisionError", "division by zero");
            return a / b;
        }},
    {"//",
        [](std::int64_t a, std::int64_t b, std::int64_t* r) {
            // This is the only quotient that exceeds int64, so it is computed in floats.
            if (a == INT64_MIN && b == -1)
                return true;
            *r = floorDivide(a, b).quotient;
            return false;
        },
        [](double a, double b) { return std::floor((a - floorRemainder(a, b)) / b + 0.5); }},
    {"%",
        [](std::int64_t a, std::int64_t b, std::int64_t* r) {
            *r = b == -1 ? 0 : floorDivide(a, b).remainder;
            return false;
        },
        floorRemainder},
};

} // namespace

Value binary(const std::string& op, const Value& left, const Value& right, BuiltinContext& context)
{
    // "~" is handled before the undefined checks, so any operands are converted through toText and
    // then concatenated.
    if (op == "~") {
        std::string out = toText(left);
        const std::string tail = toText(right);
        context.checkSize(out.size() + tail.size());
        return out + tail;
    }
    if (left.isUndefined())
        undefinedError(left);
    if (right.isUndefined())
        undefinedError(right);
    if (op == "+") {
        if (left.isString() && right.isString()) {
            context.checkSize(left.string().size() + right.string().size());
            return left.string() + right.string();
        }
        if (left.isList() && right.isList()) {
            // Lists count against the output bound too, so doubling one in a loop ends.
            context.checkSize((left.list().size() + right.list().size()) * sizeof(Value));
            ValueList out = left.list();
            out.insert(out.end(), right.list().begin(), right.list().end());
            return out;
        }
        if (left.isString())
            typeError("can only concatenate str (not \"" + typeName(right) + "\") to str");
        if (left.isList())
            typeError("can only concatenate list (not \"" + typeName(right) + "\") to list");
    }
    if (op == "*") {
        // Repetition works with the count on either side, as in Python: 3 * "ab" and "ab" * 3 are
        // both "ababab".
        if ((left.isString() || left.isList()) && isIntegral(right))
            return repeat(left, asInteger(right), context);
        if (isIntegral(left) && (right.isString() || right.isList()))
            return repeat(right, asInteger(left), context);
    }
    const auto arithmetic = std::find_if(std::begin(kArithmetic), std::end(kArithmetic),
        [&](const ArithmeticOperator& entry) { return entry.symbol == op; });
    if (arithmetic == std::end(kArithmetic) || !isNumeric(left) || !isNumeric(right))
        unsupported(op, left, right);
    std::int64_t exact = 0;
    // The integer form is tried only when both operands are integers or booleans and the operator
    // has one. If it reports overflow, the same operands go through the float form.
    if (arithmetic->integers && isIntegral(left) && isIntegral(right)
        && !arithmetic->integers(asInteger(left), asInteger(right), &exact))
        return exact;
    return arithmetic->floats(asDouble(left), asDouble(right));
}

bool equals(const Value& left, const Value& right)
{
    // Numbers compare across kinds, so 1, 1.0 and true are all equal. Otherwise the kinds must
    // match.
    if (isNumeric(left) && isNumeric(right)) {
        if (isIntegral(left) && isIntegral(right))
            return asInteger(left) == asInteger(right);
        return asDouble(left) == asDouble(right);
    }
    if (left.kind() != right.kind())
        return false;
    // Undefined equals undefined, maps are equal when they have the same keys with equal values in
    // any order, namespaces compare by identity, and any other kind, such as a callable, is never
    // equal.
    switch (left.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None:
        return true;
    case Value::Kind::String:
        return left.string() == right.string();
    case Value::Kind::List: {
        const auto& a = left.list();
        const auto& b = right.list();
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!equals(a[i], b[i]))
                return false;
        return true;
    }
    case Value::Kind::Map: {
        if (left.map().size() != right.map().size())
            return false;
        for (const auto& [key, value] : left.map()) {
            const Value* other = right.find(key);
            if (!other || !equals(value, *other))
                return false;
        }
        return true;
    }
    case Value::Kind::Namespace:
        return left.ns() == right.ns();
    default:
        return false;
    }
}

Value compare(const std::string& op, const Value& left, const Value& right)
{
    // "in" asks whether the right operand contains the left. The ordering operators go through
    // order, which raises a TypeError for kinds that can't be ordered, such as a string against a
    // number.
    if (op == "in")
        return contains(right, left);
    if (op == "not in")
        return !contains(right, left);
    if (op == "==")
        return equals(left, right);
    if (op == "!=")
        return !equals(left, right);
    const int c = order(left, right, op);
    if (op == "<")
        return c < 0;
    if (op == "<=")
        return c <= 0;
    if (op == ">")
        return c > 0;
    return c >= 0;
}

} // namespace vr::jinja

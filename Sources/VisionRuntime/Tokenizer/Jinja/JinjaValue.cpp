/*
 * Builds, measures and prints the template engine's values. Long strings, lists and mappings live
 * in shared immutable nodes that record their nesting depth, element count and byte size. Building
 * one refuses values past kMaxValueDepth or kMaxValueCount, and charges its bytes to the thread's
 * current MemoryBudget when one exists. Budgets stack per thread: each new one becomes current and
 * its destructor restores the one before, so they must end in reverse order on the thread that
 * made them. Values come in from JSON through nlohmann's ordered_json and go out as tojson text or
 * as Python's str() and repr(), with every printer bounded by kMaxValueTextBytes.
 */
#include "Tokenizer/Jinja/JinjaValue.h"

#include "Tokenizer/Jinja/TemplateError.h"
#include "Tokenizer/Utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace vr::jinja {

namespace {

// The depth and count of a list or mapping of `values`, refused past the bounds.
struct Extent
{
    // A container counts as one level and one element even when empty. For a list of two integers,
    // depth is max(1, 0 + 1) = 1 and count is 1 + 1 + 1 = 3.
    int depth = 1;
    std::uint64_t count = 1;

    void add(const Value& value)
    {
        depth = std::max(depth, value.depth() + 1);
        // On overflow the count saturates at UINT64_MAX, so check() still refuses it instead of
        // seeing a small wrapped number.
        if (__builtin_add_overflow(count, value.count(), &count))
            count = UINT64_MAX;
    }

    // Callers run this after every item is added and before the node is allocated, so an oversized
    // value is never built.
    void check() const
    {
        if (depth > kMaxValueDepth)
            throw TemplateError("SecurityError", "The template exceeds its value nesting limit");
        if (count > kMaxValueCount)
            throw TemplateError("SecurityError", "The template exceeds its value size limit");
    }
};

// The innermost active budget on this thread. Null means no budget, and then values are neither
// charged nor size-checked.
thread_local MemoryBudget* t_budget = nullptr;

[[noreturn]] void outOfMemory()
{
    throw TemplateError("SecurityError", "The template exceeds its memory limit");
}

// The heap bytes of a string beyond its own object.
std::size_t heapBytes(const std::string& text)
{
    // A capacity of 15 or less is counted as stored inside the string object. Above that, the
    // buffer plus its terminator is counted: capacity 30 gives 31 bytes.
    return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

} // namespace

// Makes this budget current and remembers the previous one, so budgets can nest.
MemoryBudget::MemoryBudget(std::size_t limit)
    : m_limit(limit)
    , m_previous(t_budget)
{
    t_budget = this;
}

MemoryBudget::~MemoryBudget()
{
    // Restores the budget that was current before this one. This assumes the budgets are destroyed
    // in reverse order of construction.
    t_budget = m_previous;
}

MemoryBudget* MemoryBudget::current()
{
    return t_budget;
}

// Written as bytes > limit − used so that a huge request cannot overflow a sum. It relies on
// m_used never exceeding m_limit, which charge() keeps by adding only after this check passes.
void MemoryBudget::check(std::size_t bytes) const
{
    if (bytes > m_limit - m_used)
        outOfMemory();
}

void MemoryBudget::charge(std::size_t bytes)
{
    check(bytes);
    m_used += bytes;
}

// Tests an allocation before it is made without charging anything. It does nothing when no budget
// is active.
void checkMemory(std::size_t bytes)
{
    if (t_budget)
        t_budget->check(bytes);
}

// Checks only when push_back must grow the storage. The new size is estimated as twice the
// capacity plus one: a full capacity of 4 checks 9 × sizeof(Value).
void appendItem(ValueList& list, Value item)
{
    if (list.size() == list.capacity())
        checkMemory((list.capacity() * 2 + 1) * sizeof(Value));
    list.push_back(std::move(item));
}

// The node keeps the budget that was current when it was built. If charge throws, the constructor
// fails and make_shared yields no node.
template<typename Items>
Value::Shared<Items>::Shared(Items items, int depth, std::uint64_t count, std::size_t bytes)
    : items(std::move(items))
    , depth(depth)
    , count(count)
    , budget(t_budget)
    , bytes(bytes)
{
    // The caller has built the items already; charging them now still bounds what stays alive.
    if (budget)
        budget->charge(bytes);
}

// Strings up to kInlineStringBytes are stored directly in the variant and are never charged.
Value::Value(std::string value)
{
    if (value.size() <= kInlineStringBytes) {
        // A short string whose buffer exceeds kInlineStringBytes is copied rather than moved, so
        // the stored value does not take over the argument's large buffer.
        m_data = value.capacity() > kInlineStringBytes ? std::string(value) : std::move(value);
        return;
    }
    // Over-long text is refused only while a budget is active. Outside a render, for example in
    // parseJson, such strings are accepted.
    if (t_budget && value.size() > kMaxValueTextBytes)
        outOfMemory();
    // Charges the node itself plus the string's heap buffer.
    const std::size_t bytes = sizeof(Shared<std::string>) + heapBytes(value);
    m_data = std::make_shared<const Shared<std::string>>(std::move(value), 0, 1, bytes);
}

Value::Value(ValueList value)
{
    // Depth and count come from the items and are checked before anything is allocated.
    Extent extent;
    for (const Value& item : value)
        extent.add(item);
    extent.check();
    // Counts the vector's full capacity, not just its size. Items that are nodes were charged on
    // their own when they were built.
    const std::size_t bytes = sizeof(Node<ValueList>) + value.capacity() * sizeof(Value);
    m_data = std::make_shared<const Node<ValueList>>(std::move(value), extent.depth, extent.count, bytes);
}

Value::Value(ValueMap value)
{
    Extent extent;
    // ValueMap is a vector of key/value pairs, so its cost is capacity times the pair size. Each
    // key's heap buffer is added in the loop below.
    std::size_t bytes = sizeof(Node<ValueMap>) + value.capacity() * sizeof(ValueMap::value_type);
    for (const auto& member : value) {
        extent.add(member.second);
        bytes += heapBytes(member.first);
    }
    extent.check();
    m_data = std::make_shared<const Node<ValueMap>>(std::move(value), extent.depth, extent.count, bytes);
}
// Namespaces and callables are wrapped without depth or count checks and without a charge.
Value::Value(std::shared_ptr<Namespace> value)
    : m_data(std::move(value))
{ }
Value::Value(std::shared_ptr<const Callable> value)
    : m_data(std::move(value))
{ }

// The hint is kept with the undefined marker and read back through undefinedHint().
Value Value::undefined(std::string hint)
{
    Value value;
    value.m_data = Undefined {std::move(hint)};
    return value;
}

const ValueList& Value::list() const
{
    // std::get throws std::bad_variant_access unless the value is a list, so callers check the
    // kind first.
    return std::get<std::shared_ptr<const Node<ValueList>>>(m_data)->items;
}

const ValueMap& Value::map() const
{
    return std::get<std::shared_ptr<const Node<ValueMap>>>(m_data)->items;
}

// Scalars and strings report depth 0. Containers report their stored depth, and a callable reports
// its own depth field.
int Value::depth() const
{
    switch (kind()) {
    case Kind::List:
        return std::get<std::shared_ptr<const Node<ValueList>>>(m_data)->depth;
    case Kind::Map:
        return std::get<std::shared_ptr<const Node<ValueMap>>>(m_data)->depth;
    case Kind::Callable:
        return callable().depth;
    default:
        return 0;
    }
}

// Everything other than a list or mapping counts as one element, which matches the per-item count
// in Extent.
std::uint64_t Value::count() const
{
    switch (kind()) {
    case Kind::List:
        return std::get<std::shared_ptr<const Node<ValueList>>>(m_data)->count;
    case Kind::Map:
        return std::get<std::shared_ptr<const Node<ValueMap>>>(m_data)->count;
    default:
        return 1;
    }
}

const std::string& Value::undefinedHint() const
{
    return std::get<Undefined>(m_data).hint;
}

// A linear scan over the pairs. With duplicate keys the first one wins, and a non-map gives null
// instead of throwing.
const Value* Value::find(std::string_view key) const
{
    if (!isMap())
        return nullptr;
    for (const auto& [name, member] : map())
        if (name == key)
            return &member;
    return nullptr;
}

// Python's truthiness rules: empty strings and containers and zero numbers are false, while
// undefined and None are always false.
bool Value::truthy() const
{
    switch (kind()) {
    case Kind::Undefined:
    case Kind::None:
        return false;
    case Kind::Boolean:
        return boolean();
    case Kind::Integer:
        return integer() != 0;
    case Kind::Float:
        return floating() != 0.0;
    case Kind::String:
        return !string().empty();
    case Kind::List:
        return !list().empty();
    case Kind::Map:
        return !map().empty();
    case Kind::Namespace:
    case Kind::Callable:
        return true;
    }
    // Reached only if kind() returns a value outside the enumeration.
    return false;
}

namespace {

using OrderedJson = nlohmann::ordered_json;

// Depth starts at 0 at the root. Exceeding kMaxValueDepth is reported as std::invalid_argument,
// the same error parseJson gives for syntax errors.
Value fromJson(const OrderedJson& json, int depth)
{
    if (depth > kMaxValueDepth)
        throw std::invalid_argument("JSON nested more than " + std::to_string(kMaxValueDepth) + " deep");
    switch (json.type()) {
    case OrderedJson::value_t::null:
        return nullptr;
    case OrderedJson::value_t::boolean:
        return json.get<bool>();
    case OrderedJson::value_t::number_integer:
        return json.get<std::int64_t>();
    case OrderedJson::value_t::number_unsigned: {
        const auto u = json.get<std::uint64_t>();
        // Unsigned numbers above INT64_MAX become doubles and lose precision. For example,
        // 18446744073709551615 becomes 1.8446744073709552e19.
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<double>(u);
        return static_cast<std::int64_t>(u);
    }
    case OrderedJson::value_t::number_float:
        return json.get<double>();
    case OrderedJson::value_t::string:
        return json.get<std::string>();
    case OrderedJson::value_t::array: {
        ValueList list;
        // Reserving the exact size keeps the charged capacity equal to the number of items.
        list.reserve(json.size());
        for (const auto& item : json)
            list.push_back(fromJson(item, depth + 1));
        return list;
    }
    case OrderedJson::value_t::object: {
        ValueMap map;
        map.reserve(json.size());
        // ordered_json yields members in document order, so templates see keys in the order the
        // file lists them.
        for (const auto& [key, item] : json.items())
            map.emplace_back(key, fromJson(item, depth + 1));
        return map;
    }
    default:
        throw std::invalid_argument("unsupported JSON value");
    }
}

// Writes a JSON string literal. Bytes from 0x80 up are decoded as one UTF-8 sequence by
// utf8::next.
void appendJsonString(std::string& out, const std::string& text, bool ensureAscii)
{
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Escapes take up to six times the text they stand for.
        if (out.size() > kMaxValueTextBytes)
            throw TemplateError("SecurityError", "The template output exceeds its size limit");
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x80) {
            const std::size_t start = pos;
            const char32_t c = utf8::next(text, pos);
            if (!ensureAscii) {
                // Without ensureAscii, the sequence's original bytes are copied unchanged.
                out.append(text, start, pos - start);
                continue;
            }
            char buffer[16];
            const auto escape = [&](unsigned unit) {
                std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
                out.append(buffer);
            };
            if (c >= 0x10000) {
                const char32_t v = c - 0x10000;
                escape(0xD800 + static_cast<unsigned>(v >> 10));
                escape(0xDC00 + static_cast<unsigned>(v & 0x3FF));
            } else {
                escape(static_cast<unsigned>(c));
            }
            continue;
        }
        ++pos;
        switch (byte) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        default:
            if (byte < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", byte);
                out.append(buffer);
            } else {
                out.push_back(static_cast<char>(byte));
            }
        }
    }
    out.push_back('"');
}

// The depth limit also stops self-reference, since there is no other cycle detection.
void appendJson(std::string& out, const Value& value, const JsonOptions& options, int depth)
{
    if (depth > kMaxValueDepth)
        throw TemplateError("ValueError", "Circular reference or nesting too deep for tojson");
    // Shared values can serialize to far more text than they hold.
    if (out.size() > kMaxValueTextBytes)
        throw TemplateError("SecurityError", "The template output exceeds its size limit");
    const auto newline = [&](int level) {
        // A negative indent means compact output with no newlines. Otherwise each level is
        // indented by indent × level spaces.
        if (options.indent < 0)
            return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(options.indent * level), ' ');
    };
    const std::string& itemSeparator = options.itemSeparator;
    switch (value.kind()) {
    case Value::Kind::None:
        out.append("null");
        return;
    case Value::Kind::Boolean:
        out.append(value.boolean() ? "true" : "false");
        return;
    case Value::Kind::Integer:
        out.append(std::to_string(value.integer()));
        return;
    case Value::Kind::Float: {
        const double d = value.floating();
        // NaN and infinities are written as Python's json module writes them by default.
        if (std::isnan(d))
            out.append("NaN");
        else if (std::isinf(d))
            out.append(d > 0 ? "Infinity" : "-Infinity");
        else
            out.append(formatFloat(d));
        return;
    }
    case Value::Kind::String:
        appendJsonString(out, value.string(), options.ensureAscii);
        return;
    case Value::Kind::List: {
        const auto& list = value.list();
        if (list.empty()) {
            out.append("[]");
            return;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i)
                out.append(itemSeparator);
            newline(depth + 1);
            appendJson(out, list[i], options, depth + 1);
        }
        newline(depth);
        out.push_back(']');
        return;
    }
    case Value::Kind::Map: {
        // The members are sorted as pointers so nothing is copied. The sort is stable, so
        // duplicate keys keep their order.
        std::vector<const std::pair<std::string, Value>*> members;
        for (const auto& member : value.map())
            members.push_back(&member);
        if (members.empty()) {
            out.append("{}");
            return;
        }
        if (options.sortKeys)
            std::stable_sort(
                members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
        out.push_back('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i)
                out.append(itemSeparator);
            newline(depth + 1);
            appendJsonString(out, members[i]->first, options.ensureAscii);
            out.append(options.keySeparator);
            appendJson(out, members[i]->second, options, depth + 1);
        }
        newline(depth);
        out.push_back('}');
        return;
    }
    case Value::Kind::Namespace:
    case Value::Kind::Callable:
    case Value::Kind::Undefined:
        throw TemplateError("TypeError", "Object of type " + typeName(value) + " is not JSON serializable");
    }
}

// Python's repr() of a string. Double quotes are used only when the text has a single quote and no
// double quote, so it's prints as "it's".
std::string reprString(const std::string& text)
{
    const bool hasSingle = text.find('\'') != std::string::npos;
    const bool hasDouble = text.find('"') != std::string::npos;
    const char quote = hasSingle && !hasDouble ? '"' : '\'';
    std::string out(1, quote);
    for (const char ch : text) {
        if (out.size() > kMaxValueTextBytes)
            throw TemplateError("SecurityError", "The template output exceeds its size limit");
        const auto c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (ch == '\n') {
            out.append("\\n");
        } else if (ch == '\r') {
            out.append("\\r");
        } else if (ch == '\t') {
            out.append("\\t");
        } else if (c < 0x20 || c == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out.append(buffer);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back(quote);
    return out;
}

} // namespace

// Every failure is reported as std::invalid_argument, including value-limit TemplateErrors thrown
// while the values are built.
Value Value::parseJson(std::string_view json)
{
    OrderedJson parsed;
    try {
        parsed = OrderedJson::parse(json.begin(), json.end());
    } catch (const nlohmann::json::exception& error) {
        throw std::invalid_argument(error.what());
    }
    try {
        return fromJson(parsed, 0);
    } catch (const TemplateError& error) {
        throw std::invalid_argument(error.message());
    }
}

// Python-style float text: nan, inf, signed zeros, and a trailing .0 on whole numbers.
std::string formatFloat(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    if (value == 0.0)
        return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits, laid out as Python's repr does: positional notation for
    // decimal exponents from -4 to 15, scientific otherwise.
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that round-trip. The exponent text,
    // such as "+02", is read back with stoi.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string scientific(buffer, result.ptr);
    std::string sign;
    if (scientific.front() == '-') {
        sign = "-";
        scientific.erase(0, 1);
    }
    const auto e = scientific.find('e');
    std::string digits = scientific.substr(0, e);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(scientific.substr(e + 1));
    // Positional form. For 123.5, "1.235e+02" gives digits 1235 and exponent 2, so the point goes
    // after three digits. For 100.0, "1e+02" pads to 100 and appends .0. For 0.0001, exponent −4
    // gives "0." followed by three zeros and 1.
    if (exponent >= -4 && exponent < 16) {
        std::string out;
        if (exponent < 0) {
            out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
            out = digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "."
                + digits.substr(static_cast<std::size_t>(exponent) + 1);
        }
        return sign + out;
    }
    // Scientific form, such as 1e+16 or 1.5e-05, with at least two exponent digits, as Python
    // writes them.
    std::string mantissa = digits.substr(0, 1);
    if (digits.size() > 1)
        mantissa += "." + digits.substr(1);
    char exponentText[16];
    std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + mantissa + exponentText;
}

// The names Python reports for the matching types; error messages use them.
std::string typeName(const Value& value)
{
    switch (value.kind()) {
    case Value::Kind::Undefined:
        return "Undefined";
    case Value::Kind::None:
        return "NoneType";
    case Value::Kind::Boolean:
        return "bool";
    case Value::Kind::Integer:
        return "int";
    case Value::Kind::Float:
        return "float";
    case Value::Kind::String:
        return "str";
    case Value::Kind::List:
        return "list";
    case Value::Kind::Map:
        return "dict";
    case Value::Kind::Namespace:
        return "Namespace";
    case Value::Kind::Callable:
        return "function";
    }
    return "object";
}

namespace {

// Values nest only as deep as their data, but a namespace can hold itself; Python prints such
// a cycle as "...", and so does this past a fixed depth.
constexpr int kMaxPrintDepth = 64;

[[noreturn]] void textTooLong()
{
    throw TemplateError("SecurityError", "The template output exceeds its size limit");
}

// Appends Python's str() of a value, or its repr() with `repr`. A value printed inside another
// is printed as repr().
void appendText(std::string& out, const Value& value, int depth, bool repr)
{
    // Past the depth limit, containers print as "..." while strings still print, since a string
    // cannot recurse.
    if (depth > kMaxPrintDepth && !value.isString()) {
        out.append("...");
        return;
    }
    // Shared values can print to far more text than they hold.
    if (out.size() > kMaxValueTextBytes)
        textTooLong();
    // Shared by dicts and namespaces. Keys always print as repr, and nested values print through a
    // recursive call with repr set.
    const auto members = [&](const ValueMap& map) {
        bool first = true;
        for (const auto& [key, item] : map) {
            if (!first)
                out.append(", ");
            first = false;
            out.append(reprString(key)).append(": ");
            appendText(out, item, depth + 1, true);
        }
    };
    switch (value.kind()) {
    // Undefined prints as nothing in both str and repr.
    case Value::Kind::Undefined:
        return;
    case Value::Kind::None:
        out.append("None");
        return;
    case Value::Kind::Boolean:
        out.append(value.boolean() ? "True" : "False");
        return;
    case Value::Kind::Integer:
        out.append(std::to_string(value.integer()));
        return;
    case Value::Kind::Float:
        out.append(formatFloat(value.floating()));
        return;
    case Value::Kind::String:
        // Only a top-level string in str mode prints raw. Inside containers, strings are always
        // quoted, so str of ['a'] is ['a'].
        out.append(repr ? reprString(value.string()) : value.string());
        return;
    case Value::Kind::List: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value.list()) {
            if (!first)
                out.append(", ");
            first = false;
            appendText(out, item, depth + 1, true);
        }
        out.push_back(']');
        return;
    }
    case Value::Kind::Map:
        out.push_back('{');
        members(value.map());
        out.push_back('}');
        return;
    case Value::Kind::Namespace:
        out.append("<Namespace {");
        members(value.ns()->attributes);
        out.append("}>");
        return;
    case Value::Kind::Callable:
        out.append("<function ").append(value.callable().name).push_back('>');
        return;
    }
}

} // namespace

std::string toRepr(const Value& value)
{
    std::string out;
    appendText(out, value, 0, true);
    return out;
}

// A string is returned directly, skipping the printer and its size check.
std::string toText(const Value& value)
{
    if (value.isString())
        return value.string();
    std::string out;
    appendText(out, value, 0, false);
    return out;
}

// Serializes from depth 0, so nesting is measured from the root value.
std::string toJson(const Value& value, const JsonOptions& options)
{
    std::string out;
    appendJson(out, value, options, 0);
    return out;
}

} // namespace vr::jinja

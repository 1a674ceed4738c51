#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vr::jinja {

class Value;
using ValueList = std::vector<Value>;
// Mappings keep insertion order, as Python dictionaries (and so tojson) do.
using ValueMap = std::vector<std::pair<std::string, Value>>;

struct Namespace;
struct Callable;

// Templates come from downloaded files and can build values in loops. Destroying, comparing and
// printing a value recurse once per level of nesting, so a value nests at most this deep...
inline constexpr int kMaxValueDepth = 256;
// ...and holds at most this many values, a shared one counted at every place it appears: comparing
// two values visits each, and lists of a list repeated at every level would double it per level.
inline constexpr std::uint64_t kMaxValueCount = std::uint64_t(1) << 24;
// No value prints to more text than this, whatever the render's own bound, and no string a
// render makes is longer.
inline constexpr std::size_t kMaxValueTextBytes = 16 * 1024 * 1024;

// The bytes held by the strings, lists and mappings a render makes. Values share what they hold,
// so the count and depth bounds leave room for many large strings at once; this bounds them all
// together. While a budget lives it is charged for every such value made on its thread, and the
// value returns its charge when freed, so it must be freed first. Past the limit, making a value
// throws a TemplateError.
class MemoryBudget
{
public:
    explicit MemoryBudget(std::size_t limit);
    ~MemoryBudget();
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // The budget of the render running on this thread, or nullptr.
    static MemoryBudget* current();

    void charge(std::size_t bytes);
    void release(std::size_t bytes) noexcept { m_used -= bytes; }
    // Throws unless `bytes` more would fit, charging nothing: for what is about to be built.
    void check(std::size_t bytes) const;
    std::size_t used() const { return m_used; }

private:
    std::size_t m_limit;
    std::size_t m_used = 0;
    MemoryBudget* m_previous;
};

// MemoryBudget::check of the running render, if any.
void checkMemory(std::size_t bytes);

// A template value: the JSON-like data a caller passes in (none, booleans, numbers, strings,
// lists, mappings) plus what only templates make (undefined, namespace(), macros and methods).
// Strings longer than std::string holds in place, lists and mappings are shared and immutable, as
// in the sandbox they are never changed. Making one deeper than kMaxValueDepth or larger than
// kMaxValueCount, or past the running render's MemoryBudget, throws a TemplateError.
class Value
{
public:
    enum class Kind { Undefined, None, Boolean, Integer, Float, String, List, Map, Namespace, Callable };

    Value() = default;
    Value(std::nullptr_t)
        : m_data(nullptr)
    { }
    Value(bool value)
        : m_data(value)
    { }
    Value(int value)
        : m_data(std::int64_t {value})
    { }
    Value(std::int64_t value)
        : m_data(value)
    { }
    Value(double value)
        : m_data(value)
    { }
    Value(std::string value);
    Value(std::string_view value)
        : Value(std::string(value))
    { }
    Value(const char* value)
        : Value(std::string(value))
    { }
    Value(ValueList value);
    Value(ValueMap value);
    Value(std::shared_ptr<Namespace> value);
    Value(std::shared_ptr<const Callable> value);

    // An undefined value remembers how it came about, for the error raised when it is used.
    static Value undefined(std::string hint);
    // Parses JSON text, keeping key order; throws std::invalid_argument on malformed text.
    static Value parseJson(std::string_view json);

    Kind kind() const
    {
        const std::size_t index = m_data.index();
        return index == kSharedString ? Kind::String : static_cast<Kind>(index);
    }
    bool isUndefined() const { return kind() == Kind::Undefined; }
    bool isNone() const { return kind() == Kind::None; }
    bool isString() const { return kind() == Kind::String; }
    bool isList() const { return kind() == Kind::List; }
    bool isMap() const { return kind() == Kind::Map; }
    bool isNumber() const { return kind() == Kind::Integer || kind() == Kind::Float; }

    bool boolean() const { return std::get<bool>(m_data); }
    std::int64_t integer() const { return std::get<std::int64_t>(m_data); }
    double floating() const { return std::get<double>(m_data); }
    const std::string& string() const
    {
        if (const auto* text = std::get_if<std::string>(&m_data))
            return *text;
        return std::get<std::shared_ptr<const Shared<std::string>>>(m_data)->items;
    }
    const ValueList& list() const;
    const ValueMap& map() const;
    const std::shared_ptr<Namespace>& ns() const { return std::get<std::shared_ptr<Namespace>>(m_data); }
    const Callable& callable() const { return *std::get<std::shared_ptr<const Callable>>(m_data); }
    const std::string& undefinedHint() const;

    // Levels of lists and mappings, the values a bound method holds included: 0 for a scalar.
    int depth() const;
    // The values this one holds, itself included, at every place they appear.
    std::uint64_t count() const;

    // The member of a mapping, or nullptr.
    const Value* find(std::string_view key) const;

    // Python's truth value.
    bool truthy() const;

private:
    struct Undefined
    {
        std::string hint;
    };
    // What copies of a value share: a long string, a list or a mapping, charged to the budget
    // that was current when it was made.
    template<typename Items> struct Shared
    {
        Shared(Items items, int depth, std::uint64_t count, std::size_t bytes);
        ~Shared()
        {
            if (budget)
                budget->release(bytes);
        }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

        Items items;
        int depth;
        std::uint64_t count;
        MemoryBudget* budget;
        std::size_t bytes;
    };
    template<typename Items> using Node = Shared<Items>;
    // Strings up to the length std::string holds in place are kept by value.
    static constexpr std::size_t kInlineStringBytes = 15;
    static constexpr std::size_t kSharedString = 10;
    std::variant<Undefined, std::nullptr_t, bool, std::int64_t, double, std::string,
        std::shared_ptr<const Node<ValueList>>, std::shared_ptr<const Node<ValueMap>>, std::shared_ptr<Namespace>,
        std::shared_ptr<const Callable>, std::shared_ptr<const Shared<std::string>>>
        m_data;
};

// Namespaces are the one mutable value and may hold themselves; they take no part in depth and
// count, and the render that made them empties them before any is freed.
struct Namespace
{
    ValueMap attributes;
};

struct CallArguments
{
    ValueList positional;
    ValueMap keywords;
};

struct Callable
{
    std::string name;
    std::function<Value(CallArguments&)> call;
    int depth = 0; // of the value a bound method holds
};

// Appends to a list being built, refusing growth the running render's memory could not hold.
void appendItem(ValueList& list, Value item);

// Python's str() of a value, as a template prints it.
std::string toText(const Value& value);
// Python's repr(), used inside printed lists and mappings.
std::string toRepr(const Value& value);
// Python's repr() of a float: shortest round trip, ".0" on integral values.
std::string formatFloat(double value);
std::string typeName(const Value& value);

struct JsonOptions
{
    int indent = -1; // negative: all on one line
    std::string itemSeparator = ", "; // json.dumps uses "," when indenting
    std::string keySeparator = ": ";
    bool sortKeys = false;
    bool ensureAscii = false;
};
// json.dumps as the chat-template environment defines tojson.
std::string toJson(const Value& value, const JsonOptions& options = {});

} // namespace vr::jinja

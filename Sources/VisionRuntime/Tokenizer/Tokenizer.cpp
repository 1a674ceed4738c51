/*
 * Loads a byte-level BPE tokenizer from tokenizer.json, its configuration and a chat template,
 * refusing any component it cannot reproduce, and then encodes and decodes with it. fromContents
 * streams tokenizer.json through TokenizerJsonReader, which puts the vocabulary and merges
 * straight into tables and keeps the rest as a small document. Model then checks the normalizer,
 * pre-tokenizer, post-processor and decoder, builds the BpeModel and the added-token matchers, and
 * fills tables indexed by id. encode cuts out raw added tokens, normalizes what is left, cuts out
 * normalized added tokens, then pre-tokenizes and runs BPE on each piece. decode joins the bytes
 * of known ids.
 */
#include "Tokenizer/Tokenizer.h"

#include "Tokenizer/BpeModel.h"
#include "Tokenizer/Jinja/JinjaTemplate.h"
#include "Tokenizer/PreTokenizer.h"
#include "Tokenizer/Utf8.h"

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vr {

namespace {

using Json = nlohmann::json;
using TokenId = Tokenizer::TokenId;

// Curly quotes around a name, used inside the error messages below.
std::string inQuotes(std::string_view text)
{
    return "“" + std::string(text) + "”";
}

// Every load failure shares one prefix; being noreturn lets callers skip a return after it.
[[noreturn]] void malformed(const std::string& detail)
{
    throw TokenizerError("The model’s tokenizer can’t be loaded: " + detail + ".");
}

[[noreturn]] void unsupported(const std::string& component, const std::string& type)
{
    throw TokenizerError("The model’s tokenizer can’t be loaded: it uses the " + component + " " + inQuotes(type)
        + ", which is not supported.");
}

// A required member: its absence throws with `where` naming the component.
const Json& member(const Json& object, const char* name, const std::string& where)
{
    const auto found = object.find(name);
    if (found == object.end())
        malformed(where + " has no " + inQuotes(name) + " member");
    return *found;
}

// An optional boolean: absent or null gives the fallback, so "lstrip": null reads as false, while
// any non-boolean value is refused.
bool flag(const Json& object, const char* name, bool fallback, const std::string& where)
{
    const auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return fallback;
    if (!found->is_boolean())
        malformed(where + " has a " + inQuotes(name) + " member that is not true or false");
    return found->get<bool>();
}

// Every component must be an object whose "type" is text; the type decides how the caller reads
// the rest.
std::string typeOf(const Json& component, const std::string& where)
{
    if (!component.is_object())
        malformed(where + " is not an object");
    const Json& type = member(component, "type", where);
    if (!type.is_string())
        malformed(where + " has a type that is not text");
    return type.get<std::string>();
}

// Rust's char::is_whitespace, which decides what lstrip and rstrip of an added token take.
bool isWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// utf8proc orders its categories so that Lu through Lo are the letters and Nd through No the
// numbers; these two ranges plus '_' make a word character for single_word tokens.
bool isWordCharacter(char32_t c)
{
    if (c == '_')
        return true;
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO)
        || (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
}

// Needs pos > 0. Steps back one byte and then over continuation bytes: for "é" stored as two
// bytes, pos 2 goes to 1, a continuation byte, then to 0.
std::size_t previousCharacter(std::string_view text, std::size_t pos)
{
    do
        --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80);
    return pos;
}

// ASCII text is already in NFC, so it skips utf8proc; otherwise STABLE|COMPOSE gives NFC in a
// buffer that utf8proc allocates and std::free releases.
std::string nfc(std::string_view text)
{
    if (utf8::isAscii(text))
        return std::string(text);
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
        static_cast<utf8proc_ssize_t>(text.size()), &mapped,
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0)
        throw TokenizerError("The text could not be normalized for the model’s tokenizer.");
    std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
    std::free(mapped);
    return out;
}

// Read and failure checks both report errno's text in the load error.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        malformed(path.filename().string() + " can’t be read (" + std::strerror(errno) + ")");
    std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        malformed(path.filename().string() + " can’t be read (" + std::strerror(errno) + ")");
    return contents;
}

// tokenizer.json is outside input. Its document nests at most this deep, and a Sequence of
// components holds Sequences at most kMaxSequenceNesting deep: the components are read by
// recursion, and a copy of a subtree would recurse as deep as the subtree.
constexpr std::size_t kMaxDocumentDepth = 64;
constexpr int kMaxSequenceNesting = 16;

// The member `name` of an object, or a null value when there is none; never a copy.
const Json& optionalMember(const Json& object, const char* name)
{
    static const Json none;
    const auto found = object.find(name);
    return found == object.end() ? none : *found;
}

// Called with the Sequence level before recursing, so a file cannot make the readers recurse
// without bound.
void checkNesting(int depth, const std::string& what)
{
    if (depth > kMaxSequenceNesting)
        malformed("the " + what + " sequences nest more than " + std::to_string(kMaxSequenceNesting) + " deep");
}

// malformed never returns, so no value is needed after the catch.
Json parseJson(std::string_view text, const std::string& name)
{
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception&) {
        malformed(name + " is not valid JSON");
    }
}

// Reads tokenizer.json in one pass. The vocabulary and the merges, nearly all of the file, go
// straight into their tables; the rest becomes a small document to check. A document of the
// whole file would cost more than everything else loading does.
class TokenizerJsonReader
{
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The rest of the file as a document; root.model.vocab and root.model.merges hold only an
    // empty object and an empty array, their contents having gone to the tables below.
    Json root;
    // Token text to id; a repeated token keeps its last id, through insert_or_assign.
    std::unordered_map<std::string, TokenId> vocabulary;
    // Read from either form of merge, "a b" or ["a", "b"], in file order.
    std::vector<BpeModel::Merge> merges;
    // Set only when root.model.vocab is an object and root.model.merges a list; parseModel reports
    // either flag left false.
    bool sawVocabulary = false;
    bool sawMerges = false;

    // For a 1 MB file the reservation is 131,072 entries; the cap of 262,144 applies from 2 MB up.
    void read(std::string_view text)
    {
        // Room for a large vocabulary up front, though never more than the text can hold: each
        // entry takes at least a few bytes of it.
        vocabulary.reserve(std::min<std::size_t>(1 << 18, text.size() / 8));
        // The reader is the SAX handler; parse_error returns false, so syntax errors make
        // sax_parse return false and get the generic message.
        const bool ok = Json::sax_parse(text.begin(), text.end(), this);
        if (!ok || !m_failure.empty())
            malformed(m_failure.empty() ? "tokenizer.json is not valid JSON" : m_failure);
    }

    // Outside Document mode only a token id or a merge string is expected, so any other scalar
    // fails with the message fail() picks for the mode.
    bool null() { return m_mode == Mode::Document ? value(nullptr) : fail(); }
    bool boolean(bool v) { return m_mode == Mode::Document ? value(v) : fail(); }
    bool number_integer(number_integer_t v)
    {
        return m_mode == Mode::Vocabulary ? addToken(v) : m_mode == Mode::Document ? value(v) : fail();
    }
    bool number_unsigned(number_unsigned_t v)
    {
        // Ids above INT64_MAX become -1, which addToken refuses.
        if (m_mode == Mode::Vocabulary)
            return addToken(v > static_cast<number_unsigned_t>(INT64_MAX) ? -1 : static_cast<number_integer_t>(v));
        return m_mode == Mode::Document ? value(v) : fail();
    }
    bool number_float(number_float_t v, const string_t&) { return m_mode == Mode::Document ? value(v) : fail(); }
    bool binary(binary_t&) { return fail(); }

    // In Merges mode a string must hold exactly one space: "a b" gives ("a", "b"), while "ab" and
    // "a b c" fail.
    bool string(string_t& v)
    {
        switch (m_mode) {
        case Mode::Document:
            return value(std::move(v));
        case Mode::Merges: {
            const auto space = v.find(' ');
            if (space == std::string::npos || v.find(' ', space + 1) != std::string::npos) {
                m_failure = "the merge " + inQuotes(v) + " is not two tokens separated by a space";
                return false;
            }
            merges.push_back({v.substr(0, space), v.substr(space + 1)});
            return true;
        }
        // A list merge takes two strings; a third fails at once, too few fail at end_array.
        case Mode::MergePair:
            if (m_pair.size() == 2)
                return failMerge();
            m_pair.push_back(std::move(v));
            return true;
        case Mode::Vocabulary:
            return fail();
        }
        return false;
    }

    // Objects are refused inside the vocabulary or the merges. At root.model.vocab a placeholder
    // object is placed but not pushed, and the entries that follow go to the table instead.
    bool start_object(std::size_t)
    {
        if (m_mode != Mode::Document)
            return fail();
        if (atModelMember("vocab")) {
            value(Json::object());
            m_mode = Mode::Vocabulary;
            sawVocabulary = true;
            return true;
        }
        return push(Json::object());
    }

    // In the vocabulary the key is a token's text, kept for its id. Elsewhere the key makes a null
    // member of the open object, which the next value or container replaces; a repeated key reuses
    // the member, so its later value wins.
    bool key(string_t& k)
    {
        if (m_mode == Mode::Vocabulary) {
            m_key = std::move(k);
            return true;
        }
        m_key = k;
        m_member = &(*m_stack.back())[k];
        return true;
    }

    // The vocabulary's placeholder was never pushed, so closing it only leaves the mode.
    bool end_object()
    {
        if (m_mode == Mode::Vocabulary) {
            m_mode = Mode::Document;
            return true;
        }
        pop();
        return true;
    }

    // In Merges mode each inner list opens a pair; a list inside a pair fails.
    bool start_array(std::size_t)
    {
        if (m_mode == Mode::Merges) {
            m_mode = Mode::MergePair;
            m_pair.clear();
            return true;
        }
        if (m_mode != Mode::Document)
            return m_mode == Mode::MergePair ? failMerge() : fail();
        if (atModelMember("merges")) {
            value(Json::array());
            m_mode = Mode::Merges;
            sawMerges = true;
            return true;
        }
        return push(Json::array());
    }

    // A pair ends with exactly two strings; the end of the merges list returns to Document mode
    // without a pop, having pushed nothing.
    bool end_array()
    {
        if (m_mode == Mode::MergePair) {
            if (m_pair.size() != 2)
                return failMerge();
            merges.push_back({std::move(m_pair[0]), std::move(m_pair[1])});
            m_mode = Mode::Merges;
            return true;
        }
        if (m_mode == Mode::Merges) {
            m_mode = Mode::Document;
            return true;
        }
        pop();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Mode { Document, Vocabulary, Merges, MergePair };

    // True at root.model.<name>, the one place the tables are read from.
    bool atModelMember(const char* name) const
    {
        return m_stack.size() == 2 && m_containerKeys[1] == "model" && m_stack[1]->is_object() && m_key == name;
    }

    // Token ids must fit in 0 through INT32_MAX.
    bool addToken(number_integer_t id)
    {
        if (id < 0 || id > INT32_MAX) {
            m_failure = "the vocabulary gives the token " + inQuotes(m_key) + " an id that is not a token id";
            return false;
        }
        vocabulary.insert_or_assign(std::move(m_key), static_cast<TokenId>(id));
        return true;
    }

    // The message follows the mode: in the vocabulary the value under m_key was not an integer id;
    // otherwise a merge had the wrong shape.
    bool fail()
    {
        if (m_mode == Mode::Vocabulary)
            m_failure = "the vocabulary gives the token " + inQuotes(m_key) + " an id that is not a token id";
        else
            m_failure = "a merge is neither two tokens nor a text";
        return false;
    }

    bool failMerge()
    {
        m_failure = "a merge is neither two tokens nor a text";
        return false;
    }

    // Stores a value at the root, at the end of an open array, or in the member key() just made,
    // and returns its address. That address stays valid while it is open, as only the innermost
    // open container gains members.
    Json* place(Json&& v)
    {
        if (m_stack.empty()) {
            root = std::move(v);
            return &root;
        }
        if (m_stack.back()->is_array()) {
            m_stack.back()->push_back(std::move(v));
            return &m_stack.back()->back();
        }
        *m_member = std::move(v);
        return m_member;
    }

    bool value(Json&& v)
    {
        place(std::move(v));
        return true;
    }

    // Refuses the container past kMaxDocumentDepth open levels. The key recorded is empty for the
    // root and for list items, which is what atModelMember relies on.
    bool push(Json&& container)
    {
        if (m_stack.size() >= kMaxDocumentDepth) {
            m_failure = "tokenizer.json nests its values more than " + std::to_string(kMaxDocumentDepth) + " deep";
            return false;
        }
        const std::string key = !m_stack.empty() && m_stack.back()->is_object() ? m_key : std::string();
        m_stack.push_back(place(std::move(container)));
        m_containerKeys.push_back(key);
        return true;
    }

    void pop()
    {
        m_stack.pop_back();
        m_containerKeys.pop_back();
    }

    Mode m_mode = Mode::Document;
    std::vector<Json*> m_stack;
    std::vector<std::string> m_containerKeys;
    std::string m_key;
    Json* m_member = nullptr;
    std::vector<std::string> m_pair;
    std::string m_failure;
};

// One entry of added_tokens, with its flags read through flag() and their defaults.
struct AddedToken
{
    TokenId id;
    std::string content;
    bool special;
    bool lstrip;
    bool rstrip;
    bool normalized;
    bool singleWord;
};

// A span of text, or an added token's id with empty text.
struct Segment
{
    std::string text;
    TokenId id = -1; // an added token when not negative
};

// Cuts added tokens out of text before anything else sees it: leftmost match, longest first,
// exact and case-sensitive, with the token's strip and single-word flags.
class AddedTokenMatcher
{
public:
    // Buckets tokens by first byte and keeps each bucket longest first, so at one position a
    // longer token wins; tokens of equal length keep file order through stable_sort. Empty
    // contents are skipped, as they would match everywhere.
    void add(const AddedToken& token)
    {
        if (token.content.empty())
            return;
        auto& bucket = m_byFirstByte[static_cast<unsigned char>(token.content[0])];
        bucket.push_back(token);
        std::stable_sort(bucket.begin(), bucket.end(),
            [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
        m_empty = false;
    }

    // Scans byte by byte, trying the bucket of each byte. lstrip takes white space before the
    // match back to the previous cut, never into an earlier token; rstrip takes white space after
    // it. For "<s>" with rstrip, "a<s>  b" gives "a", the id, then "b".
    std::vector<Segment> split(std::string_view text) const
    {
        std::vector<Segment> out;
        if (m_empty) {
            out.push_back({std::string(text)});
            return out;
        }
        std::size_t gapStart = 0;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const AddedToken* match = matchAt(text, pos);
            if (!match) {
                ++pos;
                continue;
            }
            std::size_t start = pos;
            std::size_t end = pos + match->content.size();
            if (match->lstrip) {
                while (start > gapStart) {
                    const std::size_t previous = previousCharacter(text, start);
                    std::size_t at = previous;
                    if (!isWhiteSpace(utf8::next(text, at)))
                        break;
                    start = previous;
                }
            }
            if (match->rstrip) {
                while (end < text.size()) {
                    std::size_t at = end;
                    if (!isWhiteSpace(utf8::next(text, at)))
                        break;
                    end = at;
                }
            }
            if (start > gapStart)
                out.push_back({std::string(text.substr(gapStart, start - gapStart))});
            out.push_back({{}, match->id});
            gapStart = end;
            pos = end;
        }
        if (gapStart < text.size())
            out.push_back({std::string(text.substr(gapStart))});
        return out;
    }

private:
    // The first token of the bucket that fits here, longest first. A single_word token is skipped
    // when a word character touches either end: "ing" would not match inside "sing".
    const AddedToken* matchAt(std::string_view text, std::size_t pos) const
    {
        const auto& bucket = m_byFirstByte[static_cast<unsigned char>(text[pos])];
        for (const AddedToken& token : bucket) {
            if (text.compare(pos, token.content.size(), token.content) != 0)
                continue;
            if (token.singleWord) {
                const std::size_t end = pos + token.content.size();
                if (pos > 0) {
                    std::size_t at = previousCharacter(text, pos);
                    if (isWordCharacter(utf8::next(text, at)))
                        continue;
                }
                if (end < text.size()) {
                    std::size_t at = end;
                    if (isWordCharacter(utf8::next(text, at)))
                        continue;
                }
            }
            return &token;
        }
        return nullptr;
    }

    // Indexed by a token's first byte.
    std::array<std::vector<AddedToken>, 256> m_byFirstByte;
    bool m_empty = true;
};

// A special token is given as text or as an object with "content"; absent or null gives none,
// anything else fails the load.
std::optional<std::string> specialToken(const Json& config, const char* name)
{
    const auto found = config.find(name);
    if (found == config.end() || found->is_null())
        return std::nullopt;
    if (found->is_string())
        return found->get<std::string>();
    if (found->is_object()) {
        const auto content = found->find("content");
        if (content != found->end() && content->is_string())
            return content->get<std::string>();
    }
    malformed(std::string("tokenizer_config.json has a ") + inQuotes(name) + " member that is not a token");
}

// The chat_template member of a configuration: a string, or a list of named templates of
// which "default" is used.
std::optional<std::string> templateFromMember(const Json& object, const std::string& where)
{
    const auto found = object.find("chat_template");
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (found->is_string())
        return found->get<std::string>();
    if (found->is_array()) {
        for (const auto& entry : *found) {
            if (!entry.is_object())
                continue;
            const auto name = entry.find("name");
            const auto text = entry.find("template");
            if (name != entry.end() && text != entry.end() && name->is_string() && text->is_string()
                && name->get<std::string>() == "default")
                return text->get<std::string>();
        }
        malformed(where + " lists several chat templates and none named “default”");
    }
    malformed(where + " has a chat template that is not text");
}

} // namespace

struct Tokenizer::Model
{
    std::optional<BpeModel> bpe;
    PreTokenizer preTokenizer;
    bool normalizeNfc = false;
    AddedTokenMatcher rawAddedTokens; // matched in the text as given
    AddedTokenMatcher normalizedAddedTokens; // matched after normalization
    // A later added token with the same content replaces the earlier one's id here.
    std::unordered_map<std::string, TokenId> addedByContent;

    // Indexed by id.
    std::vector<std::string> tokens;
    // The bytes each id decodes to, computed once here so decode only concatenates.
    std::vector<std::string> tokenBytes;
    // Ids inside the range that no token uses stay 0 and are skipped by decode and idToToken.
    std::vector<std::uint8_t> present;
    std::vector<std::uint8_t> special;

    std::optional<std::string> bos;
    std::optional<std::string> eos;
    std::optional<std::string> unk;
    jinja::ValueMap specialTokenVariables;
    std::optional<jinja::Template> chatTemplate;

    // Only NFC, and Sequences of it, are supported; null means no normalization, and a Sequence of
    // several NFC steps just sets the flag.
    void parseNormalizer(const Json& normalizer, int depth = 0)
    {
        if (normalizer.is_null())
            return;
        checkNesting(depth, "normalizer");
        const std::string type = typeOf(normalizer, "the normalizer");
        if (type == "NFC") {
            normalizeNfc = true;
            return;
        }
        if (type == "Sequence") {
            const Json& steps = member(normalizer, "normalizers", "the normalizer sequence");
            if (!steps.is_array())
                malformed("the normalizer sequence is not a list");
            for (const auto& step : steps)
                parseNormalizer(step, depth + 1);
            return;
        }
        unsupported("normalizer", type);
    }

    // A Sequence adds its steps to the PreTokenizer in file order, recursing into nested Sequences
    // up to kMaxSequenceNesting.
    void parsePreTokenizer(const Json& step, int depth = 0)
    {
        if (step.is_null())
            return;
        checkNesting(depth, "pre-tokenizer");
        const std::string type = typeOf(step, "a pre-tokenizer");
        if (type == "Sequence") {
            const Json& steps = member(step, "pretokenizers", "the pre-tokenizer sequence");
            if (!steps.is_array())
                malformed("the pre-tokenizer sequence is not a list");
            for (const auto& inner : steps)
                parsePreTokenizer(inner, depth + 1);
            return;
        }
        if (type == "ByteLevel") {
            // Both ByteLevel options default to true when absent or null.
            preTokenizer.addByteLevel(flag(step, "add_prefix_space", true, "the ByteLevel pre-tokenizer"),
                flag(step, "use_regex", true, "the ByteLevel pre-tokenizer"));
            return;
        }
        if (type == "Split") {
            const Json& pattern = member(step, "pattern", "the Split pre-tokenizer");
            bool isRegex = false;
            std::string text;
            // The pattern is an object holding either a "Regex" or a "String" text; "Regex" is
            // looked at first.
            if (pattern.is_object() && pattern.contains("Regex") && pattern["Regex"].is_string()) {
                isRegex = true;
                text = pattern["Regex"].get<std::string>();
            } else if (pattern.is_object() && pattern.contains("String") && pattern["String"].is_string()) {
                text = pattern["String"].get<std::string>();
            } else {
                malformed("the Split pre-tokenizer has a pattern that is neither a Regex nor a String");
            }
            const Json& behaviorJson = member(step, "behavior", "the Split pre-tokenizer");
            // A behavior that is not text reads as empty and is reported as "(none)".
            const std::string behavior = behaviorJson.is_string() ? behaviorJson.get<std::string>() : std::string();
            PreTokenizer::SplitBehavior mode;
            if (behavior == "Isolated")
                mode = PreTokenizer::SplitBehavior::Isolated;
            else if (behavior == "Removed")
                mode = PreTokenizer::SplitBehavior::Removed;
            else if (behavior == "MergedWithPrevious")
                mode = PreTokenizer::SplitBehavior::MergedWithPrevious;
            else if (behavior == "MergedWithNext")
                mode = PreTokenizer::SplitBehavior::MergedWithNext;
            else
                unsupported("split behavior", behavior.empty() ? "(none)" : behavior);
            if (flag(step, "invert", false, "the Split pre-tokenizer"))
                unsupported("split option", "invert");
            preTokenizer.addSplit(text, isRegex, mode);
            return;
        }
        unsupported("pre-tokenizer", type);
    }

    // Post-processor and decoder must be ByteLevel or a non-empty Sequence of them, as encode and
    // decode do no other work. Null passes only at the top level and only when allowNull is set,
    // which the caller does for the post-processor. The list key is "decoders" for the decoder and
    // "processors" otherwise.
    static void checkByteLevelOnly(const Json& component, const char* what, bool allowNull, int depth = 0)
    {
        if (component.is_null()) {
            if (allowNull)
                return;
            unsupported(what, "none");
        }
        checkNesting(depth, what);
        const std::string type = typeOf(component, std::string("the ") + what);
        if (type == "ByteLevel")
            return;
        if (type == "Sequence") {
            const char* key = std::string_view(what) == "decoder" ? "decoders" : "processors";
            const Json& steps = member(component, key, std::string("the ") + what + " sequence");
            if (!steps.is_array() || steps.empty())
                malformed(std::string("the ") + what + " sequence is not a list");
            for (const auto& step : steps)
                checkByteLevelOnly(step, what, false, depth + 1);
            return;
        }
        unsupported(what, type);
    }

    // Accepts only a BPE model without dropout (0 is allowed), affixes (null or "" allowed) or
    // byte_fallback.
    void parseModel(const Json& model, TokenizerJsonReader& reader)
    {
        const std::string type = typeOf(model, "the model");
        if (type != "BPE")
            unsupported("model type", type);
        if (model.contains("dropout") && !model["dropout"].is_null()) {
            if (!model["dropout"].is_number() || model["dropout"].get<double>() != 0.0)
                unsupported("BPE option", "dropout");
        }
        for (const char* affix : {"continuing_subword_prefix", "end_of_word_suffix"}) {
            const auto found = model.find(affix);
            if (found != model.end() && !found->is_null() && !(found->is_string() && found->get<std::string>().empty()))
                unsupported("BPE option", affix);
        }
        if (flag(model, "byte_fallback", false, "the model"))
            unsupported("BPE option", "byte_fallback");

        // member() throws first when "vocab" is absent, so the second message is reached only when
        // it exists but was not an object.
        if (!reader.sawVocabulary) {
            member(model, "vocab", "the model");
            malformed("the vocabulary is not an object");
        }
        if (!reader.sawMerges) {
            member(model, "merges", "the model");
            malformed("the merges are not a list");
        }
        std::unordered_map<std::string, TokenId>& vocabulary = reader.vocabulary;
        const auto unkToken = model.find("unk_token");
        if (unkToken != model.end() && !unkToken->is_null()) {
            if (!unkToken->is_string() || !vocabulary.count(unkToken->get<std::string>()))
                malformed("the unknown token of the model is not in its vocabulary");
        }
        // The vocabulary is moved out of the reader, which goes out of scope once loading of
        // tokenizer.json ends.
        bpe.emplace(std::move(vocabulary), reader.merges, flag(model, "ignore_merges", false, "the model"));
    }

    // Must run after parseNormalizer, as normalizeNfc decides which matcher each token goes to.
    void parseAddedTokens(const Json& root)
    {
        const auto found = root.find("added_tokens");
        if (found == root.end() || found->is_null())
            return;
        if (!found->is_array())
            malformed("the added tokens are not a list");
        for (const auto& entry : *found) {
            if (!entry.is_object())
                malformed("an added token is not an object");
            const Json& id = member(entry, "id", "an added token");
            const Json& content = member(entry, "content", "an added token");
            if (!id.is_number_integer() || id.get<std::int64_t>() < 0 || id.get<std::int64_t>() > INT32_MAX)
                malformed("an added token has an id that is not a token id");
            if (!content.is_string() || content.get<std::string>().empty())
                malformed("an added token has no text");
            AddedToken token {static_cast<TokenId>(id.get<std::int64_t>()), content.get<std::string>(),
                flag(entry, "special", false, "an added token"), flag(entry, "lstrip", false, "an added token"),
                flag(entry, "rstrip", false, "an added token"), flag(entry, "normalized", true, "an added token"),
                flag(entry, "single_word", false, "an added token")};
            // Without a normalizer both passes see the same text.
            if (token.normalized && normalizeNfc)
                normalizedAddedTokens.add(token);
            else
                rawAddedTokens.add(token);
            addedByContent[token.content] = token.id;
            addedTokens.push_back(std::move(token));
        }
    }

    // Must follow parseModel and parseAddedTokens. Added tokens are written after the vocabulary,
    // so an id in both takes the added token's text and special flag.
    void buildIdTables()
    {
        std::size_t count = bpe->vocabulary().size() + addedTokens.size();
        TokenId maxId = -1;
        for (const auto& [token, id] : bpe->vocabulary())
            maxId = std::max(maxId, id);
        for (const auto& token : addedTokens)
            maxId = std::max(maxId, token.id);
        // Ids index tables; a file whose ids are far sparser than its tokens is refused
        // rather than allowed to demand gigabytes.
        if (static_cast<std::size_t>(maxId) + 1 > 2 * count + 4096)
            malformed("its token ids leave most of their range unused");
        const auto size = static_cast<std::size_t>(maxId + 1);
        tokens.assign(size, {});
        tokenBytes.assign(size, {});
        present.assign(size, 0);
        special.assign(size, 0);
        for (const auto& [token, id] : bpe->vocabulary()) {
            const auto index = static_cast<std::size_t>(id);
            tokens[index] = token;
            tokenBytes[index] = BpeModel::tokenBytes(token);
            present[index] = 1;
        }
        for (const auto& token : addedTokens) {
            const auto index = static_cast<std::size_t>(token.id);
            tokens[index] = token.content;
            tokenBytes[index] = BpeModel::tokenBytes(token.content);
            present[index] = 1;
            special[index] = token.special;
        }
    }

    // bos, eos and unk are kept for the accessors; these seven names and additional_special_tokens
    // also become template variables. Entries of additional_special_tokens that are neither text
    // nor an object with text content are left out.
    void parseConfig(const Json& config)
    {
        bos = specialToken(config, "bos_token");
        eos = specialToken(config, "eos_token");
        unk = specialToken(config, "unk_token");
        for (const char* name :
            {"bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token", "mask_token"})
            if (const auto token = specialToken(config, name))
                specialTokenVariables.emplace_back(name, *token);
        const auto additional = config.find("additional_special_tokens");
        if (additional != config.end() && additional->is_array()) {
            jinja::ValueList list;
            for (const auto& entry : *additional) {
                if (entry.is_string())
                    list.emplace_back(entry.get<std::string>());
                else if (entry.is_object() && entry.contains("content") && entry["content"].is_string())
                    list.emplace_back(entry["content"].get<std::string>());
            }
            specialTokenVariables.emplace_back("additional_special_tokens", std::move(list));
        }
    }

    std::vector<AddedToken> addedTokens;
};

Tokenizer Tokenizer::fromContents(
    std::string_view tokenizerJson, std::string_view tokenizerConfigJson, std::optional<std::string> chatTemplate)
{
    auto model = std::make_shared<Model>();
    {
        TokenizerJsonReader reader;
        reader.read(tokenizerJson);
        const Json& root = reader.root;
        if (!root.is_object())
            malformed("tokenizer.json is not an object");
        for (const char* option : {"truncation", "padding"}) {
            const auto found = root.find(option);
            if (found != root.end() && !found->is_null())
                unsupported("setting", option);
        }
        // The normalizer comes first, as parseAddedTokens reads what it sets.
        model->parseNormalizer(optionalMember(root, "normalizer"));
        model->parsePreTokenizer(optionalMember(root, "pre_tokenizer"));
        Model::checkByteLevelOnly(optionalMember(root, "post_processor"), "post-processor", true);
        Model::checkByteLevelOnly(member(root, "decoder", "tokenizer.json"), "decoder", false);
        model->parseModel(member(root, "model", "tokenizer.json"), reader);
        model->parseAddedTokens(root);
        model->buildIdTables();
    }
    Json config = Json::object();
    // Empty configuration text stands for an empty object.
    if (!tokenizerConfigJson.empty()) {
        config = parseJson(tokenizerConfigJson, "tokenizer_config.json");
        if (!config.is_object())
            malformed("tokenizer_config.json is not an object");
    }
    model->parseConfig(config);
    // A template given by the caller takes the place of the configuration's chat_template.
    if (!chatTemplate)
        chatTemplate = templateFromMember(config, "tokenizer_config.json");
    if (chatTemplate) {
        try {
            model->chatTemplate = jinja::Template::compile(*chatTemplate);
        } catch (const jinja::TemplateError& error) {
            // The TemplateError's what() already carries the template line when it is known.
            throw TokenizerError("The model’s chat template can’t be read (" + std::string(error.what()) + ").");
        }
    }
    return Tokenizer(std::move(model));
}

// tokenizer.json must exist, and the configuration is optional. chat_template.jinja comes before
// chat_template.json, and either comes before the configuration's own chat_template.
Tokenizer Tokenizer::loadPretrained(const std::filesystem::path& folder)
{
    const std::string tokenizerJson = readFile(folder / "tokenizer.json");
    std::string config;
    if (std::filesystem::exists(folder / "tokenizer_config.json"))
        config = readFile(folder / "tokenizer_config.json");
    std::optional<std::string> chatTemplate;
    if (std::filesystem::exists(folder / "chat_template.jinja")) {
        chatTemplate = readFile(folder / "chat_template.jinja");
    } else if (std::filesystem::exists(folder / "chat_template.json")) {
        const Json wrapped = parseJson(readFile(folder / "chat_template.json"), "chat_template.json");
        if (!wrapped.is_object())
            malformed("chat_template.json is not an object");
        chatTemplate = templateFromMember(wrapped, "chat_template.json");
    }
    return fromContents(tokenizerJson, config, std::move(chatTemplate));
}

// decodeLossy first makes the text valid UTF-8, which PreTokenizer::split requires. Raw added
// tokens are cut from the text as given, and each remaining span is normalized before the
// normalized tokens are cut from it. Only then are the pieces pre-tokenized, and encodeWord
// appends the ids of each piece to ids.
std::vector<TokenId> Tokenizer::encode(std::string_view input, bool /*addSpecialTokens*/) const
{
    // The ByteLevel post-processor adds no tokens, so adding special tokens changes nothing.
    const Model& model = *m_model;
    const std::string text = utf8::decodeLossy(input);
    std::vector<TokenId> ids;
    // A guess of about one token per three bytes, to save regrowth.
    ids.reserve(text.size() / 3 + 1);
    for (const Segment& segment : model.rawAddedTokens.split(text)) {
        if (segment.id >= 0) {
            ids.push_back(segment.id);
            continue;
        }
        const std::string normalized = model.normalizeNfc ? nfc(segment.text) : segment.text;
        for (const Segment& part : model.normalizedAddedTokens.split(normalized)) {
            if (part.id >= 0) {
                ids.push_back(part.id);
                continue;
            }
            try {
                for (const std::string& piece : model.preTokenizer.split(part.text))
                    model.bpe->encodeWord(piece, ids);
            } catch (const std::out_of_range&) {
                // The pieces come from the model's own expressions: a slip of theirs or ours must
                // still end in a sentence.
                throw TokenizerError("The text could not be split into tokens.");
            }
        }
    }
    return ids;
}

// All bytes are joined before one decodeLossy, so a character whose bytes span two tokens comes
// out whole; only bytes still invalid after joining are affected by the lossy decoding.
std::string Tokenizer::decode(std::span<const TokenId> ids, bool skipSpecialTokens) const
{
    const Model& model = *m_model;
    std::string bytes;
    for (const TokenId id : ids) {
        // Ids the tokenizer does not know are dropped, as the reference does.
        if (id < 0 || static_cast<std::size_t>(id) >= model.present.size()
            || !model.present[static_cast<std::size_t>(id)])
            continue;
        // special is filled only from added tokens, so vocabulary ids are never skipped here.
        if (skipSpecialTokens && model.special[static_cast<std::size_t>(id)])
            continue;
        bytes += model.tokenBytes[static_cast<std::size_t>(id)];
    }
    return utf8::decodeLossy(bytes);
}

std::optional<TokenId> Tokenizer::tokenToId(std::string_view token) const
{
    // Added tokens are looked up first, so they take precedence over a vocabulary entry with the
    // same text.
    if (const auto found = m_model->addedByContent.find(std::string(token)); found != m_model->addedByContent.end())
        return found->second;
    return m_model->bpe->tokenToId(token);
}

std::optional<std::string> Tokenizer::idToToken(TokenId id) const
{
    if (id < 0 || static_cast<std::size_t>(id) >= m_model->present.size()
        || !m_model->present[static_cast<std::size_t>(id)])
        return std::nullopt;
    return m_model->tokens[static_cast<std::size_t>(id)];
}

std::optional<std::string> Tokenizer::bosToken() const
{
    return m_model->bos;
}

std::optional<std::string> Tokenizer::eosToken() const
{
    return m_model->eos;
}

std::optional<std::string> Tokenizer::unknownToken() const
{
    return m_model->unk;
}

std::string Tokenizer::renderChatTemplate(const jinja::ValueList& messages,
    const std::optional<jinja::ValueList>& tools, const jinja::ValueMap& extraVariables, bool addGenerationPrompt) const
{
    if (!m_model->chatTemplate)
        throw MissingChatTemplateError();
    // Base variables come first; special-token variables, then the caller's extras, replace an
    // entry of the same name in place or are appended. So an extra "add_generation_prompt"
    // overrides the argument.
    jinja::ValueMap variables {
        {"messages", messages},
        {"tools", tools ? jinja::Value(*tools) : jinja::Value(nullptr)},
        {"documents", nullptr},
        {"add_generation_prompt", addGenerationPrompt},
    };
    const auto set = [&](const std::string& name, const jinja::Value& value) {
        for (auto& entry : variables) {
            if (entry.first == name) {
                entry.second = value;
                return;
            }
        }
        variables.emplace_back(name, value);
    };
    for (const auto& [name, value] : m_model->specialTokenVariables)
        set(name, value);
    for (const auto& [name, value] : extraVariables)
        set(name, value);
    return m_model->chatTemplate->render(variables);
}

std::vector<TokenId> Tokenizer::applyChatTemplate(const jinja::ValueList& messages,
    const std::optional<jinja::ValueList>& tools, const jinja::ValueMap& extraVariables, bool addGenerationPrompt) const
{
    // The rendered text is encoded with addSpecialTokens false. Special tokens the template writes
    // out are still found by the added-token matchers.
    return encode(renderChatTemplate(messages, tools, extraVariables, addGenerationPrompt), false);
}

} // namespace vr

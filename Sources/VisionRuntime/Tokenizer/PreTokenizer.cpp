/*
 * Splits text into pieces through an ordered list of steps, each applied to every piece the
 * previous step produced. addSplit and addByteLevel compile their expressions once into a Step,
 * and split runs splitPiece on each piece with that step's behavior, so steps act in the order
 * they were added. A ByteLevel step may first put a space before each piece, and without its
 * expression it passes the piece on whole. Each \s and \S of an expression is rewritten to an
 * explicit white-space class before PCRE2 compiles it.
 */
#include "Tokenizer/PreTokenizer.h"

#include "Tokenizer/TokenizerError.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace vr {

namespace {

// The GPT-2 expression of a ByteLevel pre-tokenizer with use_regex.
constexpr std::string_view kByteLevelPattern
    = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// White space as the reference (Rust's regex and char::is_whitespace) defines it. PCRE2's \s
// also takes U+180E, so the expression gets this explicit class instead.
constexpr std::string_view kWhiteSpace
    = R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Copies the pattern, turning each \s into the white-space class (bracketed outside a class, bare
// inside one) and each \S outside a class into its negated class. Any other escape is copied as a
// pair, so an escaped backslash followed by s stays a literal backslash and s.
std::string rewriteWhiteSpace(std::string_view pattern)
{
    std::string out;
    bool inClass = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[i + 1];
            if (e == 's') {
                out += inClass ? std::string(kWhiteSpace) : "[" + std::string(kWhiteSpace) + "]";
                ++i;
                continue;
            }
            if (e == 'S' && !inClass) {
                out += "[^" + std::string(kWhiteSpace) + "]";
                ++i;
                continue;
            }
            out += c;
            out += e;
            ++i;
            continue;
        }
        // Tracks whether the scan is inside a bracketed class, since \s expands differently there;
        // a leading ']' or '^]' is copied here so that it does not end the class it opens.
        if (c == '[' && !inClass) {
            inClass = true;
            out += c;
            // A ']' right after '[' or '[^' is a literal member.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
                out += '^';
                ++i;
            }
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
                out += ']';
                ++i;
            }
            continue;
        }
        if (c == ']' && inClass)
            inClass = false;
        out += c;
    }
    return out;
}

struct CodeDeleter
{
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct MatchDataDeleter
{
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

} // namespace

// One pre-tokenizer step; code is null only for a ByteLevel step without use_regex, which then
// only adds the prefix space.
struct PreTokenizer::Step
{
    enum class Kind { Split, ByteLevel } kind;
    std::unique_ptr<pcre2_code, CodeDeleter> code;
    SplitBehavior behavior = SplitBehavior::Isolated;
    bool addPrefixSpace = false;
};

PreTokenizer::PreTokenizer() = default;
PreTokenizer::~PreTokenizer() = default;
PreTokenizer::PreTokenizer(PreTokenizer&&) noexcept = default;
PreTokenizer& PreTokenizer::operator=(PreTokenizer&&) noexcept = default;

namespace {

// String patterns skip the rewrite and compile with PCRE2_LITERAL, so their characters match as
// written. A failed compile becomes a TokenizerError that carries PCRE2's message.
std::unique_ptr<pcre2_code, CodeDeleter> compile(std::string_view pattern, bool isRegex)
{
    const std::string source = isRegex ? rewriteWhiteSpace(pattern) : std::string(pattern);
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // Matching skips PCRE2's UTF-8 check of the text, which is only sound while every match
    // begins and ends between characters: \C, one byte of a character, is refused.
    const uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C | (isRegex ? 0 : PCRE2_LITERAL);
    pcre2_code* code = pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &errorCode, &errorOffset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(errorCode, message, sizeof message);
        throw TokenizerError("The model’s tokenizer can’t be loaded: its split pattern does not compile ("
            + std::string(reinterpret_cast<const char*>(message)) + ").");
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // without JIT, matching is slower but the same
    return std::unique_ptr<pcre2_code, CodeDeleter>(code);
}

// Cuts one piece at every match, the text between matches being the gaps; empty texts are never
// emitted. With pattern "," and piece "a,b": Isolated gives "a", ",", "b"; Removed gives "a", "b";
// MergedWithPrevious gives "a,", "b"; MergedWithNext gives "a", then ",b" from the tail.
void splitPiece(const pcre2_code* code, PreTokenizer::SplitBehavior behavior, const std::string& piece,
    std::vector<std::string>& out)
{
    using Behavior = PreTokenizer::SplitBehavior;
    // Match data sized from the pattern, reused for every search within this piece.
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
    std::size_t offset = 0;
    std::size_t gapStart = 0;
    std::string pending; // MergedWithNext carries a match into the following gap
    const auto emit = [&](std::string text) {
        if (!text.empty())
            out.push_back(std::move(text));
    };
    while (offset < piece.size()) {
        const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(piece.data()), piece.size(), offset,
            PCRE2_NO_UTF_CHECK, data.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH)
            break;
        if (rc < 0)
            throw TokenizerError("The text could not be split into tokens.");
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        const std::size_t start = ovector[0];
        std::size_t end = ovector[1];
        // Offsets outside the piece, or starting before the end of the last match, would make the
        // substr calls below wrong, so they end the split instead.
        if (start < gapStart || end < start || end > piece.size())
            throw TokenizerError("The text could not be split into tokens.");
        if (end == start) {
            // An empty match takes nothing; step over one character.
            offset = start + 1;
            // Skipping continuation bytes keeps the next search on a character boundary, which
            // PCRE2_NO_UTF_CHECK needs; gapStart stays put, so the skipped character joins the
            // next gap.
            while (offset < piece.size() && (static_cast<unsigned char>(piece[offset]) & 0xC0) == 0x80)
                ++offset;
            continue;
        }
        std::string gap = piece.substr(gapStart, start - gapStart);
        std::string match = piece.substr(start, end - start);
        switch (behavior) {
        case Behavior::Isolated:
            emit(std::move(gap));
            emit(std::move(match));
            break;
        case Behavior::Removed:
            emit(std::move(gap));
            break;
        case Behavior::MergedWithPrevious:
            emit(gap + match);
            break;
        case Behavior::MergedWithNext:
            emit(pending + gap);
            pending = std::move(match);
            break;
        }
        gapStart = end;
        offset = end;
    }
    // The text after the last match, behind any match MergedWithNext still holds, closes the
    // piece.
    emit(pending + piece.substr(gapStart));
}

} // namespace

void PreTokenizer::addSplit(std::string_view pattern, bool isRegex, SplitBehavior behavior)
{
    auto step = std::make_unique<Step>();
    step->kind = Step::Kind::Split;
    step->code = compile(pattern, isRegex);
    step->behavior = behavior;
    m_steps.push_back(std::move(step));
}

void PreTokenizer::addByteLevel(bool addPrefixSpace, bool useRegex)
{
    auto step = std::make_unique<Step>();
    step->kind = Step::Kind::ByteLevel;
    step->addPrefixSpace = addPrefixSpace;
    if (useRegex)
        step->code = compile(kByteLevelPattern, true);
    m_steps.push_back(std::move(step));
}

// Each step turns the whole list into a new one. A ByteLevel step's prefix space goes before every
// piece that lacks one, so after an earlier split each piece gets its own. An empty piece reaching
// a step with an expression vanishes, since splitPiece emits no empty text.
std::vector<std::string> PreTokenizer::split(std::string_view text) const
{
    std::vector<std::string> pieces {std::string(text)};
    for (const auto& step : m_steps) {
        std::vector<std::string> next;
        for (auto& piece : pieces) {
            if (step->kind == Step::Kind::ByteLevel && step->addPrefixSpace && !piece.starts_with(' '))
                piece.insert(piece.begin(), ' ');
            if (step->code)
                splitPiece(step->code.get(), step->behavior, piece, next);
            else
                next.push_back(std::move(piece));
        }
        pieces = std::move(next);
    }
    return pieces;
}

} // namespace vr

/*
 * Compiles Jinja-style templates into a statement tree and renders that tree against a variable
 * map. Lexer turns source into tokens and applies whitespace control (trim and lstrip of block
 * tags, and the '-' and '+' modifiers). Parser builds Stmt and Expr nodes by recursive descent and
 * checks filter and test names while compiling. Renderer walks the tree with chained scopes and
 * writes into one output string. Renderer is also the BuiltinContext handed to filters and tests,
 * so output size, memory, loop iterations, call depth and nesting are checked against RenderLimits
 * throughout the render.
 */
#include "Tokenizer/Jinja/JinjaTemplate.h"

#include "Tokenizer/Jinja/JinjaBuiltins.h"
#include "Tokenizer/Utf8.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_map>

namespace vr::jinja {

namespace {

// ---------------------------------------------------------------------------------------------
// Lexer

enum class TokenType {
    Data,
    BlockBegin,
    BlockEnd,
    VariableBegin,
    VariableEnd,
    Name,
    String,
    Integer,
    Float,
    Operator,
    End
};

// One lexed unit: text holds the name, operator, string contents or digits, and integer or
// floating holds the parsed value only for Integer and Float tokens.
struct Token
{
    TokenType type;
    std::string text;
    // Line where the token starts, carried into syntax error messages.
    int line;
    std::int64_t integer = 0;
    double floating = 0;
};

// Every lexing and parsing failure goes through here; being noreturn lets callers fall off the end
// of non-void functions after it.
[[noreturn]] void syntaxError(const std::string& message, int line)
{
    throw TemplateError("TemplateSyntaxError", message, line);
}

// Whitespace other than newline; lstrip removes only these, so the line break before a tag stays.
bool isInlineSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool isSpace(char c)
{
    return isInlineSpace(c) || c == '\n';
}

// Single pass over the source that alternates between plain data and tags, appending tokens to
// m_tokens and tracking m_line for error messages. The source view must outlive tokenize.
class Lexer
{
public:
    explicit Lexer(std::string_view source)
        : m_source(source)
    { }

    std::vector<Token> tokenize()
    {
        // True when the next data chunk begins a line; the very first chunk counts, so a block tag
        // indented at the top of the template is also lstripped.
        bool lineStarting = true;
        // Set by a '-' before a tag's closer; the following data then loses all its leading
        // whitespace, newlines included.
        bool stripNextData = false;
        // m_pos may equal the size after the last tag; that round reads empty data, finds no tag
        // and breaks.
        while (m_pos <= m_source.size()) {
            const std::size_t tagStart = findTag(m_pos);
            std::string data(
                m_source.substr(m_pos, tagStart == std::string_view::npos ? std::string_view::npos : tagStart - m_pos));
            const int dataLine = m_line;
            // Newlines are counted before any stripping, so m_line keeps following the raw source.
            m_line += static_cast<int>(std::count(data.begin(), data.end(), '\n'));
            if (stripNextData) {
                const auto first = std::find_if_not(data.begin(), data.end(), isSpace);
                data.erase(data.begin(), first);
            }
            char kind = 0;
            char modifier = 0;
            if (tagStart != std::string_view::npos) {
                // The second character of the opener, '{', '%' or '#', selects an expression,
                // block or comment tag.
                kind = m_source[tagStart + 1];
                if (tagStart + 2 < m_source.size() && (m_source[tagStart + 2] == '-' || m_source[tagStart + 2] == '+'))
                    modifier = m_source[tagStart + 2];
                // '-' after the opener strips all trailing whitespace from the data before it,
                // e.g. "a \n  {%- x %}" leaves "a".
                if (modifier == '-') {
                    while (!data.empty() && isSpace(data.back()))
                        data.pop_back();
                } else if (kind != '{' && modifier != '+') {
                    // lstrip_blocks: a block or comment tag alone at the start of its line takes
                    // the indentation before it.
                    const auto newline = data.rfind('\n');
                    // Example: data "x\n   " ends in an indented line; lineStart points past the
                    // newline, the three spaces are all inline space, so they are erased and "x\n"
                    // remains. Data with no newline is stripped only if it began a line.
                    const std::size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
                    if ((lineStart > 0 || lineStarting)
                        && std::all_of(
                            data.begin() + static_cast<std::ptrdiff_t>(lineStart), data.end(), isInlineSpace))
                        data.erase(lineStart);
                }
            }
            if (!data.empty())
                m_tokens.push_back({TokenType::Data, std::move(data), dataLine});
            if (tagStart == std::string_view::npos)
                break;
            // Skips the two-character opener and the modifier when there is one.
            m_pos = tagStart + 2 + (modifier ? 1 : 0);
            const int tagLine = m_line;
            bool endStrip = false;
            bool endKeep = false;
            if (kind == '#') {
                // Comments produce no tokens; only their newlines are counted and their closing
                // '-' is noted.
                const std::size_t end = m_source.find("#}", m_pos);
                if (end == std::string_view::npos)
                    syntaxError("Missing end of comment tag", tagLine);
                m_line += static_cast<int>(std::count(m_source.begin() + static_cast<std::ptrdiff_t>(m_pos),
                    m_source.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
                // The bound on m_pos keeps a '-' that belongs to the opener, as in "{#-#}", from
                // being read as the closer's modifier.
                endStrip = end > m_pos && m_source[end - 1] == '-';
                m_pos = end + 2;
            } else {
                const bool block = kind == '%';
                // Expression and block tags become a Begin/End token pair around their inner
                // tokens.
                m_tokens.push_back({block ? TokenType::BlockBegin : TokenType::VariableBegin, {}, tagLine});
                tokenizeTag(block, endStrip, endKeep);
                m_tokens.push_back({block ? TokenType::BlockEnd : TokenType::VariableEnd, {}, m_line});
            }
            stripNextData = endStrip;
            if (!endStrip && !endKeep && kind != '{') {
                // trim_blocks: the first newline after a block or comment tag is removed.
                if (m_source.substr(m_pos, 1) == "\n") {
                    ++m_pos;
                    ++m_line;
                } else if (m_source.substr(m_pos, 2) == "\r\n") {
                    m_pos += 2;
                    ++m_line;
                }
            }
            // Recomputed from the character before m_pos, so after a trimmed newline the next tag
            // counts as starting its line.
            lineStarting = m_pos > 0 && m_source[m_pos - 1] == '\n';
            // Stops at the end of source unless a '-' closer still needs its empty trailing data
            // round.
            if (m_pos >= m_source.size() && !stripNextData)
                break;
        }
        // A single End token always closes the list; the parser's clamped lookahead relies on it
        // being last.
        m_tokens.push_back({TokenType::End, {}, m_line});
        return std::move(m_tokens);
    }

private:
    // Finds the next '{' followed by '{', '%' or '#'; a lone '{', including one as the last
    // character, stays in data.
    std::size_t findTag(std::size_t from) const
    {
        while (true) {
            const std::size_t brace = m_source.find('{', from);
            if (brace == std::string_view::npos || brace + 1 >= m_source.size())
                return std::string_view::npos;
            const char next = m_source[brace + 1];
            if (next == '{' || next == '%' || next == '#')
                return brace;
            from = brace + 1;
        }
    }

    // Reads the inner tokens of one tag up to its closer. depth counts open brackets, and the
    // closer is matched only at depth 0. Example: in "{{ {'a': 1}}}" the first '}' is read at
    // depth 1 as an operator, which brings depth to 0, and then "}}" ends the tag.
    void tokenizeTag(bool block, bool& endStrip, bool& endKeep)
    {
        int depth = 0;
        const int startLine = m_line;
        while (true) {
            while (m_pos < m_source.size() && isSpace(m_source[m_pos])) {
                if (m_source[m_pos] == '\n')
                    ++m_line;
                ++m_pos;
            }
            if (m_pos >= m_source.size())
                syntaxError(block ? "Unexpected end of template inside a block tag"
                                  : "Unexpected end of template inside an expression",
                    startLine);
            const std::string_view rest = m_source.substr(m_pos);
            if (depth == 0) {
                const std::string_view close = block ? "%}" : "}}";
                if (rest.starts_with(close)) {
                    m_pos += 2;
                    return;
                }
                // '-' before the closer sets endStrip; '+', for block tags only, sets endKeep,
                // which turns off trim_blocks for this tag.
                if ((rest.starts_with('-') || (block && rest.starts_with('+'))) && rest.substr(1).starts_with(close)) {
                    (rest[0] == '-' ? endStrip : endKeep) = true;
                    m_pos += 3;
                    return;
                }
            }
            const char c = rest[0];
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                std::size_t n = 1;
                while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_'))
                    ++n;
                m_tokens.push_back({TokenType::Name, std::string(rest.substr(0, n)), m_line});
                m_pos += n;
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                lexNumber(rest);
            } else if (c == '\'' || c == '"') {
                lexString(rest);
            } else {
                // Two-character operators come first, so "**" and "//" win over "*" and "/", and
                // "==" wins over "=".
                static const std::string_view operators[] = {"**", "//", "==", "!=", "<=", ">=", "+", "-", "*", "/",
                    "%", "~", "<", ">", "=", "(", ")", "[", "]", "{", "}", ",", ".", ":", "|"};
                bool matched = false;
                for (const auto op : operators) {
                    if (rest.starts_with(op)) {
                        if (op == "(" || op == "[" || op == "{")
                            ++depth;
                        else if (op == ")" || op == "]" || op == "}")
                            --depth;
                        m_tokens.push_back({TokenType::Operator, std::string(op), m_line});
                        m_pos += op.size();
                        matched = true;
                        break;
                    }
                }
                if (!matched)
                    syntaxError(std::string("Unexpected character '") + c + "'", m_line);
            }
        }
    }

    // Reads digits, dropping '_' separators, then an optional fraction and an optional exponent.
    // Example: "1_000.5e-3" gives digits "1000.5e-3" as a Float.
    void lexNumber(std::string_view rest)
    {
        std::size_t n = 0;
        std::string digits;
        bool isFloat = false;
        const auto takeDigits = [&] {
            while (n < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[n])) || rest[n] == '_')) {
                if (rest[n] != '_')
                    digits.push_back(rest[n]);
                ++n;
            }
        };
        takeDigits();
        // A '.' becomes a fraction only when a digit follows it, so "1.upper" lexes as Integer 1
        // followed by '.'.
        if (n + 1 < rest.size() && rest[n] == '.' && std::isdigit(static_cast<unsigned char>(rest[n + 1]))) {
            isFloat = true;
            digits.push_back('.');
            ++n;
            takeDigits();
        }
        // An 'e' with no digits after it is left for the next token, so "1e" is Integer 1 followed
        // by the name "e".
        if (n < rest.size() && (rest[n] == 'e' || rest[n] == 'E')) {
            std::size_t k = n + 1;
            if (k < rest.size() && (rest[k] == '+' || rest[k] == '-'))
                ++k;
            if (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k]))) {
                isFloat = true;
                digits.append(rest.substr(n, k - n));
                n = k;
                takeDigits();
            }
        }
        Token token {isFloat ? TokenType::Float : TokenType::Integer, digits, m_line};
        // stoll and stod throw on overflow, e.g. for "99999999999999999999"; that becomes a syntax
        // error instead of a wrapped value.
        try {
            if (isFloat)
                token.floating = std::stod(digits);
            else
                token.integer = std::stoll(digits);
        } catch (const std::exception&) {
            syntaxError("Number out of range: " + digits, m_line);
        }
        m_tokens.push_back(std::move(token));
        m_pos += n;
    }

    // Reads a quoted literal up to the matching quote and decodes Python-style escapes; an unknown
    // escape keeps its backslash, so '\d' stays two characters. Raw newlines may appear inside and
    // are counted.
    void lexString(std::string_view rest)
    {
        const char quote = rest[0];
        std::string value;
        std::size_t n = 1;
        const int line = m_line;
        while (true) {
            if (n >= rest.size())
                syntaxError("Unterminated string literal", line);
            const char c = rest[n];
            if (c == quote) {
                ++n;
                break;
            }
            if (c == '\n')
                ++m_line;
            if (c != '\\') {
                value.push_back(c);
                ++n;
                continue;
            }
            if (n + 1 >= rest.size())
                syntaxError("Unterminated string literal", line);
            const char e = rest[n + 1];
            n += 2;
            switch (e) {
            case 'n':
                value.push_back('\n');
                break;
            case 't':
                value.push_back('\t');
                break;
            case 'r':
                value.push_back('\r');
                break;
            case '0':
                value.push_back('\0');
                break;
            case 'a':
                value.push_back('\a');
                break;
            case 'b':
                value.push_back('\b');
                break;
            case 'f':
                value.push_back('\f');
                break;
            case 'v':
                value.push_back('\v');
                break;
            case '\\':
            case '\'':
            case '"':
                value.push_back(e);
                break;
            // A backslash before a newline continues the line, and both characters are dropped.
            case '\n':
                ++m_line;
                break;
            case 'x':
            case 'u':
            case 'U': {
                const std::size_t width = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                if (n + width > rest.size())
                    syntaxError("Truncated escape in string literal", line);
                char32_t code = 0;
                for (std::size_t k = 0; k < width; ++k) {
                    const char h = rest[n + k];
                    if (!std::isxdigit(static_cast<unsigned char>(h)))
                        syntaxError("Invalid escape in string literal", line);
                    code = code * 16
                        + static_cast<char32_t>(
                            std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
                }
                // Values above 0x10FFFF and surrogates 0xD800–0xDFFF are refused before encoding.
                if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                    syntaxError("Invalid code point in string literal", line);
                utf8::append(value, code);
                n += width;
                break;
            }
            default:
                value.push_back('\\');
                value.push_back(e);
            }
        }
        m_tokens.push_back({TokenType::String, std::move(value), line});
        m_pos += n;
    }

    // View into the caller's source; the lexer never copies it whole.
    std::string_view m_source;
    std::size_t m_pos = 0;
    // One-based line of m_pos, advanced on every newline consumed.
    int m_line = 1;
    std::vector<Token> m_tokens;
};

// ---------------------------------------------------------------------------------------------
// Syntax tree

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// One node type for every expression, with kind deciding which fields matter. Item has children
// subject and index. Slice has the subject and then three parts, any of which may be null. For
// Call, Filter and Test, children[0] is the subject and keywords has an empty entry at index 0, so
// keywords[i] always matches children[i].
struct Expr
{
    enum class Kind {
        Literal,
        Name,
        ListLiteral,
        DictLiteral,
        Attribute,
        Item,
        Slice,
        Call,
        Filter,
        Test,
        Negate,
        Plus,
        Binary,
        Compare,
        And,
        Or,
        Not,
        Conditional
    };
    Kind kind;
    int line;
    // Set only on Literal nodes.
    Value literal;
    std::string name; // variable, attribute, filter, test or operator
    std::vector<ExprPtr> children; // operands; for calls, filters and tests the arguments after the subject
    std::vector<std::string> keywords; // one per argument; empty for positional ones
    // Set for 'is not' tests; the test result is flipped at evaluation.
    bool negated = false;
};

struct Stmt;
using Body = std::vector<std::unique_ptr<Stmt>>;

// One node type for every statement; Scope is a body rendered in place, used for generation
// blocks. If keeps each condition with its body in source order, plus elseBody. For uses targets,
// expr, condition, body and elseBody. Macro and SetBlock keep their body in body.
struct Stmt
{
    enum class Kind { Text, Print, If, For, Set, SetBlock, Macro, Break, Continue, Scope };
    Kind kind;
    int line;
    // Raw data for Text and the macro name for Macro.
    std::string text;
    ExprPtr expr; // printed value, loop iterable, assigned value
    std::vector<std::string> targets; // loop or assignment names
    std::string attribute; // set ns.attribute = ...
    std::vector<std::pair<ExprPtr, Body>> branches; // if/elif
    Body body;
    Body elseBody;
    ExprPtr condition; // for ... if condition
    std::vector<std::string> parameters; // macro
    std::vector<ExprPtr> defaults; // macro defaults, nullptr where none
};

} // namespace

// The parsed tree that Template shares; macros created during a render point into it, so it must
// outlive the render.
struct Template::Program
{
    Body body;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Parser

constexpr int kMaxNesting = 200;

// Recursive-descent parser over the token list. m_depth, raised by DepthGuard, caps recursion at
// kMaxNesting, so deeply nested source fails with a syntax error instead of exhausting the stack.
// m_loopDepth lets break and continue be refused outside loops.
class Parser
{
public:
    explicit Parser(std::vector<Token> tokens)
        : m_tokens(std::move(tokens))
    { }

    Body parseTemplate()
    {
        std::string endTag;
        Body body = parseBody({}, endTag);
        return body;
    }

private:
    // Positions past the end clamp to the last token, which is always End, so lookahead never
    // reads out of range.
    const Token& peek(std::size_t ahead = 0) const { return m_tokens[std::min(m_pos + ahead, m_tokens.size() - 1)]; }
    // Returns the token at m_pos, then moves on; m_pos may pass the end, but reads stay clamped.
    const Token& advance() { return m_tokens[std::min(m_pos++, m_tokens.size() - 1)]; }

    bool isOperator(std::string_view op, std::size_t ahead = 0) const
    {
        return peek(ahead).type == TokenType::Operator && peek(ahead).text == op;
    }
    bool isName(std::string_view name, std::size_t ahead = 0) const
    {
        return peek(ahead).type == TokenType::Name && peek(ahead).text == name;
    }

    void expectOperator(std::string_view op)
    {
        if (!isOperator(op))
            syntaxError("Expected '" + std::string(op) + "', got " + describe(peek()), peek().line);
        advance();
    }

    std::string expectName()
    {
        if (peek().type != TokenType::Name)
            syntaxError("Expected a name, got " + describe(peek()), peek().line);
        return advance().text;
    }

    void expectBlockEnd()
    {
        if (peek().type != TokenType::BlockEnd)
            syntaxError("Expected the end of the block tag, got " + describe(peek()), peek().line);
        advance();
    }

    static std::string describe(const Token& token)
    {
        switch (token.type) {
        case TokenType::BlockEnd:
            return "end of statement block";
        case TokenType::VariableEnd:
            return "end of print statement";
        case TokenType::End:
            return "end of template";
        default:
            return "'" + token.text + "'";
        }
    }

    // Counts one nesting level for its lifetime; the destructor also runs during unwinding, so the
    // count stays balanced after an error.
    struct DepthGuard
    {
        explicit DepthGuard(Parser& parser, int line)
            : m_parser(parser)
        {
            if (++m_parser.m_depth > kMaxNesting)
                syntaxError("Template nested too deeply", line);
        }
        ~DepthGuard() { --m_parser.m_depth; }
        Parser& m_parser;
    };

    // Parses statements until one of `endTags` (a block whose first name is in it) or the end.
    Body parseBody(const std::vector<std::string_view>& endTags, std::string& foundEnd)
    {
        // Guarded here too, so nested block statements count toward kMaxNesting, not only nested
        // expressions.
        DepthGuard guard(*this, peek().line);
        Body body;
        while (true) {
            const Token& token = peek();
            switch (token.type) {
            case TokenType::End:
                // Running out while an end tag is awaited names the last expected tag, e.g.
                // 'endif' for {"elif", "else", "endif"}.
                if (!endTags.empty())
                    syntaxError(
                        "Unexpected end of template; expected '" + std::string(endTags.back()) + "'", token.line);
                return body;
            case TokenType::Data: {
                auto stmt = std::make_unique<Stmt>(Stmt {Stmt::Kind::Text, token.line});
                stmt->text = token.text;
                body.push_back(std::move(stmt));
                advance();
                break;
            }
            case TokenType::VariableBegin: {
                advance();
                auto stmt = std::make_unique<Stmt>(Stmt {Stmt::Kind::Print, token.line});
                stmt->expr = parseExpression();
                if (peek().type != TokenType::VariableEnd)
                    syntaxError("Expected the end of the print statement, got " + describe(peek()), peek().line);
                advance();
                body.push_back(std::move(stmt));
                break;
            }
            case TokenType::BlockBegin: {
                const Token& keyword = peek(1);
                if (keyword.type != TokenType::Name)
                    syntaxError("Expected a statement name", keyword.line);
                // Only the end tag's BlockBegin and name are consumed; the caller must read the
                // rest of that tag, such as an elif condition or the BlockEnd.
                if (std::find(endTags.begin(), endTags.end(), keyword.text) != endTags.end()) {
                    foundEnd = keyword.text;
                    advance();
                    advance();
                    return body;
                }
                advance();
                body.push_back(parseStatement());
                break;
            }
            default:
                syntaxError("Unexpected " + describe(token), token.line);
            }
        }
    }

    std::unique_ptr<Stmt> parseStatement()
    {
        const Token keyword = advance();
        const std::string& name = keyword.text;
        // Dispatches on the keyword after '{%'; each parse function reads through its own closing
        // tag.
        if (name == "if")
            return parseIf(keyword.line);
        if (name == "for")
            return parseFor(keyword.line);
        if (name == "set")
            return parseSet(keyword.line);
        if (name == "macro")
            return parseMacro(keyword.line);
        if (name == "break" || name == "continue") {
            // Macro bodies reset m_loopDepth to 0, so break in a macro is refused even when the
            // macro is defined inside a loop.
            if (m_loopDepth == 0)
                syntaxError("'" + name + "' outside of a loop", keyword.line);
            expectBlockEnd();
            return std::make_unique<Stmt>(
                Stmt {name == "break" ? Stmt::Kind::Break : Stmt::Kind::Continue, keyword.line});
        }
        if (name == "generation") {
            // Hugging Face's assistant-mask block: its body renders unchanged.
            expectBlockEnd();
            auto stmt = std::make_unique<Stmt>(Stmt {Stmt::Kind::Scope, keyword.line});
            std::string end;
            // Only endgeneration ends this body, so the found name is not needed.
            stmt->body = parseBody({"endgeneration"}, end);
            expectBlockEnd();
            return stmt;
        }
        syntaxError("Encountered unknown tag '" + name + "'", keyword.line);
    }

    // Each elif adds another (condition, body) pair; condition is reused for the next branch, so
    // branches stays in source order, and else fills elseBody.
    std::unique_ptr<Stmt> parseIf(int line)
    {
        auto stmt = std::make_unique<Stmt>(Stmt {Stmt::Kind::If, line});
        ExprPtr condition = parseExpression();
        while (true) {
            expectBlockEnd();
            std::string end;
            Body body = parseBody({"elif", "else", "endif"}, end);
            stmt->branches.emplace_back(std::move(condition), std::move(body));
            if (end == "elif") {
                condition = parseExpression();
                continue;
            }
            if (end == "else") {
                expectBlockEnd();
                stmt->elseBody = parseBody({"endif"}, end);
            }
            expectBlockEnd();
            return stmt;
        }
    }

    std::vector<std::string> parseTargets()
    {
        std::vector<std::string> targets {expectName()};
        while (isOperator(",")) {
            advance();
            targets.push_back(expectName());
        }
        return targets;
    }

    // The iterable is parsed with parseOr(false), so an 'if' after it starts the loop filter
    // instead of an inline conditional, as in {% for x in xs if x %}.
    std::unique_ptr<Stmt> parseFor(int line)
    {
        auto stmt = std::make_unique<Stmt>(Stmt {Stmt::Kind::For, line});
        const bool parenthesised = isOperator("(");
        if (parenthesised)
            advance();
        stmt->targets = parseTargets();
        if (parenthesised)
            expectOperator(")");
        if (!isName("in"))
            syntaxError("Expected 'in' in the for loop", peek().line);
        advance();
        stmt->expr = parseOr(/*allowConditional*/ false);
        if (isName("if")) {
            advance();
            stmt->condition = parseExpression();
        }
        if (isName("recursive"))
            syntaxError("Recursive loops are not supported", peek().line);
        expectBlockEnd();
        // Only the loop body counts as inside the loop; the else body does not, so break there is
        // refused.
        ++m_loopDepth;
        std::string end;
        stmt->body = parseBody({"else", "endfor"}, end);
        --m_loopDepth;
        if (end == "else") {
            expectBlockEnd();
            stmt->elseBody = parseBody({"endfor"}, end);
        }
        expectBlockEnd();
        return stmt;
    }

    // Accepts 'set a = ...', 'set a, b = ...' for unpacking, 'set ns.attr = ...', and the block
    // form 'set a' ... endset, which captures rendered text.
    std::unique_ptr<Stmt> parseSet(int line)
    {
        auto stmt = std::make_unique<Stmt>(Stmt {Stmt::Kind::Set, line});
        stmt->targets.push_back(expectName());
        if (isOperator(".")) {
            advance();
            stmt->attribute = expectName();
        } else {
            while (isOperator(",")) {
                advance();
                stmt->targets.push_back(expectName());
            }
        }
        // A single bare name directly followed by the tag end selects the block form.
        if (peek().type == TokenType::BlockEnd && stmt->targets.size() == 1 && stmt->attribute.empty()) {
            advance();
            stmt->kind = Stmt::Kind::SetBlock;
            std::string end;
            stmt->body = parseBody({"endset"}, end);
            expectBlockEnd();
            return stmt;
        }
        expectOperator("=");
        // parseTuple lets 'set a, b = 1, 2' build a list on the right for unpacking.
        stmt->expr = parseTuple();
        expectBlockEnd();
        return stmt;
    }

    // Parameters and defaults are stored in parallel, with nullptr where there is no default, so
    // defaults always has one entry per parameter.
    std::unique_ptr<Stmt> parseMacro(int line)
    {
        auto stmt = std::make_unique<Stmt>(Stmt {Stmt::Kind::Macro, line});
        stmt->text = expectName();
        expectOperator("(");
        while (!isOperator(")")) {
            if (!stmt->parameters.empty())
                expectOperator(",");
            if (isOperator(")"))
                break;
            stmt->parameters.push_back(expectName());
            if (isOperator("=")) {
                advance();
                stmt->defaults.push_back(parseExpression());
            } else {
                // Once a parameter has a default, every later parameter needs one too.
                if (!stmt->defaults.empty() && stmt->defaults.back())
                    syntaxError("Non-default argument follows default argument", peek().line);
                stmt->defaults.push_back(nullptr);
            }
        }
        advance();
        expectBlockEnd();
        // A loop around the definition does not make break legal inside the macro body; the outer
        // depth is restored afterwards.
        const int loops = m_loopDepth;
        m_loopDepth = 0;
        std::string end;
        stmt->body = parseBody({"endmacro"}, end);
        m_loopDepth = loops;
        if (peek().type == TokenType::Name)
            advance(); // {% endmacro name %}
        expectBlockEnd();
        return stmt;
    }

    ExprPtr make(Expr::Kind kind, int line)
    {
        auto expr = std::make_unique<Expr>();
        expr->kind = kind;
        expr->line = line;
        return expr;
    }

    // An expression, or several separated by commas (a tuple, made a list).
    ExprPtr parseTuple()
    {
        const int line = peek().line;
        ExprPtr first = parseExpression();
        if (!isOperator(","))
            return first;
        // Example: 'a, b' becomes ListLiteral [a, b], while a single expression is returned
        // unchanged.
        auto list = make(Expr::Kind::ListLiteral, line);
        list->children.push_back(std::move(first));
        while (isOperator(",")) {
            advance();
            list->children.push_back(parseExpression());
        }
        return list;
    }

    // Entry point for a full expression, inline if/else included.
    ExprPtr parseExpression()
    {
        DepthGuard guard(*this, peek().line);
        return parseOr(true);
    }

    // Folds 'or' chains left-associatively, then, when allowed, an inline 'x if c else y'. The
    // condition is parsed with parseOr(false), so a second 'if' cannot nest there, while the else
    // branch may itself be conditional: 'a if c else b if d else e'.
    ExprPtr parseOr(bool allowConditional)
    {
        DepthGuard guard(*this, peek().line);
        ExprPtr left = parseAnd();
        while (isName("or")) {
            auto node = make(Expr::Kind::Or, advance().line);
            node->children.push_back(std::move(left));
            node->children.push_back(parseAnd());
            left = std::move(node);
        }
        if (allowConditional && isName("if")) {
            auto node = make(Expr::Kind::Conditional, advance().line);
            node->children.push_back(std::move(left)); // value when true
            node->children.push_back(parseOr(false)); // condition
            if (isName("else")) {
                advance();
                node->children.push_back(parseOr(true));
            }
            return node;
        }
        return left;
    }

    ExprPtr parseAnd()
    {
        ExprPtr left = parseNot();
        while (isName("and")) {
            auto node = make(Expr::Kind::And, advance().line);
            node->children.push_back(std::move(left));
            node->children.push_back(parseNot());
            left = std::move(node);
        }
        return left;
    }

    ExprPtr parseNot()
    {
        // 'not' binds looser than comparisons, so 'not a == b' negates the whole comparison.
        if (isName("not")) {
            DepthGuard guard(*this, peek().line);
            auto node = make(Expr::Kind::Not, advance().line);
            node->children.push_back(parseNot());
            return node;
        }
        return parseCompare();
    }

    // Comparisons chain as nested nodes, so 'a < b < c' compares the result of 'a < b' with c.
    ExprPtr parseCompare()
    {
        ExprPtr left = parseMath1();
        while (true) {
            std::string op;
            const int line = peek().line;
            if (peek().type == TokenType::Operator
                && (peek().text == "==" || peek().text == "!=" || peek().text == "<" || peek().text == "<="
                    || peek().text == ">" || peek().text == ">=")) {
                op = advance().text;
            } else if (isName("in")) {
                advance();
                op = "in";
            } else if (isName("not") && isName("in", 1)) {
                advance();
                advance();
                op = "not in";
            } else {
                return left;
            }
            auto node = make(Expr::Kind::Compare, line);
            node->name = op;
            node->children.push_back(std::move(left));
            node->children.push_back(parseMath1());
            left = std::move(node);
        }
    }

    // Shared loop for one precedence level: it parses operands with next and folds matching
    // operators to the left, so 'a - b - c' becomes (a - b) - c.
    ExprPtr parseBinaryLevel(const std::vector<std::string_view>& ops, ExprPtr (Parser::*next)())
    {
        ExprPtr left = (this->*next)();
        while (peek().type == TokenType::Operator && std::find(ops.begin(), ops.end(), peek().text) != ops.end()) {
            auto node = make(Expr::Kind::Binary, peek().line);
            node->name = advance().text;
            node->children.push_back(std::move(left));
            node->children.push_back((this->*next)());
            left = std::move(node);
        }
        return left;
    }

    // Precedence from loosest to tightest: + and -, then ~, then * / // %, then **, then unary.
    // '**' also folds left, so 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64.
    ExprPtr parseMath1() { return parseBinaryLevel({"+", "-"}, &Parser::parseConcat); }
    ExprPtr parseConcat() { return parseBinaryLevel({"~"}, &Parser::parseMath2); }
    ExprPtr parseMath2() { return parseBinaryLevel({"*", "/", "//", "%"}, &Parser::parsePow); }
    ExprPtr parsePow() { return parseBinaryLevel({"**"}, &Parser::parseUnary); }

    // A sign covers the following unary expression, filters included, so '-x|abs' parses as the
    // negation of abs(x).
    ExprPtr parseUnary()
    {
        DepthGuard guard(*this, peek().line);
        if (isOperator("-") || isOperator("+")) {
            const bool minus = isOperator("-");
            auto node = make(minus ? Expr::Kind::Negate : Expr::Kind::Plus, advance().line);
            node->children.push_back(parseUnary());
            return parseFilters(std::move(node));
        }
        return parseFilters(parsePostfix(parsePrimary()));
    }

    // true/True, false/False and none/None become literals; any other name is a variable
    // reference.
    ExprPtr parsePrimary()
    {
        const Token& token = peek();
        switch (token.type) {
        case TokenType::Name: {
            advance();
            auto node = make(Expr::Kind::Literal, token.line);
            if (token.text == "true" || token.text == "True")
                node->literal = true;
            else if (token.text == "false" || token.text == "False")
                node->literal = false;
            else if (token.text == "none" || token.text == "None")
                node->literal = nullptr;
            else {
                node->kind = Expr::Kind::Name;
                node->name = token.text;
            }
            return node;
        }
        case TokenType::String: {
            auto node = make(Expr::Kind::Literal, token.line);
            std::string text = advance().text;
            // Adjacent string literals are joined, as in Python.
            while (peek().type == TokenType::String)
                text += advance().text;
            node->literal = std::move(text);
            return node;
        }
        case TokenType::Integer: {
            auto node = make(Expr::Kind::Literal, token.line);
            node->literal = advance().integer;
            return node;
        }
        case TokenType::Float: {
            auto node = make(Expr::Kind::Literal, token.line);
            node->literal = advance().floating;
            return node;
        }
        case TokenType::Operator:
            if (token.text == "(") {
                advance();
                // '()' is an empty tuple, made an empty list; '(a, b)' becomes a list through
                // parseTuple, and '(a)' is just a.
                if (isOperator(")")) {
                    advance();
                    auto node = make(Expr::Kind::ListLiteral, token.line);
                    return node;
                }
                ExprPtr inner = parseTuple();
                expectOperator(")");
                return inner;
            }
            if (token.text == "[") {
                advance();
                auto node = make(Expr::Kind::ListLiteral, token.line);
                // A trailing comma is allowed: after the ',' the ']' check breaks out. Dict
                // literals below work the same way.
                while (!isOperator("]")) {
                    if (!node->children.empty())
                        expectOperator(",");
                    if (isOperator("]"))
                        break;
                    node->children.push_back(parseExpression());
                }
                advance();
                return node;
            }
            if (token.text == "{") {
                advance();
                auto node = make(Expr::Kind::DictLiteral, token.line);
                while (!isOperator("}")) {
                    if (!node->children.empty())
                        expectOperator(",");
                    if (isOperator("}"))
                        break;
                    // Dict children alternate key and value.
                    node->children.push_back(parseExpression());
                    expectOperator(":");
                    node->children.push_back(parseExpression());
                }
                advance();
                return node;
            }
            break;
        default:
            break;
        }
        // Reached for any other token where an operand was expected, e.g. ')' or the end of the
        // tag.
        syntaxError("Unexpected " + describe(token), token.line);
    }

    // Appends each argument expression to children and its keyword, empty when positional, to
    // keywords, keeping both aligned. 'name=' is detected by one token of lookahead, so 'f(x ==
    // 1)' stays positional because '==' is a single operator token.
    void parseArguments(Expr& node)
    {
        expectOperator("(");
        bool first = true;
        while (!isOperator(")")) {
            if (!first)
                expectOperator(",");
            first = false;
            if (isOperator(")"))
                break;
            if (peek().type == TokenType::Name && isOperator("=", 1)) {
                node.keywords.push_back(advance().text);
                advance();
            } else {
                // A positional argument after a keyword one is refused, as in Python: f(a=1, 2).
                if (!node.keywords.empty() && !node.keywords.back().empty())
                    syntaxError("Positional argument follows keyword argument", peek().line);
                node.keywords.emplace_back();
            }
            node.children.push_back(parseExpression());
        }
        advance();
    }

    // Applies '.name', '.N', '[...]' and '(...)' to the subject repeatedly, left to right.
    ExprPtr parsePostfix(ExprPtr subject)
    {
        while (true) {
            if (isOperator(".")) {
                const int line = advance().line;
                auto node = make(Expr::Kind::Attribute, line);
                // 'items.0' is turned into item access items[0].
                if (peek().type == TokenType::Integer) {
                    node->kind = Expr::Kind::Item;
                    auto index = make(Expr::Kind::Literal, line);
                    index->literal = advance().integer;
                    node->children.push_back(std::move(subject));
                    node->children.push_back(std::move(index));
                } else {
                    node->name = expectName();
                    node->children.push_back(std::move(subject));
                }
                subject = std::move(node);
            } else if (isOperator("[")) {
                const int line = advance().line;
                // parts holds start, stop and step, and each ':' moves to the next part, so
                // 'a[::2]' fills only parts[2] and 'a[1:]' only parts[0].
                ExprPtr parts[3];
                bool slice = false;
                int part = 0;
                while (!isOperator("]")) {
                    if (isOperator(":")) {
                        advance();
                        slice = true;
                        if (++part > 2)
                            syntaxError("Too many ':' in a slice", line);
                        continue;
                    }
                    // Two expressions with no ':' between them, as in a[1 2], are refused.
                    if (parts[part])
                        syntaxError("Expected ']'", peek().line);
                    parts[part] = parseExpression();
                }
                advance();
                if (!slice && !parts[0])
                    syntaxError("Expected an index", line);
                auto node = make(slice ? Expr::Kind::Slice : Expr::Kind::Item, line);
                node->children.push_back(std::move(subject));
                // Slice nodes always carry all three parts, null where omitted; evalInner relies
                // on the fixed count.
                if (slice) {
                    for (auto& p : parts)
                        node->children.push_back(std::move(p));
                } else {
                    node->children.push_back(std::move(parts[0]));
                }
                subject = std::move(node);
            } else if (isOperator("(")) {
                auto node = make(Expr::Kind::Call, peek().line);
                node->children.push_back(std::move(subject));
                // Empty keyword for the callee at children[0], keeping keywords aligned with
                // children.
                node->keywords.emplace_back();
                parseArguments(*node);
                subject = std::move(node);
            } else {
                return subject;
            }
        }
    }

    // Applies '|filter', 'is test' and calls in the order they appear, so 'x|a|b' is b(a(x)).
    // Names are checked while parsing, so an unknown filter or test fails compilation with
    // TemplateAssertionError.
    ExprPtr parseFilters(ExprPtr subject)
    {
        while (true) {
            if (isOperator("|")) {
                const int line = advance().line;
                auto node = make(Expr::Kind::Filter, line);
                node->name = expectName();
                // A dotted filter name such as 'a.b' is joined into one name before the check.
                while (isOperator(".")) {
                    advance();
                    node->name += '.';
                    node->name += expectName();
                }
                if (!hasFilter(node->name))
                    throw TemplateError("TemplateAssertionError", "No filter named '" + node->name + "'.", line);
                node->children.push_back(std::move(subject));
                node->keywords.emplace_back();
                if (isOperator("("))
                    parseArguments(*node);
                subject = std::move(node);
            } else if (isName("is")) {
                const int line = advance().line;
                auto node = make(Expr::Kind::Test, line);
                if (isName("not")) {
                    advance();
                    node->negated = true;
                }
                node->name = expectName();
                if (!hasTest(node->name))
                    throw TemplateError("TemplateAssertionError", "No test named '" + node->name + "'.", line);
                node->children.push_back(std::move(subject));
                node->keywords.emplace_back();
                // A test may also take a single argument without parentheses, as in 'x is t 3'.
                // Names that continue the expression ('and', 'or', 'else', 'if', 'in', 'not',
                // 'is') are not taken as that argument.
                if (isOperator("(")) {
                    parseArguments(*node);
                } else if ((peek().type == TokenType::String || peek().type == TokenType::Integer
                               || peek().type == TokenType::Float || isOperator("[") || isOperator("{")
                               || (peek().type == TokenType::Name && !isName("and") && !isName("or") && !isName("else")
                                   && !isName("if") && !isName("in") && !isName("not") && !isName("is")))) {
                    node->keywords.emplace_back();
                    node->children.push_back(parsePostfix(parsePrimary()));
                }
                subject = std::move(node);
            } else if (isOperator("(")) {
                auto node = make(Expr::Kind::Call, peek().line);
                node->children.push_back(std::move(subject));
                node->keywords.emplace_back();
                parseArguments(*node);
                subject = std::move(node);
            } else {
                return subject;
            }
        }
    }

    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    // Current parse recursion depth, kept by DepthGuard.
    int m_depth = 0;
    // Number of enclosing for bodies, reset to 0 inside macro definitions.
    int m_loopDepth = 0;
};

// ---------------------------------------------------------------------------------------------
// Interpreter

struct Scope
{
    // Names set at this level. A set inside a loop writes the loop's own scope, so the value does
    // not reach the enclosing scope.
    std::unordered_map<std::string, Value> variables;
    // Enclosing scope searched on lookup; null at the root, and for a macro whose defining scope
    // no longer exists.
    std::shared_ptr<Scope> parent;

    // Walks from this scope outward and returns the first match, so inner names shadow outer ones;
    // null when no scope has the name.
    const Value* lookup(const std::string& name) const
    {
        for (const Scope* scope = this; scope; scope = scope->parent.get()) {
            const auto found = scope->variables.find(name);
            if (found != scope->variables.end())
                return &found->second;
        }
        return nullptr;
    }
};

// How a body ended; Break and Continue propagate up to the nearest execFor.
enum class Flow { Normal, Break, Continue };

// Runs one render. It holds the output, the limits and their counters, the caller's variables, the
// globals and every namespace created during the render. It is also the BuiltinContext, so filters
// and tests share the same counters and budget.
class Renderer final : public BuiltinContext
{
public:
    // The memory budget is sized from maxMemoryBytes; the limits and the caller's variables are
    // copied into members.
    Renderer(const ValueMap& variables, const RenderLimits& limits)
        : m_budget(limits.maxMemoryBytes)
        , m_limits(limits)
    {
        for (const auto& [name, value] : variables)
            m_variables[name] = value;
        installGlobals();
    }

    // A namespace may hold itself; emptying every namespace of the render breaks such cycles.
    ~Renderer() override
    {
        for (const auto& ns : m_namespaces)
            ns->attributes.clear();
    }

    // Executes the top-level body in a fresh root scope; Break and Continue cannot arrive here
    // because the parser refuses them outside loops.
    std::string run(const Body& body)
    {
        auto root = std::make_shared<Scope>();
        exec(body, root);
        return std::move(m_output);
    }

    // A value is refused before it is built when it would be longer than the output may be or
    // than the render's memory holds.
    void checkSize(std::size_t bytes) const override
    {
        // Example: with maxOutputBytes 1000, a request for 1001 bytes fails here before the budget
        // is consulted.
        if (bytes > m_limits.maxOutputBytes)
            throw TemplateError("SecurityError", "The template exceeds its memory limit");
        m_budget.check(bytes);
    }

    // One counter for the whole render, shared by every loop and built-in, so the limit applies to
    // the total rather than to each loop.
    void countIteration() override
    {
        if (++m_iterations > m_limits.maxLoopIterations)
            throw TemplateError("SecurityError", "The template exceeds its loop iteration limit");
    }

    Value applyFilter(const std::string& name, const Value& input, CallArguments& arguments) override
    {
        return callFilter(name, input, arguments, *this);
    }

    bool applyTest(const std::string& name, const Value& input, CallArguments& arguments) override
    {
        return callTest(name, input, arguments, *this);
    }

    // Only Callable values can be called; an undefined callee reports why it was undefined.
    // m_callDepth counts nested calls, e.g. macros calling macros, and Leave restores it on return
    // or throw.
    Value call(const Value& callee, CallArguments& arguments) override
    {
        if (callee.kind() != Value::Kind::Callable) {
            if (callee.isUndefined())
                throw TemplateError("UndefinedError", undefinedMessage(callee));
            throw TemplateError("TypeError", "'" + typeName(callee) + "' object is not callable");
        }
        if (++m_callDepth > m_limits.maxCallDepth) {
            // Undone by hand because Leave is not yet constructed at this point.
            --m_callDepth;
            throw TemplateError("SecurityError", "The template exceeds its call depth limit");
        }
        struct Leave
        {
            int& depth;
            ~Leave() { --depth; }
        } leave {m_callDepth};
        return callee.callable().call(arguments);
    }

private:
    // Registers the functions any template can call by name; caller variables with the same name
    // hide them.
    void installGlobals()
    {
        const auto add = [&](const std::string& name, std::function<Value(CallArguments&)> fn) {
            m_globals[name] = Value(std::make_shared<const Callable>(Callable {name, std::move(fn)}));
        };
        // range gets this render as its context, so it can use the render's checks.
        add("range", [this](CallArguments& args) { return builtinRange(args, *this); });
        add("namespace", [this](CallArguments& args) {
            // Namespaces live until the render ends: each stays charged.
            m_budget.charge(sizeof(Namespace) + 64 + (args.keywords.size() + 4) * sizeof(ValueMap::value_type));
            auto ns = std::make_shared<Namespace>();
            // Kept so the destructor can clear every namespace made during the render.
            m_namespaces.push_back(ns);
            for (const auto& value : args.positional) {
                if (!value.isMap())
                    throw TemplateError("TypeError", "namespace() takes mappings and keyword arguments");
                // Mappings are merged first and keywords after them, so a keyword replaces a key
                // of the same name.
                for (const auto& member : value.map())
                    setMember(ns->attributes, member.first, member.second);
            }
            for (const auto& [key, value] : args.keywords)
                setMember(ns->attributes, key, value);
            return Value(ns);
        });
        // Builds a plain mapping with the same merge order as namespace(); it is not charged to
        // the budget.
        add("dict", [](CallArguments& args) {
            ValueMap map;
            for (const auto& value : args.positional) {
                if (!value.isMap())
                    throw TemplateError("TypeError", "dict() takes mappings and keyword arguments");
                for (const auto& member : value.map())
                    setMember(map, member.first, member.second);
            }
            for (const auto& [key, value] : args.keywords)
                setMember(map, key, value);
            return Value(std::move(map));
        });
        // Lets a template abort the render with its own message as a TemplateError; with no
        // argument the message is empty.
        add("raise_exception", [](CallArguments& args) -> Value {
            const std::string message = args.positional.empty() ? std::string() : toText(args.positional[0]);
            throw TemplateError("TemplateError", message);
        });
        // Formats the current local time with the template's format string. strftime returns 0
        // when the result does not fit the 256-byte buffer, which gives an empty string.
        add("strftime_now", [](CallArguments& args) -> Value {
            if (args.positional.empty() || !args.positional[0].isString())
                throw TemplateError("TypeError", "strftime_now() takes a format string");
            const std::time_t now = std::time(nullptr);
            std::tm local {};
            localtime_r(&now, &local);
            char buffer[256];
            const std::size_t n = std::strftime(buffer, sizeof buffer, args.positional[0].string().c_str(), &local);
            return std::string(buffer, n);
        });
    }

    // ValueMap is a sequence of pairs: an existing key is replaced in place, otherwise the pair is
    // appended, so keys stay unique and in first-seen order. The search is linear.
    static void setMember(ValueMap& map, const std::string& key, const Value& value)
    {
        for (auto& member : map) {
            if (member.first == key) {
                member.second = value;
                return;
            }
        }
        map.emplace_back(key, value);
    }

    // Every piece of output passes through here; the check comes before appending, so m_output
    // never exceeds maxOutputBytes.
    void emit(const std::string& text)
    {
        if (m_output.size() + text.size() > m_limits.maxOutputBytes)
            throw TemplateError("SecurityError", "The template output exceeds its size limit");
        m_output += text;
    }

    // The output so far, set aside while a macro or a set block renders its own; it is charged to
    // the budget meanwhile, as each of those nested inside one another may hold a full output.
    class ParkedOutput
    {
    public:
        // Charges the parked string's capacity rather than its size, since capacity is what it
        // occupies.
        explicit ParkedOutput(Renderer& renderer)
            : m_renderer(renderer)
            , m_bytes(renderer.m_output.capacity())
        {
            m_renderer.m_budget.charge(m_bytes);
            // The nested render starts from an empty m_output, so its emit checks count only its
            // own text.
            m_saved = std::move(m_renderer.m_output);
            m_renderer.m_output.clear();
        }
        ~ParkedOutput()
        {
            // Runs during unwinding too, so the outer output comes back even when the nested body
            // throws.
            m_renderer.m_output = std::move(m_saved);
            // Matches the charge made in the constructor.
            m_renderer.m_budget.release(m_bytes);
        }
        ParkedOutput(const ParkedOutput&) = delete;
        ParkedOutput& operator=(const ParkedOutput&) = delete;

        // What was rendered since, taken before the output is put back.
        std::string take() { return std::exchange(m_renderer.m_output, std::string()); }

    private:
        Renderer& m_renderer;
        std::size_t m_bytes;
        std::string m_saved;
    };

    // Runs statements in order and stops at the first Break or Continue, handing it to the caller.
    Flow exec(const Body& body, const std::shared_ptr<Scope>& scope)
    {
        for (const auto& stmt : body) {
            const Flow flow = execOne(*stmt, scope);
            if (flow != Flow::Normal)
                return flow;
        }
        return Flow::Normal;
    }

    // Nesting bounds recursion at the statement level. An error that has no line yet takes this
    // statement's line, so the innermost known line wins.
    Flow execOne(const Stmt& stmt, const std::shared_ptr<Scope>& scope)
    {
        try {
            const Nesting nesting(*this);
            switch (stmt.kind) {
            case Stmt::Kind::Text:
                emit(stmt.text);
                return Flow::Normal;
            case Stmt::Kind::Print:
                emit(toText(eval(*stmt.expr, *scope)));
                return Flow::Normal;
            case Stmt::Kind::If:
                // The first truthy branch runs and the rest are skipped; if none is truthy,
                // elseBody runs, and it may be empty.
                for (const auto& [condition, body] : stmt.branches)
                    if (eval(*condition, *scope).truthy())
                        return exec(body, scope);
                return exec(stmt.elseBody, scope);
            case Stmt::Kind::For:
                return execFor(stmt, scope);
            case Stmt::Kind::Set:
                execSet(stmt, *scope);
                return Flow::Normal;
            case Stmt::Kind::SetBlock: {
                // Renders the body into a separate buffer and stores the text as a string in the
                // current scope.
                Value text;
                {
                    ParkedOutput parked(*this);
                    exec(stmt.body, scope);
                    text = parked.take();
                }
                // Assigned after the parked output is restored, so the captured text never reaches
                // the outer output.
                scope->variables[stmt.targets[0]] = std::move(text);
                return Flow::Normal;
            }
            case Stmt::Kind::Macro:
                // Binds the macro name in the current scope; the macro keeps only a weak reference
                // back to that scope.
                scope->variables[stmt.text] = makeMacro(stmt, scope);
                return Flow::Normal;
            case Stmt::Kind::Break:
                return Flow::Break;
            case Stmt::Kind::Continue:
                return Flow::Continue;
            case Stmt::Kind::Scope:
                // generation blocks render in place, in the same scope.
                return exec(stmt.body, scope);
            }
        } catch (const TemplateError& error) {
            if (error.line() == 0)
                throw error.atLine(stmt.line);
            throw;
        }
        return Flow::Normal;
    }

    // Turns a value into the list that a for loop or unpacking walks. Undefined gives nothing, a
    // mapping gives its keys in order, and a string is split into the pieces utf8::next steps
    // over.
    ValueList iterate(const Value& iterable)
    {
        switch (iterable.kind()) {
        case Value::Kind::Undefined:
            return {};
        case Value::Kind::List:
            return iterable.list();
        case Value::Kind::Map: {
            ValueList keys;
            for (const auto& member : iterable.map())
                keys.emplace_back(member.first);
            return keys;
        }
        case Value::Kind::String: {
            ValueList characters;
            const std::string& text = iterable.string();
            std::size_t pos = 0;
            while (pos < text.size()) {
                const std::size_t start = pos;
                utf8::next(text, pos);
                appendItem(characters, text.substr(start, pos - start));
            }
            return characters;
        }
        default:
            throw TemplateError("TypeError", "'" + typeName(iterable) + "' object is not iterable");
        }
    }

    // One target takes the value whole; several unpack it through iterate and need exactly as many
    // items as names. Example: targets a, b with [1, 2, 3] fail with 'Cannot unpack 3 values into
    // 2 names'.
    void assignTargets(Scope& scope, const std::vector<std::string>& targets, const Value& value)
    {
        if (targets.size() == 1) {
            scope.variables[targets[0]] = value;
            return;
        }
        const ValueList items = iterate(value);
        if (items.size() != targets.size())
            throw TemplateError("ValueError",
                "Cannot unpack " + std::to_string(items.size()) + " values into " + std::to_string(targets.size())
                    + " names");
        for (std::size_t i = 0; i < targets.size(); ++i)
            scope.variables[targets[i]] = items[i];
    }

    // Evaluates the iterable once, applies the loop filter, then runs the body once for each kept
    // item with a fresh loop map. All iterations share one loopScope, so names set in the body
    // carry over to the next iteration but not past the loop.
    Flow execFor(const Stmt& stmt, const std::shared_ptr<Scope>& scope)
    {
        ValueList items = iterate(eval(*stmt.expr, *scope));
        auto loopScope = std::make_shared<Scope>();
        loopScope->parent = scope;
        // The filter runs before the body, so loop.length and loop.index count only kept items;
        // e.g. [1, 0, 2] with 'if x' gives length 2.
        if (stmt.condition) {
            ValueList kept;
            for (const auto& item : items) {
                // Items examined by the filter also count toward the iteration limit.
                countIteration();
                assignTargets(*loopScope, stmt.targets, item);
                if (eval(*stmt.condition, *loopScope).truthy())
                    kept.push_back(item);
            }
            items = std::move(kept);
        }
        const auto length = static_cast<std::int64_t>(items.size());
        for (std::int64_t i = 0; i < length; ++i) {
            countIteration();
            const auto index = static_cast<std::size_t>(i);
            assignTargets(*loopScope, stmt.targets, items[index]);
            // depth is always 1 because the parser refuses recursive loops.
            ValueMap loop {
                {"index0", i},
                {"index", i + 1},
                {"revindex0", length - i - 1},
                {"revindex", length - i},
                {"first", i == 0},
                {"last", i == length - 1},
                {"length", length},
                {"previtem", i > 0 ? items[index - 1] : Value::undefined("there is no previous item")},
                {"nextitem", i + 1 < length ? items[index + 1] : Value::undefined("there is no next item")},
                {"depth", 1},
                {"depth0", 0},
            };
            loopScope->variables["loop"] = Value(std::move(loop));
            // Continue only ends this run of the body, and Break leaves the loop; neither goes
            // further up, so the loop itself returns Normal.
            if (exec(stmt.body, loopScope) == Flow::Break)
                break;
        }
        // else runs only when no items remain after filtering, in the outer scope; a break does
        // not trigger it.
        if (length == 0)
            exec(stmt.elseBody, scope);
        return Flow::Normal;
    }

    // The value is evaluated before the target is checked. The 'ns.attr' form needs the name to
    // resolve, in any scope, the caller variables or the globals, to a Namespace, and it changes
    // that shared object, so a value set inside a loop is visible after it.
    void execSet(const Stmt& stmt, Scope& scope)
    {
        Value value = eval(*stmt.expr, scope);
        if (!stmt.attribute.empty()) {
            const Value* target = lookupName(stmt.targets[0], scope);
            if (!target || target->kind() != Value::Kind::Namespace)
                throw TemplateError("TemplateRuntimeError", "Cannot assign attribute on non-namespace object");
            setMember(target->ns()->attributes, stmt.attribute, value);
            return;
        }
        assignTargets(scope, stmt.targets, value);
    }

    // Wraps a macro statement in a Callable. The callable keeps a raw pointer to the statement, so
    // the compiled Program must outlive it. It keeps only a weak pointer to the defining scope, so
    // a macro stored in that scope forms no ownership cycle.
    Value makeMacro(const Stmt& stmt, const std::shared_ptr<Scope>& closure)
    {
        const Stmt* macro = &stmt;
        std::weak_ptr<Scope> weakClosure = closure;
        return Value(std::make_shared<const Callable>(
            Callable {stmt.text, [this, macro, weakClosure](CallArguments& args) {
                          auto scope = std::make_shared<Scope>();
                          // If the defining scope is gone, the macro runs with no parent and sees
                          // only caller variables and globals.
                          scope->parent = weakClosure.lock();
                          const auto& names = macro->parameters;
                          // Positional arguments fill parameters in order; each keyword must name
                          // a parameter and overrides a positional value for it.
                          if (args.positional.size() > names.size())
                              throw TemplateError("TypeError",
                                  "macro '" + macro->text + "' takes not more than " + std::to_string(names.size())
                                      + " argument(s)");
                          for (std::size_t i = 0; i < args.positional.size(); ++i)
                              scope->variables[names[i]] = args.positional[i];
                          for (const auto& [key, value] : args.keywords) {
                              if (std::find(names.begin(), names.end(), key) == names.end())
                                  throw TemplateError("TypeError",
                                      "macro '" + macro->text + "' takes no keyword argument '" + key + "'");
                              scope->variables[key] = value;
                          }
                          // Defaults are evaluated at call time in the macro's own scope, so a
                          // default may use an earlier parameter, as in 'macro m(a, b=a)'. A
                          // parameter with no value and no default becomes undefined rather than
                          // an error.
                          for (std::size_t i = 0; i < names.size(); ++i) {
                              if (scope->variables.count(names[i]))
                                  continue;
                              scope->variables[names[i]] = macro->defaults[i]
                                  ? eval(*macro->defaults[i], *scope)
                                  : Value::undefined("'" + names[i] + "' is undefined");
                          }
                          // The body renders into its own buffer and that text is the call's
                          // result; nothing goes straight into the caller's output.
                          ParkedOutput parked(*this);
                          exec(macro->body, scope);
                          return Value(parked.take());
                      }}));
    }

    // Lookup order is scopes, then caller variables, then globals.
    const Value* lookupName(const std::string& name, const Scope& scope) const
    {
        if (const Value* value = scope.lookup(name))
            return value;
        if (const auto found = m_variables.find(name); found != m_variables.end())
            return &found->second;
        if (const auto found = m_globals.find(name); found != m_globals.end())
            return &found->second;
        return nullptr;
    }

    // Evaluates children from index first onward, in order, and routes each by its keywords entry;
    // starting at 1 skips the subject.
    CallArguments evalArguments(const Expr& expr, Scope& scope, std::size_t first)
    {
        CallArguments arguments;
        for (std::size_t i = first; i < expr.children.size(); ++i) {
            Value value = eval(*expr.children[i], scope);
            const std::string& keyword = expr.keywords[i];
            if (keyword.empty())
                arguments.positional.push_back(std::move(value));
            else
                arguments.keywords.emplace_back(keyword, std::move(value));
        }
        return arguments;
    }

    // Statements and expressions run by recursion; each level holds a frame of the stack.
    struct Nesting
    {
        Nesting(Renderer& renderer)
            : m_renderer(renderer)
        {
            // Restores the counter before throwing, because the destructor does not run for a
            // constructor that throws.
            if (++m_renderer.m_nesting > m_renderer.m_limits.maxNestingDepth) {
                --m_renderer.m_nesting;
                throw TemplateError("SecurityError", "The template exceeds its nesting depth limit");
            }
        }
        ~Nesting() { --m_renderer.m_nesting; }
        Renderer& m_renderer;
    };

    // Every expression evaluation passes here, so nesting is counted per tree level and an error
    // takes the innermost expression's line.
    Value eval(const Expr& expr, Scope& scope)
    {
        try {
            const Nesting nesting(*this);
            return evalInner(expr, scope);
        } catch (const TemplateError& error) {
            if (error.line() == 0)
                throw error.atLine(expr.line);
            throw;
        }
    }

    Value evalInner(const Expr& expr, Scope& scope)
    {
        switch (expr.kind) {
        case Expr::Kind::Literal:
            return expr.literal;
        case Expr::Kind::Name: {
            if (const Value* value = lookupName(expr.name, scope))
                return *value;
            // An unknown name is not an error here: it becomes an undefined value that carries the
            // message, which call() uses for example when that value is called.
            return Value::undefined("'" + expr.name + "' is undefined");
        }
        case Expr::Kind::ListLiteral: {
            ValueList list;
            for (const auto& child : expr.children)
                list.push_back(eval(*child, scope));
            return list;
        }
        case Expr::Kind::DictLiteral: {
            ValueMap map;
            // Children alternate key and value; a repeated key keeps its first position and takes
            // the last value, so {'a': 1, 'b': 2, 'a': 3} gives a=3, b=2.
            for (std::size_t i = 0; i + 1 < expr.children.size(); i += 2) {
                const Value key = eval(*expr.children[i], scope);
                if (!key.isString())
                    throw TemplateError("TypeError", "Mapping keys must be strings");
                setMember(map, key.string(), eval(*expr.children[i + 1], scope));
            }
            return map;
        }
        case Expr::Kind::Attribute:
            return getAttribute(eval(*expr.children[0], scope), expr.name);
        case Expr::Kind::Item:
            return getItem(eval(*expr.children[0], scope), eval(*expr.children[1], scope));
        case Expr::Kind::Slice: {
            const Value subject = eval(*expr.children[0], scope);
            Value parts[3];
            for (int i = 0; i < 3; ++i)
                if (expr.children[static_cast<std::size_t>(i) + 1])
                    parts[i] = eval(*expr.children[static_cast<std::size_t>(i) + 1], scope);
            return slice(subject, parts[0], parts[1], parts[2]);
        }
        case Expr::Kind::Call: {
            const Value callee = eval(*expr.children[0], scope);
            CallArguments arguments = evalArguments(expr, scope, 1);
            return call(callee, arguments);
        }
        case Expr::Kind::Filter: {
            const Value input = eval(*expr.children[0], scope);
            CallArguments arguments = evalArguments(expr, scope, 1);
            return callFilter(expr.name, input, arguments, *this);
        }
        case Expr::Kind::Test: {
            const Value input = eval(*expr.children[0], scope);
            CallArguments arguments = evalArguments(expr, scope, 1);
            // Comparing with negated flips the result for 'is not'.
            return callTest(expr.name, input, arguments, *this) != expr.negated;
        }
        case Expr::Kind::Negate:
            return negate(eval(*expr.children[0], scope));
        case Expr::Kind::Plus: {
            Value value = eval(*expr.children[0], scope);
            // Unary plus accepts only numbers and booleans and returns them unchanged, so '+true'
            // stays a boolean.
            if (!value.isNumber() && value.kind() != Value::Kind::Boolean)
                throw TemplateError("TypeError", "bad operand type for unary +: '" + typeName(value) + "'");
            return value;
        }
        case Expr::Kind::Binary:
            return binary(expr.name, eval(*expr.children[0], scope), eval(*expr.children[1], scope), *this);
        case Expr::Kind::Compare:
            return compare(expr.name, eval(*expr.children[0], scope), eval(*expr.children[1], scope));
        // and and or short-circuit and return an operand itself, not a boolean: 'x or "default"'
        // gives x when x is truthy.
        case Expr::Kind::And: {
            Value left = eval(*expr.children[0], scope);
            return left.truthy() ? eval(*expr.children[1], scope) : left;
        }
        case Expr::Kind::Or: {
            Value left = eval(*expr.children[0], scope);
            return left.truthy() ? left : eval(*expr.children[1], scope);
        }
        case Expr::Kind::Not:
            return !eval(*expr.children[0], scope).truthy();
        // children are value, condition and an optional else; with no else, a false condition
        // gives undefined.
        case Expr::Kind::Conditional:
            if (eval(*expr.children[1], scope).truthy())
                return eval(*expr.children[0], scope);
            if (expr.children.size() > 2)
                return eval(*expr.children[2], scope);
            return Value::undefined("the inline if-expression had no else");
        }
        return {};
    }

    // First, so that it outlives every value charged to it.
    MemoryBudget m_budget;
    RenderLimits m_limits;
    std::unordered_map<std::string, Value> m_variables;
    std::unordered_map<std::string, Value> m_globals;
    std::string m_output;
    // Total loop steps for the whole render, checked by countIteration.
    std::size_t m_iterations = 0;
    // Current depth of nested callable calls.
    int m_callDepth = 0;
    // Current depth of exec and eval recursion, maintained by Nesting.
    int m_nesting = 0;
    // Every namespace created during the render, emptied in the destructor.
    std::vector<std::shared_ptr<Namespace>> m_namespaces;
};

} // namespace

// Lexes and parses in one step, so syntax errors and unknown filters or tests throw here, before
// any render.
Template Template::compile(std::string_view source)
{
    auto program = std::make_shared<Program>();
    program->body = Parser(Lexer(source).tokenize()).parseTemplate();
    return Template(std::move(program));
}

// Each call builds its own Renderer, so renders share no counters, output or namespaces; the
// program is only read.
std::string Template::render(const ValueMap& variables, const RenderLimits& limits) const
{
    Renderer renderer(variables, limits);
    return renderer.run(m_program->body);
}

} // namespace vr::jinja

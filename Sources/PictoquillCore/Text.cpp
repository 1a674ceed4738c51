#include "Text.h"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

namespace {

// The code point that starts at `at`; `next` becomes the offset after it. A lone surrogate
// reads as the replacement character.
char32_t codePointAt(QStringView text, qsizetype at, qsizetype& next)
{
    char32_t codePoint = text[at].unicode();
    next = at + 1;
    if (QChar::isHighSurrogate(codePoint) && next < text.size() && text[next].isLowSurrogate())
        return QChar::surrogateToUcs4(text[at], text[next++]);
    return QChar::isSurrogate(codePoint) ? char32_t(QChar::ReplacementCharacter) : codePoint;
}

// The code point that ends just before `end`, read as codePointAt() reads it from the front.
char32_t codePointBefore(QStringView text, qsizetype end)
{
    const char16_t last = text[end - 1].unicode();
    if (QChar::isLowSurrogate(last) && end >= 2 && text[end - 2].isHighSurrogate())
        return QChar::surrogateToUcs4(text[end - 2], last);
    return QChar::isSurrogate(last) ? char32_t(QChar::ReplacementCharacter) : char32_t(last);
}

// Positions (UTF-16 offsets) of every grapheme boundary, 0 and size() included. utf8proc
// rather than QTextBoundaryFinder: Qt 6.4 splits a flag that follows an emoji.
std::vector<qsizetype> graphemeBoundaries(QStringView text)
{
    std::vector<qsizetype> boundaries {0};
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    for (qsizetype at = 0, next = 0; at < text.size(); at = next) {
        const char32_t codePoint = codePointAt(text, at, next);
        if (previous >= 0 && utf8proc_grapheme_break_stateful(previous, utf8proc_int32_t(codePoint), &state))
            boundaries.push_back(at);
        previous = utf8proc_int32_t(codePoint);
    }
    if (!text.isEmpty())
        boundaries.push_back(text.size());
    return boundaries;
}

} // namespace

namespace Text {

QString trimmed(QStringView text)
{
    // QChar::isSpace is Unicode's separators plus U+0009–U+000D and U+0085: white space and
    // newlines. No such character combines with a neighbour, so trimming by code unit is
    // also trimming by character.
    return text.trimmed().toString();
}

qsizetype characterCount(QStringView text)
{
    if (text.isEmpty())
        return 0;
    return qsizetype(graphemeBoundaries(text).size()) - 1;
}

QString leftCharacters(QStringView text, qsizetype count)
{
    if (count <= 0)
        return {};
    const auto boundaries = graphemeBoundaries(text);
    if (qsizetype(boundaries.size()) - 1 <= count)
        return text.toString();
    return text.left(boundaries[std::size_t(count)]).toString();
}

QString rightCharacters(QStringView text, qsizetype count)
{
    if (count <= 0)
        return {};
    const auto boundaries = graphemeBoundaries(text);
    const qsizetype total = qsizetype(boundaries.size()) - 1;
    if (total <= count)
        return text.toString();
    return text.mid(boundaries[std::size_t(total - count)]).toString();
}

QString collapsedWhiteSpace(QStringView text)
{
    return text.toString().simplified();
}

QString firstCharacter(QStringView text)
{
    return leftCharacters(text, 1);
}

QString lastCharacter(QStringView text)
{
    return rightCharacters(text, 1);
}

bool startsWithCharacter(QStringView text, char16_t mark)
{
    if (text.isEmpty() || text.front() != mark || QChar::isSurrogate(mark))
        return false;
    if (text.size() == 1)
        return true;
    // The first break decision of a scan from the front, made with the same fresh state.
    qsizetype next = 0;
    utf8proc_int32_t state = 0;
    return utf8proc_grapheme_break_stateful(mark, utf8proc_int32_t(codePointAt(text, 1, next)), &state);
}

bool endsWithCharacter(QStringView text, char16_t mark)
{
    if (text.isEmpty() || text.back() != mark || QChar::isSurrogate(mark))
        return false;
    if (text.size() == 1)
        return true;
    // What a scan from the front carries in its state (regional-indicator pairs, emoji
    // sequences, Indic conjuncts) decides only breaks before such characters, never before a
    // mark of this kind, so the code point before it is enough.
    utf8proc_int32_t state = 0;
    return utf8proc_grapheme_break_stateful(utf8proc_int32_t(codePointBefore(text, text.size() - 1)), mark, &state);
}

bool hasControlCharacter(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        const QChar::Category category = c.category();
        return category == QChar::Other_Control || category == QChar::Separator_Line
            || category == QChar::Separator_Paragraph;
    });
}

} // namespace Text

#include "Text.h"

#include <utf8proc.h>

#include <vector>

namespace {

// Positions (UTF-16 offsets) of every grapheme boundary, 0 and size() included. utf8proc
// rather than QTextBoundaryFinder: Qt 6.4 splits a flag that follows an emoji.
std::vector<qsizetype> graphemeBoundaries(QStringView text)
{
    std::vector<qsizetype> boundaries {0};
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    for (qsizetype at = 0, next = 0; at < text.size(); at = next) {
        char32_t codePoint = text[at].unicode();
        next = at + 1;
        if (QChar::isHighSurrogate(codePoint) && next < text.size() && text[next].isLowSurrogate())
            codePoint = QChar::surrogateToUcs4(text[at], text[next++]);
        else if (QChar::isSurrogate(codePoint))
            codePoint = QChar::ReplacementCharacter;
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

} // namespace Text

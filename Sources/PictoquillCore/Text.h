#pragma once

#include <QString>
#include <QStringView>

// The one implementation of the text measures user texts need: trimming removes Unicode
// white space and newlines from both ends; counting and cutting go by user-perceived
// characters (extended grapheme clusters), never by bytes or UTF-16 units.
namespace Text {

QString trimmed(QStringView text);

qsizetype characterCount(QStringView text);

// The first `count` characters of `text` (all of it when it is shorter).
QString leftCharacters(QStringView text, qsizetype count);

// The last `count` characters of `text` (all of it when it is shorter).
QString rightCharacters(QStringView text, qsizetype count);

// Every run of white space and newlines replaced by one blank, the ends trimmed.
QString collapsedWhiteSpace(QStringView text);

// The first and last character, as text (empty when `text` is empty).
QString firstCharacter(QStringView text);
QString lastCharacter(QStringView text);

// Whether the first character of `text` is `mark` alone, nothing joined to it. Looks at two code
// points at most.
bool startsWithCharacter(QStringView text, char16_t mark);

// Whether the last character of `text` is `mark` alone. Only for a mark that nothing joins from
// before but a prepended character (punctuation, such as quotation marks): the rest of the text
// then plays no part, so this too looks at two code points at most.
bool endsWithCharacter(QStringView text, char16_t mark);

// Whether `text` holds a control character (C0, DEL, C1) or a line or paragraph separator:
// anything that would break a line of a protocol or a header.
bool hasControlCharacter(QStringView text);

} // namespace Text

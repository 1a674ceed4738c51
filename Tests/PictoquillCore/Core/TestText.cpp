#include "Text.h"

#include <gtest/gtest.h>

TEST(TestText, trimmingRemovesUnicodeWhiteSpaceAndNewlines)
{
    EXPECT_EQ(Text::trimmed(u"\u00A0\u2028 \t\r\nword \u3000\u0085"), QStringLiteral("word"));
    EXPECT_EQ(Text::trimmed(u"a b"), QStringLiteral("a b"));
    EXPECT_EQ(Text::trimmed(u" \n "), QString());
}

TEST(TestText, countsAndCutsUserPerceivedCharacters)
{
    // A family emoji (a ZWJ sequence of seven code points), a flag, e + combining acute, CR LF.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString text = family + QStringLiteral("\U0001F1EB\U0001F1F7e\u0301\r\nx");
    EXPECT_EQ(Text::characterCount(text), 5);
    EXPECT_EQ(Text::leftCharacters(text, 1), family);
    EXPECT_EQ(Text::leftCharacters(text, 3), family + QStringLiteral("\U0001F1EB\U0001F1F7e\u0301"));
    EXPECT_EQ(Text::leftCharacters(text, 99), text);
    EXPECT_EQ(Text::leftCharacters(text, 0), QString());
    EXPECT_EQ(Text::rightCharacters(text, 2), QStringLiteral("\r\nx"));
    EXPECT_EQ(Text::characterCount(u""), 0);
    EXPECT_EQ(Text::lastCharacter(u"ab\u0301"), QStringLiteral("b\u0301"));
}

TEST(TestText, collapsesWhiteSpaceRuns)
{
    EXPECT_EQ(Text::collapsedWhiteSpace(u"  a\n\n b\t c  "), QStringLiteral("a b c"));
}

TEST(TestText, tellsWhetherATextStartsOrEndsWithAMarkAlone)
{
    const struct
    {
        const char16_t* text;
        bool starts;
        bool ends;
    } cases[] = {
        {u"\"", true, true},
        {u"\"a\"", true, true},
        {u"\"\u0301a\u0301\"", false, true}, // an accent joins the mark before it, never the one after
        {u"\"a\u0600\"", true, false}, // a prepended sign joins the mark after it
        {u"\"\u200D\U0001F600\"", false, true},
        {u"\U0001F1EB\"\U0001F1F7", false, false},
        {u"a\"", false, true},
        {u"", false, false},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(Text::startsWithCharacter(text, u'"'), c.starts) << text.toStdString();
        EXPECT_EQ(Text::endsWithCharacter(text, u'"'), c.ends) << text.toStdString();
        // The same answers as cutting the whole text into characters.
        EXPECT_EQ(c.starts, Text::firstCharacter(text) == QStringLiteral("\""));
        EXPECT_EQ(c.ends, Text::lastCharacter(text) == QStringLiteral("\""));
    }
    // Lone surrogates read as replacement characters, which join nothing.
    const QString highThenMark = QString(QChar(0xD83D)) + u'"';
    const QString markThenLow = QString(u'"') + QChar(0xDE00);
    EXPECT_TRUE(Text::endsWithCharacter(highThenMark, u'"'));
    EXPECT_TRUE(Text::startsWithCharacter(markThenLow, u'"'));
}

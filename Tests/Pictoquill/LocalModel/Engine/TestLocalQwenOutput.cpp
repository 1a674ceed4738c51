/*
 * Checks LocalQwenOutput::description, which cleans a raw model answer and throws a
 * PictoquillError when the answer is unusable. Cleaning drops everything up to the last closing
 * think tag, one "alt text:" prefix in any case, surrounding quotes and whitespace. An open think
 * block with no closing tag counts as unfinished, and nothing left after cleaning counts as empty.
 */
#include "EngineTestSupport.h"

#include "LocalQwenOutput.h"
#include "PictoquillError.h"

#include <gtest/gtest.h>

namespace {

const QString unfinished = QStringLiteral("Qwen couldn’t finish its description. Try regenerating.");
const QString empty = QStringLiteral("Qwen returned no description. Try regenerating.");

} // namespace

TEST(TestLocalQwenOutput, cleansTheAnswer)
{
    struct Case
    {
        QString answer;
        QString cleaned;
    };
    const Case cases[] = {
        {QStringLiteral("A red bicycle."), QStringLiteral("A red bicycle.")},
        {QStringLiteral("<think>It is a bike.</think>\n\n  \"ALT TEXT: A red bicycle against a wall.\"  "),
            QStringLiteral("A red bicycle against a wall.")},
        {QStringLiteral("<think>a</think>first</think> second "), QStringLiteral("second")},
        {QStringLiteral("Alt text:   \u201cA quoted label.\u201d"), QStringLiteral("A quoted label.")},
        {QStringLiteral("alt text: alt text: twice"), QStringLiteral("alt text: twice")},
        // A closing tag without an opening one is a closed block all the same.
        {QStringLiteral("stray</think>An owl."), QStringLiteral("An owl.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        EXPECT_EQ(LocalQwenOutput::description(c.answer), c.cleaned);
    }
}

TEST(TestLocalQwenOutput, unfinishedOrEmptyAnswersAreErrors)
{
    struct Case
    {
        QString answer;
        QString sentence;
    };
    const Case cases[] = {
        {QStringLiteral("<think>The image shows"), unfinished},
        {QStringLiteral("A bicycle. <think>"), unfinished},
        {QStringLiteral("<think>Done.</think>  \n\t "), empty},
        {QString(), empty},
        {QStringLiteral("  \"\"  "), empty},
        {QStringLiteral("ALT TEXT:"), empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        try {
            LocalQwenOutput::description(c.answer);
            ADD_FAILURE() << "no error";
        } catch (const PictoquillError& error) {
            EXPECT_EQ(error.description(), c.sentence);
        }
    }
}

/*
 * Tests for DescriptionReviewView, the sheet that sets a current image description against a
 * candidate and lets the user apply the candidate or keep the current one. Each test builds a
 * Sheet, which constructs the view with a fresh id and two callbacks that only count their calls.
 * Results are read back through the view's named child widgets. The tests cover when applying is
 * allowed, what each card and label shows, how Return, Escape and the buttons reach the callbacks,
 * and the sheet's size bounds.
 */
#include "DescriptionReviewView.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The lambdas capture this, so a Sheet must stay where it was built: a copied or moved Sheet would
// leave the view counting into the old object.
struct Sheet
{
    // Declared before view so both counters are initialised before the view, which holds the
    // callbacks, is constructed.
    int applied = 0;
    int kept = 0;
    DescriptionReviewView view;

    Sheet(ImageDescription current, ImageDescription candidate)
        : view(
            {QUuid::createUuid(), std::move(current), std::move(candidate)}, [this] { ++applied; }, [this] { ++kept; })
    { }

    QString text(const char* name) const { return view.findChild<QLabel*>(QString::fromLatin1(name))->text(); }
    // Looks up a label inside one card and returns an empty string when the card has no label of
    // that name, so an absent label and an empty one read the same.
    QString card(const char* card, const char* label) const
    {
        auto* found
            = view.findChild<QWidget*>(QString::fromLatin1(card))->findChild<QLabel*>(QString::fromLatin1(label));
        return found ? found->text() : QString();
    }
    bool applyEnabled() const { return view.findChild<QPushButton*>(QStringLiteral("applyCandidate"))->isEnabled(); }
};

} // namespace

// Only a difference in main text, explanation or the decorative state enables the apply button,
// and the review message follows the same test.
TEST(TestDescriptionReviewView, differentDescriptionsCanBeApplied)
{
    struct Case
    {
        const char* name;
        ImageDescription current;
        ImageDescription candidate;
        bool different;
    };
    const QList<Case> cases {
        {"same", {QStringLiteral("A cat."), {}, false}, {QStringLiteral("A cat."), {}, false}, false},
        {"other text", {QStringLiteral("A cat."), {}, false}, {QStringLiteral("A dog."), {}, false}, true},
        {"only explanation", {QStringLiteral("A cat."), {}, false},
            {QStringLiteral("A cat."), QStringLiteral("More."), false}, true},
        {"only decorative", {QString(), {}, false}, ImageDescription::decorative(), true},
    };
    for (const Case& c : cases) {
        Sheet sheet(c.current, c.candidate);
        EXPECT_EQ(sheet.applyEnabled(), c.different) << c.name;
        EXPECT_EQ(sheet.text("reviewMessage"),
            c.different ? QStringLiteral("Your current wording stays in place until you apply this candidate.")
                        : QStringLiteral("The new description matches your current wording."))
            << c.name;
    }
}

TEST(TestDescriptionReviewView, cardsShowEachDescriptionAsTheUserReadsIt)
{
    Sheet sheet(ImageDescription::decorative(), {QStringLiteral("Cafe\u0301 sign."), QStringLiteral("Hours."), false});
    // The candidate's main text is eleven UTF-16 units, because the accent is a separate combining
    // mark, yet it is counted as 10. Its explanation is not counted, and the decorative current
    // wording counts as 0.
    EXPECT_EQ(sheet.text("reviewCounts"), QStringLiteral("0 → 10 characters"));
    EXPECT_EQ(sheet.card("currentCard", "mainText"), QStringLiteral("alt=\"\" · Decorative image"));
    EXPECT_EQ(sheet.card("currentCard", "explanationText"), QString());
    EXPECT_EQ(sheet.card("candidateCard", "mainText"), QStringLiteral("Cafe\u0301 sign."));
    EXPECT_EQ(sheet.card("candidateCard", "explanationText"), QStringLiteral("Hours."));

    Sheet empty({QString(), {}, false}, {QString(), QStringLiteral("Only this."), false});
    EXPECT_EQ(empty.card("currentCard", "mainText"), QStringLiteral("Empty current wording"));
    // A candidate with only an explanation also shows the empty-wording placeholder in its main
    // text.
    EXPECT_EQ(empty.card("candidateCard", "mainText"), QStringLiteral("Empty current wording"));
}

TEST(TestDescriptionReviewView, keysAndButtonsRunTheActions)
{
    Sheet sheet({QStringLiteral("A cat."), {}, false}, {QStringLiteral("A dog."), {}, false});
    sheet.view.show();
    QTest::keyClick(&sheet.view, Qt::Key_Return);
    EXPECT_EQ(sheet.applied, 1);
    EXPECT_EQ(sheet.kept, 0);
    // Return runs the apply callback without hiding the sheet. Escape then runs the keep callback
    // and hides it.
    EXPECT_TRUE(sheet.view.isVisible()) << "the window closes the sheet when the review ends";
    QTest::keyClick(&sheet.view, Qt::Key_Escape);
    EXPECT_EQ(sheet.kept, 1);
    EXPECT_FALSE(sheet.view.isVisible());

    Sheet same({QStringLiteral("A cat."), {}, false}, {QStringLiteral("A cat."), {}, false});
    same.view.show();
    // With identical descriptions, Return runs nothing because the apply action is disabled.
    QTest::keyClick(&same.view, Qt::Key_Return);
    EXPECT_EQ(same.applied, 0);
    QTest::mouseClick(same.view.findChild<QPushButton*>(QStringLiteral("keepCurrent")), Qt::LeftButton);
    EXPECT_EQ(same.kept, 1);
    // Dismissed by the window after the review ended: nothing runs again.
    same.view.dismiss();
    EXPECT_EQ(same.kept, 1);
}

TEST(TestDescriptionReviewView, theSheetStaysWithinItsSizeLimits)
{
    // Very long current text must not push the sheet past its maximum size.
    Sheet sheet({QString(2000, u'a'), QString(3000, u'b'), false}, {QStringLiteral("Short."), {}, false});
    EXPECT_EQ(sheet.view.minimumSize(), QSize(420, 360));
    EXPECT_EQ(sheet.view.maximumSize(), QSize(620, 650));
    sheet.view.show();
    sheet.view.resize(2000, 2000);
    EXPECT_LE(sheet.view.width(), 620);
    EXPECT_LE(sheet.view.height(), 650);
    sheet.view.resize(10, 10);
    EXPECT_GE(sheet.view.width(), 420);
    EXPECT_GE(sheet.view.height(), 360);
}

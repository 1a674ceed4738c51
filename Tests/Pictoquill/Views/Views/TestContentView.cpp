/*
 * Drives the main window through ViewHarness, with a fake cloud provider whose calls the tests
 * answer by hand through cloud.succeed and cloud.fail. After each step it checks what the window
 * shows: labels, enabled buttons, the review sheet, the decorative confirmation, drop targets,
 * tooltips, accessibility state and contrast. ShownView shows the window with Reduce Motion on, so
 * visual changes land at once. The tests wait on the model (busy, review, error) or on the fake's
 * call count before they look. Helpers send drag, drop, wheel and tooltip events the way Qt
 * delivers them, so routing through the widget tree is tested too. Hex byte comparisons check that
 * the provider's text passes through the editors and the clipboard unchanged.
 */
#include "ViewHarness.h"

#include "DescriptionReviewView.h"
#include "DisclosureButton.h"
#include "DropZone.h"
#include "ElidedLabel.h"
#include "PurposeGuidance.h"
#include "Spinner.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpontaneKeyEvent>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>
#include <QWheelEvent>

#include <cmath>

namespace {

// Wraps the alt text alone: the explanation is empty and the third field is false.
ImageDescription plain(const QString& text)
{
    return {text, {}, false};
}

// A shown window, laid out, as the tests click and drop on it.
struct ShownView : ViewHarness
{
    explicit ShownView(bool withKey = true)
        : ViewHarness(withKey)
    {
        // With Reduce Motion on, the highlight and the spinner change at once. Tests about
        // animation switch it off themselves.
        view->setReduceMotion(true);
        window.show();
        // The window must be exposed: isVisible, childAt, grab and tooltips all depend on it being
        // on screen.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    // Looks for a label first, then a button, with the same object name.
    QString text(const char* name) const
    {
        if (auto* label = window.findChild<QLabel*>(QString::fromLatin1(name)))
            return label->text();
        if (auto* button = window.findChild<QAbstractButton*>(QString::fromLatin1(name)))
            return button->text();
        // The failure is recorded, but an empty string is returned so the test continues and
        // reports its other checks.
        ADD_FAILURE() << "no " << name;
        return {};
    }

    // isVisible is true only when the widget and all its ancestors are shown, which is why
    // ShownView shows the window first.
    bool visible(const char* name) const { return child<QWidget>(QString::fromLatin1(name))->isVisible(); }
    bool enabled(const char* name) const { return child<QWidget>(QString::fromLatin1(name))->isEnabled(); }

    void pressReturnInContext() { QTest::keyClick(child<QLineEdit>(QStringLiteral("contextField")), Qt::Key_Return); }

    // A regenerated candidate waiting for review, with the sheet up.
    void openReview(const QString& candidate)
    {
        // A description already exists, so generate() is a second call. The wait is for that call
        // rather than the first one.
        model->generate();
        ASSERT_TRUE(waitUntil([&] { return cloud.calls.size() >= 2; }));
        // Answering the newest call with a different text makes the model open a review instead of
        // replacing the text outright.
        cloud.succeed(cloud.calls.size() - 1, plain(candidate));
        ASSERT_TRUE(waitUntil([&] { return view->reviewSheet() != nullptr; }));
    }
};

// The widget a drag at `pos` reaches: Qt gives it to the deepest widget under the point, or
// the nearest of its ancestors that takes drops.
QWidget* dropTargetAt(QWidget* window, QPoint pos)
{
    // childAt returns the deepest visible child under the point. A point on the window's own area
    // gives null, so the window itself is tried instead.
    QWidget* widget = window->childAt(pos);
    if (!widget)
        widget = window;
    // The walk goes up until a widget accepts drops or the top-level window is reached.
    while (widget && !widget->isWindow() && !widget->acceptDrops())
        widget = widget->parentWidget();
    // Null when neither the widget under the point, its ancestors nor the window accept drops.
    return widget && widget->acceptDrops() ? widget : nullptr;
}

bool dragEnter(QWidget* target, QPoint pos, const QMimeData& data)
{
    // The event is sent straight to the target, without a real drag session. Its accepted flag is
    // read back as the widget's decision.
    QDragEnterEvent event(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    return event.isAccepted();
}

bool drop(QWidget* target, QPoint pos, const QMimeData& data)
{
    // Same as dragEnter. Tests call dragEnter first, because a drop is expected only after an
    // accepted enter.
    QDropEvent event(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    return event.isAccepted();
}

} // namespace

// One view is walked through every state in turn, so each block depends on the state the previous
// one left behind.
TEST(TestContentView, theResultSectionFollowsTheModelFromStateToState)
{
    ShownView h;
    // No image.
    EXPECT_FALSE(h.visible("spinner"));
    EXPECT_FALSE(h.visible("characterCount"));
    EXPECT_EQ(h.text("altTextPlaceholder"),
        QStringLiteral("Your description will appear here.\nMake it yours before you copy."));
    EXPECT_EQ(h.text("generate"), QStringLiteral("Generate"));
    EXPECT_FALSE(h.enabled("generate"));
    EXPECT_EQ(h.text("copy"), QStringLiteral("Copy alt text"));
    EXPECT_FALSE(h.enabled("copy"));
    EXPECT_FALSE(h.visible("cancel"));

    // Generating.
    h.loadAndAwaitCall(1, makePng());
    // loadAndAwaitCall returns once the fake has its first call, so the generation is still
    // running here.
    EXPECT_TRUE(h.visible("spinner"));
    EXPECT_EQ(h.text("progressText"), QStringLiteral("Finding the right words…"));
    EXPECT_FALSE(h.visible("characterCount"));
    EXPECT_EQ(h.text("altTextPlaceholder"), QStringLiteral("Taking a closer look at your image…"));
    EXPECT_FALSE(h.enabled("altTextEditor"));
    EXPECT_TRUE(h.visible("cancel"));
    EXPECT_TRUE(h.enabled("cancel"));
    EXPECT_FALSE(h.visible("generate"));
    EXPECT_FALSE(h.enabled("copy"));

    // Described.
    h.cloud.succeed(0, plain(QStringLiteral("A blue square.")));
    ASSERT_TRUE(waitUntil([&] { return !h.model->busy(); }));
    EXPECT_FALSE(h.visible("spinner"));
    // "A blue square." is 14 characters, counting the spaces and the full stop.
    EXPECT_EQ(h.text("characterCount"), QStringLiteral("14 characters"));
    EXPECT_EQ(
        h.child<QPlainTextEdit>(QStringLiteral("altTextEditor"))->toPlainText(), QStringLiteral("A blue square."));
    EXPECT_FALSE(h.visible("altTextPlaceholder"));
    EXPECT_EQ(h.text("generate"), QStringLiteral("Regenerate"));
    EXPECT_TRUE(h.enabled("generate"));
    EXPECT_TRUE(h.enabled("copy"));

    // Just copied.
    QTest::mouseClick(h.child<QPushButton>(QStringLiteral("copy")), Qt::LeftButton);
    // h.clipboard records every copy in order.
    EXPECT_EQ(h.clipboard, QStringList {QStringLiteral("A blue square.")});
    EXPECT_EQ(h.text("copy"), QStringLiteral("Copied!"));
    // Editing takes the mark back.
    auto* editor = h.child<QPlainTextEdit>(QStringLiteral("altTextEditor"));
    editor->moveCursor(QTextCursor::End);
    // Any edit clears the "Copied!" mark, since the copied text no longer matches the editor.
    QTest::keyClicks(editor, QStringLiteral("!"));
    EXPECT_EQ(h.model->altText(), QStringLiteral("A blue square.!"));
    EXPECT_EQ(h.text("copy"), QStringLiteral("Copy alt text"));

    // Decorative.
    h.model->useDecorativeAltText();
    EXPECT_TRUE(h.visible("decorativeCard"));
    EXPECT_FALSE(h.visible("altTextEditor"));
    EXPECT_FALSE(h.visible("characterCount"));
    EXPECT_EQ(h.text("copy"), QStringLiteral("Copy alt=\"\""));
    EXPECT_TRUE(h.enabled("copy"));
    EXPECT_EQ(h.text("generate"), QStringLiteral("Regenerate"));
    EXPECT_TRUE(h.visible("undoReplacement"));
}

TEST(TestContentView, theCharacterCountCountsWhatTheUserSees)
{
    struct Case
    {
        QString text;
        QString count;
        bool copyEnabled;
    };
    const QList<Case> cases {
        {QStringLiteral("   "), QStringLiteral("3 characters"), false},
        {QStringLiteral("a"), QStringLiteral("1 characters"), true},
        {QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD ok"), QStringLiteral("4 characters"), true},
        {QStringLiteral("Cafe\u0301"), QStringLiteral("4 characters"), true},
        {QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"),
            QStringLiteral("1 characters"), true},
    };
    ShownView h;
    h.showDescription();
    // One view serves all cases; each setAltText replaces the previous text.
    for (const Case& c : cases) {
        h.model->setAltText(c.text);
        EXPECT_EQ(h.text("characterCount"), c.count) << c.text.toStdString();
        EXPECT_EQ(h.enabled("copy"), c.copyEnabled) << c.text.toStdString();
        // The title stays "Regenerate" because a description exists, whatever the text now holds.
        EXPECT_EQ(h.text("generate"), QStringLiteral("Regenerate"));
    }
    // Cleared: the placeholder is back, the title stays.
    h.child<QPlainTextEdit>(QStringLiteral("altTextEditor"))->clear();
    EXPECT_TRUE(h.model->altText().isEmpty());
    EXPECT_TRUE(h.visible("altTextPlaceholder"));
    EXPECT_FALSE(h.visible("characterCount"));
    EXPECT_EQ(h.text("generate"), QStringLiteral("Regenerate"));
}

TEST(TestContentView, returnInThePageContextGeneratesOnlyWhenNothingStandsInTheWay)
{
    ShownView h;
    // No image.
    h.pressReturnInContext();
    EXPECT_TRUE(h.cloud.calls.isEmpty());

    // Busy.
    h.loadAndAwaitCall(1, makePng());
    // Still busy with call 0, so a second Return adds no call.
    h.pressReturnInContext();
    EXPECT_EQ(h.cloud.calls.size(), 1);
    h.cloud.succeed(0, plain(QStringLiteral("A blue square.")));
    ASSERT_TRUE(waitUntil([&] { return !h.model->busy(); }));

    // Everything passes: a generation with the typed context.
    QTest::keyClicks(h.child<QLineEdit>(QStringLiteral("contextField")), QStringLiteral("Shop"));
    EXPECT_EQ(h.model->context(), QStringLiteral("Shop"));
    EXPECT_EQ(h.cloud.calls.size(), 1) << "typing alone never generates";
    h.pressReturnInContext();
    // ASSERT rather than EXPECT: the next line indexes calls[1].
    ASSERT_EQ(h.cloud.calls.size(), 2);
    EXPECT_EQ(h.cloud.calls[1].context, QStringLiteral("Shop"));

    // The review sheet is open.
    h.cloud.succeed(1, plain(QStringLiteral("A blue square on white.")));
    // The second answer differs from the current text, so a review opens and blocks Return.
    ASSERT_TRUE(waitUntil([&] { return h.model->review().has_value(); }));
    h.pressReturnInContext();
    EXPECT_EQ(h.cloud.calls.size(), 2);
    // keepCurrent ends the review and keeps the current text, freeing the way for the next check.
    h.model->keepCurrent();

    // The confirmation is up.
    h.view->purposeGuidance()->setExpanded(true);
    h.child<QPushButton>(QStringLiteral("useEmptyAltText"))->click();
    // confirmDecorative stays true for as long as the confirmation box is up.
    ASSERT_TRUE(h.view->confirmDecorative());
    h.pressReturnInContext();
    EXPECT_EQ(h.cloud.calls.size(), 2);
    // Confirming leaves the decorative empty alt text in place, which is the last thing that must
    // block Return.
    h.view->confirmation()->findChild<QPushButton*>(QStringLiteral("useEmptyAltTextConfirm"))->click();
    ASSERT_TRUE(waitUntil([&] { return !h.view->confirmDecorative(); }));

    // The decorative empty alt text is shown.
    ASSERT_TRUE(h.model->isDecorative());
    h.pressReturnInContext();
    EXPECT_EQ(h.cloud.calls.size(), 2);
}

TEST(TestContentView, thePageContextPlaceholderFollowsThePurpose)
{
    ShownView h;
    auto* field = h.child<QLineEdit>(QStringLiteral("contextField"));
    // Every purpose is tried; only the functional one has its own example text.
    for (ImagePurpose::Case purpose : ImagePurpose::allCases) {
        h.model->setPurpose(purpose);
        EXPECT_EQ(field->placeholderText(),
            purpose == ImagePurpose::functional ? QStringLiteral("e.g. Opens the shop homepage")
                                                : QStringLiteral("e.g. A travel guide to the Pacific Northwest"))
            << ImagePurpose(purpose).rawValue().toStdString();
    }
    // The model's context is shown, and typing writes it back.
    h.model->setContext(QStringLiteral("A bakery’s menu"));
    EXPECT_EQ(field->text(), QStringLiteral("A bakery’s menu"));
}

TEST(TestContentView, thePurposeSectionPicksAndGuidesWithoutGenerating)
{
    ShownView h;
    auto* disclosure = h.child<DisclosureButton>(QStringLiteral("purposeDisclosure"));
    EXPECT_EQ(disclosure->text(), QStringLiteral("Image purpose · Optional"));
    EXPECT_FALSE(h.view->guidanceExpanded());
    // A real mouse click on the disclosure opens the section, which makes the picker visible.
    QTest::mouseClick(disclosure, Qt::LeftButton);
    EXPECT_TRUE(h.view->guidanceExpanded());
    EXPECT_TRUE(h.visible("purposePicker"));

    auto* picker = h.child<QComboBox>(QStringLiteral("purposePicker"));
    QStringList rows;
    for (int i = 0; i < picker->count(); ++i)
        rows << picker->itemText(i);
    EXPECT_EQ(rows,
        (QStringList {QStringLiteral("General description"), QStringLiteral("Informative photo"),
            QStringLiteral("Link or button"), QStringLiteral("Complex chart")}));
    EXPECT_EQ(picker->accessibleName(), QStringLiteral("Image purpose"));

    // setCurrentIndex alone does not emit activated, which Qt emits only for user choices. Index 2
    // is "Link or button" in the list checked above.
    picker->setCurrentIndex(2);
    Q_EMIT picker->activated(2); // what choosing the row does
    EXPECT_EQ(h.model->purpose(), ImagePurpose::functional);
    // Once a purpose is chosen, the disclosure's title becomes that purpose's name instead of the
    // generic title.
    EXPECT_EQ(disclosure->text(), QStringLiteral("Link or button"));
    EXPECT_EQ(h.text("purposeHelp"), ImagePurpose(ImagePurpose::functional).help());
    EXPECT_FALSE(h.visible("includeExplanation"));

    // The explanation switch exists only for a chart; leaving the chart keeps its value.
    h.model->setPurpose(ImagePurpose::chart);
    ASSERT_TRUE(h.visible("includeExplanation"));
    // A real click on the check box, so the model is written through the widget's signal.
    h.child<QCheckBox>(QStringLiteral("includeExplanation"))->click();
    EXPECT_TRUE(h.model->includeExplanation());
    h.model->setPurpose(ImagePurpose::informative);
    EXPECT_FALSE(h.visible("includeExplanation"));
    // Leaving the chart purpose hides the switch but leaves its value in the model.
    EXPECT_TRUE(h.model->includeExplanation());
    EXPECT_EQ(picker->currentText(), QStringLiteral("Informative photo"));
    EXPECT_TRUE(h.cloud.calls.isEmpty()) << "a purpose change starts no generation";

    // Enable rules: the decorative choice needs an image; the content waits while work runs.
    EXPECT_FALSE(h.enabled("useEmptyAltText"));
    h.loadAndAwaitCall(1, makePng());
    // While a generation runs, the section's contents and picker are disabled, but the disclosure
    // can still open and close.
    EXPECT_FALSE(h.enabled("purposeContent"));
    EXPECT_FALSE(h.enabled("purposePicker"));
    EXPECT_TRUE(disclosure->isEnabled());
    h.cloud.succeed(0, plain(QStringLiteral("A blue square.")));
    ASSERT_TRUE(waitUntil([&] { return !h.model->busy(); }));
    EXPECT_TRUE(h.enabled("purposeContent"));
    EXPECT_TRUE(h.enabled("useEmptyAltText"));
}

TEST(TestContentView, theDecorativeFormOffersToDescribeInstead)
{
    ShownView h;
    // Both this test and the next start from a described image, with the purpose section open.
    h.showDescription();
    h.view->purposeGuidance()->setExpanded(true);
    // Going decorative replaces the picker with a row that offers to describe the image instead.
    h.model->useDecorativeAltText();
    EXPECT_TRUE(h.visible("decorativeRow"));
    EXPECT_FALSE(h.visible("purposePicker"));
    EXPECT_EQ(
        h.child<DisclosureButton>(QStringLiteral("purposeDisclosure"))->text(), QStringLiteral("Decorative image"));

    // One click both resets the purpose and starts a generation, so the fake sees a second call.
    QTest::mouseClick(h.child<QPushButton>(QStringLiteral("describeInstead")), Qt::LeftButton);
    EXPECT_EQ(h.model->purpose(), ImagePurpose::automatic);
    ASSERT_EQ(h.cloud.calls.size(), 2);
    // The new call carries automatic, so the purpose changed before the request was built.
    EXPECT_EQ(h.cloud.calls[1].guidance.purpose, ImagePurpose::automatic) << "the purpose is set before generating";
    EXPECT_FALSE(h.visible("decorativeRow"));
    EXPECT_EQ(
        h.child<QComboBox>(QStringLiteral("purposePicker"))->currentText(), QStringLiteral("General description"));
}

TEST(TestContentView, theConfirmationCancelsOrChoosesTheEmptyAltText)
{
    ShownView h;
    h.showDescription();
    h.view->purposeGuidance()->setExpanded(true);
    auto* ask = h.child<QPushButton>(QStringLiteral("useEmptyAltText"));
    EXPECT_EQ(ask->toolTip(), QStringLiteral("Explicitly mark this image as decorative"));

    ask->click();
    // A QPointer becomes null when the box is deleted, which the later wait relies on.
    QPointer<QMessageBox> box = h.view->confirmation();
    ASSERT_TRUE(box);
    // Window-modal: the box blocks only its own window, not the whole application.
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), QStringLiteral("Use empty alt text?"));
    EXPECT_EQ(box->informativeText(),
        QStringLiteral("Only choose this when the image adds no information or function to the page. Copy will "
                       "give you alt=\"\". You can undo this replacement."));
    // Cancelling leaves the text and purpose untouched.
    box->findChild<QPushButton*>(QStringLiteral("cancelEmptyAltText"))->click();
    EXPECT_FALSE(h.view->confirmDecorative());
    EXPECT_EQ(h.model->altText(), QStringLiteral("A blue square."));
    EXPECT_FALSE(h.model->isDecorative());
    // The box is deleted later through the event loop, so the test waits for it.
    EXPECT_TRUE(waitUntil([&] { return box.isNull(); }));

    // A second ask opens a new box; confirming it sets both decorative and its purpose.
    ask->click();
    ASSERT_TRUE(h.view->confirmation());
    h.view->confirmation()->findChild<QPushButton*>(QStringLiteral("useEmptyAltTextConfirm"))->click();
    EXPECT_FALSE(h.view->confirmDecorative());
    EXPECT_TRUE(h.model->isDecorative());
    EXPECT_EQ(h.model->purpose(), ImagePurpose::decorative);
}

TEST(TestContentView, theReviewSheetKeepsOnEscapeAndAppliesOnReturn)
{
    ShownView h;
    h.showDescription(QStringLiteral("A blue square."));

    h.openReview(QStringLiteral("A blue square on white."));
    QPointer<DescriptionReviewView> sheet = h.view->reviewSheet();
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // The sheet shows the model's current review, matched by id.
    EXPECT_EQ(sheet->review().id, h.model->review()->id);
    // Escape keeps the current wording and ends the review.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(h.model->review().has_value());
    EXPECT_EQ(h.model->altText(), QStringLiteral("A blue square."));
    // The sheet is deleted after closing, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return sheet.isNull(); }));

    h.openReview(QStringLiteral("A blue square on white."));
    sheet = h.view->reviewSheet();
    // Return applies the candidate; the replaced text can then be undone.
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_FALSE(h.model->review().has_value());
    EXPECT_EQ(h.model->altText(), QStringLiteral("A blue square on white."));
    EXPECT_TRUE(waitUntil([&] { return sheet.isNull(); }));
    EXPECT_TRUE(h.visible("undoReplacement"));

    // Closed by the window system: the current wording stays.
    h.openReview(QStringLiteral("Something else."));
    // close() stands for the window manager's close, and is treated like Escape.
    h.view->reviewSheet()->close();
    EXPECT_FALSE(h.model->review().has_value());
    EXPECT_EQ(h.model->altText(), QStringLiteral("A blue square on white."));

    // An equal candidate: Return does nothing, Escape keeps.
    h.openReview(QStringLiteral("A blue square on white."));
    sheet = h.view->reviewSheet();
    // Applying an identical text would change nothing, so the apply button is off.
    EXPECT_FALSE(sheet->findChild<QPushButton*>(QStringLiteral("applyCandidate"))->isEnabled());
    QTest::keyClick(sheet, Qt::Key_Return);
    // With the button off, Return neither applies nor closes, and the review stays open.
    EXPECT_TRUE(h.model->review().has_value());
    EXPECT_FALSE(sheet.isNull());
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(h.model->review().has_value());
}

TEST(TestContentView, aDropAnywhereInTheWindowIsTaken)
{
    // The drop loads a real file from disk, so a PNG is written first.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("harbour.png"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(makePng());
    file.close();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(path)});

    ShownView h;
    // Text sits in the editor so the view is in the state a user dropping onto it would be in.
    h.model->setAltText(QStringLiteral("typed"));
    // Places spread over the window, including text editors, which accept drops by default in Qt.
    const QStringList places {QStringLiteral("header"), QStringLiteral("dropZone"), QStringLiteral("contextField"),
        QStringLiteral("altTextEditor"), QStringLiteral("privacyFooter")};
    for (const QString& place : places) {
        QWidget* widget = h.child<QWidget>(place);
        // The centre of each place, in the window's coordinates.
        const QPoint pos = widget->mapTo(&h.window, widget->rect().center());
        QWidget* target = dropTargetAt(&h.window, pos);
        // dropTargetAt follows Qt's routing, so a child that accepted drops would show up here
        // instead of the view.
        ASSERT_EQ(target, h.view) << "a drag over " << place.toStdString() << " goes elsewhere";
        // The event position is given in the target's own coordinates, mapped from the window's.
        ASSERT_TRUE(dragEnter(target, target->mapFrom(&h.window, pos), data));
        EXPECT_TRUE(h.view->targeted());
        EXPECT_EQ(h.text("dropTitle"), QStringLiteral("Let it land."));
        // Leaving must drop the highlight and restore the drop title before the next place is
        // tried.
        QDragLeaveEvent leave;
        QApplication::sendEvent(target, &leave);
        EXPECT_FALSE(h.view->targeted());
        EXPECT_EQ(h.text("dropTitle"), QStringLiteral("Drop an image here"));
    }

    // Dropped on the text editor's place: the image loads.
    QWidget* editor = h.child<QWidget>(QStringLiteral("altTextEditor"));
    // The point over the editor, now in the view's coordinates, for events sent straight to the
    // view.
    const QPoint pos = h.view->mapFrom(&h.window, editor->mapTo(&h.window, editor->rect().center()));
    ASSERT_TRUE(dragEnter(h.view, pos, data));
    // An accepted drop ends the targeted state and loads the file, which starts a generation.
    EXPECT_TRUE(drop(h.view, pos, data));
    EXPECT_FALSE(h.view->targeted());
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
    EXPECT_EQ(h.model->filename(), QStringLiteral("harbour.png"));

    // Two files: refused, with the model's sentence.
    QMimeData two;
    two.setUrls({QUrl::fromLocalFile(path), QUrl::fromLocalFile(path)});
    ASSERT_TRUE(dragEnter(h.view, pos, two));
    // Two URLs pass drag-enter but the drop is refused, and the model gives the reason.
    EXPECT_FALSE(drop(h.view, pos, two));
    EXPECT_EQ(h.model->error(), QStringLiteral("Drop one image at a time."));

    // Plain text is not offered a drop at all.
    QMimeData text;
    text.setText(QStringLiteral("hello"));
    // Text with no URL or image is refused at drag-enter, so the highlight never appears.
    EXPECT_FALSE(dragEnter(h.view, pos, text));
    EXPECT_FALSE(h.view->targeted());
}

TEST(TestContentView, theDropHighlightAnimatesUnlessReduceMotionIsOn)
{
    ShownView h;
    QMimeData data;
    // The file need not exist: only drag-enter is sent, and it is decided by the data's shape.
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/nonexistent/a.png"))});
    DropZone* card = h.view->dropZone();

    h.view->setReduceMotion(true);
    ASSERT_TRUE(dragEnter(h.view, QPoint(10, 10), data));
    // Reduce Motion on: the highlight jumps straight to 1.0, and back to 0.0 on leave.
    EXPECT_EQ(card->highlight(), 1.0);
    QDragLeaveEvent leave;
    QApplication::sendEvent(h.view, &leave);
    EXPECT_EQ(card->highlight(), 0.0);

    h.view->setReduceMotion(false);
    ASSERT_TRUE(dragEnter(h.view, QPoint(10, 10), data));
    // Just after entering, the value has not yet reached 1.0. waitUntil then lets the animation
    // run to its end.
    EXPECT_LT(card->highlight(), 1.0) << "the change is animated";
    EXPECT_TRUE(waitUntil([&] { return card->highlight() == 1.0; }));
    QApplication::sendEvent(h.view, &leave);
    EXPECT_TRUE(waitUntil([&] { return card->highlight() == 0.0; }));
}

TEST(TestContentView, theSpinnerTurnsWhileGeneratingUnlessReduceMotionIsOn)
{
    ShownView h;
    auto* spinner = h.window.findChild<Spinner*>(QStringLiteral("spinner"));
    ASSERT_TRUE(spinner);
    h.loadAndAwaitCall(1, makePng());
    ASSERT_TRUE(h.visible("spinner"));
    // ShownView switched Reduce Motion on, so the spinner shows but does not turn.
    EXPECT_FALSE(spinner->turning()) << "the harness starts with Reduce Motion on";
    // The step is recorded to check that turning stops without moving it.
    const int still = spinner->step();
    h.view->setReduceMotion(false);
    EXPECT_TRUE(spinner->turning());
    h.view->setReduceMotion(true);
    EXPECT_FALSE(spinner->turning());
    EXPECT_TRUE(h.visible("spinner")) << "it still shows that work is under way";
    // Switching Reduce Motion on freezes the spinner at its current step; it does not reset.
    EXPECT_EQ(spinner->step(), still);
    h.view->setReduceMotion(false);
    h.cloud.succeed(0, plain(QStringLiteral("Done.")));
    ASSERT_TRUE(waitUntil([&] { return !h.model->busy(); }));
    // Once the generation ends, the hidden spinner stops even with Reduce Motion off.
    EXPECT_FALSE(spinner->turning()) << "hidden";
}

TEST(TestContentView, theDropCardShowsTheImageAndClearsIt)
{
    ShownView h;
    EXPECT_TRUE(h.visible("chooseImage"));
    // The name is far longer than the card, so ElidedLabel must shorten it.
    h.model->load(makePng(),
        QStringLiteral("a-very-long-file-name-of-a-holiday-photo-taken-at-the-harbour-at-dusk-"
                       "in-the-summer-of-twenty-twenty-six.png"));
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
    EXPECT_FALSE(h.visible("chooseImage"));
    auto* name = h.child<ElidedLabel>(QStringLiteral("fileName"));
    // Both ends are kept and the middle is replaced by an ellipsis, so the start and the extension
    // stay readable.
    EXPECT_TRUE(name->shownText().startsWith(QStringLiteral("a-very")));
    EXPECT_TRUE(name->shownText().endsWith(QStringLiteral("six.png")));
    EXPECT_TRUE(name->shownText().contains(u'…'));
    EXPECT_TRUE(h.visible("replaceImage"));
    EXPECT_TRUE(h.visible("clearImage"));

    // Clearing works while the generation runs, and cancels it.
    QTest::mouseClick(h.child<QToolButton>(QStringLiteral("clearImage")), Qt::LeftButton);
    EXPECT_FALSE(h.model->busy());
    EXPECT_TRUE(h.model->image().isNull());
    EXPECT_TRUE(h.visible("chooseImage"));
}

TEST(TestContentView, theErrorRowOffersSettingsOnlyWhenTheyCanHelp)
{
    // No API key, so loading an image ends with the key sentence rather than a request.
    ShownView h(false);
    EXPECT_FALSE(h.visible("errorRow"));
    int opened = 0;
    // The hook counts opens. The error row's button and the toolbar button should both call it, so
    // two clicks give 2.
    h.model->openSettings = [&] { ++opened; };
    h.model->load(makePng(), QStringLiteral("photo.png"));
    ASSERT_TRUE(waitUntil([&] { return h.model->error().has_value(); }));
    EXPECT_TRUE(h.visible("errorRow"));
    EXPECT_EQ(h.text("errorText"),
        QStringLiteral("Add your OpenAI API key in Settings, or choose On this computer and download Qwen."));
    ASSERT_TRUE(h.visible("errorSettings"));
    QTest::mouseClick(h.child<QPushButton>(QStringLiteral("errorSettings")), Qt::LeftButton);
    QTest::mouseClick(h.child<QToolButton>(QStringLiteral("settingsButton")), Qt::LeftButton);
    EXPECT_EQ(opened, 2);

    // A sentence the settings cannot fix.
    h.keys.insert(QStringLiteral("openAI"), QStringLiteral("sk-test"));
    h.model->generate();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
    // A new generation hides the previous error.
    EXPECT_FALSE(h.visible("errorRow"));
    // This sentence is not about settings, so the row shows without its Settings button.
    h.cloud.fail(0, PictoquillError(QStringLiteral("The provider returned an empty description.")));
    ASSERT_TRUE(waitUntil([&] { return h.model->error().has_value(); }));
    EXPECT_TRUE(h.visible("errorRow"));
    EXPECT_FALSE(h.visible("errorSettings"));
}

TEST(TestContentView, theFooterFollowsTheSavedProvider)
{
    ShownView h;
    // The harness starts on OpenAI, so the footer names it.
    EXPECT_EQ(h.text("footerText"), QStringLiteral("Sent directly to OpenAI · No image history"));
    // Saving the settings updates the footer at once, with no restart.
    h.settings.save(Provider::localQwen, QStringLiteral("Qwen3-VL"), std::nullopt);
    EXPECT_EQ(h.text("footerText"), QStringLiteral("Generated on your computer · No image uploads"));
    h.settings.save(Provider::anthropic, Provider(Provider::anthropic).defaultModel(), std::nullopt);
    EXPECT_EQ(h.text("footerText"), QStringLiteral("Sent directly to Anthropic · No image history"));
}

TEST(TestContentView, theWindowCannotShrinkBelowItsMinimum)
{
    ShownView h;
    // Asks for less than the minimum. processEvents lets the layout settle before measuring.
    h.window.resize(300, 300);
    QCoreApplication::processEvents();
    // The view keeps at least 490 by 650 whatever size the window is given.
    EXPECT_GE(h.view->width(), 490);
    EXPECT_GE(h.view->height(), 650);
}

namespace {

// A provider's wording with the characters a plain-text round trip through an editor changes:
// no-break spaces, a line separator, CR LF and a paragraph separator.
const QString frenchAltText = QStringLiteral("Une piste de 10\u00a0km, « la boucle »\u2028au nord.");
// Line one and two end in CR LF; U+2029 separates two from three.
const QString crlfExplanation = QStringLiteral("Line one.\r\nLine two.\u2029Line three.");

// UTF-8 in hexadecimal, so that a changed byte shows.
std::string bytes(const QString& text)
{
    // toHex(' ') separates bytes with spaces, as in "31 30 c2 a0". A mismatch then shows the exact
    // changed byte.
    return text.toUtf8().toHex(' ').toStdString();
}

} // namespace

TEST(TestContentView, theEditorsShowTheModelsTextWithoutRewritingIt)
{
    ShownView h;
    h.loadAndAwaitCall(1, makePng());
    // The fake's answer carries the special characters in both the alt text and the explanation.
    h.cloud.succeed(0, {frenchAltText, crlfExplanation, false});
    ASSERT_TRUE(waitUntil([&] { return !h.model->busy(); }));
    EXPECT_EQ(bytes(h.model->altText()), bytes(frenchAltText));
    EXPECT_EQ(bytes(h.model->explanation()), bytes(crlfExplanation));

    // What is copied is the provider's text, byte for byte.
    QTest::mouseClick(h.child<QPushButton>(QStringLiteral("copy")), Qt::LeftButton);
    ASSERT_FALSE(h.clipboard.isEmpty());
    EXPECT_EQ(bytes(h.clipboard.last()), bytes(frenchAltText));
    // The explanation section is opened so its copy button can be clicked.
    h.child<DisclosureButton>(QStringLiteral("explanationDisclosure"))->click();
    QTest::mouseClick(h.child<QPushButton>(QStringLiteral("copyExplanation")), Qt::LeftButton);
    EXPECT_EQ(bytes(h.clipboard.last()), bytes(crlfExplanation));

    // The same wording again: the review says so, and there is nothing to apply.
    h.model->generate();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 2; }));
    // An identical second answer still opens the review, but with a message and a disabled apply
    // button.
    h.cloud.succeed(1, {frenchAltText, crlfExplanation, false});
    ASSERT_TRUE(waitUntil([&] { return h.view->reviewSheet() != nullptr; }));
    DescriptionReviewView* sheet = h.view->reviewSheet();
    EXPECT_EQ(sheet->findChild<QLabel*>(QStringLiteral("reviewMessage"))->text(),
        QStringLiteral("The new description matches your current wording."));
    EXPECT_FALSE(sheet->findChild<QPushButton*>(QStringLiteral("applyCandidate"))->isEnabled());
    QTest::keyClick(sheet, Qt::Key_Escape);
    ASSERT_FALSE(h.model->review().has_value());
}

TEST(TestContentView, onlyWhatTheUserTypesChangesTheModelsText)
{
    ShownView h;
    h.loadAndAwaitCall(1, makePng());
    h.cloud.succeed(0, {frenchAltText, crlfExplanation, false});
    ASSERT_TRUE(waitUntil([&] { return !h.model->busy(); }));

    // Typed at the end, then a line break of the user's own: the rest stays as it was.
    auto* editor = h.child<QPlainTextEdit>(QStringLiteral("altTextEditor"));
    // Focus and the cursor at the end, as a user typing would have them.
    editor->setFocus();
    editor->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor, QStringLiteral("!"));
    EXPECT_EQ(bytes(h.model->altText()), bytes(frenchAltText + u'!'));
    QTest::keyClick(editor, Qt::Key_Return);
    QTest::keyClicks(editor, QStringLiteral("Vue"));
    // The user's own Return adds a plain "\n". The provider's U+2028 earlier in the text stays as
    // it was.
    EXPECT_EQ(bytes(h.model->altText()), bytes(frenchAltText + QStringLiteral("!\nVue")));

    // In the middle: a word replaced right after the no-break space.
    QTextCursor cursor = editor->textCursor();
    // "km" starts at index 16: "Une piste de 10" is 15 characters, then the no-break space. The
    // editor's positions match because nothing before it was changed.
    cursor.setPosition(int(frenchAltText.indexOf(QStringLiteral("km"))));
    // Selecting two characters covers "km", which typing then replaces.
    cursor.movePosition(QTextCursor::Right, QTextCursor::KeepAnchor, 2);
    editor->setTextCursor(cursor);
    QTest::keyClicks(editor, QStringLiteral("miles"));
    QString expected = frenchAltText + QStringLiteral("!\nVue");
    // "km" occurs once in the text, so replace() gives the expected result.
    expected.replace(QStringLiteral("km"), QStringLiteral("miles"));
    EXPECT_EQ(bytes(h.model->altText()), bytes(expected));

    // Undo takes the user's own edit back to the provider's bytes.
    for (int i = 0; i < 20 && h.model->altText() != frenchAltText; ++i)
        QTest::keyClick(editor, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(bytes(h.model->altText()), bytes(frenchAltText));

    // The explanation: a line typed in front, and a break removed between two lines.
    h.child<DisclosureButton>(QStringLiteral("explanationDisclosure"))->click();
    auto* explanation = h.child<QPlainTextEdit>(QStringLiteral("explanationEditor"));
    explanation->setFocus();
    explanation->moveCursor(QTextCursor::Start);
    QTest::keyClicks(explanation, QStringLiteral("> "));
    EXPECT_EQ(bytes(h.model->explanation()), bytes(QStringLiteral("> ") + crlfExplanation));
    explanation->moveCursor(QTextCursor::End);
    // End, then StartOfBlock, puts the cursor at the start of "Line three.". Backspace there
    // removes the U+2029 before it, and leaves the CR LF alone.
    explanation->moveCursor(QTextCursor::StartOfBlock);
    QTest::keyClick(explanation, Qt::Key_Backspace);
    EXPECT_EQ(bytes(h.model->explanation()), bytes(QStringLiteral("> Line one.\r\nLine two.Line three.")));
    // Typed edits do not count as a replaced description, so there is nothing to undo on the
    // model's side.
    EXPECT_TRUE(h.model->undoDescription() == std::nullopt);
}

TEST(TestContentView, theAutomaticCopyPutsTheProvidersBytesOnTheClipboard)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("trail.png"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(makePng());
    file.close();

    ShownView h;
    // Opening one file this way copies the result automatically once the generation ends.
    h.model->openFromDock({QUrl::fromLocalFile(path)});
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
    h.cloud.succeed(0, {frenchAltText, crlfExplanation, false});
    // The copy happens when the answer arrives, so the test waits on the clipboard, not on busy.
    ASSERT_TRUE(waitUntil([&] { return !h.clipboard.isEmpty(); }));
    // 31 30 c2 a0 6b 6d: the no-break space of "10 km" arrives as it was sent.
    EXPECT_EQ(bytes(h.clipboard.last()), bytes(frenchAltText));
    EXPECT_NE(bytes(h.clipboard.last()).find("31 30 c2 a0 6b 6d"), std::string::npos);
    EXPECT_EQ(bytes(h.model->altText()), bytes(frenchAltText));
}

namespace {

// What a tooltip shows: the tooltip label takes text that looks like markup for rich text.
QString shownToolTip()
{
    // The visible tooltip is a top-level QLabel with the object name qtooltip_label.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible()) {
            auto* label = static_cast<QLabel*>(widget);
            // Qt::mightBeRichText is the heuristic the label uses. When the text looks like
            // markup, it is turned into plain text, so the result is what the user actually reads.
            if (!Qt::mightBeRichText(label->text()))
                return label->text();
            QTextDocument document;
            document.setHtml(label->text());
            return document.toPlainText();
        }
    }
    return {};
}

} // namespace

TEST(TestContentView, theFileNameTooltipShowsTheNameAsItIs)
{
    ShownView h;
    // If any of these names were rendered as rich text, its tags would vanish from the tooltip and
    // the comparison would fail. The double space in the last name would also collapse.
    const QStringList names {QStringLiteral("<font size=7 color=red>PAID</font> invoice.png"),
        QStringLiteral("<b>bold</b> & <i>it</i>.png"), QStringLiteral("plain  name.png")};
    for (const QString& name : names) {
        h.model->load(makePng(), name);
        // Each load starts a call; the check on the image waits until the name and picture are in
        // place.
        ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() >= 1 && !h.model->image().isNull(); }));
        auto* label = h.child<ElidedLabel>(QStringLiteral("fileName"));
        EXPECT_EQ(label->text(), name);
        // A ToolTip help event, sent as hovering would send it, at the label's centre.
        QHelpEvent help(QEvent::ToolTip, label->rect().center(), label->mapToGlobal(label->rect().center()));
        QApplication::sendEvent(label, &help);
        EXPECT_TRUE(waitUntil([&] { return !shownToolTip().isEmpty(); }));
        EXPECT_EQ(shownToolTip(), name);
        // The tooltip is hidden so the next name's wait cannot see this one.
        QToolTip::hideText();
        // Clearing between names makes the next load start from the empty card.
        h.model->clear();
    }
}

TEST(TestContentView, theDisclosuresAreAnnouncedAsExpandableButtons)
{
    ShownView h;
    h.loadAndAwaitCall(1, makePng());
    // A non-empty explanation makes the explanation disclosure appear, so both disclosures can be
    // checked.
    h.cloud.succeed(0, {QStringLiteral("A bar chart."), QStringLiteral("Sales rose each quarter."), false});
    ASSERT_TRUE(waitUntil([&] { return !h.model->busy(); }));

    const QList<std::pair<QString, QString>> disclosures {
        {QStringLiteral("purposeDisclosure"), QStringLiteral("Image purpose · Optional")},
        {QStringLiteral("explanationDisclosure"), QStringLiteral("Longer explanation · For page content")},
    };
    for (const auto& [name, title] : disclosures) {
        auto* disclosure = h.child<DisclosureButton>(name);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(disclosure);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->role(), QAccessible::Button) << name.toStdString();
        EXPECT_EQ(accessible->text(QAccessible::Name), title);
        QAccessible::State state = accessible->state();
        EXPECT_TRUE(state.expandable);
        EXPECT_TRUE(state.collapsed);
        EXPECT_FALSE(state.expanded);
        // Even though the widget is a checkable button, assistive technology should hear a button
        // that expands, not a check box.
        EXPECT_FALSE(state.checkable) << "not a check box";
        EXPECT_FALSE(state.checked);

        // Pressed through assistive technology, as by a click.
        QAccessibleActionInterface* actions = accessible->actionInterface();
        ASSERT_NE(actions, nullptr);
        ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
        // The press action must toggle the disclosure like a click does, and flip expanded and
        // collapsed to match.
        actions->doAction(QAccessibleActionInterface::pressAction());
        EXPECT_TRUE(disclosure->isChecked());
        state = accessible->state();
        EXPECT_TRUE(state.expanded);
        EXPECT_FALSE(state.collapsed);
        // A mouse click closes it again, which the state reports as collapsed.
        QTest::mouseClick(disclosure, Qt::LeftButton);
        EXPECT_TRUE(accessible->state().collapsed);
    }
}

namespace {

double luminance(QColor colour)
{
    const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

// The contrast ratio between a button's fill (its most common colour) and the pixel of its
// title that stands out most from it, as the window shows them. Only the right half counts: the
// symbol at the left has colours of its own.
double titleContrast(QWidget* button)
{
    QWidget* window = button->window();
    // The right half of the button, in the window's coordinates.
    const QRect area(
        button->mapTo(window, QPoint(button->width() / 2, 0)), QSize(button->width() / 2, button->height()));
    // Grabbed from the window, so the fill and text are seen exactly as drawn over their parents.
    const QImage image = window->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    }
    // The most frequent pixel colour is taken as the button's fill.
    QRgb fill = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            fill = it.key();
        }
    }
    const double background = luminance(QColor(fill));
    // Starts at 1, the ratio of a colour with itself. Every pixel is compared with the fill, and
    // the largest ratio wins.
    double best = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double other = luminance(QColor(it.key()));
        // Contrast ratio (lighter + 0.05) / (darker + 0.05): white on black gives 1.05 / 0.05 =
        // 21.
        best = std::max(best, (std::max(background, other) + 0.05) / (std::min(background, other) + 0.05));
    }
    return best;
}

} // namespace

TEST(TestContentView, theDisabledCopyButtonStaysLegibleInLightAndDarkThemes)
{
    // Each scheme gets a new view, so one palette's state cannot carry over into the other.
    for (const auto& [scheme, palette] : {std::pair {"light", lightPalette()}, std::pair {"dark", darkPalette()}}) {
        ShownView h;
        h.window.setPalette(palette);
        // Several refreshes: the window's palette, the load and the generation each draw it again.
        h.loadAndAwaitCall(1, makePng());
        auto* copy = h.child<QPushButton>(QStringLiteral("copy"));
        ASSERT_FALSE(copy->isEnabled());
        // The disabled title may be fainter, but must still reach 2.2. Once enabled, it must reach
        // 3.0.
        EXPECT_GE(titleContrast(copy), 2.2) << scheme << ": the disabled title fades into its fill";

        h.cloud.succeed(0, plain(QStringLiteral("A blue square.")));
        ASSERT_TRUE(waitUntil([&] { return !h.model->busy(); }));
        ASSERT_TRUE(copy->isEnabled());
        EXPECT_GE(titleContrast(copy), 3.0) << scheme;
    }
}

TEST(TestContentView, theReviewSheetWaitsForItsWindow)
{
    // Counts review sheets that are actually on screen, whatever their parent is.
    const auto visibleSheets = [] {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            count += qobject_cast<DescriptionReviewView*>(widget) && widget->isVisible() ? 1 : 0;
        return count;
    };
    ShownView h;
    h.showDescription(QStringLiteral("A blue square."));

    // Regenerated while the main window is closed: no lone dialog.
    h.window.close();
    ASSERT_FALSE(h.window.isVisible());
    h.model->generate();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 2; }));
    h.cloud.succeed(1, plain(QStringLiteral("A blue square on white.")));
    ASSERT_TRUE(waitUntil([&] { return h.model->review().has_value(); }));
    // A short wait gives any deferred showing a chance to happen before checking that none did.
    QTest::qWait(50);
    EXPECT_EQ(h.view->reviewSheet(), nullptr);
    EXPECT_EQ(visibleSheets(), 0);

    // Shown again: the review opens over it.
    h.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.window));
    ASSERT_TRUE(waitUntil([&] { return h.view->reviewSheet() && h.view->reviewSheet()->isVisible(); }));
    EXPECT_EQ(h.view->reviewSheet()->review().id, h.model->review()->id);
    // The sheet's parent is the main window, so it opens over that window.
    EXPECT_EQ(h.view->reviewSheet()->parentWidget(), &h.window);
    EXPECT_EQ(visibleSheets(), 1);
    QTest::keyClick(h.view->reviewSheet(), Qt::Key_Escape);
    ASSERT_FALSE(h.model->review().has_value());

    // A review that ends while the window is closed never opens.
    h.window.close();
    h.model->generate();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 3; }));
    h.cloud.succeed(2, plain(QStringLiteral("Something else.")));
    ASSERT_TRUE(waitUntil([&] { return h.model->review().has_value(); }));
    // The review ends while the window is closed, so showing the window later finds nothing to
    // open.
    h.model->keepCurrent();
    h.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.window));
    QTest::qWait(50);
    EXPECT_EQ(h.view->reviewSheet(), nullptr);
    EXPECT_EQ(visibleSheets(), 0);
    // Kept, so the earlier text remains and the candidate is gone.
    EXPECT_EQ(h.model->altText(), QStringLiteral("A blue square."));
}

TEST(TestContentView, theWheelChangesThePurposeOnlyWhenTheUserFocusedThePicker)
{
    ShownView h;
    h.view->purposeGuidance()->setExpanded(true);
    auto* picker = h.child<QComboBox>(QStringLiteral("purposePicker"));
    ASSERT_TRUE(picker->isVisible());
    // An ASSERT inside the lambda leaves only the lambda, not the test.
    const auto turnWheel = [&](int notches) {
        const QPoint centre = picker->rect().center();
        // The picker must be under the pointer; otherwise the wheel would go elsewhere and the
        // test would pass without checking anything.
        ASSERT_EQ(h.window.childAt(picker->mapTo(&h.window, centre)), picker);
        for (int i = 0; i < notches; ++i) {
            // An angleDelta of -120 is one standard notch downward, which moves a combo box to the
            // next row.
            QWheelEvent event(picker->mapTo(&h.window, centre), picker->mapToGlobal(centre), QPoint(), QPoint(0, -120),
                Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            // As the window system delivers it: spontaneous, to the window at the pointer.
            QSpontaneKeyEvent::setSpontaneous(&event);
            // Sent to the window's QWindow, so Qt finds the widget under the pointer itself, as
            // with real input.
            qApp->notify(h.window.windowHandle(), &event);
        }
    };
    // Three notches without focus leave the purpose unchanged.
    turnWheel(3);
    EXPECT_EQ(h.model->purpose(), ImagePurpose::automatic);
    EXPECT_EQ(picker->currentText(), QStringLiteral("General description"));
    EXPECT_FALSE(picker->hasFocus());

    // TabFocusReason stands for focus the user gave by keyboard.
    picker->setFocus(Qt::TabFocusReason);
    turnWheel(1);
    // One notch down from "General description" reaches "Informative photo", the next row in the
    // picker.
    EXPECT_EQ(h.model->purpose(), ImagePurpose::informative);
}

/*
 * Builds the review dialog from a DescriptionReview and two callbacks: a header with the title, a
 * message and the character counts, then a scroll area with one card for the current description
 * and one for the candidate, then the keep and apply buttons. Apply only calls its callback and
 * leaves the dialog open. Rejecting closes the dialog and then runs keep. The m_dismissed flag
 * lets only the first of dismiss or reject take effect, so a dialog closed by dismiss never runs
 * keep and a second reject does nothing.
 */
#include "DescriptionReviewView.h"

#include "RoundedPanel.h"
#include "Text.h"
#include "ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Plain text format means alt text containing angle brackets or entities is shown literally and
// never interpreted as rich text.
QLabel* makeText(const QString& text, const QFont& font, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Mouse selection lets the user select the text, and the I-beam cursor shows that it can be
// selected.
void makeSelectable(QLabel* label)
{
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setCursor(Qt::IBeamCursor);
}

} // namespace

DescriptionReviewView::DescriptionReviewView(
    DescriptionReview review, std::function<void()> apply, std::function<void()> keep, QWidget* parent)
    : QDialog(parent)
    , m_review(std::move(review))
    , m_apply(std::move(apply))
    , m_keep(std::move(keep))
{
    setObjectName(QStringLiteral("reviewSheet"));
    setWindowTitle(tr("Review regenerated text"));
    setMinimumSize(420, 360);
    setMaximumSize(620, 650);
    resize(510, 500);

    // Compares the whole descriptions, not just the alt text; equality both changes the message
    // and disables the apply button.
    const bool equal = m_review.current == m_review.candidate;
    const QPalette colours = palette();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    auto* title = makeText(tr("Review regenerated text"), ViewStyle::font(17, QFont::DemiBold), this);
    layout->addWidget(title);

    auto* message = makeText(equal ? tr("The new description matches your current wording.")
                                   : tr("Your current wording stays in place until you apply this candidate."),
        ViewStyle::font(12), this);
    message->setObjectName(QStringLiteral("reviewMessage"));
    ViewStyle::setForeground(message, ViewStyle::secondary(colours));
    layout->addWidget(message);

    // The counts come from Text::characterCount, not QString::size; a current text of 80 and a
    // candidate of 95 reads "80 → 95 characters".
    auto* counts = makeText(tr("%1 → %2 characters")
                                .arg(Text::characterCount(m_review.current.altText))
                                .arg(Text::characterCount(m_review.candidate.altText)),
        ViewStyle::font(10), this);
    counts->setObjectName(QStringLiteral("reviewCounts"));
    ViewStyle::setForeground(counts, ViewStyle::secondary(colours));
    layout->addWidget(counts);

    // Only the cards scroll, so the title, message, counts and buttons stay in view; with no
    // horizontal scrolling and a resizable widget, the cards take the viewport's width and their
    // wrapped labels grow downward.
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->viewport()->setAutoFillBackground(false);
    auto* cards = new QWidget(scroll);
    cards->setAutoFillBackground(false);
    auto* cardsLayout = new QVBoxLayout(cards);
    cardsLayout->setContentsMargins(0, 0, 0, 0);
    cardsLayout->setSpacing(16);
    cardsLayout->addWidget(description(m_review.current, tr("Current")));
    cardsLayout->addWidget(description(m_review.candidate, tr("Candidate")));
    // Keeps the cards at the top when they are shorter than the viewport.
    cardsLayout->addStretch();
    scroll->setWidget(cards);
    layout->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout();
    auto* keepButton = new QPushButton(tr("Keep current"), this);
    keepButton->setObjectName(QStringLiteral("keepCurrent"));
    // With auto-default off, focusing Keep does not take over Return, so Return clicks the default
    // apply button, and only while it is enabled.
    keepButton->setAutoDefault(false);
    auto* applyButton = new QPushButton(tr("Apply candidate"), this);
    applyButton->setObjectName(QStringLiteral("applyCandidate"));
    applyButton->setAutoDefault(false);
    applyButton->setDefault(true);
    applyButton->setEnabled(!equal);
    ViewStyle::makeProminent(applyButton);
    ViewStyle::pad(keepButton);
    buttons->addWidget(keepButton);
    buttons->addStretch();
    buttons->addWidget(applyButton);
    layout->addLayout(buttons);

    // Goes through the overridden reject, so the button shares its one-time guard with Escape and
    // with closing the window.
    connect(keepButton, &QPushButton::clicked, this, &DescriptionReviewView::reject);
    // Apply leaves the closing to the window, which follows the model's review.
    connect(applyButton, &QPushButton::clicked, this, [this] { m_apply(); });
}

// Builds one card: a bold title, the main text and, only when there is one, the longer explanation
// with its caption. A decorative description shows alt="" with a note whatever its alt text, an
// empty alt text shows a placeholder, anything else shows the alt text itself.
QWidget* DescriptionReviewView::description(const ImageDescription& description, const QString& title)
{
    const QPalette colours = palette();
    // Created without a parent; adding it to the cards layout reparents it to the cards widget,
    // which then owns it.
    auto* card = new RoundedPanel(10, &ViewStyle::controlBackground);
    // The object name comes from comparing the translated title, so it holds only while callers
    // pass tr("Current") for the current card.
    card->setObjectName(title == tr("Current") ? QStringLiteral("currentCard") : QStringLiteral("candidateCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(8);

    layout->addWidget(makeText(title, ViewStyle::font(13, QFont::DemiBold), card));
    QString text;
    if (description.isDecorative)
        text = QStringLiteral("alt=\"\"") + tr(" · Decorative image");
    else if (description.altText.isEmpty())
        text = tr("Empty current wording");
    else
        text = description.altText;
    auto* main = makeText(text, ViewStyle::font(13), card);
    main->setObjectName(QStringLiteral("mainText"));
    makeSelectable(main);
    layout->addWidget(main);

    QStringList spoken {title, text};
    if (!description.explanation.isEmpty()) {
        auto* caption = makeText(tr("Longer explanation"), ViewStyle::font(10), card);
        ViewStyle::setForeground(caption, ViewStyle::secondary(colours));
        layout->addWidget(caption);
        auto* explanation = makeText(description.explanation, ViewStyle::font(12), card);
        explanation->setObjectName(QStringLiteral("explanationText"));
        makeSelectable(explanation);
        layout->addWidget(explanation);
        // The spoken name gains the caption and explanation too, so a screen reader hears the
        // whole card in reading order.
        spoken << caption->text() << description.explanation;
    }
    // One element for assistive technology, as the card is read as a whole.
    card->setAccessibleName(spoken.join(QStringLiteral(", ")));
    return card;
}

// Sets the flag before closing, so a reject arriving afterwards returns at once and keep never
// runs.
void DescriptionReviewView::dismiss()
{
    if (m_dismissed)
        return;
    m_dismissed = true;
    QDialog::done(QDialog::Accepted);
}

void DescriptionReviewView::reject()
{
    if (m_dismissed)
        return;
    // However the sheet is closed without applying, the current wording stays. Closed first,
    // so the window finds it already gone when the model's review ends.
    m_dismissed = true;
    QDialog::reject();
    // Runs after the flag is set, so if keep ends the review and the window then calls dismiss,
    // that call returns without doing anything.
    m_keep();
}

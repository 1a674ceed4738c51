/*
 * Lays out the output half of the window and keeps it in step with AppModel. User actions travel
 * one way: from the buttons and the two editors into model calls such as generate, cancel,
 * copyToClipboard, setAltText and undoReplacement. The display travels back through refresh, which
 * rewrites every label, icon, visibility and enabled state from the model. refresh runs on nine
 * model signals, on palette changes and at the end of the constructor, so every child must exist
 * before its first call. The only view-held state is whether the explanation disclosure is open,
 * and refresh closes it when the explanation empties.
 */
#include "ResultSection.h"

#include "AppModel.h"
#include "DisclosureButton.h"
#include "ModelTextEdit.h"
#include "RoundedPanel.h"
#include "Spinner.h"
#include "Text.h"
#include "ViewStyle.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// One literal serves both the card's visible label and its accessible name, so the two read the
// same.
const QString decorativeAttribute = QStringLiteral("alt=\"\"");

// A plain multi-line editor for a panel that draws its own background: no frame, no fill,
// and it takes no drops, so a drop over it reaches the window.
ModelTextEdit* makeEditor(QWidget* parent, qreal points)
{
    auto* editor = new ModelTextEdit(parent);
    editor->setFrameShape(QFrame::NoFrame);
    editor->setFont(ViewStyle::font(points));
    // In a scroll area the viewport is the child that receives drag-and-drop events, so refusing
    // drops on the editor alone would not be enough.
    editor->setAcceptDrops(false);
    editor->viewport()->setAcceptDrops(false);
    editor->viewport()->setAutoFillBackground(false);
    // Tab moves focus out of the editor instead of typing a tab character, which keeps keyboard
    // navigation through the section.
    editor->setTabChangesFocus(true);
    // The placeholder's 5-pixel side margins match this margin, so its text begins where typed
    // text would.
    editor->document()->setDocumentMargin(5);
    return editor;
}

} // namespace

ResultSection::ResultSection(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("result"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    // Header.
    auto* header = new QHBoxLayout();
    m_caption = new QLabel(tr("ALT TEXT"), this);
    QFont caption = ViewStyle::font(10, QFont::DemiBold);
    caption.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    m_caption->setFont(caption);
    m_spinner = new Spinner(13, this);
    m_spinner->setObjectName(QStringLiteral("spinner"));
    m_progress = new QLabel(tr("Finding the right words…"), this);
    m_progress->setObjectName(QStringLiteral("progressText"));
    m_progress->setFont(ViewStyle::font(11));
    m_count = new QLabel(this);
    m_count->setObjectName(QStringLiteral("characterCount"));
    m_count->setFont(ViewStyle::font(11));
    header->addWidget(m_caption);
    header->addStretch();
    header->addWidget(m_spinner);
    header->addWidget(m_progress);
    header->addWidget(m_count);
    layout->addLayout(header);

    // Alt-text area: the editor, or the decorative card.
    m_area = new QStackedWidget(this);
    // Both pages of the stack get this fixed 120-pixel height, so switching to the shorter
    // decorative card leaves the section's height unchanged.
    m_area->setFixedHeight(editorHeight);

    m_editorPanel = new RoundedPanel(12, &ViewStyle::textBackground, m_area);
    // The stroke is a function of the palette and is evaluated at each paint, so the border
    // follows theme changes without refresh touching it.
    m_editorPanel->setStroke([](const QPalette& palette) { return ViewStyle::primaryAt(palette, 0.09); });
    auto* editorGrid = new QGridLayout(m_editorPanel);
    editorGrid->setContentsMargins(9, 9, 9, 9);
    m_editor = makeEditor(m_editorPanel, 15);
    m_editor->setObjectName(QStringLiteral("altTextEditor"));
    m_editor->setAccessibleName(tr("Editable alt text"));
    m_placeholder = new QLabel(m_editorPanel);
    m_placeholder->setObjectName(QStringLiteral("altTextPlaceholder"));
    m_placeholder->setFont(ViewStyle::font(14));
    // Its padding (14 beside, 16 above) counted from the panel's edge, inside the editor's 9.
    m_placeholder->setContentsMargins(5, 7, 5, 7);
    // The placeholder lies over the editor, so it lets the mouse through. Without this, clicking
    // its text would not reach the editor underneath.
    m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
    editorGrid->addWidget(m_editor, 0, 0);
    // It shares grid cell (0, 0) with the editor and is pinned top-left, so it sits over the
    // editor's first line instead of taking a row of its own.
    editorGrid->addWidget(m_placeholder, 0, 0, Qt::AlignTop | Qt::AlignLeft);
    m_area->addWidget(m_editorPanel);

    m_decorativeCard = new RoundedPanel(12, &ViewStyle::textBackground, m_area);
    m_decorativeCard->setObjectName(QStringLiteral("decorativeCard"));
    auto* card = new QVBoxLayout(m_decorativeCard);
    card->setContentsMargins(16, 16, 16, 16);
    card->setSpacing(6);
    m_decorativeAttribute = new QLabel(decorativeAttribute, m_decorativeCard);
    m_decorativeAttribute->setFont(ViewStyle::monospaceFont(13));
    // Selectable by mouse and keyboard, so the attribute can be copied by hand as well as with the
    // Copy button.
    m_decorativeAttribute->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_decorativeNote = new QLabel(tr("Decorative image · Empty alt text chosen by you"), m_decorativeCard);
    m_decorativeNote->setFont(ViewStyle::font(12));
    card->addWidget(m_decorativeAttribute);
    card->addWidget(m_decorativeNote);
    card->addStretch();
    // Gives a name such as: alt="", Decorative image · Empty alt text chosen by you.
    m_decorativeCard->setAccessibleName(decorativeAttribute + QStringLiteral(", ") + m_decorativeNote->text());
    m_area->addWidget(m_decorativeCard);
    layout->addWidget(m_area);

    // The longer explanation of a chart.
    m_explanationGroup = new QWidget(this);
    m_explanationGroup->setObjectName(QStringLiteral("explanationGroup"));
    m_explanationGroup->setFont(ViewStyle::font(12));
    auto* group = new QVBoxLayout(m_explanationGroup);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(0);
    m_explanationDisclosure = new DisclosureButton(m_explanationGroup);
    m_explanationDisclosure->setObjectName(QStringLiteral("explanationDisclosure"));
    m_explanationDisclosure->setText(tr("Longer explanation · For page content"));
    group->addWidget(m_explanationDisclosure, 0, Qt::AlignLeft);
    m_explanationContent = new QWidget(m_explanationGroup);
    auto* explanation = new QVBoxLayout(m_explanationContent);
    explanation->setContentsMargins(0, 6, 0, 0);
    explanation->setSpacing(8);
    auto* explanationPanel = new RoundedPanel(8, &ViewStyle::textBackground, m_explanationContent);
    explanationPanel->setStroke([](const QPalette& palette) { return ViewStyle::primaryAt(palette, 0.09); });
    explanationPanel->setFixedHeight(110);
    auto* explanationPanelLayout = new QVBoxLayout(explanationPanel);
    explanationPanelLayout->setContentsMargins(4, 4, 4, 4);
    m_explanationEditor = makeEditor(explanationPanel, 13);
    m_explanationEditor->setObjectName(QStringLiteral("explanationEditor"));
    m_explanationEditor->setAccessibleName(tr("Editable longer explanation"));
    explanationPanelLayout->addWidget(m_explanationEditor);
    explanation->addWidget(explanationPanel);
    m_copyExplanation = new QPushButton(m_explanationContent);
    m_copyExplanation->setObjectName(QStringLiteral("copyExplanation"));
    m_copyExplanation->setFont(ViewStyle::font(11));
    explanation->addWidget(m_copyExplanation, 0, Qt::AlignLeft);
    m_explanationNote
        = new QLabel(tr("Add this to the page alongside the chart. Copy alt text copies only the concise description."),
            m_explanationContent);
    m_explanationNote->setFont(ViewStyle::font(11));
    m_explanationNote->setWordWrap(true);
    explanation->addWidget(m_explanationNote);
    group->addWidget(m_explanationContent);
    // Starts collapsed; only the disclosure's toggled connection below opens it.
    m_explanationContent->setVisible(false);
    layout->addWidget(m_explanationGroup);

    m_undo = new QPushButton(tr("Undo replacement"), this);
    m_undo->setObjectName(QStringLiteral("undoReplacement"));
    m_undo->setFont(ViewStyle::font(12));
    m_undo->setToolTip(tr("Restore the wording from before the replacement. Editing clears this undo."));
    layout->addWidget(m_undo, 0, Qt::AlignLeft);

    // Action row.
    auto* actions = new QHBoxLayout();
    const QFont actionFont = ViewStyle::font(12, QFont::Medium);
    m_cancel = new QToolButton(this);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_cancel->setText(tr("Cancel"));
    m_generate = new QToolButton(this);
    m_generate->setObjectName(QStringLiteral("generate"));
    m_generate->setToolTip(tr("Generate using the current context and provider"));
    m_generate->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Cancel and Generate share their look. refresh shows exactly one of them: Cancel while busy,
    // Generate otherwise.
    for (QToolButton* button : {m_cancel, m_generate}) {
        button->setAutoRaise(true);
        button->setFont(actionFont);
        button->setCursor(Qt::PointingHandCursor);
        button->setIconSize(QSize(14, 14));
    }
    m_copy = new QPushButton(this);
    m_copy->setObjectName(QStringLiteral("copy"));
    m_copy->setFont(actionFont);
    m_copy->setMinimumWidth(105);
    m_copy->setIconSize(QSize(15, 15));
    m_copy->setCursor(Qt::PointingHandCursor);
    // Turns off the default-button behaviour a QPushButton can take on inside a dialog, so Return
    // does not trigger a copy.
    m_copy->setAutoDefault(false);
    // The shortcut itself belongs to the main menu's Copy Alt Text command.
    m_copy->setToolTip(tr("Copy alt text (%1)")
                           .arg(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C).toString(QKeySequence::NativeText)));
    actions->addWidget(m_cancel);
    actions->addWidget(m_generate);
    actions->addStretch();
    actions->addWidget(m_copy);
    layout->addLayout(actions);

    // Only the user's edits go back: the model's own texts reach the clipboard and the review as
    // the model holds them.
    connect(m_editor, &ModelTextEdit::edited, this, [this](const QString& text) { m_model.setAltText(text); });
    connect(m_explanationEditor, &ModelTextEdit::edited, this,
        [this](const QString& text) { m_model.setExplanation(text); });
    connect(m_copyExplanation, &QPushButton::clicked, this, [this] { m_model.copyExplanation(); });
    connect(m_undo, &QPushButton::clicked, this, [this] { m_model.undoReplacement(); });
    connect(m_cancel, &QToolButton::clicked, this, [this] { m_model.cancel(); });
    connect(m_generate, &QToolButton::clicked, this, [this] { m_model.generate(); });
    connect(m_copy, &QPushButton::clicked, this, [this] { m_model.copyToClipboard(); });
    // Opening the disclosure shows the explanation editor, its copy button and the note; closing
    // it hides all three.
    connect(m_explanationDisclosure, &DisclosureButton::toggled, m_explanationContent, &QWidget::setVisible);

    // copiedChanged and explanationCopiedChanged are listed because the two copy buttons take
    // their "copied" wording from those flags. imageChanged decides whether Generate is enabled.
    for (auto signal : {&AppModel::busyChanged, &AppModel::altTextChanged, &AppModel::explanationChanged,
             &AppModel::outputIsDecorativeChanged, &AppModel::hasDescriptionChanged, &AppModel::undoDescriptionChanged,
             &AppModel::imageChanged, &AppModel::copiedChanged, &AppModel::explanationCopiedChanged})
        connect(&m_model, signal, this, &ResultSection::refresh);
    refresh();
}

void ResultSection::setReduceMotion(bool on)
{
    m_spinner->setReduceMotion(on);
}

void ResultSection::refresh()
{
    const QPalette colours = palette();
    // Icons are drawn at the widget's current device pixel ratio, read fresh on each refresh, so
    // they stay sharp after a move to a denser screen.
    const qreal ratio = devicePixelRatioF();
    const bool busy = m_model.busy();
    const QString& altText = m_model.altText();
    const QString& explanation = m_model.explanation();
    const bool decorative = m_model.isDecorative();

    // Header.
    ViewStyle::setForeground(m_caption, ViewStyle::secondary(colours));
    m_spinner->setVisible(busy);
    ViewStyle::setForeground(m_spinner, ViewStyle::secondary(colours));
    m_progress->setVisible(busy);
    ViewStyle::setForeground(m_progress, ViewStyle::secondary(colours));
    // The count is hidden while generating and for empty text, but its number is still updated. It
    // is passed as tr's n argument so a translation can choose the plural form.
    m_count->setVisible(!busy && !altText.isEmpty());
    m_count->setText(tr("%n characters", nullptr, int(Text::characterCount(altText))));
    ViewStyle::setForeground(m_count, ViewStyle::tertiary(colours));

    // Alt-text area.
    m_area->setCurrentWidget(decorative ? static_cast<QWidget*>(m_decorativeCard) : m_editorPanel);
    // The model's text is pushed in on every refresh. The edited connection in the constructor
    // carries only the user's typing back, so this does not loop into setAltText.
    m_editor->setModelText(altText);
    m_editor->setEnabled(!busy);
    // Shown only over an empty editor. The wording depends on busy, so during a generation it says
    // the image is being looked at instead of inviting a description.
    m_placeholder->setVisible(altText.isEmpty());
    m_placeholder->setText(busy
            ? tr("Taking a closer look at your image…")
            : tr("Your description will appear here.") + u'\n' + tr("Make it yours before you copy."));
    ViewStyle::setForeground(m_placeholder, ViewStyle::tertiary(colours));
    ViewStyle::setForeground(m_decorativeNote, ViewStyle::secondary(colours));

    // Explanation: closed again whenever it goes away.
    const bool hasExplanation = !explanation.isEmpty();
    // Unchecking emits toggled, which hides the content through the constructor's connection, so a
    // later explanation starts out collapsed.
    if (!hasExplanation && m_explanationDisclosure->isChecked())
        m_explanationDisclosure->setChecked(false);
    m_explanationGroup->setVisible(hasExplanation);
    ViewStyle::setForeground(m_explanationDisclosure, ViewStyle::primary(colours));
    m_explanationEditor->setModelText(explanation);
    m_explanationEditor->setEnabled(!busy);
    m_copyExplanation->setText(m_model.explanationCopied() ? tr("Explanation copied!") : tr("Copy explanation"));
    m_copyExplanation->setEnabled(!busy);
    ViewStyle::setForeground(m_explanationNote, ViewStyle::secondary(colours));

    // Shown only while the model holds an undoDescription. It stays visible but is disabled during
    // generation.
    m_undo->setVisible(m_model.undoDescription().has_value());
    m_undo->setEnabled(!busy);

    // Action row.
    m_cancel->setVisible(busy);
    m_generate->setVisible(!busy);
    // Reads Generate only when hasDescription is false and the alt text is empty. Any text, even
    // text typed by hand, switches it to Regenerate.
    m_generate->setText(!m_model.hasDescription() && altText.isEmpty() ? tr("Generate") : tr("Regenerate"));
    // Depends only on an image being loaded. busy needs no check because this button is hidden
    // while busy.
    m_generate->setEnabled(!m_model.image().isNull());
    for (QToolButton* button : {m_cancel, m_generate})
        ViewStyle::setForeground(button, ViewStyle::secondary(colours));
    m_generate->setIcon(ViewStyle::symbolIcon(QStringLiteral("arrow-clockwise"), ViewStyle::secondary(colours),
        ViewStyle::withAlpha(ViewStyle::secondary(colours), 0.5), 14, ratio));

    QString copyTitle;
    QString copySymbol = QStringLiteral("doc-on-doc");
    // Copied takes precedence: after a copy the button shows Copied! with a checkmark even for
    // decorative output. The decorative label appears only otherwise.
    if (m_model.copied()) {
        copyTitle = tr("Copied!");
        copySymbol = QStringLiteral("checkmark");
    } else if (decorative) {
        copyTitle = tr("Copy alt=\"\"");
    } else {
        copyTitle = tr("Copy alt text");
    }
    m_copy->setText(copyTitle);
    // Disabled during generation and whenever the model reports nothing to copy.
    m_copy->setEnabled(!busy && m_model.canCopy());
    m_copy->setIcon(ViewStyle::symbolIcon(copySymbol, Qt::white, ViewStyle::tertiary(colours), 15, ratio));
    ViewStyle::makeProminent(m_copy);
    ViewStyle::pad(m_copyExplanation);
    ViewStyle::pad(m_undo);
}

void ResultSection::changeEvent(QEvent* event)
{
    // Palette changes also arrive while the constructor is still building the children.
    if (m_copy && event->type() == QEvent::PaletteChange)
        refresh();
    QWidget::changeEvent(event);
}

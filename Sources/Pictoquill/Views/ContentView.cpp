/*
 * Builds the main window's content: a header, the drop zone, purpose guidance, the page-context
 * field, the result section, an error row and a privacy footer, stacked in a vertically scrolling
 * column. Model and settings signals funnel into refresh, which re-derives every text, colour and
 * pixmap from the model, the saved provider and the current palette. The description review sheet
 * and the empty-alt-text confirmation are window-modal dialogs parented to the top-level window,
 * and the view tracks and deletes them itself. Drags are accepted here for the whole window and
 * handed to the model on drop.
 */
#include "ContentView.h"

#include "AppModel.h"
#include "DescriptionReviewView.h"
#include "DropZone.h"
#include "PurposeGuidance.h"
#include "ReduceMotion.h"
#include "ResultSection.h"
#include "RoundedPanel.h"
#include "SettingsStore.h"
#include "ViewStyle.h"

#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The window takes file URLs first, then images; anything else is not offered a drop at all.
bool offersImage(const QMimeData* data)
{
    if (!data)
        return false;
    // Any URL is enough to accept the drag. Whether it points at an image is left to the model at
    // drop time, and the model can still refuse it.
    if (data->hasUrls())
        return true;
    const QStringList formats = data->formats();
    return std::any_of(formats.begin(), formats.end(),
        [](const QString& format) { return format.startsWith(QStringLiteral("image/")); });
}

QLabel* makeLabel(const QString& text, const QFont& font, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    // Plain text keeps a < or & in the string from being read as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

ContentView::ContentView(AppModel& model, SettingsStore& settings, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_settings(settings)
{
    setObjectName(QStringLiteral("contentView"));
    setMinimumSize(minimumWindowSize);
    setAcceptDrops(true);
    setBackgroundRole(QPalette::Window);
    // Without auto-fill, the Window role set above would not be painted behind the children.
    setAutoFillBackground(true);
    // The window's tint: selections, focus and checked controls follow the accent.
    QPalette tinted = palette();
    tinted.setColor(QPalette::Highlight, ViewStyle::accent());
    tinted.setColor(QPalette::HighlightedText, Qt::white);
    tinted.setColor(QPalette::Link, ViewStyle::accent());
    setPalette(tinted);

    m_desktopMotion = new ReduceMotion(this);
    // Read before the result section exists, so the section starts with the desktop's current
    // setting. Later changes arrive through setReduceMotion.
    m_reduceMotion = m_desktopMotion->isOn();
    connect(m_desktopMotion, &ReduceMotion::changed, this, &ContentView::setReduceMotion);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // A resizable widget with the horizontal bar off makes the column follow the viewport's width,
    // so the content only scrolls vertically.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setBackgroundRole(QPalette::Window);
    outer->addWidget(m_scroll);

    auto* column = new QWidget(m_scroll);
    column->setObjectName(QStringLiteral("column"));
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(28, 28, 28, 28);
    stack->setSpacing(18);

    m_dropZone = new DropZone(m_model, column);
    m_purposeGuidance = new PurposeGuidance(m_model, column);
    m_result = new ResultSection(m_model, column);
    m_result->setReduceMotion(m_reduceMotion);
    // The order of these additions is the top-to-bottom order on screen.
    stack->addWidget(makeHeader());
    stack->addWidget(m_dropZone);
    stack->addWidget(m_purposeGuidance);
    stack->addWidget(makePageContext());
    stack->addWidget(m_result);
    stack->addWidget(makeErrorRow());
    stack->addWidget(makeFooter());
    stack->addStretch();
    m_scroll->setWidget(column);

    // These connections need m_settingsButton, m_errorSettings and m_context, which the make
    // helpers above create, so they must come after the stack is built.
    connect(m_purposeGuidance, &PurposeGuidance::useEmptyAltTextRequested, this, &ContentView::askForDecorative);
    connect(m_settingsButton, &QToolButton::clicked, this, [this] { m_model.openSettings(); });
    connect(m_errorSettings, &QPushButton::clicked, this, [this] { m_model.openSettings(); });
    // textEdited fires only for the user's edits, not for the setText in refresh, so the model's
    // own value is never written back into it.
    connect(m_context, &QLineEdit::textEdited, this, [this](const QString& text) { m_model.setContext(text); });
    connect(m_context, &QLineEdit::returnPressed, this, &ContentView::contextReturnPressed);

    // All four signals run the same full refresh, which rebuilds everything regardless of which
    // one fired.
    for (auto signal : {&AppModel::contextChanged, &AppModel::purposeChanged, &AppModel::errorChanged,
             &AppModel::needsSettingsChanged})
        connect(&m_model, signal, this, &ContentView::refresh);
    connect(&m_model, &AppModel::reviewChanged, this, &ContentView::showReview);
    connect(&m_settings, &SettingsStore::providerChanged, this, &ContentView::refresh);
    refresh();
    // While the window is hidden this opens nothing; showEvent runs it again once the window is
    // shown.
    showReview();
}

ContentView::~ContentView()
{
    // The sheet and the confirmation call into the model; they go with the view.
    delete m_reviewSheet;
    delete m_confirmation;
}

QWidget* ContentView::makeHeader()
{
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);

    auto* badge = new RoundedPanel(
        14, [](const QPalette&) { return ViewStyle::withAlpha(ViewStyle::accent(), 0.09); }, header);
    badge->setFixedSize(48, 48);
    auto* badgeLayout = new QVBoxLayout(badge);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    // Its pixmap is set by refresh, which renders it at the current pixel ratio.
    m_badge = new QLabel(badge);
    m_badge->setAlignment(Qt::AlignCenter);
    badgeLayout->addWidget(m_badge);
    row->addWidget(badge);

    auto* titles = new QVBoxLayout();
    titles->setSpacing(3);
    auto* name = makeLabel(tr("Pictoquill"), ViewStyle::font(23, QFont::DemiBold), header);
    name->setObjectName(QStringLiteral("productName"));
    m_tagline = makeLabel(tr("Every image, in words."), ViewStyle::font(12), header);
    titles->addWidget(name);
    titles->addWidget(m_tagline);
    row->addLayout(titles);
    row->addStretch();

    m_settingsButton = new QToolButton(header);
    m_settingsButton->setObjectName(QStringLiteral("settingsButton"));
    m_settingsButton->setAutoRaise(true);
    m_settingsButton->setFixedSize(32, 32);
    m_settingsButton->setIconSize(QSize(20, 20));
    m_settingsButton->setCursor(Qt::PointingHandCursor);
    m_settingsButton->setAccessibleName(tr("Settings"));
    m_settingsButton->setToolTip(
        tr("Settings (%1)").arg(QKeySequence(Qt::CTRL | Qt::Key_Comma).toString(QKeySequence::NativeText)));
    row->addWidget(m_settingsButton);
    return header;
}

QWidget* ContentView::makePageContext()
{
    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("pageContext"));
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    auto* caption = new QHBoxLayout();
    QFont captionFont = ViewStyle::font(10, QFont::DemiBold);
    // 1.2 pixels of absolute letter spacing widen the capitalised caption.
    captionFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    m_contextCaption = makeLabel(tr("PAGE CONTEXT OR ACTION"), captionFont, section);
    m_contextOptional = makeLabel(tr("Optional"), ViewStyle::font(11), section);
    caption->addWidget(m_contextCaption);
    caption->addWidget(m_contextOptional);
    caption->addStretch();
    stack->addLayout(caption);

    auto* field = new RoundedPanel(10, &ViewStyle::textBackground, section);
    field->setStroke([](const QPalette& palette) { return ViewStyle::primaryAt(palette, 0.09); });
    auto* fieldLayout = new QVBoxLayout(field);
    fieldLayout->setContentsMargins(12, 12, 12, 12);
    m_context = new QLineEdit(field);
    m_context->setObjectName(QStringLiteral("contextField"));
    m_context->setFrame(false);
    m_context->setFont(ViewStyle::font(13));
    m_context->setAcceptDrops(false); // a drop over the field is the window's
    m_context->setAccessibleName(tr("Optional page purpose, action, or keywords"));
    fieldLayout->addWidget(m_context);
    stack->addWidget(field);
    return section;
}

QWidget* ContentView::makeErrorRow()
{
    m_errorRow = new RoundedPanel(
        10, [](const QPalette& palette) { return ViewStyle::withAlpha(ViewStyle::orange(palette), 0.07); }, this);
    m_errorRow->setObjectName(QStringLiteral("errorRow"));
    auto* row = new QHBoxLayout(m_errorRow);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(9);
    m_errorSymbol = new QLabel(m_errorRow);
    m_errorText = makeLabel(QString(), ViewStyle::font(12), m_errorRow);
    m_errorText->setObjectName(QStringLiteral("errorText"));
    m_errorText->setWordWrap(true);
    m_errorText->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_errorSettings = new QPushButton(tr("Settings"), m_errorRow);
    m_errorSettings->setObjectName(QStringLiteral("errorSettings"));
    m_errorSettings->setFont(ViewStyle::font(11));
    // Turning off auto-default keeps this button from becoming a default button when it takes
    // focus.
    m_errorSettings->setAutoDefault(false);
    ViewStyle::pad(m_errorSettings);
    row->addWidget(m_errorSymbol, 0, Qt::AlignTop);
    // Stretch 1 gives the text the spare width. Top alignment keeps the symbol and button level
    // with the text's first line when it wraps.
    row->addWidget(m_errorText, 1, Qt::AlignTop);
    row->addWidget(m_errorSettings, 0, Qt::AlignTop);
    return m_errorRow;
}

QWidget* ContentView::makeFooter()
{
    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("privacyFooter"));
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    m_footerSymbol = new QLabel(footer);
    // The footer's text and symbol are filled in by refresh from the saved provider.
    m_footerText = makeLabel(QString(), ViewStyle::font(10), footer);
    m_footerText->setObjectName(QStringLiteral("footerText"));
    m_footerMotto = makeLabel(tr("Made for clarity."), ViewStyle::font(10), footer);
    row->addWidget(m_footerSymbol);
    row->addWidget(m_footerText);
    row->addStretch();
    row->addWidget(m_footerMotto);
    return footer;
}

DescriptionReviewView* ContentView::reviewSheet() const
{
    return m_reviewSheet;
}

QMessageBox* ContentView::confirmation() const
{
    return m_confirmation;
}

bool ContentView::guidanceExpanded() const
{
    return m_purposeGuidance->expanded();
}

void ContentView::setReduceMotion(bool on)
{
    m_reduceMotion = on;
    // The stored value also decides whether setTargeted animates the drop zone.
    m_result->setReduceMotion(on);
}

void ContentView::refresh()
{
    const QPalette colours = palette();
    // Pixmaps below are rendered for the device pixel ratio current at this call.
    const qreal ratio = devicePixelRatioF();

    m_badge->setPixmap(ViewStyle::symbol(QStringLiteral("text-viewfinder"), ViewStyle::accent(), 28, ratio));
    ViewStyle::setForeground(m_tagline, ViewStyle::secondary(colours));
    m_settingsButton->setIcon(ViewStyle::symbolIcon(
        QStringLiteral("gearshape"), ViewStyle::secondary(colours), ViewStyle::tertiary(colours), 20, ratio));

    // Page context.
    ViewStyle::setForeground(m_contextCaption, ViewStyle::secondary(colours));
    ViewStyle::setForeground(m_contextOptional, ViewStyle::tertiary(colours));
    // Writing only when the text differs keeps setText from moving the cursor and clearing undo
    // while the user types.
    if (m_context->text() != m_model.context())
        m_context->setText(m_model.context());
    // The placeholder follows the purpose: functional images get an action example, and all others
    // get a page-topic example.
    m_context->setPlaceholderText(m_model.purpose() == ImagePurpose::functional
            ? tr("e.g. Opens the shop homepage")
            : tr("e.g. A travel guide to the Pacific Northwest"));
    QPalette field = m_context->palette();
    // A transparent base lets the rounded panel's fill show through the frameless field.
    field.setColor(QPalette::Base, Qt::transparent);
    field.setColor(QPalette::PlaceholderText, ViewStyle::tertiary(colours));
    m_context->setPalette(field);

    // Error row: the model's sentence as it is.
    const std::optional<QString>& error = m_model.error();
    // When there is no error, the row is hidden and its text and accessible name are emptied.
    m_errorRow->setVisible(error.has_value());
    m_errorText->setText(error.value_or(QString()));
    m_errorRow->setAccessibleName(error.value_or(QString()));
    m_errorSymbol->setPixmap(
        ViewStyle::symbol(QStringLiteral("exclamationmark-circle"), ViewStyle::orange(colours), 16, ratio));
    // The Settings button shows only when the model reports that settings are needed. It sits
    // inside the row, which shows only with an error.
    m_errorSettings->setVisible(m_model.needsSettings());

    // Footer: the saved provider.
    const Provider provider = m_settings.provider();
    // The local provider gets its own sentence. Any other provider is named through
    // provider.name().
    m_footerText->setText(provider == Provider::localQwen
            ? tr("Generated on your computer · No image uploads")
            : tr("Sent directly to %1 · No image history").arg(provider.name()));
    m_footerSymbol->setPixmap(
        ViewStyle::symbol(QStringLiteral("lock-shield"), ViewStyle::tertiary(colours), 12, ratio));
    for (QLabel* label : {m_footerText, m_footerMotto})
        ViewStyle::setForeground(label, ViewStyle::tertiary(colours));
}

void ContentView::showReview()
{
    const std::optional<DescriptionReview>& review = m_model.review();
    // When the review ends or its id changes, the current sheet is torn down before any new one
    // can open. A changed review therefore replaces the sheet rather than updating it.
    if (m_reviewSheet && (!review || review->id != m_reviewSheet->review().id)) {
        // The review ended (or is another one): this sheet goes without keeping anything again.
        DescriptionReviewView* sheet = m_reviewSheet;
        // The member is cleared before dismiss, so a call back into showReview during dismissal
        // sees no sheet. deleteLater then frees the sheet from the event loop.
        m_reviewSheet = nullptr;
        sheet->dismiss();
        sheet->deleteLater();
    }
    // A sheet belongs to its window: while the window is closed the review waits, and it opens
    // when the window is shown again.
    if (!review || m_reviewSheet || !window()->isVisible())
        return;
    m_reviewSheet = new DescriptionReviewView(
        *review, [this] { m_model.applyCandidate(); }, [this] { m_model.keepCurrent(); }, window());
    m_reviewSheet->setWindowModality(Qt::WindowModal);
    // Window modality with open() returns at once instead of blocking in a local event loop.
    m_reviewSheet->open();
}

void ContentView::askForDecorative()
{
    // While m_confirmation is set, a second request does not stack another box.
    if (m_confirmation)
        return;
    // Set before the box opens, so contextReturnPressed ignores Return while the box is up.
    m_confirmDecorative = true;
    auto* box = new QMessageBox(window());
    m_confirmation = box;
    box->setObjectName(QStringLiteral("decorativeConfirmation"));
    box->setWindowModality(Qt::WindowModal);
    box->setWindowTitle(tr("Use empty alt text?"));
    box->setText(tr("Use empty alt text?"));
    box->setInformativeText(tr("Only choose this when the image adds no information or function to the page. "
                               "Copy will give you alt=\"\". You can undo this replacement."));
    box->setIconPixmap(QIcon(QStringLiteral(":/AppIcon.svg")).pixmap(64, 64));
    QPushButton* use = box->addButton(tr("Use empty alt text"), QMessageBox::AcceptRole);
    use->setObjectName(QStringLiteral("useEmptyAltTextConfirm"));
    QPushButton* cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelEmptyAltText"));
    box->setDefaultButton(use);
    box->setEscapeButton(cancel);
    // finished fires for either button and for Escape. Only a click on use applies the empty alt
    // text.
    connect(box, &QMessageBox::finished, this, [this, box, use] {
        m_confirmDecorative = false;
        // deleteLater defers the deletion, so box is still valid for the clickedButton check just
        // below.
        box->deleteLater();
        if (box->clickedButton() == use)
            m_model.useDecorativeAltText();
    });
    box->open();
}

void ContentView::contextReturnPressed()
{
    // Return generates only when an image is ready and nothing else is asking for the user.
    if (m_model.image().isNull() || m_model.busy() || m_model.isDecorative() || m_model.review() || m_confirmDecorative)
        return;
    m_model.generate();
}

void ContentView::setTargeted(bool targeted)
{
    m_targeted = targeted;
    // The drop zone animates its highlight only when reduce motion is off.
    m_dropZone->setTargeted(targeted, !m_reduceMotion);
}

void ContentView::dragEnterEvent(QDragEnterEvent* event)
{
    if (!offersImage(event->mimeData())) {
        event->ignore();
        return;
    }
    // Qt delivers move and drop events only after the enter event is accepted. Ignoring it here
    // leaves the drop zone's highlight untouched.
    event->acceptProposedAction();
    setTargeted(true);
}

void ContentView::dragMoveEvent(QDragMoveEvent* event)
{
    if (offersImage(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void ContentView::dragLeaveEvent(QDragLeaveEvent* event)
{
    // Clears the highlight when the drag leaves without dropping.
    setTargeted(false);
    event->accept();
}

void ContentView::dropEvent(QDropEvent* event)
{
    // The highlight is cleared first, so it goes away even when the model refuses the data.
    setTargeted(false);
    if (m_model.drop(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void ContentView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // After the window itself is on screen, so the sheet opens over it.
    QMetaObject::invokeMethod(this, &ContentView::showReview, Qt::QueuedConnection);
}

void ContentView::changeEvent(QEvent* event)
{
    // Palette changes also arrive while the constructor is still building the children.
    if (m_footerMotto && event->type() == QEvent::PaletteChange)
        refresh();
    QWidget::changeEvent(event);
}

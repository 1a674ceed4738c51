/*
 * Builds the whole settings window and stands between staged edits and the stored settings. The
 * constructor builds a scrolling column of sections. The local-model, notification and reporting
 * rows are their own widgets; the provider, key, model, model-list, taskbar and bottom-bar parts
 * are built here. Every change calls render, which derives all widget state from fields such as
 * m_provider, m_model, m_keyDraft, m_error and m_saved. Edits are staged: appeared loads the
 * stored provider once per staging session, selectProvider loads per provider, and only save
 * writes through SettingsStore before load reads the stored values back. Background work answers
 * to two stop sources: m_lifetime ends with the view, and m_providerTask is replaced for each
 * provider task and stopped when the view hides.
 */
#include "SettingsView.h"

#include "Dock/TaskbarPresence.h"
#include "InstallationReporting.h"
#include "Keychain.h"
#include "LocalQwen.h"
#include "NetworkSession.h"
#include "PictoquillError.h"
#include "ReadyNotifications.h"
#include "ReduceMotion.h"
#include "SettingsLocalModelSection.h"
#include "SettingsNotificationSection.h"
#include "SettingsReportingSection.h"
#include "SettingsStore.h"
#include "SettingsTradeoffBox.h"
#include "Spinner.h"
#include "Text.h"
#include "ViewStyle.h"
#include "VisionModelCatalog.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>

namespace {

// The gap between the column's sections. SettingsReportingSection receives the same value.
constexpr int columnSpacing = 22;

// Returns a margin-free widget with a vertical layout and hands the layout back through the out
// parameter, so the caller can fill it and still return the widget. layout must not be null.
QWidget* stack(QWidget* parent, int spacing, QVBoxLayout** layout)
{
    auto* widget = new QWidget(parent);
    *layout = new QVBoxLayout(widget);
    (*layout)->setContentsMargins(0, 0, 0, 0);
    (*layout)->setSpacing(spacing);
    return widget;
}

// The platform's label beside a small icon, in one row.
QWidget* iconText(const QString& icon, const QColor& iconColour, QLabel* text, QWidget* parent)
{
    // text is reparented into the row, so callers may create it without a parent, as the key note
    // and the Saved label are.
    auto* widget = new QWidget(parent);
    auto* row = new QHBoxLayout(widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    row->addWidget(ViewStyle::symbolLabel(icon, iconColour, 13, widget));
    text->setParent(widget);
    row->addWidget(text);
    return widget;
}

} // namespace

// The production wiring. The function-local static keychain is one Keychain shared by every call,
// and it lives until the program exits.
SettingsView::Services SettingsView::Services::standard(SettingsStore& settings)
{
    static const Keychain keychain;
    return Services {settings, keychain, LocalQwen::shared(), ReadyNotifications::shared(),
        InstallationReporting::shared(), VisionModelCatalog::defaultBaseURL(),
        [](const QUrl& url) { QDesktopServices::openUrl(url); }, &SettingsView::screenVisibleHeight};
}

SettingsView::SettingsView(Services services, std::function<void()> close, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_close(std::move(close))
{
    // Hooks left empty fall back to the same defaults that standard uses, so a caller may supply
    // only the services it replaces.
    if (!m_services.openURL)
        m_services.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    if (!m_services.visibleScreenHeight)
        m_services.visibleScreenHeight = &SettingsView::screenVisibleHeight;
    if (m_services.catalogueBaseURL.isEmpty())
        m_services.catalogueBaseURL = VisionModelCatalog::defaultBaseURL();
    if (!m_services.canLeaveTaskbar)
        m_services.canLeaveTaskbar = &TaskbarPresence::sessionAllowsLeaving;

    // Highlight and Link take the accent colour for the whole view, so selections and link buttons
    // match the accent-coloured icons.
    QPalette tinted = palette();
    tinted.setColor(QPalette::Highlight, ViewStyle::accent());
    tinted.setColor(QPalette::Link, ViewStyle::accent());
    setPalette(tinted);

    // Read before the sections are built: buildModelListRow gives the spinner this initial value,
    // and later changes arrive through changed.
    m_desktopMotion = new ReduceMotion(this);
    m_reduceMotion = m_desktopMotion->isOn();
    connect(m_desktopMotion, &ReduceMotion::changed, this, &SettingsView::setReduceMotion);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(28, 28, 28, 28);
    outer->setSpacing(18);

    // The horizontal bar is off because eventFilter pins the column's width to the viewport's.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("settingsScrollArea"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* column = new QWidget(scroll);
    column->setObjectName(QStringLiteral("settingsColumn"));
    column->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto* columnLayout = new QVBoxLayout(column);
    // The 4-pixel right margin leaves a gap between the content and the vertical scroll bar.
    columnLayout->setContentsMargins(0, 0, 4, 0);
    columnLayout->setSpacing(columnSpacing);

    // The order in which widgets are added here is their on-screen order, top to bottom.
    columnLayout->addWidget(buildHeader());
    columnLayout->addWidget(buildProviderChoice());
    columnLayout->addWidget(new SettingsTradeoffBox(column));

    // The local section's model page is the localQwen provider's apiKeyURL.
    m_localSection = new SettingsLocalModelSection(
        m_services.local, Provider(Provider::localQwen).apiKeyURL(), m_services.openURL, column);
    connect(m_localSection, &SettingsLocalModelSection::removalRequested, this, &SettingsView::askToRemoveModel);
    columnLayout->addWidget(m_localSection);
    columnLayout->addWidget(buildKeySection());
    // render shows this note only for a cloud provider whose draft marks the key removed while its
    // text is empty.
    m_removalNote = ViewStyle::note(tr("This key will be removed when you save."), column);
    columnLayout->addWidget(m_removalNote);
    columnLayout->addWidget(buildModelSection());
    columnLayout->addWidget(buildModelListRow());

    auto* divider = new QFrame(column);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    QPalette dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::WindowText, ViewStyle::tertiary(palette()));
    divider->setPalette(dividerPalette);
    columnLayout->addWidget(divider);

    columnLayout->addWidget(buildDockSection());
    m_notificationSection = new SettingsNotificationSection(m_services.notifications, column);
    columnLayout->addWidget(m_notificationSection);
    m_reportingSection = new SettingsReportingSection(m_services.installationReporting, columnSpacing, column);
    columnLayout->addWidget(m_reportingSection);
    // Empty here; render fills it with the local or the cloud wording.
    m_privacyNote = ViewStyle::note(QString(), column);
    m_privacyNote->setObjectName(QStringLiteral("privacyNote"));
    columnLayout->addWidget(m_privacyNote);
    m_errorText = ViewStyle::errorLabel(column);
    m_errorText->setObjectName(QStringLiteral("errorText"));
    columnLayout->addWidget(m_errorText);
    // The stretch keeps the sections packed at the top when the viewport is taller than the
    // column.
    columnLayout->addStretch();

    scroll->setWidget(column);
    // The column follows the viewport's width, so long texts wrap instead of widening it.
    m_viewport = scroll->viewport();
    m_column = column;
    // On every viewport resize, eventFilter gives the column the viewport's width.
    m_viewport->installEventFilter(this);
    outer->addWidget(scroll, 1);
    outer->addWidget(buildBottomBar());

    // With WidgetWithChildrenShortcut, Escape and Return act only while focus is inside this view.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &SettingsView::done);
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* confirm = new QShortcut(QKeySequence(key), this);
        confirm->setContext(Qt::WidgetWithChildrenShortcut);
        // Return saves only when Save is enabled, so it follows canSave's rules instead of
        // bypassing them.
        connect(confirm, &QShortcut::activated, this, [this] {
            if (m_saveButton->isEnabled())
                save();
        });
    }

    // Each return to the application checks the notification status again, since the desktop's
    // settings may have changed meanwhile.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            applicationBecameActive();
    });
    // The taskbar setting and local readiness can change from outside this view, so each triggers
    // a full render.
    connect(&m_services.settings, &SettingsStore::hideDockIconChanged, this, &SettingsView::render);
    connect(&m_services.local, &LocalQwen::readyChanged, this, &SettingsView::render);

    // Scrolling the column over a picker must not change it, and Escape or Return in its open
    // list is the list's.
    for (QWidget* control : column->findChildren<QWidget*>()) {
        if (qobject_cast<QComboBox*>(control) || qobject_cast<QAbstractSpinBox*>(control)
            || qobject_cast<QAbstractSlider*>(control))
            ViewStyle::takeWheelOnlyWhenFocused(control);
        if (auto* picker = qobject_cast<QComboBox*>(control))
            ViewStyle::keepListKeysInList(picker);
    }

    // For example, a visible height of 900 gives 760, 600 gives 500, and 400 is raised to 420.
    setFixedSize(width, frameHeight(m_services.visibleScreenHeight(*this)));
    render();
}

SettingsView::~SettingsView()
{
    // Stopping both sources signals a refreshModels that is still fetching, since its stop tokens
    // come from these sources.
    m_lifetime.request_stop();
    m_providerTask.request_stop();
}

// No screen gives 760, and a non-finite height gives 420. Otherwise the result is the height minus
// 100, clamped to 420–760 and rounded: 1080 gives 760, 700 gives 600, 480 gives 420.
int SettingsView::frameHeight(std::optional<qreal> visibleHeight)
{
    if (!visibleHeight)
        return 760;
    if (!std::isfinite(*visibleHeight))
        return 420;
    return int(std::lround(std::min(std::max(*visibleHeight - 100, 420.0), 760.0)));
}

std::optional<qreal> SettingsView::screenVisibleHeight(const QWidget& widget)
{
    // Prefers the native window's screen, then the widget's, then the primary screen. It returns
    // nullopt only when none of them exists.
    QScreen* screen = widget.window()->windowHandle() ? widget.window()->windowHandle()->screen() : nullptr;
    if (!screen)
        screen = widget.screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return std::nullopt;
    return qreal(screen->availableGeometry().height());
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event)
{
    // Closing the window ends the staged edits; hiding it does not.
    if (watched == m_watchedWindow && event->type() == QEvent::Close)
        m_staging = false;
    if (watched == m_viewport && event->type() == QEvent::Resize)
        m_column->setFixedWidth(m_viewport->width());
    // Both checks only observe; the event always continues to the base handler.
    return QWidget::eventFilter(watched, event);
}

// Construction ----------------------------------------------------------------------------------

QWidget* SettingsView::buildHeader()
{
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(
        ViewStyle::symbolLabel(QStringLiteral("settings-slider-horizontal-3"), ViewStyle::accent(), 28, header));
    QVBoxLayout* texts = nullptr;
    QWidget* textStack = stack(header, 4, &texts);
    auto* title = new QLabel(tr("Make yourself at home."), textStack);
    QFont titleFont = ViewStyle::font(19, QFont::DemiBold);
    // The two listed families are tried first, and ViewStyle's family stays last as the fallback.
    titleFont.setFamilies({QStringLiteral("Nunito"), QStringLiteral("Ubuntu"), titleFont.family()});
    title->setFont(titleFont);
    texts->addWidget(title);
    auto* subtitle = new QLabel(tr("Connect your preferred image-capable model."), textStack);
    subtitle->setFont(ViewStyle::font(12));
    ViewStyle::setForeground(subtitle, ViewStyle::secondary(palette()));
    texts->addWidget(subtitle);
    row->addWidget(textStack, 1);
    return header;
}

QWidget* SettingsView::buildProviderChoice()
{
    QVBoxLayout* layout = nullptr;
    QWidget* section = stack(this, 8, &layout);
    layout->addWidget(ViewStyle::sectionTitle(tr("Provider"), section));

    auto* segments = new QWidget(section);
    segments->setObjectName(QStringLiteral("providerControl"));
    segments->setAccessibleName(tr("Provider"));
    auto* row = new QHBoxLayout(segments);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_providerGroup = new QButtonGroup(segments);
    m_providerGroup->setExclusive(true);
    const QString accent = ViewStyle::accent().name();
    const QString border = ViewStyle::tertiary(palette()).name(QColor::HexArgb);
    for (const Provider::Case value : Provider::allCases) {
        const Provider provider(value);
        auto* segment = new QPushButton(provider.name(), segments);
        segment->setCheckable(true);
        segment->setFont(ViewStyle::font(12));
        segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Only the first segment keeps its left border and rounds its left corners, and only the
        // last rounds its right corners. Adjacent segments therefore share one 1-pixel border; a
        // middle segment gets border-left none and radii of 0.
        const bool first = value == Provider::allCases.front();
        const bool last = value == Provider::allCases.back();
        segment->setStyleSheet(
            QStringLiteral("QPushButton { border: 1px solid %1; %2 padding: 4px 8px; background: transparent;"
                           " border-top-left-radius: %3px; border-bottom-left-radius: %3px;"
                           " border-top-right-radius: %4px; border-bottom-right-radius: %4px; }"
                           "QPushButton:checked { background: %5; color: white; border-color: %5; }")
                .arg(border, first ? QString() : QStringLiteral("border-left: none;"),
                    first ? QStringLiteral("6") : QStringLiteral("0"), last ? QStringLiteral("6") : QStringLiteral("0"),
                    accent));
        // The button id is the Provider::Case value as an int. render uses it to check the right
        // segment, and the idClicked handler casts it back.
        m_providerGroup->addButton(segment, int(value));
        row->addWidget(segment);
    }
    // idClicked follows user clicks only; render's setChecked does not emit it, so redrawing never
    // reselects a provider.
    connect(m_providerGroup, &QButtonGroup::idClicked, this,
        [this](int id) { selectProvider(Provider(Provider::Case(id))); });
    layout->addWidget(segments);
    return section;
}

QWidget* SettingsView::buildKeySection()
{
    QVBoxLayout* layout = nullptr;
    // Kept so render can hide the whole key section when the provider is local.
    m_keySection = stack(this, 8, &layout);

    auto* top = new QHBoxLayout();
    top->addWidget(ViewStyle::sectionTitle(tr("API key"), m_keySection));
    top->addStretch();
    m_keyLink = ViewStyle::linkButton(QString(), 11, m_keySection);
    m_keyLink->setIcon(ViewStyle::symbolIcon(QStringLiteral("settings-arrow-up-right"), ViewStyle::accent(),
        ViewStyle::tertiary(palette()), 11, devicePixelRatioF()));
    m_keyLink->setIconSize(QSize(11, 11));
    m_keyLink->setLayoutDirection(Qt::LeftToRight);
    top->addWidget(m_keyLink);
    layout->addLayout(top);

    m_keyField = new QLineEdit(m_keySection);
    m_keyField->setObjectName(QStringLiteral("apiKeyField"));
    m_keyField->setEchoMode(QLineEdit::Password);
    m_keyField->setFont(ViewStyle::font(12));
    layout->addWidget(m_keyField);
    // Why the key cannot be read or saved, where the user looks for it.
    m_keyErrorText = ViewStyle::errorLabel(m_keySection);
    m_keyErrorText->setObjectName(QStringLiteral("keyErrorText"));
    layout->addWidget(m_keyErrorText);

    auto* bottom = new QHBoxLayout();
    // Created without a parent; iconText reparents it into the row.
    QLabel* stored = ViewStyle::note(tr("Stored securely in your desktop’s keyring."), nullptr);
    stored->setWordWrap(false);
    bottom->addWidget(
        iconText(QStringLiteral("settings-lock-shield"), ViewStyle::secondary(palette()), stored, m_keySection));
    bottom->addStretch();
    m_removeKeyButton = ViewStyle::linkButton(tr("Remove key"), 11, m_keySection);
    bottom->addWidget(m_removeKeyButton);
    layout->addLayout(bottom);

    connect(m_keyLink, &QPushButton::clicked, this, [this] { m_services.openURL(m_provider.apiKeyURL()); });
    // textEdited fires only for the user's typing, so render's setText cannot loop back into the
    // draft. Emptying the field leaves m_saved as it was.
    connect(m_keyField, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_keyDraft.setValue(text);
        if (!text.isEmpty())
            m_saved = false;
        render();
    });
    // Only the draft changes here; the key is removed from storage when save writes the draft's
    // update.
    connect(m_removeKeyButton, &QPushButton::clicked, this, [this] {
        m_keyDraft.remove();
        m_saved = false;
        render();
    });
    return m_keySection;
}

QWidget* SettingsView::buildModelSection()
{
    QVBoxLayout* layout = nullptr;
    m_modelSection = stack(this, 8, &layout);
    layout->addWidget(ViewStyle::sectionTitle(tr("Vision model"), m_modelSection));

    m_modelPicker = new QComboBox(m_modelSection);
    m_modelPicker->setObjectName(QStringLiteral("modelPicker"));
    m_modelPicker->setAccessibleName(tr("Vision model"));
    m_modelPicker->setFont(ViewStyle::font(12));
    // The picker's width comes from 20 characters, not from the longest model name, so long IDs do
    // not widen the column.
    m_modelPicker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_modelPicker->setMinimumContentsLength(20);
    m_modelPicker->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(m_modelPicker);

    m_modelField = new QLineEdit(m_modelSection);
    m_modelField->setObjectName(QStringLiteral("modelField"));
    m_modelField->setPlaceholderText(tr("Model ID"));
    m_modelField->setAccessibleName(tr("Custom vision model ID"));
    m_modelField->setFont(ViewStyle::font(12));
    layout->addWidget(m_modelField);
    m_modelLabel = new QLabel(m_modelSection);
    m_modelLabel->setObjectName(QStringLiteral("modelLabel"));
    m_modelLabel->setTextFormat(Qt::PlainText);
    m_modelLabel->setFont(ViewStyle::monospaceFont(10));
    m_modelLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    ViewStyle::setForeground(m_modelLabel, ViewStyle::tertiary(palette()));
    layout->addWidget(m_modelLabel);

    auto* row = new QHBoxLayout();
    row->addWidget(ViewStyle::note(tr("Use a model that accepts image inputs."), m_modelSection), 1);
    QPushButton* useDefault = ViewStyle::linkButton(tr("Use default"), 11, m_modelSection);
    useDefault->setObjectName(QStringLiteral("useDefaultButton"));
    row->addWidget(useDefault);
    layout->addLayout(row);

    // Choosing the custom entry keeps m_model, so the field opens holding the current ID. Picking
    // the model that is already selected leaves Saved as it was.
    connect(m_modelPicker, &QComboBox::activated, this, [this](int index) {
        const QString tag = m_modelPicker->itemData(index).toString();
        m_customModel = tag == QLatin1String(customTag);
        if (!m_customModel && m_model != tag) {
            m_model = tag;
            m_saved = false;
        }
        render();
    });
    // Typing in the custom field sets m_model directly. Empty or blank text leaves Save disabled
    // through canSave.
    connect(m_modelField, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_model = text;
        m_saved = false;
        render();
    });
    // Leaves custom mode even if the default is not offered; modelChoices then appends it as an
    // extra entry.
    connect(useDefault, &QPushButton::clicked, this, [this] {
        m_model = m_provider.defaultModel();
        m_saved = false;
        m_customModel = false;
        render();
    });
    return m_modelSection;
}

QWidget* SettingsView::buildModelListRow()
{
    m_modelListRow = new QWidget(this);
    auto* row = new QHBoxLayout(m_modelListRow);
    row->setContentsMargins(0, 0, 0, 0);
    // The mini control size of a circular activity indicator.
    m_refreshIndicator = new Spinner(12, m_modelListRow);
    m_refreshIndicator->setObjectName(QStringLiteral("refreshIndicator"));
    m_refreshIndicator->setReduceMotion(m_reduceMotion);
    ViewStyle::setForeground(m_refreshIndicator, ViewStyle::secondary(palette()));
    row->addWidget(m_refreshIndicator);
    m_modelListText = ViewStyle::note(QString(), m_modelListRow);
    row->addWidget(m_modelListText, 1);
    m_refreshButton = ViewStyle::linkButton(tr("Refresh"), 11, m_modelListRow);
    m_refreshButton->setObjectName(QStringLiteral("refreshButton"));
    row->addWidget(m_refreshButton);
    // The button's task belongs to no provider: only the view's end stops it.
    connect(m_refreshButton, &QPushButton::clicked, this, [this] { refreshModels(m_lifetime.get_token()); });
    return m_modelListRow;
}

QWidget* SettingsView::buildDockSection()
{
    QVBoxLayout* layout = nullptr;
    QWidget* section = stack(this, 8, &layout);
    m_dockSwitch = new QCheckBox(tr("Hide Pictoquill from the task bar"), section);
    m_dockSwitch->setFont(ViewStyle::font(12));
    layout->addWidget(m_dockSwitch);
    layout->addWidget(
        ViewStyle::note(tr("Applies immediately. Pictoquill stays in the system tray: click it for Open, Settings, "
                           "and Quit. Open images with Pictoquill from your file manager to generate and copy."),
            section));
    // The setting is written at once, not at Save. The clicked signal keeps render's setChecked
    // from writing it back.
    connect(
        m_dockSwitch, &QCheckBox::clicked, this, [this](bool hidden) { m_services.settings.setHideDockIcon(hidden); });
    // Wayland keeps every window in the task bar: the switch keeps its value, for an X11 session,
    // and says why it does nothing here.
    if (!m_services.canLeaveTaskbar()) {
        m_dockSwitch->setEnabled(false);
        // The note is the last widget in the layout. It is replaced so the disabled switch
        // explains itself, and the cast skips the change if that item is not a QLabel.
        if (auto* note = qobject_cast<QLabel*>(layout->itemAt(layout->count() - 1)->widget()))
            note->setText(tr("This desktop doesn’t let applications leave the task bar."));
    }
    return section;
}

QWidget* SettingsView::buildBottomBar()
{
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    auto* savedText = new QLabel(tr("Saved"));
    savedText->setFont(ViewStyle::font(12));
    ViewStyle::setForeground(savedText, ViewStyle::green(palette()));
    // The icon-and-text row that render shows only while m_saved is true.
    m_savedLabel
        = iconText(QStringLiteral("settings-checkmark-circle-fill"), ViewStyle::green(palette()), savedText, bar);
    m_savedLabel->setObjectName(QStringLiteral("savedLabel"));
    row->addWidget(m_savedLabel);
    row->addStretch();
    m_doneButton = new QPushButton(tr("Done"), bar);
    m_doneButton->setObjectName(QStringLiteral("doneButton"));
    row->addWidget(m_doneButton);
    m_saveButton = new QPushButton(tr("Save"), bar);
    m_saveButton->setObjectName(QStringLiteral("saveButton"));
    ViewStyle::makeProminent(m_saveButton);
    row->addWidget(m_saveButton);
    connect(m_doneButton, &QPushButton::clicked, this, &SettingsView::done);
    connect(m_saveButton, &QPushButton::clicked, this, &SettingsView::save);
    return bar;
}

// Lifecycle -------------------------------------------------------------------------------------

void SettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // window. Only the application's own show requests refresh the view.
    if (event->spontaneous())
        return;
    // The filter follows the top-level window so eventFilter sees its Close. It moves if the view
    // now sits in a different window.
    if (m_watchedWindow != this->window()) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = this->window();
        m_watchedWindow->installEventFilter(this);
    }
    // UniqueConnection keeps repeated shows from connecting screenChanged more than once.
    // updateFrame then resizes the view for whichever screen the window moves to.
    if (QWindow* window = this->window()->windowHandle(); window && m_screen != window->screen()) {
        m_screen = window->screen();
        connect(window, &QWindow::screenChanged, this, &SettingsView::updateFrame, Qt::UniqueConnection);
    }
    updateFrame();
    appeared();
}

void SettingsView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous())
        return;
    // Stops the model-list fetch but keeps m_staging, so showing the view again resumes the same
    // edits.
    m_visible = false;
    cancelProviderTask();
}

void SettingsView::appeared()
{
    m_visible = true;
    // Only the first show after construction or a window Close loads the stored provider; later
    // shows keep the staged edits.
    if (!m_staging) {
        m_staging = true;
        m_provider = m_services.settings.provider();
        load();
    }
    // The notification status refresh and the provider task run on every show.
    m_services.notifications.refresh();
    startProviderTask();
    render();
}

void SettingsView::applicationBecameActive()
{
    m_services.notifications.refresh();
}

void SettingsView::setReduceMotion(bool on)
{
    m_reduceMotion = on;
    m_refreshIndicator->setReduceMotion(on);
}

void SettingsView::updateFrame()
{
    // Repeats the constructor's sizing for the current screen.
    setFixedSize(width, frameHeight(m_services.visibleScreenHeight(*this)));
}

void SettingsView::selectProvider(Provider provider)
{
    // Clicking the current provider only redraws, so its staged edits are kept.
    if (provider == m_provider) {
        render();
        return;
    }
    m_provider = provider;
    // Switching providers drops the old provider's unsaved model and key edits, because load reads
    // the new provider's stored values.
    load();
    // While the view is hidden no fetch starts; appeared starts it on the next show.
    if (m_visible)
        startProviderTask();
    render();
}

void SettingsView::startProviderTask()
{
    // The previous source is stopped before being replaced, so a late result for the previous
    // provider is discarded by refreshModels. Only openRouter has a task.
    cancelProviderTask();
    m_providerTask = std::stop_source();
    if (m_provider == Provider::openRouter)
        refreshModels(m_providerTask.get_token());
}

void SettingsView::cancelProviderTask()
{
    m_providerTask.request_stop();
}

// Load and save ---------------------------------------------------------------------------------

void SettingsView::load()
{
    m_model = m_services.settings.model(m_provider);
    m_error.reset();
    m_errorConcernsKey = false;
    m_saved = false;
    const QList<VisionModel> offered
        = m_provider == Provider::openRouter && !m_routerModels.isEmpty() ? m_routerModels : m_provider.visionModels();
    m_customModel = std::none_of(
        offered.begin(), offered.end(), [this](const VisionModel& model) { return model.id == m_model; });
    if (!m_provider.isLocal()) {
        try {
            m_keyDraft = APIKeyDraft(m_services.keychain.read(m_provider));
            m_keyReadable = true;
        } catch (const PictoquillError& failure) {
            m_keyDraft = APIKeyDraft();
            m_keyReadable = false;
            m_error = failure.description();
            m_errorConcernsKey = true;
        }
    } else {
        m_keyDraft = APIKeyDraft();
        m_keyReadable = true;
        // A local provider has no key; the controller is asked to refresh its state instead.
        m_services.local.refresh();
    }
}

void SettingsView::save()
{
    // A key that could never be sent in a header is refused before anything is written.
    if (std::optional<QString> problem = m_provider.isLocal() ? std::nullopt : m_keyDraft.problem()) {
        m_error = std::move(problem);
        m_errorConcernsKey = true;
        render();
        return;
    }
    try {
        m_services.settings.save(m_provider, m_model, m_keyDraft.update());
    } catch (const PictoquillError& failure) {
        m_error = failure.description();
        m_errorConcernsKey = false;
        render();
        return;
    }
    // load reads back what was stored and clears m_error and m_saved. Saved then shows only if the
    // key could be read back.
    load();
    m_saved = m_keyReadable;
    render();
}

bool SettingsView::canSave() const
{
    // A model of only spaces trims to empty, so Save stays disabled. A local provider also needs
    // the controller's meetsRequirements.
    if (!m_keyReadable || Text::trimmed(m_model).isEmpty())
        return false;
    return !m_provider.isLocal() || m_services.local.meetsRequirements();
}

void SettingsView::done()
{
    // Without an injected close, the top-level window is closed. eventFilter sees that Close and
    // ends the staged edits.
    if (m_close)
        m_close();
    else
        window()->close();
}

// The OpenRouter list ---------------------------------------------------------------------------

QList<VisionModel> SettingsView::modelChoices() const
{
    QList<VisionModel> choices;
    // The fetched list is capped at routerModelLimit entries. The built-in list is used for every
    // other provider and until a fetch succeeds.
    if (m_provider != Provider::openRouter || m_routerModels.isEmpty())
        choices = m_provider.visionModels();
    else
        choices = m_routerModels.first(std::min(m_routerModels.size(), routerModelLimit));
    const bool listed
        = std::any_of(choices.begin(), choices.end(), [this](const VisionModel& model) { return model.id == m_model; });
    // A chosen ID that is not listed gets its own entry, named by the ID, so the picker can still
    // select it; for example, a stored "a/b" that is missing from the list is appended as "a/b".
    if (!m_customModel && !m_model.isEmpty() && !listed)
        choices.append(VisionModel {m_model, m_model});
    return choices;
}

QCoro::Task<> SettingsView::refreshModels(std::stop_token stop)
{
    // Only one refresh runs at a time. A call made during a refresh returns at once, whatever its
    // stop token.
    if (m_refreshing)
        co_return;
    const QPointer<SettingsView> self(this);
    // After the await, a deleted view (self null) or a stopped lifetime returns before any member
    // is touched.
    const std::stop_token lifetime = m_lifetime.get_token();
    m_refreshing = true;
    render();

    // Deleted later: this frame may end inside one of the session's reply signals.
    const std::unique_ptr<QNetworkAccessManager, DeleteLater> session(makeEphemeralSession().release());
    const VisionModelCatalog catalog(*session, m_services.catalogueBaseURL);
    std::optional<QList<VisionModel>> models;
    try {
        models = co_await catalog.fetchOpenRouter(stop);
    } catch (...) {
        models.reset();
    }
    if (!self || lifetime.stop_requested())
        co_return;
    // A stopped task, after a provider switch or a hide, discards its result and notice. It still
    // clears m_refreshing so Refresh works again.
    if (!stop.stop_requested()) {
        if (models) {
            // The fetched list survives provider switches. load and modelChoices use it whenever
            // openRouter is selected.
            m_routerModels = std::move(*models);
            m_modelNotice = tr("Latest image-capable models, newest first.");
        } else {
            m_modelNotice = tr("Couldn’t refresh. Listed models and custom IDs still work.");
        }
    }
    m_refreshing = false;
    render();
}

// Removal ---------------------------------------------------------------------------------------

void SettingsView::askToRemoveModel()
{
    m_confirmRemoval = true;
    // The dialog is created once and reused, so its finished handler is connected only once.
    if (!m_removalConfirmation) {
        m_removalConfirmation = new QMessageBox(QMessageBox::Warning, tr("Remove the downloaded Qwen model?"),
            tr("Remove the downloaded Qwen model?"), QMessageBox::Cancel, this);
        m_removalConfirmation->setObjectName(QStringLiteral("removalConfirmation"));
        m_removalConfirmation->setInformativeText(
            tr("This frees about 5.8 GB. Your API providers and saved keys are kept."));
        QPushButton* remove = m_removalConfirmation->addButton(tr("Remove model"), QMessageBox::DestructiveRole);
        remove->setObjectName(QStringLiteral("removeModelButton"));
        m_removalConfirmation->setDefaultButton(QMessageBox::Cancel);
        // Window-modal: it blocks only this window.
        m_removalConfirmation->setWindowModality(Qt::WindowModal);
        connect(m_removalConfirmation, &QMessageBox::finished, this, [this] {
            // Confirmed only when the clicked button has the destructive role. Cancel, Escape or
            // closing the dialog keep the model.
            const bool confirmed = m_removalConfirmation->clickedButton()
                && m_removalConfirmation->buttonRole(m_removalConfirmation->clickedButton())
                    == QMessageBox::DestructiveRole;
            m_confirmRemoval = false;
            // The removal task is not awaited; render runs at once, and later readiness changes
            // arrive through readyChanged.
            if (confirmed)
                removeModel();
            render();
        });
    }
    // open returns immediately; the answer arrives through finished.
    m_removalConfirmation->open();
    render();
}

QCoro::Task<> SettingsView::removeModel()
{
    // The controller reports the outcome through its own notice.
    co_await m_services.local.remove();
}

// Rendering -------------------------------------------------------------------------------------

void SettingsView::render()
{
    const bool local = m_provider.isLocal();
    // Checking the segment that matches m_provider unchecks the others, since the group is
    // exclusive.
    if (QAbstractButton* segment = m_providerGroup->button(int(m_provider.value())))
        segment->setChecked(true);

    m_localSection->setVisible(local);
    m_keySection->setVisible(!local);
    m_modelSection->setVisible(!local);
    m_removalNote->setVisible(!local && m_keyDraft.removed() && m_keyDraft.value().isEmpty());
    m_modelListRow->setVisible(m_provider == Provider::openRouter);

    const QString name = m_provider.name();
    m_keyLink->setText(tr("Create %1 API key").arg(name));
    m_keyLink->setToolTip(tr("Create an API key on %1’s website").arg(name));
    m_keyField->setAccessibleName(tr("%1 API key").arg(name));
    m_keyField->setPlaceholderText(m_keyDraft.placeholder(m_provider));
    // The text is set only when it differs, so the cursor is not reset on every render while the
    // user types.
    if (m_keyField->text() != m_keyDraft.value())
        m_keyField->setText(m_keyDraft.value());
    m_keyField->setEnabled(m_keyReadable);
    // Remove key is shown only when the draft reports a stored key.
    m_removeKeyButton->setVisible(m_keyDraft.hasSavedKey());

    renderModelPicker();
    m_modelField->setVisible(m_customModel);
    m_modelLabel->setVisible(!m_customModel);
    if (m_modelField->text() != m_model)
        m_modelField->setText(m_model);
    m_modelLabel->setText(m_model);

    m_refreshIndicator->setVisible(m_refreshing);
    m_modelListText->setText(m_modelNotice.value_or(tr("Latest image-capable models, newest first.")));
    m_refreshButton->setEnabled(!m_refreshing);

    m_dockSwitch->setChecked(m_services.settings.hideDockIcon());

    m_privacyNote->setText(local ? tr("Qwen describes images entirely on your computer. Images and context are never "
                                      "uploaded. The initial model download contacts Hugging Face. Review "
                                      "descriptions for accuracy; smaller local models can miss details.")
                                 : tr("When you generate, the image and optional context are sent directly to your "
                                      "selected provider. Images are resized locally to 1,600 pixels and metadata is "
                                      "removed. Animated images use their first frame. Provider API charges apply."));
    // A key error shows under the key field, but only for a cloud provider; every other error goes
    // to the label at the column's end. For example, a failed keychain read appears under the key,
    // and a failed save at the end.
    const bool aboutKey = m_errorConcernsKey && !local;
    m_keyErrorText->setVisible(m_error.has_value() && aboutKey);
    m_keyErrorText->setText(aboutKey ? m_error.value_or(QString()) : QString());
    m_errorText->setVisible(m_error.has_value() && !aboutKey);
    m_errorText->setText(aboutKey ? QString() : m_error.value_or(QString()));

    m_savedLabel->setVisible(m_saved);
    // Recomputed on every render, so Save tracks the model text, key readability and local
    // readiness.
    m_saveButton->setEnabled(canSave());
}

void SettingsView::renderModelPicker()
{
    const QList<VisionModel> choices = modelChoices();
    // The list is rebuilt only when the choices change or the picker is empty. The blocker stops
    // clearing and adding items from emitting activated.
    if (choices != m_shownChoices || m_modelPicker->count() == 0) {
        const QSignalBlocker blocker(m_modelPicker);
        m_modelPicker->clear();
        for (const VisionModel& model : choices)
            m_modelPicker->addItem(model.name, model.id);
        // A separator and then the custom entry always come last.
        m_modelPicker->insertSeparator(m_modelPicker->count());
        m_modelPicker->addItem(tr("Custom model…"), QString::fromLatin1(customTag));
        m_shownChoices = choices;
    }
    const QString selection = m_customModel ? QString::fromLatin1(customTag) : m_model;
    // An empty model outside custom mode, or an ID missing from the picker, gives -1, which leaves
    // nothing selected.
    const int index = selection.isEmpty() ? -1 : m_modelPicker->findData(selection);
    if (m_modelPicker->currentIndex() != index) {
        const QSignalBlocker blocker(m_modelPicker);
        m_modelPicker->setCurrentIndex(index);
    }
}

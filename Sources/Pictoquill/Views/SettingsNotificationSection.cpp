/*
 * Builds the settings window's notification row and keeps it in step with a ReadyNotifications
 * object held by reference. The constructor lays out the status note, the Enable, Test and gear
 * buttons and a fixed-height result line. Enable and the gear call straight into the notifications
 * object. Test goes through sendTest, which marks a test as running and redraws before runTest
 * awaits the object's test. render works out every visible state from the object's status plus
 * m_notificationResult and m_testingNotification, so it can run any number of times and runs on
 * every statusChanged.
 */
#include "SettingsNotificationSection.h"

#include "ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

SettingsNotificationSection::SettingsNotificationSection(ReadyNotifications& notifications, QWidget* parent)
    : QWidget(parent)
    , m_notifications(notifications)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    auto* row = new QHBoxLayout();
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(6);
    titleRow->addWidget(ViewStyle::symbolLabel(QStringLiteral("settings-bell-badge"), ViewStyle::accent(), 14, this));
    titleRow->addWidget(ViewStyle::sectionTitle(tr("Background notifications"), this));
    titleRow->addStretch();
    texts->addLayout(titleRow);
    // Starts empty; the render call at the end of the constructor fills it. Word wrap is off, so
    // the status stays on one line.
    m_status = ViewStyle::note(QString(), this);
    m_status->setWordWrap(false);
    texts->addWidget(m_status);
    row->addLayout(texts, 1);

    // Enable and Test stand in the same place in the row. render shows Enable only while the
    // status is notRequested, and Test in every other status.
    m_enableButton = new QPushButton(tr("Enable"), this);
    ViewStyle::makeSmall(m_enableButton);
    ViewStyle::pad(m_enableButton);
    row->addWidget(m_enableButton);
    m_testButton = new QPushButton(tr("Test"), this);
    ViewStyle::makeSmall(m_testButton);
    ViewStyle::pad(m_testButton);
    row->addWidget(m_testButton);
    auto* gear = new QToolButton(this);
    gear->setObjectName(QStringLiteral("notificationSettingsButton"));
    gear->setAutoRaise(true);
    gear->setIcon(ViewStyle::symbolIcon(QStringLiteral("settings-gearshape"), ViewStyle::secondary(palette()),
        ViewStyle::tertiary(palette()), 16, devicePixelRatioF()));
    gear->setIconSize(QSize(16, 16));
    gear->setToolTip(tr("Open the desktop’s notification settings"));
    gear->setAccessibleName(tr("Open the desktop’s notification settings"));
    gear->setCursor(Qt::PointingHandCursor);
    row->addWidget(gear);
    layout->addLayout(row);

    // The fixed height keeps the section the same size when a test result replaces the default
    // explanation, whichever of the two wraps to more lines.
    m_result = ViewStyle::note(QString(), this);
    m_result->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    // 28 points hold two lines of the note on the reference platform; here two lines of its font.
    m_result->setFixedHeight(std::max(28, 2 * m_result->fontMetrics().lineSpacing()));
    layout->addWidget(m_result);

    // The outcome of the permission request is not awaited here. The row learns of it only through
    // statusChanged, which is connected below.
    connect(m_enableButton, &QPushButton::clicked, this, [this] { m_notifications.requestPermission(); });
    connect(m_testButton, &QPushButton::clicked, this, &SettingsNotificationSection::sendTest);
    connect(gear, &QToolButton::clicked, this, [this] { m_notifications.openSystemSettings(); });
    connect(&m_notifications, &ReadyNotifications::statusChanged, this, &SettingsNotificationSection::render);
    // First draw, so the labels are filled before any signal arrives.
    render();
}

// Maps each listed status to its sentence. Any value the switch does not list falls through to an
// empty QString.
QString SettingsNotificationSection::statusText(ReadyNotifications::Status status)
{
    using Status = ReadyNotifications::Status;
    switch (status) {
    case Status::checking:
        return tr("Checking notifications…");
    case Status::notRequested:
        return tr("Permission hasn’t been requested yet.");
    case Status::enabled:
        return tr("Desktop alerts are enabled.");
    case Status::disabled:
        return tr("No notification service is running on this desktop.");
    case Status::desktopDisabled:
        return tr("Pictoquill’s notifications are turned off in your desktop’s settings.");
    case Status::quiet:
        return tr("Notifications are delivered quietly.");
    }
    return QString();
}

void SettingsNotificationSection::sendTest()
{
    // Disabled before anything else happens, so a second press cannot start a second test.
    m_testingNotification = true;
    render();
    // The returned QCoro task is dropped, but the coroutine still runs to its end. It reports back
    // by setting the fields and calling render itself.
    runTest();
}

QCoro::Task<> SettingsNotificationSection::runTest()
{
    // The QPointer becomes null if the section is deleted while the test is awaited. The check
    // after co_await then returns before any member is touched.
    const QPointer<SettingsNotificationSection> self(this);
    // An empty optional means the test was sent. Otherwise it holds the text that describes the
    // failure.
    const std::optional<QString> failure = co_await m_notifications.test();
    if (!self)
        co_return;
    // Whichever text is stored here replaces the default explanation in render until the next test
    // finishes.
    m_notificationResult = failure.value_or(tr("Test sent. Do Not Disturb or screen sharing can hide banners."));
    // Clearing the flag enables Test again only if the status is still enabled.
    m_testingNotification = false;
    render();
}

void SettingsNotificationSection::render()
{
    // For example: enabled with no test running shows Test enabled; quiet shows Test disabled;
    // notRequested shows only Enable.
    const ReadyNotifications::Status status = m_notifications.status();
    m_status->setText(statusText(status));
    const bool notRequested = status == ReadyNotifications::Status::notRequested;
    m_enableButton->setVisible(notRequested);
    m_testButton->setVisible(!notRequested);
    m_testButton->setEnabled(!m_testingNotification && status == ReadyNotifications::Status::enabled);
    // Until a test has finished, m_notificationResult is empty and the line explains what
    // notifications are for.
    m_result->setText(m_notificationResult.value_or(
        tr("Each image opened with Pictoquill from the desktop sends an alt text preview, ready to paste.")));
}

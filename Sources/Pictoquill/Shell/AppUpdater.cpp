/*
 * Checks an update feed and shows the results in an UpdateDialog. Options left empty at
 * construction are filled from the build settings and default actions. start begins reporting and
 * then, if there is a feed, a repeating timer; the first start and each tick run a background
 * check when automatic checks are on, canCheckForUpdates allows it and the last check is at least
 * checkInterval old. runCheck awaits check, stores the check time in the settings, and shows the
 * dialog for background checks only when a newer release is found.
 */
#include "AppUpdater.h"

#include "BuildSettings.h"
#include "InstallationReporting.h"
#include "NetworkSession.h"
#include "PictoquillError.h"
#include "UpdateDialog.h"

#include <QAction>
#include <QDesktopServices>
#include <QMenu>

AppUpdater::AppUpdater(QSettings& defaults, Options options, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_options(std::move(options))
    , m_session(makeEphemeralSession())
{
    // Each empty option falls back to the build constants; StrictMode parsing rejects a malformed
    // feed string rather than repairing it.
    if (!m_options.feed)
        m_options.feed = QUrl(QString::fromUtf8(BuildSettings::updateFeedURL), QUrl::StrictMode);
    if (!m_options.currentBuild)
        m_options.currentBuild = InstallationReporting::buildNumber(QString::fromUtf8(BuildSettings::buildNumber));
    if (m_options.currentVersion.isEmpty())
        m_options.currentVersion = QString::fromUtf8(BuildSettings::version);
    if (!m_options.startReporting)
        m_options.startReporting = [] { InstallationReporting::shared().start(true); };
    if (!m_options.openURL)
        m_options.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    m_schedule.setInterval(m_options.scheduleTick);
    connect(&m_schedule, &QTimer::timeout, this, &AppUpdater::scheduledTick);
}

AppUpdater::~AppUpdater()
{
    // The stop is requested before anything else, so a check still awaiting resumes in runCheck,
    // sees the request and returns without touching members.
    m_lifetime.request_stop();
    delete m_dialog;
}

void AppUpdater::start()
{
    // Later calls do nothing, so reporting and the timer start once.
    if (m_started)
        return;
    m_started = true;
    m_options.startReporting();
    // Reporting has already started even when there is no feed; only the schedule and the first
    // check are skipped.
    if (!hasFeed())
        return;
    m_schedule.start();
    if (automaticallyChecksForUpdates() && canCheckForUpdates() && checkIsDue())
        checkForUpdatesInBackground();
}

void AppUpdater::addMenuItems(QMenu* menu)
{
    QAction* check = menu->addAction(QStringLiteral("Check for Updates…"));
    check->setEnabled(canCheckForUpdates());
    connect(check, &QAction::triggered, this, &AppUpdater::checkForUpdates);
    // The menu item is enabled and disabled as checks start and finish.
    connect(this, &AppUpdater::canCheckForUpdatesChanged, check, &QAction::setEnabled);

    QAction* automatic = menu->addAction(QStringLiteral("Automatically Check for Updates"));
    automatic->setCheckable(true);
    automatic->setEnabled(hasFeed());
    validateMenuItem(automatic);
    // The action flips the check mark itself; the setting decides it.
    connect(automatic, &QAction::triggered, this, [this, automatic] {
        toggleAutomaticChecks();
        validateMenuItem(automatic);
    });
    // The check mark is refreshed each time the menu opens, since the setting may have changed
    // elsewhere.
    connect(menu, &QMenu::aboutToShow, automatic, [this, automatic] { validateMenuItem(automatic); });
}

void AppUpdater::toggleAutomaticChecks()
{
    setAutomaticallyChecksForUpdates(!automaticallyChecksForUpdates());
}

bool AppUpdater::validateMenuItem(QAction* item) const
{
    item->setChecked(automaticallyChecksForUpdates());
    return hasFeed();
}

bool AppUpdater::automaticallyChecksForUpdates() const
{
    // When the key is absent, automatic checks are on.
    return m_defaults.value(QLatin1String(automaticChecksKey), true).toBool();
}

void AppUpdater::setAutomaticallyChecksForUpdates(bool on)
{
    m_defaults.setValue(QLatin1String(automaticChecksKey), on);
    // sync writes the choice to storage right away.
    m_defaults.sync();
}

void AppUpdater::checkForUpdates()
{
    if (!canCheckForUpdates())
        return;
    // The dialog appears in its checking state before the network request starts.
    showDialog()->showChecking();
    runCheck(true);
}

void AppUpdater::checkForUpdatesInBackground()
{
    if (!canCheckForUpdates())
        return;
    runCheck(false);
}

QCoro::Task<UpdateCheckResult> AppUpdater::check(std::stop_token stop)
{
    UpdateCheckResult result;
    if (!hasFeed()) {
        result.failure = QStringLiteral("This copy of Pictoquill has no update feed.");
        co_return result;
    }
    QNetworkRequest request(*m_options.feed);
    // For example "Pictoquill/<version> (<build>)".
    request.setHeader(QNetworkRequest::UserAgentHeader,
        QStringLiteral("Pictoquill/%1 (%2)").arg(m_options.currentVersion).arg(*m_options.currentBuild));
    HttpRequestOptions options;
    options.timeout = m_options.requestTimeout;
    options.followRedirects = true;
    // A body over this cap sets bodyTooLarge, which is reported as an unreadable feed.
    options.maximumBodyBytes = maximumFeedBytes;
    try {
        const HttpResponse response
            = co_await sendHttpRequest(*m_session, request, QByteArrayLiteral("GET"), {}, options, stop);
        // The status is checked before the size, so a 404 reports HTTP 404 even with an oversized
        // body.
        if (response.status != 200) {
            result.failure = QStringLiteral("Server returned HTTP %1.").arg(response.status);
            co_return result;
        }
        if (response.bodyTooLarge)
            throw PictoquillError(QStringLiteral("The update feed couldn’t be read. Try again later."));
        const std::optional<UpdateRelease> newer
            = UpdateFeed::newerRelease(UpdateFeed::parse(response.body), *m_options.currentBuild);
        // With no newer release, release stays empty and the kind is upToDate.
        result.kind = newer ? UpdateCheckResult::Kind::newer : UpdateCheckResult::Kind::upToDate;
        result.release = newer;
    } catch (const TransportError& error) {
        result.failure = error.timedOut()
            ? QStringLiteral("The update server took too long to answer. Try again later.")
            : QStringLiteral("Couldn’t reach the update server. Check your connection and try again.");
    } catch (const CancellationError& error) {
        result.failure = error.description();
    } catch (const DescribedError& error) {
        result.failure = error.description();
    }
    co_return result;
}

QCoro::Task<> AppUpdater::runCheck(bool userInitiated)
{
    setChecking(true);
    const std::stop_token stop = m_lifetime.get_token();
    const UpdateCheckResult result = co_await check(stop);
    // After the await, this object may have been destroyed; only the local token is read before
    // returning.
    if (stop.stop_requested())
        co_return; // this object is gone
    setChecking(false);
    // Failed checks count too: a feed that cannot be reached is tried again a day later, not
    // at every tick of the schedule.
    m_defaults.setValue(QLatin1String(lastCheckKey), now().toUTC());
    // A user-started check updates the dialog only if it still exists; closing the dialog deletes
    // it, so the result is then dropped.
    if (userInitiated) {
        if (m_dialog)
            dialog()->showResult(result);
    } else if (result.kind == UpdateCheckResult::Kind::newer) {
        showDialog()->showResult(result);
    }
    Q_EMIT checkFinished(result);
}

void AppUpdater::scheduledTick()
{
    if (automaticallyChecksForUpdates() && canCheckForUpdates() && checkIsDue())
        checkForUpdatesInBackground();
}

bool AppUpdater::checkIsDue() const
{
    const QDateTime last = m_defaults.value(QLatin1String(lastCheckKey)).toDateTime();
    // A last check in the future means the clock was turned back: check again.
    return !last.isValid() || last > now() || last.addSecs(std::chrono::seconds(checkInterval).count()) <= now();
}

QDateTime AppUpdater::now() const
{
    // An injected clock replaces the system time when one is given.
    return m_options.clock ? m_options.clock() : QDateTime::currentDateTimeUtc();
}

void AppUpdater::setChecking(bool checking)
{
    m_checking = checking;
    // The signal is sent on every call, even when the value repeats.
    Q_EMIT canCheckForUpdatesChanged(canCheckForUpdates());
}

UpdateDialog* AppUpdater::dialog() const
{
    return static_cast<UpdateDialog*>(m_dialog.data());
}

UpdateDialog* AppUpdater::showDialog()
{
    if (!m_dialog) {
        // The dialog has no parent; it is deleted on close, or by this object's destructor.
        m_dialog = new UpdateDialog(m_options.currentVersion, m_options.openURL);
        m_dialog->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_dialog->show();
    m_dialog->raise();
    m_dialog->activateWindow();
    return dialog();
}

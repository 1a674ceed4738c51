#pragma once

#include "UpdateFeed.h"

#include <QDateTime>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QAction;
class QMenu;
class QNetworkAccessManager;
class UpdateDialog;

// The outcome of one update check.
struct UpdateCheckResult
{
    enum class Kind { upToDate, newer, failed };
    Kind kind = Kind::failed;
    std::optional<UpdateRelease> release; // set for `newer`
    QString failure; // the sentence for `failed`
};

// What tests replace in the updater; the defaults are the build's own.
struct AppUpdaterOptions
{
    // None: the build's update feed. An empty address, like a build without a feed, means no
    // check can ever run.
    std::optional<QUrl> feed;
    // Compared with the builds in the feed; none: the build's own version and number.
    std::optional<qint64> currentBuild;
    QString currentVersion;
    // Runs once in `start()`; none: the shared installation reporter.
    std::function<void()> startReporting;
    // Opens a link in the user's browser; none: the desktop's handler.
    std::function<void(const QUrl&)> openURL;
    // The current moment; none: the system clock.
    std::function<QDateTime()> clock;
    // How often `start()`'s schedule asks whether a daily check is due.
    std::chrono::milliseconds scheduleTick {std::chrono::hours(1)};
    std::chrono::milliseconds requestTimeout {std::chrono::seconds(30)};
};

// Our small software-update checker and the two update items of the application menu and the
// tray menu. The feed is an appcast fetched from an address set when the application is built
// (none by default); a newer build is offered with its release notes and a Download button that
// opens the link in the browser. Installing is left to the user's package manager or the
// download page. Without a feed nothing is ever sent: both items are disabled and no check runs.
//
// Does nothing before `start()`. Main thread only.
class AppUpdater : public QObject
{
    Q_OBJECT

public:
    static constexpr char automaticChecksKey[] = "SUEnableAutomaticChecks";
    static constexpr char lastCheckKey[] = "SULastCheckTime";
    static constexpr std::chrono::hours checkInterval {24};
    static constexpr qint64 maximumFeedBytes = 4 * 1024 * 1024;

    using Options = AppUpdaterOptions;

    explicit AppUpdater(QSettings& defaults, Options options = {}, QObject* parent = nullptr);
    ~AppUpdater() override;

    // Runs once: starts installation reporting, then (with a feed) the daily schedule, and checks
    // in the background now when automatic checks are on and a check can start.
    void start();
    bool isStarted() const { return m_started; }

    // Appends "Check for Updates…" and "Automatically Check for Updates" to `menu`; the check
    // mark is refreshed each time the menu opens.
    void addMenuItems(QMenu* menu);
    void toggleAutomaticChecks();
    // Sets the item's check mark from the setting; enabled exactly when there is a feed.
    bool validateMenuItem(QAction* item) const;

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);
    // Whether the build has an update feed at all.
    bool hasFeed() const { return m_options.feed->isValid() && !m_options.feed->isEmpty(); }
    // False without a feed and while a check runs.
    bool canCheckForUpdates() const { return hasFeed() && !m_checking; }

    // The menu's check: shows the update dialog with progress and then the result.
    void checkForUpdates();
    // A silent check: shows the dialog only when a newer version is found.
    void checkForUpdatesInBackground();

    // Fetches and reads the feed. Never throws: a failure is a result.
    QCoro::Task<UpdateCheckResult> check(std::stop_token stop = {});

    // The dialog of the last check the user saw, while it is open.
    UpdateDialog* dialog() const;

Q_SIGNALS:
    void canCheckForUpdatesChanged(bool canCheck);
    void checkFinished(const UpdateCheckResult& result);

private:
    QCoro::Task<> runCheck(bool userInitiated);
    void scheduledTick();
    bool checkIsDue() const;
    QDateTime now() const;
    void setChecking(bool checking);
    UpdateDialog* showDialog();

    QSettings& m_defaults;
    Options m_options;
    std::unique_ptr<QNetworkAccessManager> m_session;
    QTimer m_schedule;
    QPointer<QDialog> m_dialog;
    std::stop_source m_lifetime;
    bool m_started = false;
    bool m_checking = false;
};

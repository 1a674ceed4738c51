#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

class SystemEvents;

// What tests replace besides the reporter's own constructor arguments.
struct InstallationReportingEnvironment
{
    // Empty: the reporting service's installations endpoint.
    QUrl endpoint;
    // The current moment for the day key; none means the system clock.
    std::function<QDateTime()> clock;
    std::chrono::milliseconds timerInterval {std::chrono::hours(6)};
    // Used by start(true) instead of the system's own events.
    SystemEvents* systemEvents = nullptr;
};

// Keeps an anonymous count of installed versions on the reporting service: a random token, the
// version and the build, at most once per New York calendar day for each version and build; when
// switched off, asks the service to delete that token's record. Once started it drives itself
// (at once, every six hours, when the network becomes usable, after waking) and retries failures
// with growing delays. Runs go strictly one after another, so two requests are never in flight.
// Lives on the main thread.
class InstallationReporting : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool needsRetry READ needsRetry NOTIFY needsRetryChanged)

public:
    using Clock = std::function<QDateTime()>;
    using Environment = InstallationReportingEnvironment;

    static constexpr char enabledKey[] = "installationReporting.enabled";
    static constexpr char tokenKey[] = "installationReporting.token";
    static constexpr char lastSuccessKey[] = "installationReporting.lastSuccess";
    // No bytes moving for this long ends a request.
    static constexpr std::chrono::milliseconds requestTimeout {std::chrono::seconds(60)};

    // Created on first use, on the main thread, with the application's settings and build.
    static InstallationReporting& shared();

    // Sends nothing and starts nothing. Each request goes over a connection of its own, with no
    // cookies, cache or header beyond the wire format's. An empty `retryDelays` becomes one
    // delay of 30 seconds.
    InstallationReporting(QSettings& defaults, QString version, qint64 build,
        std::vector<std::chrono::milliseconds> retryDelays, Environment environment = {}, QObject* parent = nullptr);
    ~InstallationReporting() override;

    // The reporting service's installations endpoint, from the build settings.
    static QUrl defaultEndpoint();
    // A bundle-style build string: decimal digits with an optional sign; anything else is 0.
    static qint64 buildNumber(QStringView text);
    // The calendar day of `moment` in New York (the system zone where that zone is unknown).
    static QString day(const QDateTime& moment);

    bool enabled() const noexcept { return m_enabled; }
    const QString& status() const noexcept { return m_status; }
    bool needsRetry() const noexcept { return m_needsRetry; }

    // Consecutive failures, capped at the number of delays, and the delay of the waiting retry.
    int failures() const noexcept { return m_failures; }
    std::optional<std::chrono::milliseconds> waitingRetryDelay() const;
    bool isStarted() const noexcept { return m_timer != nullptr; }

    // Starts once; a later call does nothing, whatever its argument.
    void start(bool observeSystemEvents);
    void setEnabled(bool enabled);
    void retryNow();

Q_SIGNALS:
    // Emitted on every assignment, also of an equal value.
    void enabledChanged(bool enabled);
    void statusChanged(const QString& status);
    void needsRetryChanged(bool needsRetry);

private:
    void enqueue();
    QCoro::Task<> drain();
    QCoro::Task<> reportNow();
    void scheduleRetry(const QString& reason);
    void cancelRetry();
    void onSystemEvent();

    void assignEnabled(bool value);
    void assignStatus(QString value);
    void assignNeedsRetry(bool value);

    bool m_enabled;
    QString m_status;
    bool m_needsRetry = false;

    QSettings& m_defaults;
    QString m_version;
    qint64 m_build;
    std::vector<std::chrono::milliseconds> m_retryDelays;
    int m_failures = 0;
    QTimer m_retryTimer;
    QTimer* m_timer = nullptr;
    QPointer<SystemEvents> m_systemEvents;
    std::unique_ptr<SystemEvents> m_ownSystemEvents;
    Environment m_environment;

    // Runs asked for and not yet begun; one coroutine works through them.
    int m_queuedRuns = 0;
    bool m_draining = false;
    // Stopped on destruction: aborts the request in flight, and nothing touches this object after.
    std::stop_source m_lifetime;
};

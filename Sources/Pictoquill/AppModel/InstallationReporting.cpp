/*
 * Counts this installation once per day with a service, keyed by a random token, or deletes that
 * count when reporting is switched off. Every trigger (start, the periodic timer, wake and network
 * events, the retry timer, setEnabled and retryNow) calls enqueue. enqueue counts a run, and one
 * drain coroutine works through the counted runs by awaiting reportNow one at a time. reportNow
 * reads the token and the last-success key from QSettings, sends a POST or a DELETE, and updates
 * settings only on HTTP 204; any other outcome goes to scheduleRetry, whose delays grow with each
 * failure. The stop token of m_lifetime lets a suspended run see that the object was destroyed.
 */
#include "InstallationReporting.h"

#include "BuildSettings.h"
#include "NetworkSession.h"
#include "SystemEvents/SystemEvents.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <limits>

namespace {

using namespace std::chrono_literals;

const QString waitingStatus = QStringLiteral("Waiting to report this version.");
const QString unavailableStatus = QStringLiteral("Version reporting is unavailable for this build.");
const QString reportedTodayStatus = QStringLiteral("This version has been reported today.");
const QString offStatus = QStringLiteral("Anonymous reporting is off.");
const QString reportingStatus = QStringLiteral("Reporting this version\u2026");
const QString removingStatus = QStringLiteral("Removing anonymous count\u2026");
const QString removedStatus = QStringLiteral("Anonymous count removed. Reporting is off.");
const QString connectFailure = QStringLiteral("Couldn\u2019t connect to the reporting service.");
const QString unexpectedResponse = QStringLiteral("Unexpected server response.");

// Sent as the only User-Agent on every request.
const QByteArray userAgent = "Pictoquill-VersionCount/1";

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

// A Boolean as QSettings gives it back: a bool, or its text in an INI file.
std::optional<bool> storedBool(const QVariant& value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == u"true")
            return true;
        if (text == u"false")
            return false;
    }
    // Any other value, including other strings or a missing key, gives nullopt so the caller's
    // default applies.
    return std::nullopt;
}

// Only a string counts; reportNow takes nullopt to mean that no token was stored.
std::optional<QString> storedString(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return std::nullopt;
}

} // namespace

InstallationReporting& InstallationReporting::shared()
{
    // Held by QPointer, so after the application object deletes the reporter, the next call builds
    // a new one instead of returning a dangling reference.
    static QPointer<InstallationReporting> instance;
    if (!instance) {
        auto defaults = std::make_unique<QSettings>(QStringLiteral("quintavell"), QStringLiteral("Pictoquill"));
        // The retry delays grow from 30 s to 2, 10 and 30 minutes; the empty Environment is filled
        // with defaults by the constructor.
        instance = new InstallationReporting(*defaults, QString::fromUtf8(BuildSettings::version),
            buildNumber(QString::fromUtf8(BuildSettings::buildNumber)), {30s, 120s, 600s, 1800s}, {},
            QCoreApplication::instance());
        // Deleted with the reporter, after it.
        defaults.release()->setParent(instance);
    }
    return *instance;
}

// Reporting counts as on when the stored switch is missing or unreadable.
InstallationReporting::InstallationReporting(QSettings& defaults, QString version, qint64 build,
    std::vector<std::chrono::milliseconds> retryDelays, Environment environment, QObject* parent)
    : QObject(parent)
    , m_enabled(storedBool(defaults.value(key(enabledKey))).value_or(true))
    , m_status(waitingStatus)
    , m_defaults(defaults)
    , m_version(std::move(version))
    , m_build(build)
    , m_retryDelays(std::move(retryDelays))
    , m_environment(std::move(environment))
{
    // scheduleRetry indexes size minus one, so it needs at least one delay.
    if (m_retryDelays.empty())
        m_retryDelays = {30s};
    if (m_environment.endpoint.isEmpty())
        m_environment.endpoint = defaultEndpoint();
    if (!m_environment.clock)
        m_environment.clock = [] { return QDateTime::currentDateTimeUtc(); };
    // May be null; start then creates and owns its own SystemEvents.
    m_systemEvents = m_environment.systemEvents;

    // Single-shot, so each failure arms exactly one retry; the next failure picks its own delay.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &InstallationReporting::enqueue);
}

InstallationReporting::~InstallationReporting()
{
    // A request in flight is aborted; the run it belongs to sees the stop and touches nothing more.
    m_lifetime.request_stop();
}

QUrl InstallationReporting::defaultEndpoint()
{
    QUrl url(QString::fromUtf8(BuildSettings::reportingBaseURL));
    QString path = url.path();
    // Trailing slashes are dropped, so a base path "/v1//" becomes "/v1/api/installations" rather
    // than "/v1///api/installations".
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + QStringLiteral("/api/installations"));
    return url;
}

// Accepts one optional sign and then decimal digits only. Empty input, a bare sign, any other
// character or overflow gives 0, which reportNow treats as unavailable: "-12" gives -12, while
// "12a" gives 0.
qint64 InstallationReporting::buildNumber(QStringView text)
{
    QStringView digits = text;
    bool negative = false;
    if (!digits.isEmpty() && (digits.front() == u'+' || digits.front() == u'-')) {
        negative = digits.front() == u'-';
        digits = digits.mid(1);
    }
    if (digits.isEmpty())
        return 0;
    qint64 value = 0;
    for (QChar digit : digits) {
        if (digit < u'0' || digit > u'9')
            return 0;
        const int place = digit.unicode() - u'0';
        // Too large to be a number is not a number either.
        if (value > (std::numeric_limits<qint64>::max() - place) / 10)
            return 0;
        value = value * 10 + place;
    }
    return negative ? -value : value;
}

QString InstallationReporting::day(const QDateTime& moment)
{
    // The day boundary follows this zone, or the system zone when the zone database lacks it.
    QTimeZone zone(QByteArrayLiteral("America/New_York"));
    if (!zone.isValid())
        zone = QTimeZone::systemTimeZone();
    // The C locale keeps the key's digits and format the same whatever the user's locale is.
    return QLocale::c().toString(moment.toTimeZone(zone), u"yyyy-MM-dd");
}

// nullopt while no retry is armed; otherwise the delay the retry timer was last started with.
std::optional<std::chrono::milliseconds> InstallationReporting::waitingRetryDelay() const
{
    if (!m_retryTimer.isActive())
        return std::nullopt;
    return m_retryTimer.intervalAsDuration();
}

void InstallationReporting::start(bool observeSystemEvents)
{
    // A second call does nothing, because m_timer is set only here.
    if (m_timer)
        return;
    // Reports at once, then again every timerInterval.
    enqueue();

    m_timer = new QTimer(this);
    m_timer->setInterval(m_environment.timerInterval);
    connect(m_timer, &QTimer::timeout, this, &InstallationReporting::enqueue);
    m_timer->start();

    if (!observeSystemEvents)
        return;
    if (!m_systemEvents) {
        m_ownSystemEvents = std::make_unique<SystemEvents>();
        m_ownSystemEvents->observeSystem();
        m_systemEvents = m_ownSystemEvents.get();
    }
    connect(m_systemEvents, &SystemEvents::networkBecameUsable, this, &InstallationReporting::onSystemEvent);
    connect(m_systemEvents, &SystemEvents::didWake, this, &InstallationReporting::onSystemEvent);
}

// The switch is persisted so the next construction starts with it; the queued run sends a POST or
// a DELETE to match.
void InstallationReporting::setEnabled(bool enabled)
{
    assignEnabled(enabled);
    m_defaults.setValue(key(enabledKey), enabled);
    m_defaults.sync();
    enqueue();
}

void InstallationReporting::retryNow()
{
    // The armed retry is dropped because this run replaces it; a failure arms a new one.
    cancelRetry();
    enqueue();
}

void InstallationReporting::onSystemEvent()
{
    cancelRetry();
    enqueue();
}

void InstallationReporting::cancelRetry()
{
    m_retryTimer.stop();
}

void InstallationReporting::enqueue()
{
    // Every trigger adds one run; one coroutine works through them in order.
    ++m_queuedRuns;
    // While a drain is running, its loop picks up the new count.
    if (!m_draining)
        drain();
}

QCoro::Task<> InstallationReporting::drain()
{
    // Captured before any await, so that it can still be checked after the object is gone.
    const std::stop_token alive = m_lifetime.get_token();
    m_draining = true;
    while (m_queuedRuns > 0) {
        --m_queuedRuns;
        co_await reportNow();
        // After destruction the loop stops at once and touches no member.
        if (alive.stop_requested())
            co_return;
    }
    m_draining = false;
}

QCoro::Task<> InstallationReporting::reportNow()
{
    const std::stop_token alive = m_lifetime.get_token();
    cancelRetry();

    std::optional<QString> token = storedString(m_defaults.value(key(tokenKey)));
    // With version "1.2" and build 34 this is "<day>/1.2/34", so a new version or build reports
    // again on the same day.
    const QString dayKey = day(m_environment.clock()) + u'/' + m_version + u'/' + QString::number(m_build);
    // This value decides the request and what its success means, even if the switch moves meanwhile.
    const bool enabled = m_enabled;

    QJsonObject body;
    QByteArray verb;
    if (enabled) {
        // A build of 0 or below comes from a build number that did not parse.
        if (m_build <= 0 || m_version.isEmpty()) {
            assignStatus(unavailableStatus);
            co_return;
        }
        // This day, version and build were already counted, so no request is sent.
        if (storedString(m_defaults.value(key(lastSuccessKey))) == dayKey) {
            assignStatus(reportedTodayStatus);
            assignNeedsRetry(false);
            co_return;
        }
        if (!token) {
            // Stored before the request, so a failed first report can still be removed later.
            token = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
            m_defaults.setValue(key(tokenKey), *token);
            m_defaults.sync();
        }
        verb = "POST";
        body = {{QStringLiteral("token"), *token}, {QStringLiteral("version"), m_version},
            {QStringLiteral("build"), m_build}};
    } else {
        // Off with no token means there is no count left to remove.
        if (!token) {
            assignStatus(offStatus);
            assignNeedsRetry(false);
            co_return;
        }
        verb = "DELETE";
        body = {{QStringLiteral("token"), *token}};
    }

    // The wire format's two header fields and nothing else: no locale, no encodings, no cookies.
    const QList<QPair<QByteArray, QByteArray>> headers
        = {{"Content-Type", "application/json"}, {"User-Agent", userAgent}};

    assignStatus(enabled ? reportingStatus : removingStatus);

    int status = -1;
    try {
        const HttpResponse response = co_await sendBareHttpRequest(m_environment.endpoint, verb, headers,
            QJsonDocument(body).toJson(QJsonDocument::Compact), requestTimeout, alive);
        status = response.status;
    } catch (const std::exception&) {
        // Transport failure or time-out; handled below once it is clear this object still exists.
    }
    if (alive.stop_requested())
        co_return;

    // -1 means the request threw; a status of 0 is treated as an unexpected reply; any other code
    // except 204 is reported as it stands.
    if (status < 0) {
        scheduleRetry(connectFailure);
        co_return;
    }
    if (status == 0) {
        scheduleRetry(unexpectedResponse);
        co_return;
    }
    if (status != 204) {
        scheduleRetry(QStringLiteral("Server returned HTTP %1.").arg(status));
        co_return;
    }

    // Resets the escalation, so the next failure waits the first delay again.
    m_failures = 0;
    assignNeedsRetry(false);
    if (enabled) {
        m_defaults.setValue(key(lastSuccessKey), dayKey);
        m_defaults.sync();
        assignStatus(reportedTodayStatus);
    } else {
        // Both keys go, so turning reporting back on creates a new token and reports again even on
        // the same day.
        m_defaults.remove(key(tokenKey));
        m_defaults.remove(key(lastSuccessKey));
        m_defaults.sync();
        assignStatus(removedStatus);
    }
}

void InstallationReporting::scheduleRetry(const QString& reason)
{
    const int count = int(m_retryDelays.size());
    // With four delays, failures 0 to 3 wait 30 s, 120 s, 600 s and 1800 s; every later failure
    // stays at 1800 s, because m_failures is capped at the count.
    const std::chrono::milliseconds delay = m_retryDelays[std::size_t(std::min(m_failures, count - 1))];
    m_failures = std::min(m_failures + 1, count);
    assignNeedsRetry(true);
    // Reads the current switch, which may differ from the one the failed run used.
    const QString pending
        = m_enabled ? QStringLiteral("Version report pending.") : QStringLiteral("Count removal pending.");
    assignStatus(pending + u' ' + reason + QStringLiteral(" Retrying automatically."));
    m_retryTimer.start(delay);
}

void InstallationReporting::assignEnabled(bool value)
{
    // Like the other assignments, this emits even when the value is unchanged.
    m_enabled = value;
    Q_EMIT enabledChanged(m_enabled);
}

void InstallationReporting::assignStatus(QString value)
{
    m_status = std::move(value);
    Q_EMIT statusChanged(m_status);
}

void InstallationReporting::assignNeedsRetry(bool value)
{
    m_needsRetry = value;
    Q_EMIT needsRetryChanged(m_needsRetry);
}

/*
 * Checks a reporter that posts an anonymous token, version and build to an HTTP endpoint at most
 * once per calendar day, retries failures on a back-off list, and sends a DELETE with the token
 * when switched off. Each fixture test builds reporters through make() against a fresh INI file, a
 * local TestHttpServer, an injected clock read from m_now and a SystemEvents instance. A run
 * starts from start(), retryNow(), setEnabled(), a timer tick or an observed system event. While a
 * run is in flight its status ends with an ellipsis, so settle() waits for that mark to disappear
 * before checking requests and stored keys.
 */
#include "InstallationReporting.h"
#include "NetworkSession.h"
#include "SystemEvents/SystemEvents.h"

#include "CoroutineTest.h"
#include "TestHttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

namespace {

// Status shown both after a successful post and when a later run finds the current day, version
// and build already stored as reported.
const QString reportedToday = QStringLiteral("This version has been reported today.");
// Default back-off list; the back-off test shows the n-th waiting retry uses entry n, and the last
// entry repeats once the list runs out.
const std::vector<std::chrono::milliseconds> standardDelays {30s, 120s, 600s, 1800s};

// Builds UTC moments so the expected days do not depend on the time zone of the machine running
// the tests.
QDateTime utc(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), QTimeZone::utc());
}

// A body that is not a JSON object yields an empty object here, so size and value checks fail
// rather than crash.
QJsonObject bodyOf(const RecordedRequest& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Answers each request with the next status of the list, the last one from then on.
void answerInTurn(TestHttpServer& server, QList<int> statuses)
{
    // Held by shared_ptr so the counter lives as long as the handler copy stored in the server;
    // fetch_add gives each call its own index.
    auto served = std::make_shared<std::atomic<int>>(0);
    server.setHandler([statuses, served](const RecordedRequest&) {
        // With {500, 204}: call 0 gets 500, call 1 gets 204, and call 2 gets min(2, 1) = 1, so 204
        // again.
        const int index = std::min<int>(served->fetch_add(1), int(statuses.size()) - 1);
        return ScriptedResponse::text(statuses[index], QByteArray());
    });
}

class TestInstallationReporting : public testing::Test
{
protected:
    // A fresh temporary directory per test keeps tokens, the switch and the last success from
    // leaking between tests; the ASSERT stops the test if it cannot be created.
    void SetUp() override
    {
        ASSERT_TRUE(m_directory.isValid());
        m_settings
            = std::make_unique<QSettings>(m_directory.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    }

    // The clock lambda reads m_now through this on every call, so a test that moves m_now changes
    // what the reporter's next run sees.
    std::unique_ptr<InstallationReporting> make(QString version = QStringLiteral("1.4"), qint64 build = 57,
        std::vector<std::chrono::milliseconds> delays = standardDelays)
    {
        InstallationReporting::Environment environment;
        environment.endpoint = m_server.url(QStringLiteral("/api/installations"));
        environment.clock = [this] { return m_now; };
        environment.systemEvents = &m_events;
        auto reporter = std::make_unique<InstallationReporting>(
            *m_settings, std::move(version), build, std::move(delays), environment);
        // Counts every statusChanged emission, including ones that repeat the same text; using the
        // reporter as context drops the connection when it is destroyed.
        QObject::connect(reporter.get(), &InstallationReporting::statusChanged, reporter.get(),
            [this](const QString&) { ++m_statusAssignments; });
        return reporter;
    }

    // Runs that need no request end before the trigger returns; the others end here.
    static bool settle(const InstallationReporting& reporter)
    {
        // In-flight statuses end with U+2026, the horizontal ellipsis, as in "Reporting this
        // version…" and "Removing anonymous count…".
        return waitUntil([&] { return !reporter.status().endsWith(u'\u2026'); });
    }

    QString stored(const char* key) const { return m_settings->value(QString::fromLatin1(key)).toString(); }
    bool has(const char* key) const { return m_settings->contains(QString::fromLatin1(key)); }

    QTemporaryDir m_directory;
    std::unique_ptr<QSettings> m_settings;
    TestHttpServer m_server;
    SystemEvents m_events;
    // 16:00 UTC is 12:00 in New York under UTC−4, far from either day boundary, so runs in most
    // tests fall on one day.
    QDateTime m_now = utc(2026, 3, 14, 16, 0, 0);
    // Shared by every reporter that make() returns, so a test that makes two reporters sees both
    // counted.
    int m_statusAssignments = 0;
};

} // namespace

TEST(TestInstallationReportingValues, dayIsNewYorksCalendarDay)
{
    struct Row
    {
        QDateTime moment;
        const char* day;
    };
    // Each pair straddles New York midnight: 03:59:59 UTC at UTC−4 is 23:59:59 of the previous
    // day, and 04:00:00 is 00:00:00. The Tokyo row is 01:30 at UTC+9, which is 16:30 UTC and 12:30
    // in New York, still the previous day.
    const Row rows[] = {
        // Eastern daylight time, UTC−4.
        {utc(2026, 3, 14, 3, 59, 59), "2026-03-13"},
        {utc(2026, 3, 14, 4, 0, 0), "2026-03-14"},
        // Eastern standard time, UTC−5.
        {utc(2026, 1, 1, 4, 59, 59), "2025-12-31"},
        {utc(2026, 1, 1, 5, 0, 0), "2026-01-01"},
        {QDateTime(QDate(2026, 7, 2), QTime(1, 30), QTimeZone("Asia/Tokyo")), "2026-07-01"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(InstallationReporting::day(row.moment), QString::fromLatin1(row.day)) << row.day;
}

TEST(TestInstallationReportingValues, buildNumbers)
{
    struct Row
    {
        const char* text;
        qint64 build;
    };
    // A single leading sign and leading zeros are accepted; empty text, a lone sign, surrounding
    // spaces, decimals and letters give 0. 9223372036854775807 is the largest qint64, so one more
    // overflows and also gives 0, as does the final non-ASCII row.
    const Row rows[] = {{"57", 57}, {"+57", 57}, {"-3", -3}, {"007", 7}, {"", 0}, {"5a", 0}, {"1.2", 0}, {" 5", 0},
        {"5 ", 0}, {"+", 0}, {"-", 0}, {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 0},
        {"\xD9\xA5", 0}};
    for (const Row& row : rows)
        EXPECT_EQ(InstallationReporting::buildNumber(QString::fromUtf8(row.text)), row.build) << row.text;
}

TEST(TestInstallationReportingValues, endpointIsTheReportingServicesInstallations)
{
    // Only the scheme, the path and a non-empty host are pinned, so the host itself can change
    // without breaking this check.
    const QUrl endpoint = InstallationReporting::defaultEndpoint();
    EXPECT_EQ(endpoint.scheme(), QStringLiteral("https"));
    EXPECT_EQ(endpoint.path(), QStringLiteral("/api/installations"));
    EXPECT_FALSE(endpoint.host().isEmpty());
}

TEST_F(TestInstallationReporting, firstReportPostsOnceADay)
{
    m_server.respondWith(ScriptedResponse::text(204, QByteArray()));
    auto reporter = make();
    EXPECT_TRUE(reporter->enabled());
    EXPECT_EQ(reporter->status(), QStringLiteral("Waiting to report this version."));
    EXPECT_EQ(m_server.requestCount(), 0);

    // The status switches to the in-flight text before start() returns; the request itself
    // completes later, inside settle().
    reporter->start(false);
    EXPECT_EQ(reporter->status(), QStringLiteral("Reporting this version\u2026"));
    ASSERT_TRUE(settle(*reporter));
    EXPECT_EQ(reporter->status(), reportedToday);
    EXPECT_FALSE(reporter->needsRetry());

    ASSERT_EQ(m_server.requestCount(), 1);
    const RecordedRequest request = m_server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/installations");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Pictoquill-VersionCount/1");
    EXPECT_FALSE(request.hasHeader("Cookie"));
    EXPECT_FALSE(request.hasHeader("Authorization"));
    // No spaces means compact JSON, and the "build":57 match shows the build is sent as a JSON
    // number rather than a string.
    EXPECT_FALSE(request.body.contains(' '));
    EXPECT_TRUE(request.body.contains("\"build\":57"));
    const QJsonObject body = bodyOf(request);
    // Exactly token, version and build; anything more would widen what the report discloses.
    EXPECT_EQ(body.size(), 3);
    const QString token = body.value(QStringLiteral("token")).toString();
    // Matches a lowercase version-4 UUID without braces: the 4 fixes the version nibble and [89ab]
    // the variant bits.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
            .match(token)
            .hasMatch())
        << token.toStdString();
    EXPECT_EQ(body.value(QStringLiteral("version")).toString(), QStringLiteral("1.4"));
    EXPECT_EQ(stored(InstallationReporting::tokenKey), token);
    // The stored last success is day/version/build, and a run posts only when that triple differs
    // from the current one.
    EXPECT_EQ(stored(InstallationReporting::lastSuccessKey), QStringLiteral("2026-03-14/1.4/57"));

    // Another trigger the same day, and a relaunch, send nothing.
    const int before = m_statusAssignments;
    // A same-day trigger still emits statusChanged once, with unchanged text, and sends nothing.
    reporter->retryNow();
    EXPECT_EQ(m_statusAssignments, before + 1);
    EXPECT_EQ(reporter->status(), reportedToday);
    reporter.reset();
    // The relaunched reporter reads the stored last success from the same settings, so its first
    // run posts nothing.
    auto relaunched = make();
    relaunched->start(false);
    EXPECT_EQ(relaunched->status(), reportedToday);
    EXPECT_EQ(m_server.requestCount(), 1);
}

TEST_F(TestInstallationReporting, newYorkMidnightAndANewBuildReportAgainWithTheSameToken)
{
    m_server.respondWith(ScriptedResponse::text(204, QByteArray()));
    // 03:59:59 UTC is 23:59:59 of the previous New York day, which is why the stored key names the
    // 13th.
    m_now = utc(2026, 3, 14, 3, 59, 59);
    auto reporter = make();
    reporter->start(false);
    ASSERT_TRUE(settle(*reporter));
    EXPECT_EQ(stored(InstallationReporting::lastSuccessKey), QStringLiteral("2026-03-13/1.4/57"));

    // Midnight in New York, though not in UTC or in Tokyo.
    m_now = utc(2026, 3, 14, 4, 0, 0);
    reporter->retryNow();
    ASSERT_TRUE(settle(*reporter));
    EXPECT_EQ(stored(InstallationReporting::lastSuccessKey), QStringLiteral("2026-03-14/1.4/57"));

    // A second reporter on the same settings with build 58 no longer matches the stored triple, so
    // it posts again, reusing the stored token.
    auto newBuild = make(QStringLiteral("1.4"), 58);
    newBuild->retryNow();
    ASSERT_TRUE(settle(*newBuild));
    EXPECT_EQ(stored(InstallationReporting::lastSuccessKey), QStringLiteral("2026-03-14/1.4/58"));

    const QList<RecordedRequest> requests = m_server.requests();
    ASSERT_EQ(requests.size(), 3);
    const QString token = bodyOf(requests[0]).value(QStringLiteral("token")).toString();
    for (const RecordedRequest& request : requests)
        EXPECT_EQ(bodyOf(request).value(QStringLiteral("token")).toString(), token);
    EXPECT_EQ(bodyOf(requests[2]).value(QStringLiteral("build")).toInteger(), 58);
}

TEST_F(TestInstallationReporting, failuresAreTheirSentenceAndARetry)
{
    struct Row
    {
        int status;
        const char* sentence;
    };
    // Any status other than 204 counts as failure, even 200 and 201, and the code appears in the
    // sentence.
    const Row rows[] = {
        {200, "Version report pending. Server returned HTTP 200. Retrying automatically."},
        {201, "Version report pending. Server returned HTTP 201. Retrying automatically."},
        {500, "Version report pending. Server returned HTTP 500. Retrying automatically."},
        {404, "Version report pending. Server returned HTTP 404. Retrying automatically."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        m_server.respondWith(ScriptedResponse::text(row.status, "{}"));
        auto reporter = make();
        reporter->start(false);
        ASSERT_TRUE(settle(*reporter));
        EXPECT_EQ(reporter->status(), QString::fromUtf8(row.sentence));
        EXPECT_TRUE(reporter->needsRetry());
        EXPECT_EQ(reporter->failures(), 1);
        // The first failure waits on the first entry of the delay list.
        EXPECT_EQ(reporter->waitingRetryDelay(), std::optional<std::chrono::milliseconds>(30s));
        EXPECT_FALSE(has(InstallationReporting::lastSuccessKey));
        // The token was stored before the request and survives the failure.
        EXPECT_TRUE(has(InstallationReporting::tokenKey));
    }

    InstallationReporting::Environment environment;
    // Nothing listens on this port, so the connection is refused and the sentence names no HTTP
    // code.
    environment.endpoint = QUrl(QStringLiteral("http://127.0.0.1:%1/api/installations").arg(unusedLocalPort()));
    InstallationReporting refused(*m_settings, QStringLiteral("1.4"), 57, standardDelays, environment);
    refused.start(false);
    ASSERT_TRUE(settle(refused));
    EXPECT_EQ(refused.status(),
        QStringLiteral(
            "Version report pending. Couldn\u2019t connect to the reporting service. Retrying automatically."));
    EXPECT_TRUE(refused.needsRetry());
}

TEST_F(TestInstallationReporting, backOffGrowsToItsLastDelayAndASuccessStartsItAgain)
{
    m_server.respondWith(ScriptedResponse::text(503, QByteArray()));
    auto reporter = make();
    reporter->start(false);
    ASSERT_TRUE(settle(*reporter));
    std::vector<std::chrono::milliseconds> waited;
    // Five failed requests in all: the one from start() plus four from retryNow(), recording the
    // pending delay after each.
    for (int attempt = 0; attempt < 5; ++attempt) {
        ASSERT_TRUE(reporter->waitingRetryDelay().has_value());
        waited.push_back(*reporter->waitingRetryDelay());
        if (attempt < 4) {
            reporter->retryNow();
            ASSERT_TRUE(settle(*reporter));
        }
    }
    EXPECT_EQ(waited, (std::vector<std::chrono::milliseconds> {30s, 120s, 600s, 1800s, 1800s}));
    // Five failures yet 4: with four delays, failures() stops at the length of the list, as the
    // empty-list check (two failures, 1) also shows.
    EXPECT_EQ(reporter->failures(), 4);
    EXPECT_EQ(m_server.requestCount(), 5);

    m_server.respondWith(ScriptedResponse::text(204, QByteArray()));
    reporter->retryNow();
    ASSERT_TRUE(settle(*reporter));
    // A success resets the failure count and leaves no waiting retry.
    EXPECT_EQ(reporter->failures(), 0);
    EXPECT_FALSE(reporter->needsRetry());
    EXPECT_FALSE(reporter->waitingRetryDelay().has_value());

    // A new day makes the stored triple stale, and its first failure starts again at the first
    // delay.
    m_now = m_now.addDays(1);
    m_server.respondWith(ScriptedResponse::text(500, QByteArray()));
    reporter->retryNow();
    ASSERT_TRUE(settle(*reporter));
    EXPECT_EQ(reporter->waitingRetryDelay(), std::optional<std::chrono::milliseconds>(30s));
}

TEST_F(TestInstallationReporting, aRetryThatFallsDueRunsAgain)
{
    answerInTurn(m_server, {500, 204});
    // With a 1 ms delay, the retry after the first 500 falls due on its own and meets the 204.
    auto reporter = make(QStringLiteral("1.4"), 57, {1ms});
    reporter->start(false);
    EXPECT_TRUE(waitUntil([&] { return reporter->status() == reportedToday; }));
    EXPECT_EQ(m_server.requestCount(), 2);
    EXPECT_FALSE(reporter->needsRetry());
}

TEST_F(TestInstallationReporting, anEmptyDelayListIsThirtySeconds)
{
    m_server.respondWith(ScriptedResponse::text(500, QByteArray()));
    // An empty list acts as a single 30-second delay, so a second failure still waits 30 s.
    auto reporter = make(QStringLiteral("1.4"), 57, {});
    reporter->start(false);
    ASSERT_TRUE(settle(*reporter));
    reporter->retryNow();
    ASSERT_TRUE(settle(*reporter));
    EXPECT_EQ(reporter->waitingRetryDelay(), std::optional<std::chrono::milliseconds>(30s));
    EXPECT_EQ(reporter->failures(), 1);
}

TEST_F(TestInstallationReporting, switchingOffRemovesTheCountAndOnReportsAnew)
{
    m_server.respondWith(ScriptedResponse::text(204, QByteArray()));
    auto reporter = make();
    reporter->start(false);
    ASSERT_TRUE(settle(*reporter));
    const QString firstToken = stored(InstallationReporting::tokenKey);

    // Switching off sends a DELETE carrying the stored token, then removes the token and the last
    // success and stores false under enabledKey.
    reporter->setEnabled(false);
    EXPECT_FALSE(reporter->enabled());
    EXPECT_EQ(reporter->status(), QStringLiteral("Removing anonymous count\u2026"));
    ASSERT_TRUE(settle(*reporter));
    EXPECT_EQ(reporter->status(), QStringLiteral("Anonymous count removed. Reporting is off."));
    ASSERT_EQ(m_server.requestCount(), 2);
    const RecordedRequest removal = m_server.requests()[1];
    EXPECT_EQ(removal.method, "DELETE");
    EXPECT_EQ(removal.target, "/api/installations");
    EXPECT_EQ(removal.header("Content-Type"), "application/json");
    EXPECT_EQ(removal.header("User-Agent"), "Pictoquill-VersionCount/1");
    EXPECT_EQ(bodyOf(removal), (QJsonObject {{QStringLiteral("token"), firstToken}}));
    EXPECT_FALSE(has(InstallationReporting::tokenKey));
    EXPECT_FALSE(has(InstallationReporting::lastSuccessKey));
    EXPECT_EQ(m_settings->value(QString::fromLatin1(InstallationReporting::enabledKey)).toBool(), false);

    // With no token left, a second switch-off sends nothing and reports a plain off status.
    reporter->setEnabled(false);
    EXPECT_EQ(reporter->status(), QStringLiteral("Anonymous reporting is off."));
    EXPECT_EQ(m_server.requestCount(), 2);

    // The switch survives a relaunch.
    EXPECT_FALSE(make()->enabled());

    // Switching on runs at once and, as the token was removed, posts with a new one that is stored
    // in its place.
    reporter->setEnabled(true);
    ASSERT_TRUE(settle(*reporter));
    EXPECT_EQ(reporter->status(), reportedToday);
    ASSERT_EQ(m_server.requestCount(), 3);
    const QString secondToken = bodyOf(m_server.requests()[2]).value(QStringLiteral("token")).toString();
    EXPECT_EQ(m_server.requests()[2].method, "POST");
    EXPECT_NE(secondToken, firstToken);
    EXPECT_EQ(stored(InstallationReporting::tokenKey), secondToken);
}

TEST_F(TestInstallationReporting, requestsCarryTheWireFormatsHeadersAndNothingElse)
{
    m_server.respondWith(ScriptedResponse::text(204, QByteArray()));
    auto reporter = make();
    reporter->start(false);
    ASSERT_TRUE(settle(*reporter));
    reporter->setEnabled(false);
    ASSERT_TRUE(settle(*reporter));
    ASSERT_EQ(m_server.requestCount(), 2);
    for (const RecordedRequest& request : m_server.requests()) {
        SCOPED_TRACE(request.method.toStdString());
        // Besides the two of the wire format, only what HTTP itself needs: the host, and the
        // body's length. No Accept-Language with the user's locale, no Accept-Encoding, no
        // Connection, no cookie.
        QStringList names;
        for (const auto& [name, value] : request.headers)
            names.append(QString::fromLatin1(name).toLower());
        names.sort();
        // Names are lowercased and sorted so the comparison ignores header case and order.
        EXPECT_EQ(names.join(u' ').toStdString(), "content-length content-type host user-agent");
        EXPECT_EQ(request.header("Content-Length"), QByteArray::number(request.body.size()));
        EXPECT_EQ(request.header("Host"), QStringLiteral("127.0.0.1:%1").arg(m_server.port()).toLatin1());
    }
}

TEST_F(TestInstallationReporting, switchingOffWithoutATokenSendsNothing)
{
    auto reporter = make();
    int enabledAssignments = 0;
    QObject::connect(reporter.get(), &InstallationReporting::enabledChanged, reporter.get(),
        [&enabledAssignments](bool) { ++enabledAssignments; });
    reporter->setEnabled(false);
    EXPECT_EQ(reporter->status(), QStringLiteral("Anonymous reporting is off."));
    EXPECT_FALSE(reporter->needsRetry());
    reporter->setEnabled(false);
    // Both calls emitted enabledChanged, the second although the switch was already off; with no
    // token, neither sent a request.
    EXPECT_EQ(enabledAssignments, 2);
    EXPECT_EQ(m_server.requestCount(), 0);
    EXPECT_FALSE(has(InstallationReporting::tokenKey));
}

TEST_F(TestInstallationReporting, aFailedRemovalIsPendingAndKeepsTheToken)
{
    // A token stored beforehand stands for an installation that reported earlier, so switching off
    // has something to remove.
    m_settings->setValue(QString::fromLatin1(InstallationReporting::tokenKey), QStringLiteral("kept-token"));
    m_server.respondWith(ScriptedResponse::text(500, QByteArray()));
    auto reporter = make();
    reporter->setEnabled(false);
    ASSERT_TRUE(settle(*reporter));
    EXPECT_EQ(
        reporter->status(), QStringLiteral("Count removal pending. Server returned HTTP 500. Retrying automatically."));
    EXPECT_TRUE(reporter->needsRetry());
    // The token stays until a DELETE succeeds, so the pending retry can still name it.
    EXPECT_EQ(stored(InstallationReporting::tokenKey), QStringLiteral("kept-token"));
}

TEST_F(TestInstallationReporting, anInvalidBuildReportsNothingButStillRemoves)
{
    m_server.respondWith(ScriptedResponse::text(204, QByteArray()));
    const struct
    {
        const char* version;
        qint64 build;
    } builds[] = {{"1.4", 0}, {"1.4", -2}, {"", 57}};
    for (const auto& build : builds) {
        SCOPED_TRACE(testing::Message() << build.version << "/" << build.build);
        auto reporter = make(QString::fromUtf8(build.version), build.build);
        reporter->start(false);
        EXPECT_EQ(reporter->status(), QStringLiteral("Version reporting is unavailable for this build."));
        reporter->retryNow();
        EXPECT_EQ(reporter->status(), QStringLiteral("Version reporting is unavailable for this build."));
        EXPECT_FALSE(reporter->needsRetry());
        EXPECT_FALSE(has(InstallationReporting::tokenKey));
    }
    EXPECT_EQ(m_server.requestCount(), 0);

    // Removal does not depend on the build being valid: a stored token is deleted even when build
    // 0 could never report.
    m_settings->setValue(QString::fromLatin1(InstallationReporting::tokenKey), QStringLiteral("earlier-token"));
    auto reporter = make(QStringLiteral("1.4"), 0);
    reporter->setEnabled(false);
    ASSERT_TRUE(settle(*reporter));
    ASSERT_EQ(m_server.requestCount(), 1);
    EXPECT_EQ(m_server.requests()[0].method, "DELETE");
    EXPECT_EQ(reporter->status(), QStringLiteral("Anonymous count removed. Reporting is off."));
}

TEST_F(TestInstallationReporting, storedSwitchValues)
{
    struct Row
    {
        QVariant value;
        bool enabled;
    };
    // An absent value, true, or text other than "false" leave reporting on; only false and the
    // string "false" turn it off, while the number 0 leaves it on.
    const Row rows[] = {{QVariant(), true}, {QVariant(false), false}, {QVariant(true), true},
        {QVariant(QStringLiteral("false")), false}, {QVariant(QStringLiteral("maybe")), true}, {QVariant(0), true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value.toString().toStdString());
        const QString key = QString::fromLatin1(InstallationReporting::enabledKey);
        if (row.value.isValid())
            m_settings->setValue(key, row.value);
        else
            m_settings->remove(key);
        // sync() writes the file so the second QSettings reads the value back from disk.
        m_settings->sync();
        // Read back from the file, as after a relaunch.
        QSettings reread(m_settings->fileName(), QSettings::IniFormat);
        // Constructed without an Environment and never started, so no request is expected from it.
        InstallationReporting reporter(reread, QStringLiteral("1.4"), 57, standardDelays);
        EXPECT_EQ(reporter.enabled(), row.enabled);
    }
}

TEST_F(TestInstallationReporting, wakeAndNetworkCancelAWaitingRetryAndReportAtOnce)
{
    for (const bool wake : {true, false}) {
        SCOPED_TRACE(wake ? "wake" : "network");
        // Clearing settings and recorded requests gives each pass a fresh token, last success and
        // request count.
        m_settings->clear();
        m_server.clearRequests();
        answerInTurn(m_server, {500, 204});
        auto reporter = make();
        // start(true) makes the reporter observe the system events; start(false) does not.
        reporter->start(true);
        ASSERT_TRUE(settle(*reporter));
        ASSERT_TRUE(reporter->waitingRetryDelay().has_value());

        if (wake)
            Q_EMIT m_events.didWake();
        else
            Q_EMIT m_events.networkBecameUsable();
        // The waiting retry is cancelled as soon as the event is emitted, before any event-loop
        // turn.
        EXPECT_FALSE(reporter->waitingRetryDelay().has_value());
        ASSERT_TRUE(settle(*reporter));
        EXPECT_EQ(reporter->status(), reportedToday);
        EXPECT_EQ(m_server.requestCount(), 2);
        EXPECT_FALSE(reporter->waitingRetryDelay().has_value());
    }
}

TEST_F(TestInstallationReporting, aSecondStartDoesNothingAndUnobservedEventsAreIgnored)
{
    m_server.respondWith(ScriptedResponse::text(204, QByteArray()));
    auto reporter = make();
    reporter->start(true);
    // Repeated starts, with either argument, add no run and no second subscription to the events.
    reporter->start(true);
    reporter->start(false);
    ASSERT_TRUE(settle(*reporter));
    EXPECT_TRUE(reporter->isStarted());
    EXPECT_EQ(m_server.requestCount(), 1);

    // Observed once: one wake is one run.
    const int before = m_statusAssignments;
    Q_EMIT m_events.didWake();
    // One emission per event shows the reporter is subscribed once; the run finds the day reported
    // and sends nothing.
    EXPECT_EQ(m_statusAssignments, before + 1);

    auto unobserved = make();
    unobserved->start(false);
    const int unobservedBefore = m_statusAssignments;
    // The reporter started with false does not react; both emissions reach the first reporter
    // only, one run each.
    Q_EMIT m_events.didWake();
    Q_EMIT m_events.networkBecameUsable();
    // Only the observing reporter ran, twice.
    EXPECT_EQ(m_statusAssignments, unobservedBefore + 2);
    EXPECT_EQ(m_server.requestCount(), 1);
}

TEST_F(TestInstallationReporting, theRepeatingTimerAddsRuns)
{
    m_server.respondWith(ScriptedResponse::text(204, QByteArray()));
    InstallationReporting::Environment environment;
    environment.endpoint = m_server.url(QStringLiteral("/api/installations"));
    environment.clock = [this] { return m_now; };
    // A 1 ms timer makes ticks arrive quickly; this reporter has no SystemEvents and uses its own
    // counter.
    environment.timerInterval = 1ms;
    InstallationReporting reporter(*m_settings, QStringLiteral("1.4"), 57, standardDelays, environment);
    int assignments = 0;
    QObject::connect(&reporter, &InstallationReporting::statusChanged, &reporter, [&assignments] { ++assignments; });
    reporter.start(false);
    // The first run reports; every tick after it finds the day reported.
    EXPECT_TRUE(waitUntil([&] { return assignments >= 5; }));
    EXPECT_EQ(reporter.status(), reportedToday);
    EXPECT_EQ(m_server.requestCount(), 1);
}

TEST_F(TestInstallationReporting, triggersDuringARequestWaitTheirTurn)
{
    ScriptedResponse slow = ScriptedResponse::text(204, QByteArray());
    // The 100 ms delay keeps the first post in flight while the other triggers arrive.
    slow.delay = 100ms;
    m_server.respondWith(slow);
    auto reporter = make();
    reporter->start(false);
    reporter->retryNow();
    reporter->setEnabled(true);
    Q_EMIT m_events.didWake(); // not observed: start(false)
    ASSERT_TRUE(settle(*reporter));
    // The queued runs found the day reported; without the queue each would have posted.
    EXPECT_EQ(m_server.requestCount(), 1);
    EXPECT_EQ(reporter->status(), reportedToday);
}

TEST_F(TestInstallationReporting, destroyingTheReporterAbortsItsRequest)
{
    ScriptedResponse stall;
    stall.stall = true;
    // A stalled response never answers, so the request is still open when the reporter is
    // destroyed.
    m_server.respondWith(stall);
    auto reporter = make();
    reporter->start(true);
    reporter->retryNow();
    ASSERT_TRUE(waitUntil([&] { return m_server.requestCount() == 1; }));
    reporter.reset();
    // Nothing runs on after the reporter is gone.
    Q_EMIT m_events.didWake();
    // The 100 ms limit is expected to run out: no new request appears after the reporter is gone.
    EXPECT_FALSE(waitUntil([&] { return m_server.requestCount() > 1; }, 100ms));
}

TEST(TestSystemEvents, missingSourcesAreSimplyAbsent)
{
    // Whichever sources this machine offers, observing them is safe and happens once.
    SystemEvents events;
    // Before observeSystem() neither source is observed.
    EXPECT_FALSE(events.observesNetwork());
    EXPECT_FALSE(events.observesWake());
    events.observeSystem();
    // A second observeSystem() call is expected to leave the object usable.
    events.observeSystem();
    int wakes = 0;
    QObject::connect(&events, &SystemEvents::didWake, &events, [&wakes] { ++wakes; });
    Q_EMIT events.didWake();
    // A manual emission reaches the connected slot exactly once.
    EXPECT_EQ(wakes, 1);
}

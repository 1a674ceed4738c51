/*
 * Tests ReadyNotifications, which tells the user their alt text is on the clipboard, and the
 * launcher for the desktop's notification settings. The ReadyNotificationsTest fixture owns a
 * TestNotificationServer, a GNOME settings key file in a temporary folder and an empty program
 * folder. makeNotifications wires an instance to them and records each activation token instead of
 * raising a window. The tests cover the request text, the status a refresh computes from the
 * service and GNOME's switch, what showReady and test() send, the sentences they return on
 * failure, which clicks count, and which settings program starts. NotificationSettingsTest
 * installs shell scripts that write their name and arguments to a file the test reads back.
 */
#include "ReadyNotifications.h"

#include "CoroutineTest.h"
#include "Printers.h"
#include "TestNotificationServer.h"

#include <QDBusArgument>
#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// Returned when the service is absent, refuses to answer, or GNOME has this application switched
// off; nothing is sent to the service in these cases.
const QString enableSentence
    = QStringLiteral("Turn on notifications for Pictoquill in your desktop’s settings to see alerts.");
// Returned only when the service itself refuses the Notify call.
const QString deliveryFailedSentence
    = QStringLiteral("The notification couldn’t be delivered. Check your desktop’s notification settings.");
// showReady puts this in front of a failure sentence; test() returns the sentence without it.
const QString clipboardPrefix = QStringLiteral("Alt text is on your clipboard. ");
// Used as the body whenever the alt text collapses to nothing.
const QString emptyBody = QStringLiteral("Your alt text is on the clipboard, ready to paste.");
// Seven code points, eleven UTF-16 units, one user-perceived character.
const QString family = QStringLiteral("👨‍👩‍👧‍👦");

// A bus name nobody owns on the tests' bus: the service is not there.
const QString absentService = QStringLiteral("com.quintavell.PictoquillTests.NoNotifications");

// GNOME's notification settings as GSettings keeps them under the key file backend.
const QByteArray pictoquillSwitchedOff
    = "[org/gnome/desktop/notifications/application/com-quintavell-pictoquill]\nenable=false\n";
// With the switch explicitly on, the status stays enabled.
const QByteArray pictoquillSwitchedOn
    = "[org/gnome/desktop/notifications/application/com-quintavell-pictoquill]\nenable=true\n";
// Another application's switch must not affect this one.
const QByteArray anotherApplicationSwitchedOff
    = "[org/gnome/desktop/notifications/application/org-gnome-nautilus]\nenable=false\n";
// GNOME's Do Not Disturb: banners off for every application.
const QByteArray gnomeDoNotDisturb = "[org/gnome/desktop/notifications]\nshow-banners=false\n";

// QString(count, character) fills the string with count copies.
QString repeated(QChar character, qsizetype count)
{
    return QString(count, character);
}

// Each test gets its own server and temporary folders, so delivered ids start at 1 in every test.
class ReadyNotificationsTest : public testing::Test
{
protected:
    // Every instance reads this key file for GNOME's settings, never the desktop's own.
    QString gnomeSettings(const QByteArray& contents = {})
    {
        // Truncates on every call, so empty contents mean nothing is set; the returned path is the
        // same one makeNotifications hands out.
        QFile file(m_gnomeSettings.filePath(QStringLiteral("keyfile")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
        return file.fileName();
    }

    std::unique_ptr<ReadyNotifications> makeNotifications(const QString& service)
    {
        ReadyNotifications::Environment environment;
        environment.notificationService = service;
        environment.gnomeSettingsKeyfile = m_gnomeSettings.filePath(QStringLiteral("keyfile"));
        // No settings application is ever started by these tests.
        environment.settingsSearchPaths = {m_noPrograms.path()};
        auto notifications = std::make_unique<ReadyNotifications>(environment);
        // Replaces the default activation, which would raise the main window, so tests can read
        // the tokens in order.
        notifications->setActivateApplication([this](const QString& token) { m_activations.append(token); });
        return notifications;
    }

    // Targets the fixture's own server by its unique bus name.
    std::unique_ptr<ReadyNotifications> makeNotifications() { return makeNotifications(m_server.busName()); }

    QList<TestNotificationServer::Call> notifyCalls() const { return m_server.callsTo(QStringLiteral("Notify")); }

    // Ids delivered by this server start at 1, which the click tests rely on.
    TestNotificationServer m_server;
    QTemporaryDir m_noPrograms;
    // GNOME's cases need its schema; without it the switch cannot be read on any desktop.
    bool gnomeSchemaInstalled()
    {
        // Writes an empty key file as a side effect; without the schema the switch has no value on
        // any desktop.
        return GnomeNotificationPolicy(QString::fromLatin1(ReadyNotifications::desktopEntry), gnomeSettings())
            .enabled()
            .has_value();
    }

    QTemporaryDir m_gnomeSettings;
    QStringList m_activations;
};

// --- The ready notification's text ---

struct BodyCase
{
    const char* name;
    QString altText;
    QString body;
};

// Worked cases: whitespace, including Unicode spaces and line separators, collapses to single
// spaces and is trimmed, then the length is counted in user-perceived characters with a limit of
// 240. For example, 239 "a" + family + "b" is 241 characters, so it is cut to 239 + "…". The
// family would be the 240th character, so it is dropped whole. With 238 "a", family, "bc", the
// family fits as the 239th character.
TEST_F(ReadyNotificationsTest, readyRequestBody)
{
    const QString a240 = repeated(u'a', 240);
    const QList<BodyCase> cases {
        {"white space collapses", QStringLiteral("  A cat  on a\nmat\twith a hat "),
            QStringLiteral("A cat on a mat with a hat")},
        {"Unicode white space collapses", QStringLiteral("\u00A0A\u2003\u2028cat\r\n"), QStringLiteral("A cat")},
        {"only white space", QStringLiteral("  \n \n\t "), emptyBody},
        {"empty", QString(), emptyBody},
        {"exactly 240 stays whole", a240, a240},
        {"241 is cut to 239 and an ellipsis", repeated(u'a', 241), repeated(u'a', 239) + QChar(u'…')},
        {"240 counted after collapsing",
            QStringLiteral("  ") + repeated(u'a', 120) + QStringLiteral("\n\n\n") + repeated(u'b', 119)
                + QStringLiteral("  "),
            repeated(u'a', 120) + QLatin1Char(' ') + repeated(u'b', 119)},
        {"an emoji counts as one", repeated(u'a', 239) + family, repeated(u'a', 239) + family},
        {"the cut keeps a whole emoji", repeated(u'a', 238) + family + QStringLiteral("bc"),
            repeated(u'a', 238) + family + QChar(u'…')},
        {"the cut never splits an emoji", repeated(u'a', 239) + family + QStringLiteral("b"),
            repeated(u'a', 239) + QChar(u'…')},
    };
    for (const BodyCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // readyRequest is static and pure: the title is fixed and only the body depends on the
        // text.
        const ReadyNotifications::Request request = ReadyNotifications::readyRequest(testCase.altText);
        EXPECT_EQ(request.body, testCase.body);
        EXPECT_EQ(request.title, QStringLiteral("Alt text copied — ready to paste"));
    }
}

// Each request gets "alt-text-ready-" plus an uppercase UUID, different even for the same text.
TEST_F(ReadyNotificationsTest, everyRequestHasItsOwnIdentifier)
{
    const QRegularExpression form(
        QStringLiteral("^alt-text-ready-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    const auto first = ReadyNotifications::readyRequest(QStringLiteral("A cat."));
    const auto second = ReadyNotifications::readyRequest(QStringLiteral("A cat."));
    EXPECT_TRUE(form.match(first.identifier).hasMatch()) << first.identifier.toStdString();
    EXPECT_TRUE(form.match(second.identifier).hasMatch()) << second.identifier.toStdString();
    EXPECT_NE(first.identifier, second.identifier);
}

// --- Status ---

TEST_F(ReadyNotificationsTest, statusIsCheckingUntilTheFirstRefreshAndEveryAssignmentIsSignalled)
{
    // Creating the service sends nothing and leaves the status checking. Each refresh assigns the
    // status and emits, even when the value is unchanged, which gives two signals here.
    auto notifications = makeNotifications();
    QSignalSpy changes(notifications.get(), &ReadyNotifications::statusChanged);
    EXPECT_EQ(notifications->status(), ReadyNotifications::Status::checking);
    EXPECT_TRUE(m_server.calls().isEmpty()) << "creating the service reads nothing";

    EXPECT_TRUE(runTask(notifications->refresh()).succeeded());
    EXPECT_EQ(notifications->status(), ReadyNotifications::Status::enabled);
    EXPECT_TRUE(runTask(notifications->refresh()).succeeded());
    ASSERT_EQ(changes.size(), 2) << "an unchanged value is signalled too";
    EXPECT_EQ(changes[1][0].value<ReadyNotifications::Status>(), ReadyNotifications::Status::enabled);
}

// One status case: configure prepares the server, and gnomeSettings is written to the key file
// before the instance is built.
struct StatusCase
{
    const char* name;
    std::function<void(TestNotificationServer&)> configure;
    QByteArray gnomeSettings;
    ReadyNotifications::Status status;
};

// The server name "gnome-shell" is what makes GNOME's per-application switch count; under any
// other server name it is ignored.
const auto asGnomeShell = [](TestNotificationServer& s) { s.serverName = QStringLiteral("gnome-shell"); };

// Worked outcomes: a refusal or a missing service gives disabled, and only GNOME Shell with this
// application switched off gives desktopDisabled. Do Not Disturb from either desktop still counts
// as enabled.
TEST_F(ReadyNotificationsTest, statusFollowsTheServiceAndTheDesktop)
{
    ASSERT_TRUE(gnomeSchemaInstalled()) << "GNOME's notification schema (gsettings-desktop-schemas) is missing";
    using Status = ReadyNotifications::Status;
    const QList<StatusCase> cases {
        {"a service that answers", [](TestNotificationServer&) {}, {}, Status::enabled},
        {"a service that refuses", [](TestNotificationServer& s) { s.refuseServerInformation = true; }, {},
            Status::disabled},
        {"a service that has gone", [](TestNotificationServer& s) { s.stop(); }, {}, Status::disabled},
        // Do Not Disturb holds banners back; the desktop still lists the notification.
        {"KDE's Do Not Disturb", [](TestNotificationServer& s) { s.inhibited = true; }, {}, Status::enabled},
        {"not inhibited", [](TestNotificationServer& s) { s.inhibited = false; }, {}, Status::enabled},
        {"GNOME's Do Not Disturb", asGnomeShell, gnomeDoNotDisturb, Status::enabled},
        {"GNOME Shell with Pictoquill switched off", asGnomeShell, pictoquillSwitchedOff, Status::desktopDisabled},
        {"GNOME Shell with Pictoquill switched on", asGnomeShell, pictoquillSwitchedOn, Status::enabled},
        {"GNOME Shell with nothing set", asGnomeShell, {}, Status::enabled},
        {"GNOME Shell with another application switched off", asGnomeShell, anotherApplicationSwitchedOff,
            Status::enabled},
        {"GNOME's switch under another service", [](TestNotificationServer&) {}, pictoquillSwitchedOff,
            Status::enabled},
    };
    for (const StatusCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A server per case, because stop() cannot be undone.
        TestNotificationServer server;
        testCase.configure(server);
        gnomeSettings(testCase.gnomeSettings);
        auto notifications = makeNotifications(server.busName());
        EXPECT_TRUE(runTask(notifications->refresh()).succeeded());
        EXPECT_EQ(notifications->status(), testCase.status);

        // Asking for permission reads the same state again.
        auto asking = makeNotifications(server.busName());
        QSignalSpy changes(asking.get(), &ReadyNotifications::statusChanged);
        EXPECT_TRUE(runTask(asking->requestPermission()).succeeded());
        EXPECT_EQ(asking->status(), testCase.status);
        EXPECT_EQ(changes.size(), 1);
    }
}

// An unowned bus name gives disabled rather than a failed task.
TEST_F(ReadyNotificationsTest, noServiceOnTheBusIsDisabled)
{
    auto notifications = makeNotifications(absentService);
    EXPECT_TRUE(runTask(notifications->refresh()).succeeded());
    EXPECT_EQ(notifications->status(), ReadyNotifications::Status::disabled);
}

// shared() returns the same instance every time; checking status shows it has not refreshed on
// creation.
TEST_F(ReadyNotificationsTest, sharedIsOneInstanceThatReadsNothingWhenCreated)
{
    ReadyNotifications& shared = ReadyNotifications::shared();
    EXPECT_EQ(&shared, &ReadyNotifications::shared());
    EXPECT_EQ(shared.status(), ReadyNotifications::Status::checking);
}

// --- Delivery ---

TEST_F(ReadyNotificationsTest, showReadyHandsTheNotificationToTheService)
{
    // On success showReady returns nullopt; the body is collapsed before sending.
    auto notifications = makeNotifications();
    const auto outcome = runTask(notifications->showReady(QStringLiteral("  A grey cat\n asleep on a mat. ")));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(*outcome.value, std::nullopt);
    EXPECT_EQ(notifications->status(), ReadyNotifications::Status::enabled);

    // The state is read before every delivery.
    QStringList members;
    // The first recorded call is GetServerInformation and the last is Notify, so the status is
    // refreshed before delivery.
    for (const auto& call : m_server.calls())
        members.append(call.member);
    EXPECT_EQ(members.first(), QStringLiteral("GetServerInformation"));
    EXPECT_EQ(members.last(), QStringLiteral("Notify"));

    const auto calls = notifyCalls();
    ASSERT_EQ(calls.size(), 1);
    const QVariantList arguments = calls[0].arguments;
    // Arguments follow Notify's order: app_name, replaces_id, app_icon, summary, body, actions,
    // hints, expire_timeout.
    ASSERT_EQ(arguments.size(), 8);
    EXPECT_EQ(arguments[0].toString(), QStringLiteral("Pictoquill")); // app_name
    EXPECT_EQ(arguments[1].metaType(), QMetaType::fromType<uint>()); // replaces_id
    EXPECT_EQ(arguments[1].toUInt(), 0u);
    EXPECT_EQ(arguments[2].toString(), QStringLiteral("com.quintavell.Pictoquill")); // app_icon
    EXPECT_EQ(arguments[3].toString(), QStringLiteral("Alt text copied — ready to paste")); // summary
    EXPECT_EQ(arguments[4].toString(), QStringLiteral("A grey cat asleep on a mat.")); // body
    EXPECT_EQ(
        arguments[5].toStringList(), (QStringList {QStringLiteral("default"), QStringLiteral("Open Pictoquill")}));
    // The hints map holds only desktop-entry, which ties the notification to the application's
    // desktop file.
    const auto hints = qdbus_cast<QVariantMap>(arguments[6]); // hints
    EXPECT_EQ(hints.keys(), QStringList {QStringLiteral("desktop-entry")});
    EXPECT_EQ(hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("com.quintavell.Pictoquill"));
    EXPECT_EQ(arguments[7].metaType(), QMetaType::fromType<int>()); // expire_timeout
    // -1 lets the server choose the expiry time.
    EXPECT_EQ(arguments[7].toInt(), -1);
}

TEST_F(ReadyNotificationsTest, twoNotificationsInARowAreDistinct)
{
    // replaces_id stays 0, so the server gives the two notifications ids 1 and 2, and both are
    // remembered as ours.
    auto notifications = makeNotifications();
    EXPECT_EQ(*runTask(notifications->showReady(QStringLiteral("First."))).value, std::nullopt);
    EXPECT_EQ(*runTask(notifications->showReady(QStringLiteral("Second."))).value, std::nullopt);

    const auto calls = notifyCalls();
    ASSERT_EQ(calls.size(), 2);
    for (const auto& call : calls)
        EXPECT_EQ(call.arguments[1].toUInt(), 0u) << "no notification replaces another";
    EXPECT_EQ(calls[0].arguments[4].toString(), QStringLiteral("First."));
    EXPECT_EQ(calls[1].arguments[4].toString(), QStringLiteral("Second."));

    // Both stay ours: a click on either brings the application forward.
    m_server.click(1, QStringLiteral("first-token"));
    m_server.click(2, QStringLiteral("second-token"));
    EXPECT_TRUE(waitUntil([this] { return m_activations.size() == 2; }));
    EXPECT_EQ(m_activations, (QStringList {QStringLiteral("first-token"), QStringLiteral("second-token")}));
}

TEST_F(ReadyNotificationsTest, twoDeliveriesMayOverlap)
{
    // Both tasks exist before either is awaited; the second must not cancel or replace the first.
    auto notifications = makeNotifications();
    // Both start before either has its answer.
    auto first = notifications->showReady(QStringLiteral("First."));
    auto second = notifications->showReady(QStringLiteral("Second."));
    EXPECT_EQ(*runTask(std::move(first)).value, std::nullopt);
    EXPECT_EQ(*runTask(std::move(second)).value, std::nullopt);
    // Both overlapping deliveries reached the server, two Notify calls in all.
    EXPECT_EQ(notifyCalls().size(), 2);
}

// A failure case: useServer false targets the absent bus name instead of the fresh server.
struct FailureCase
{
    const char* name;
    std::function<void(TestNotificationServer&)> configure;
    QByteArray gnomeSettings;
    bool useServer;
    QString sentence;
    ReadyNotifications::Status status;
};

// Each path to failure shows the sentence returned and the status left behind; a refused Notify
// keeps the status enabled, because the service did answer.
TEST_F(ReadyNotificationsTest, failuresComeBackAsSentences)
{
    ASSERT_TRUE(gnomeSchemaInstalled()) << "GNOME's notification schema (gsettings-desktop-schemas) is missing";
    using Status = ReadyNotifications::Status;
    const QList<FailureCase> cases {
        {"the service refuses the notification", [](TestNotificationServer& s) { s.refuseNotify = true; }, {}, true,
            deliveryFailedSentence, Status::enabled},
        {"no service on the bus", [](TestNotificationServer&) {}, {}, false, enableSentence, Status::disabled},
        {"the service refuses to answer", [](TestNotificationServer& s) { s.refuseServerInformation = true; }, {}, true,
            enableSentence, Status::disabled},
        {"switched off in GNOME's settings", asGnomeShell, pictoquillSwitchedOff, true, enableSentence,
            Status::desktopDisabled},
    };
    for (const FailureCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TestNotificationServer server;
        testCase.configure(server);
        gnomeSettings(testCase.gnomeSettings);
        // Built after the key file is written, so the first read sees this case's settings.
        auto notifications = makeNotifications(testCase.useServer ? server.busName() : absentService);

        const auto ready = runTask(notifications->showReady(QStringLiteral("A cat.")));
        ASSERT_TRUE(ready.succeeded());
        // Failures are returned as text, not as task errors: the clipboard prefix plus the case's
        // sentence.
        EXPECT_EQ(*ready.value, clipboardPrefix + testCase.sentence);
        EXPECT_EQ(notifications->status(), testCase.status);

        // The test notification says the same without the clipboard prefix.
        const auto tested = runTask(notifications->test());
        ASSERT_TRUE(tested.succeeded());
        EXPECT_EQ(*tested.value, testCase.sentence);

        // In the enable cases the status check stops delivery before any Notify call; in the
        // refused case a Notify was sent and refused.
        if (testCase.sentence == enableSentence) {
            EXPECT_TRUE(server.callsTo(QStringLiteral("Notify")).isEmpty()) << "nothing is handed over";
        }
    }
}

// test() sends its own fixed title and body and returns nullopt once the notification is
// delivered.
TEST_F(ReadyNotificationsTest, testNotificationIsDelivered)
{
    auto notifications = makeNotifications();
    const auto outcome = runTask(notifications->test());
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(*outcome.value, std::nullopt);
    const auto calls = notifyCalls();
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].arguments[3].toString(), QStringLiteral("Pictoquill notifications are working"));
    EXPECT_EQ(calls[0].arguments[4].toString(),
        QStringLiteral("Images opened with Pictoquill will notify you when your alt text is on the clipboard."));
}

// Do Not Disturb, whether KDE's Inhibited property or GNOME's banners switch, does not stop
// delivery: one Notify with the usual title and body.
TEST_F(ReadyNotificationsTest, doNotDisturbStillPostsTheReadyNotification)
{
    ASSERT_TRUE(gnomeSchemaInstalled()) << "GNOME's notification schema (gsettings-desktop-schemas) is missing";
    const QList<StatusCase> cases {
        {"KDE's Do Not Disturb", [](TestNotificationServer& s) { s.inhibited = true; }, {},
            ReadyNotifications::Status::enabled},
        {"GNOME's Do Not Disturb", asGnomeShell, gnomeDoNotDisturb, ReadyNotifications::Status::enabled},
    };
    for (const StatusCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TestNotificationServer server;
        testCase.configure(server);
        gnomeSettings(testCase.gnomeSettings);
        auto notifications = makeNotifications(server.busName());

        const auto ready = runTask(notifications->showReady(QStringLiteral("A heron on one leg.")));
        ASSERT_TRUE(ready.succeeded());
        EXPECT_EQ(*ready.value, std::nullopt);
        EXPECT_EQ(notifications->status(), testCase.status);
        const auto calls = server.callsTo(QStringLiteral("Notify"));
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls[0].arguments[3].toString(), QStringLiteral("Alt text copied — ready to paste"));
        EXPECT_EQ(calls[0].arguments[4].toString(), QStringLiteral("A heron on one leg."));
    }
}

// body-markup is read for each delivery. The first body, sent with markup on, has <, >, and &
// escaped; the second, sent with it off, goes unchanged. The title is never escaped.
TEST_F(ReadyNotificationsTest, bodyIsEscapedWhereTheServiceReadsMarkup)
{
    const QString altText = QStringLiteral("A <b>bold</b> cat & a dog > a mouse");
    auto notifications = makeNotifications();

    m_server.bodyMarkup = true;
    EXPECT_EQ(*runTask(notifications->showReady(altText)).value, std::nullopt);
    m_server.bodyMarkup = false;
    EXPECT_EQ(*runTask(notifications->showReady(altText)).value, std::nullopt);

    const auto calls = notifyCalls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(
        calls[0].arguments[4].toString(), QStringLiteral("A &lt;b&gt;bold&lt;/b&gt; cat &amp; a dog &gt; a mouse"));
    EXPECT_EQ(calls[1].arguments[4].toString(), altText);
    for (const auto& call : calls)
        EXPECT_EQ(call.arguments[3].toString(), QStringLiteral("Alt text copied — ready to paste"));
}

// 300 "&" are cut first to 239 plus "…", and then each "&" becomes "&amp;": 239 × 5 = 1195
// characters plus the ellipsis. Escaping first would leave 1500 characters and cut inside an
// entity.
TEST_F(ReadyNotificationsTest, escapingComesAfterTheCut)
{
    m_server.bodyMarkup = true;
    auto notifications = makeNotifications();
    EXPECT_EQ(*runTask(notifications->showReady(repeated(u'&', 300))).value, std::nullopt);
    const auto calls = notifyCalls();
    ASSERT_EQ(calls.size(), 1);
    QString expected;
    for (int i = 0; i < 239; ++i)
        expected += QStringLiteral("&amp;");
    EXPECT_EQ(calls[0].arguments[4].toString(), expected + QChar(u'…'));
}

// --- The click ---

TEST_F(ReadyNotificationsTest, aClickOnOurNotificationBringsTheApplicationForward)
{
    // These two deliveries get ids 1 and 2, and only those ids count as ours.
    auto notifications = makeNotifications();
    EXPECT_EQ(*runTask(notifications->showReady(QStringLiteral("A cat."))).value, std::nullopt);
    EXPECT_EQ(*runTask(notifications->test()).value, std::nullopt);

    // Another application's notification: ignored. Signals of one sender arrive in order, so
    // once a later click is seen the earlier one has been handled.
    m_server.click(99, QStringLiteral("not-ours"));
    // This click follows the id-99 click from the same sender, so once it is seen the ignored
    // click has also been handled.
    m_server.click(1, QStringLiteral("token-1"));
    EXPECT_TRUE(waitUntil([this] { return !m_activations.isEmpty(); }));
    EXPECT_EQ(m_activations, QStringList {QStringLiteral("token-1")});

    // Without a token, the test notification: activated all the same.
    m_server.click(2, QString());
    // The test notification's click counts too; an empty token reaches the callback as an empty
    // string.
    EXPECT_TRUE(waitUntil([this] { return m_activations.size() == 2; }));
    EXPECT_EQ(m_activations.last(), QString());

    // Once closed, a notification is forgotten.
    m_server.closeNotification(1, 2);
    // Id 1 was closed with reason 2 and is forgotten, so this click is ignored, while id 2 is
    // still live.
    m_server.click(1, QStringLiteral("late"));
    m_server.click(2, QStringLiteral("token-2"));
    EXPECT_TRUE(waitUntil([this] { return m_activations.size() == 3; }));
    EXPECT_EQ(m_activations.last(), QStringLiteral("token-2"));
}

TEST_F(ReadyNotificationsTest, aClickFromAnotherServiceIsIgnored)
{
    TestNotificationServer other;
    auto notifications = makeNotifications();
    EXPECT_EQ(*runTask(notifications->showReady(QStringLiteral("A cat."))).value, std::nullopt);

    // A probe on the same connection sees each signal in the same delivery as the service does.
    FreedesktopNotifications probe;
    // This probe uses the same connection as the service, so once it has seen the other server's
    // click, the service has had its chance to act on it.
    QSignalSpy seen(&probe, &FreedesktopNotifications::actionInvoked);
    // Matches on the sender, because both servers use id 1.
    const auto seenFromOther = [&] {
        return std::any_of(seen.begin(), seen.end(),
            [&](const QVariantList& arguments) { return arguments[0].toString() == other.busName(); });
    };

    // The same id from a different connection is someone else's notification.
    other.click(1, QStringLiteral("theirs"));
    // Only after the probe sees the foreign click does an empty activation list show that it was
    // ignored.
    EXPECT_TRUE(waitUntil(seenFromOther));
    EXPECT_TRUE(m_activations.isEmpty());

    m_server.click(1, QStringLiteral("ours"));
    EXPECT_TRUE(waitUntil([this] { return !m_activations.isEmpty(); }));
    EXPECT_EQ(m_activations, QStringList {QStringLiteral("ours")});
}

TEST_F(ReadyNotificationsTest, theDefaultClickActivatesTheMainWindow)
{
    // No activation callback is set here, so the default raises the window titled Pictoquill.
    ReadyNotifications::Environment environment;
    environment.notificationService = m_server.busName();
    environment.gnomeSettingsKeyfile = gnomeSettings();
    ReadyNotifications notifications(environment);

    QWidget mainWindow;
    mainWindow.setWindowTitle(QStringLiteral("Pictoquill"));
    mainWindow.show();
    QWidget other;
    other.setWindowTitle(QStringLiteral("Another window"));
    other.show();
    other.activateWindow();
    // Focus must be elsewhere first, or the later check would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == other.windowHandle(); }));

    EXPECT_EQ(*runTask(notifications.showReady(QStringLiteral("A cat."))).value, std::nullopt);
    m_server.click(1, QStringLiteral("token-1"));
    // Both checks pass only once the click has moved focus to the main window.
    EXPECT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == mainWindow.windowHandle(); }));
    EXPECT_TRUE(mainWindow.isActiveWindow());
}

TEST_F(ReadyNotificationsTest, theDefaultClickWithoutAMainWindowDoesNothing)
{
    QWidget other;
    other.setWindowTitle(QStringLiteral("Another window"));
    other.show();
    other.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == other.windowHandle(); }));
    // With no window titled Pictoquill, focus stays where it is and XDG_ACTIVATION_TOKEN is not
    // left in the environment.
    ReadyNotifications::activateMainWindow(QStringLiteral("token"));
    EXPECT_EQ(QGuiApplication::focusWindow(), other.windowHandle());
    EXPECT_FALSE(qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN"));
}

// --- The desktop's notification settings ---

class NotificationSettingsTest : public testing::Test
{
protected:
    // A stand-in for a settings application: records how it was started.
    void install(const QString& program)
    {
        // The script appends "name arguments" to a file called launched next to itself; the
        // owner-only execute bit lets the launcher run it.
        QFile file(m_programs.filePath(program));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$(dirname \"$0\")/launched\"\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString launched()
    {
        QFile file(m_programs.filePath(QStringLiteral("launched")));
        // Waits because the program runs separately; an empty string means nothing was started in
        // time.
        if (!waitUntil([&] { return file.exists() && file.size() > 0; }))
            return {};
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        // Trimmed so the trailing newline of echo doesn't affect the comparison.
        return QString::fromUtf8(file.readAll()).trimmed();
    }

    QTemporaryDir m_programs;
};

struct LauncherCase
{
    const char* name;
    QStringList installed;
    QString desktop;
    QString launched;
};

// Worked outcomes: with one program installed it is used whatever the desktop says, so Plasma 6 is
// chosen under "GNOME". With both installed, the desktop name decides: "KDE" gives systemsettings,
// and "ubuntu:GNOME", which lists GNOME, gives gnome-control-center.
TEST_F(NotificationSettingsTest, opensTheInstalledSettingsOfTheDesktop)
{
    const QList<LauncherCase> cases {
        {"GNOME Settings", {QStringLiteral("gnome-control-center")}, QStringLiteral("GNOME"),
            QStringLiteral("gnome-control-center notifications")},
        {"Plasma 6", {QStringLiteral("systemsettings")}, QStringLiteral("GNOME"),
            QStringLiteral("systemsettings kcm_notifications")},
        {"Plasma 5", {QStringLiteral("systemsettings5")}, QString(),
            QStringLiteral("systemsettings5 kcm_notifications")},
        {"both, on KDE", {QStringLiteral("gnome-control-center"), QStringLiteral("systemsettings")},
            QStringLiteral("KDE"), QStringLiteral("systemsettings kcm_notifications")},
        {"both, on Ubuntu's GNOME", {QStringLiteral("gnome-control-center"), QStringLiteral("systemsettings")},
            QStringLiteral("ubuntu:GNOME"), QStringLiteral("gnome-control-center notifications")},
    };
    for (const LauncherCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // An empty folder swapped in per case leaves no scripts or launched file from earlier
        // cases; the old folder goes when programs leaves scope.
        QTemporaryDir programs;
        m_programs.swap(programs);
        for (const QString& program : testCase.installed)
            install(program);
        // Built with only the test's folder as a search path, so no real settings program can be
        // found.
        const NotificationSettingsLauncher launcher({m_programs.path()}, testCase.desktop);
        EXPECT_TRUE(launcher.open());
        EXPECT_EQ(launched(), testCase.launched);
    }
}

TEST_F(NotificationSettingsTest, readyNotificationsOpenTheSettings)
{
    // Opening the settings does not depend on the notification service, which is absent here.
    install(QStringLiteral("gnome-control-center"));
    ReadyNotifications::Environment environment;
    environment.notificationService = absentService;
    environment.settingsSearchPaths = {m_programs.path()};
    environment.currentDesktop = QStringLiteral("GNOME");
    ReadyNotifications notifications(environment);
    QSignalSpy changes(&notifications, &ReadyNotifications::statusChanged);
    notifications.openSystemSettings();
    EXPECT_EQ(launched(), QStringLiteral("gnome-control-center notifications"));
    // Opening the settings changes no status and emits no signal.
    EXPECT_TRUE(changes.isEmpty());
}

TEST_F(NotificationSettingsTest, nothingHappensWhenNoSettingsAreInstalled)
{
    // With nothing to start, open() reports false.
    const NotificationSettingsLauncher launcher({m_programs.path()}, QStringLiteral("GNOME"));
    EXPECT_FALSE(launcher.open());

    ReadyNotifications::Environment environment;
    environment.notificationService = absentService;
    environment.settingsSearchPaths = {m_programs.path()};
    ReadyNotifications notifications(environment);
    // Nothing is started, and the status is neither refreshed nor signalled: it stays checking.
    notifications.openSystemSettings();
    EXPECT_EQ(notifications.status(), ReadyNotifications::Status::checking);
}

} // namespace

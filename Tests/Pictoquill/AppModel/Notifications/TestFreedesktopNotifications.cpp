/*
 * Exercises the D-Bus notification client against a TestNotificationServer on the session bus,
 * addressed by that server's unique bus name. Each test creates its own server and a client for
 * it. It then runs calls to completion with runTask and checks the replies, the calls the server
 * recorded, or the signals the client re-emits. Every client signal carries its sender as the
 * first argument, and from() filters on it, so broadcasts from servers in other test programs
 * don't disturb the counts.
 */
#include "Notifications/FreedesktopNotifications.h"

#include "CoroutineTest.h"
#include "Printers.h"
#include "TestNotificationServer.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// The signals a spy saw from one sender. Signals are broadcast, and test programs running in
// parallel share the bus, so a client also sees other programs' servers.
QList<QVariantList> from(const QSignalSpy& spy, const QString& sender)
{
    // Keeps the spy's order, so index 0 is the earliest matching signal.
    QList<QVariantList> matching;
    for (const QVariantList& arguments : spy) {
        if (arguments.value(0).toString() == sender)
            matching.append(arguments);
    }
    return matching;
}

// Server information, capabilities and the Inhibited property are each read fresh on every call,
// so flipping the server's fields between calls shows up at once.
TEST(FreedesktopNotificationsTest, readsTheServerAndItsCapabilities)
{
    TestNotificationServer server;
    FreedesktopNotifications client(QDBusConnection::sessionBus(), server.busName());

    const auto information = runTask(client.serverInformation());
    ASSERT_TRUE(information.succeeded());
    EXPECT_EQ(information.value->name, QStringLiteral("pictoquill-test-server"));
    EXPECT_EQ(information.value->specificationVersion, QStringLiteral("1.2"));
    // owner is the unique bus name that answered, which lets callers match later signals to this
    // service.
    EXPECT_EQ(information.value->owner, server.busName());

    // The server appends body-markup only while this flag is set.
    server.bodyMarkup = true;
    const auto withMarkup = runTask(client.capabilities());
    ASSERT_TRUE(withMarkup.succeeded());
    EXPECT_TRUE(withMarkup.value->contains(QStringLiteral("body-markup")));
    server.bodyMarkup = false;
    const auto withoutMarkup = runTask(client.capabilities());
    ASSERT_TRUE(withoutMarkup.succeeded());
    EXPECT_FALSE(withoutMarkup.value->contains(QStringLiteral("body-markup")));

    // The server answers Get for Inhibited only once the field is set; until then the error comes
    // back as a successful nullopt, not a failure.
    const auto noProperty = runTask(client.inhibited());
    ASSERT_TRUE(noProperty.succeeded());
    EXPECT_EQ(*noProperty.value, std::nullopt);
    server.inhibited = true;
    const auto inhibited = runTask(client.inhibited());
    ASSERT_TRUE(inhibited.succeeded());
    EXPECT_EQ(*inhibited.value, std::optional<bool>(true));
}

// The first accepted Notify gets id 1 from the server's counter, and close sends that id back.
TEST(FreedesktopNotificationsTest, notifiesAndCloses)
{
    TestNotificationServer server;
    FreedesktopNotifications client(QDBusConnection::sessionBus(), server.busName());
    QSignalSpy closed(&client, &FreedesktopNotifications::notificationClosed);

    const auto delivery = runTask(client.notify({.applicationName = QStringLiteral("Pictoquill"),
        .summary = QStringLiteral("Title"),
        .body = QStringLiteral("Body")}));
    ASSERT_TRUE(delivery.succeeded());
    EXPECT_EQ(delivery.value->id, 1u);
    EXPECT_EQ(delivery.value->owner, server.busName());

    EXPECT_TRUE(runTask(client.close(delivery.value->id)).succeeded());
    const auto calls = server.callsTo(QStringLiteral("CloseNotification"));
    ASSERT_EQ(calls.size(), 1);
    ASSERT_EQ(calls[0].arguments.size(), 1);
    // The protocol takes a uint32 id; a plain int argument would have a different D-Bus signature.
    EXPECT_EQ(calls[0].arguments[0].metaType(), QMetaType::fromType<uint>());
    EXPECT_EQ(calls[0].arguments[0].toUInt(), 1u);

    // The server answers a close with its signal, reason 3 (closed by a call).
    ASSERT_TRUE(waitUntil([&] { return from(closed, server.busName()).size() == 1; }));
    // Signal arguments are sender, id and reason.
    const QVariantList signal = from(closed, server.busName()).constFirst();
    EXPECT_EQ(signal[1].toUInt(), 1u);
    EXPECT_EQ(signal[2].toUInt(), 3u);
}

// A click sends ActivationToken, then ActionInvoked. Signals from one sender arrive in order, so
// the token must already be there once the action is seen.
TEST(FreedesktopNotificationsTest, forwardsTheClickWithItsToken)
{
    TestNotificationServer server;
    FreedesktopNotifications client(QDBusConnection::sessionBus(), server.busName());
    QSignalSpy tokens(&client, &FreedesktopNotifications::activationToken);
    QSignalSpy actions(&client, &FreedesktopNotifications::actionInvoked);

    server.click(7, QStringLiteral("token-7"));
    ASSERT_TRUE(waitUntil([&] { return from(actions, server.busName()).size() == 1; }));
    const auto token = from(tokens, server.busName());
    ASSERT_EQ(token.size(), 1) << "the token comes before the action";
    EXPECT_EQ(token[0][1].toUInt(), 7u);
    EXPECT_EQ(token[0][2].toString(), QStringLiteral("token-7"));
    const auto action = from(actions, server.busName()).constFirst();
    EXPECT_EQ(action[1].toUInt(), 7u);
    EXPECT_EQ(action[2].toString(), QStringLiteral("default"));
}

// One failure case; errorName is the D-Bus error name the client must carry.
struct ErrorCase
{
    const char* name;
    bool stopped;
    QString errorName;
};

// A refused Notify keeps the service's own error name, while a stopped server gives the bus's
// ServiceUnknown; both arrive as NotificationServiceError.
TEST(FreedesktopNotificationsTest, failuresAreTyped)
{
    const QList<ErrorCase> cases {
        {"refused", false, QStringLiteral("org.freedesktop.Notifications.Error.Refused")},
        {"gone", true, QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown")},
    };
    for (const ErrorCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        TestNotificationServer server;
        // Set in both cases; in the "gone" case the server is stopped first, so the bus answers
        // instead.
        server.refuseNotify = true;
        FreedesktopNotifications client(QDBusConnection::sessionBus(), server.busName());
        if (testCase.stopped)
            server.stop();
        const auto delivery = runTask(client.notify({.summary = QStringLiteral("Title")}));
        // The task must finish even when nobody is there to reply.
        ASSERT_TRUE(delivery.finished);
        const auto error = delivery.errorAs<NotificationServiceError>();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->name(), testCase.errorName);
    }
}

} // namespace

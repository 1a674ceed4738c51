/*
 * Wraps raw Secret Service calls on the session bus so tests can inspect stored items without
 * going through the keychain. Every helper sends its request through call(), which registers the
 * attribute map's D-Bus type once and then makes a blocking call to the service. searchItems
 * returns matches split into unlocked and locked lists. property reads a single D-Bus property,
 * and itemLabel, itemAttributes and lock are built on it. Failed calls give empty results;
 * searchItems also records a non-fatal test failure.
 */
#pragma once

#include "Keychain.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <atomic>

// Direct Secret Service calls over the test session's bus, to check what the keychain did
// without going through the code under test. Keys are never printed: failures show lengths.
namespace SecretServiceBus {

using Attributes = QMap<QString, QString>;

inline const QString serviceName = QStringLiteral("org.freedesktop.secrets");
inline const QString servicePath = QStringLiteral("/org/freedesktop/secrets");

inline QDBusMessage call(
    const QString& path, const QString& interface, const QString& method, const QVariantList& arguments = {})
{
    // The function-local static runs the registration once, on first use, before any message
    // carries an Attributes map, so the map can be marshalled as a D-Bus dictionary.
    static const bool registered = [] {
        qDBusRegisterMetaType<Attributes>();
        return true;
    }();
    Q_UNUSED(registered);
    QDBusMessage message = QDBusMessage::createMethodCall(serviceName, path, interface, method);
    message.setArguments(arguments);
    // This is a blocking call with the default timeout. An error or timeout comes back as an error
    // reply rather than throwing, so every caller checks reply.type().
    return QDBusConnection::sessionBus().call(message);
}

// SearchItems reports matches in unlocked and locked collections as two separate lists. count()
// adds them, so an item in a locked collection still counts as present.
struct Found
{
    QList<QDBusObjectPath> unlocked;
    QList<QDBusObjectPath> locked;
    qsizetype count() const { return unlocked.size() + locked.size(); }
};

// Every item with these attributes, in any collection.
inline Found searchItems(const Attributes& attributes)
{
    const QDBusMessage reply = call(servicePath, QStringLiteral("org.freedesktop.Secret.Service"),
        QStringLiteral("SearchItems"), {QVariant::fromValue(attributes)});
    Found found;
    // SearchItems answers with exactly two object-path arrays. Any other reply is reported as a
    // test failure and yields an empty Found, so counts read 0.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
        ADD_FAILURE() << "SearchItems failed: " << reply.errorMessage().toStdString();
        return found;
    }
    found.unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
    found.locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    return found;
}

// Items are matched on two attributes: service, and account set to the provider's raw value.
inline Found itemsOf(const QString& service, Provider provider)
{
    return searchItems({{QStringLiteral("service"), service}, {QStringLiteral("account"), provider.rawValue()}});
}

inline QVariant property(const QString& path, const QString& interface, const QString& name)
{
    const QDBusMessage reply
        = call(path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"), {interface, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Properties.Get wraps the value in a variant, and this unwraps it. A failed reply yields an
    // invalid QVariant, which the helpers below turn into an empty string or an empty map.
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
}

inline QString itemLabel(const QString& path)
{
    return property(path, QStringLiteral("org.freedesktop.Secret.Item"), QStringLiteral("Label")).toString();
}

inline Attributes itemAttributes(const QString& path)
{
    return qdbus_cast<Attributes>(
        property(path, QStringLiteral("org.freedesktop.Secret.Item"), QStringLiteral("Attributes")));
}

inline QString defaultCollectionPath()
{
    // ReadAlias resolves the alias default to a collection path. An empty string means the call
    // failed.
    const QDBusMessage reply = call(servicePath, QStringLiteral("org.freedesktop.Secret.Service"),
        QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
}

// Locks a collection the way a screen locker or the user would; true when the service did so
// without asking for a prompt.
inline bool lock(const QString& collectionPath)
{
    const QDBusMessage reply = call(servicePath, QStringLiteral("org.freedesktop.Secret.Service"),
        QStringLiteral("Lock"), {QVariant::fromValue(QList<QDBusObjectPath> {QDBusObjectPath(collectionPath)})});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return false;
    // The second reply argument is a prompt path, and "/" means no prompt was needed. The
    // collection's Locked property is then read back, so true requires both conditions.
    const auto prompt = qvariant_cast<QDBusObjectPath>(reply.arguments().at(1));
    return prompt.path() == QStringLiteral("/")
        && property(collectionPath, QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked"))
               .toBool();
}

// Compares keys without ever printing one.
inline testing::AssertionResult sameKey(const QString& actual, const QString& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the key differs (" << actual.size() << " characters, expected "
                                       << expected.size() << ")";
}

// A service attribute of its own for the running test, so parallel tests never share items.
inline QString testService()
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // Suite name, test name and process id together keep the name distinct even when the same test
    // runs at once in two processes.
    return QStringLiteral("com.quintavell.Pictoquill.api-key.test.%1.%2.%3")
        .arg(QString::fromUtf8(info->test_suite_name()), QString::fromUtf8(info->name()))
        .arg(QCoreApplication::applicationPid());
}

} // namespace SecretServiceBus

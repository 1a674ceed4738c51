/*
 * Tests the keychain against a real Secret Service. Each fixture test stores items under a service
 * name unique to that test, then checks the result both through the keychain and directly on the
 * bus with SecretServiceBus. Tests that need the default service name, no Secret Service, no bus,
 * or a locked collection rerun themselves through ChildSession on a separate session, and the
 * parent only checks that the child passed. PromptWatch monitors that session's bus to show a
 * locked collection never leads to an unlock request.
 */
#include "ChildSession.h"
#include "Keychain.h"
#include "PictoquillError.h"
#include "SecretServiceBus.h"

#include "CoroutineTest.h"
#include "FailureSentence.h"

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

using namespace SecretServiceBus;

namespace {

const Provider cloudProviders[] = {Provider::openAI, Provider::openRouter, Provider::anthropic};

class TestKeychain : public testing::Test
{
protected:
    // Saving an empty key deletes the item, so no item outlives the test. failureOf must report
    // nothing even when no item exists.
    void TearDown() override
    {
        for (Provider provider : cloudProviders) {
            EXPECT_FALSE(failureOf([&] { m_keychain.save(QString(), provider); }));
        }
    }

    // Declared before m_keychain, so it is initialized first; members initialize in declaration
    // order, and the keychain's options are built from it.
    const QString m_service = testService();
    const Keychain m_keychain {Keychain::Options {m_service}};
};

} // namespace

TEST(TestKeychainSentence, eachSituationHasItsSentence)
{
    EXPECT_EQ(Keychain::lockedSentence(), QStringLiteral("Your keyring is locked. Unlock it and try again."));
    EXPECT_EQ(Keychain::noKeyringSentence(),
        QStringLiteral("No keyring is running. Start your desktop\u2019s keyring (GNOME Keyring, KWallet or "
                       "KeePassXC), then try again."));
    // Any other failure carries the backend's code, signed.
    EXPECT_EQ(Keychain::failureSentence(-25308),
        QStringLiteral("The keyring couldn\u2019t be accessed (-25308). Try again."));
    // A zero status still gets the generic sentence, which is the one a non-UTF-8 secret produces
    // below.
    EXPECT_EQ(Keychain::failureSentence(0), QStringLiteral("The keyring couldn\u2019t be accessed (0). Try again."));
}

TEST_F(TestKeychain, missingItemReadsAsEmptyKey)
{
    for (Provider provider : cloudProviders) {
        // Starts as a non-empty sentinel, so the isEmpty check proves read actually replaced it.
        QString key = QStringLiteral("unset");
        EXPECT_FALSE(failureOf([&] { key = m_keychain.read(provider); })) << provider.rawValue().toStdString();
        EXPECT_TRUE(key.isEmpty()) << provider.rawValue().toStdString();
    }
}

TEST_F(TestKeychain, storesTheKeyAsGivenAndReadsItUntrimmed)
{
    // The store trims before it calls; the keychain itself keeps every character.
    const QString key = QStringLiteral("  sk-\u00FC\u2026\U0001F511-key \n");
    // Leading spaces, a trailing newline and characters outside ASCII, including one beyond the
    // Basic Multilingual Plane, must all survive the round trip.
    m_keychain.save(key, Provider::openRouter);
    EXPECT_TRUE(sameKey(m_keychain.read(Provider::openRouter), key));
    EXPECT_TRUE(m_keychain.read(Provider::openAI).isEmpty());
    // Exactly one item: reading did not create any, and only openRouter was saved.
    EXPECT_EQ(itemsOf(m_service, Provider::openRouter).count(), 1);
}

TEST_F(TestKeychain, replacingAKeyKeepsOneItemAndChangesOnlyItsSecret)
{
    m_keychain.save(QStringLiteral("sk-first"), Provider::openAI);
    const Found before = itemsOf(m_service, Provider::openAI);
    ASSERT_EQ(before.count(), 1);
    // The item's path is kept so that comparing it after two more saves shows they updated the
    // secret in place instead of deleting and recreating the item.
    const QString path = before.unlocked.value(0).path();
    const Attributes attributes = itemAttributes(path);
    EXPECT_EQ(itemLabel(path), QStringLiteral("Pictoquill API key (OpenAI)"));

    m_keychain.save(QStringLiteral("sk-second"), Provider::openAI);
    m_keychain.save(QStringLiteral("sk-third"), Provider::openAI);

    const Found after = itemsOf(m_service, Provider::openAI);
    ASSERT_EQ(after.count(), 1);
    EXPECT_EQ(after.unlocked.value(0).path(), path);
    EXPECT_EQ(itemLabel(path), QStringLiteral("Pictoquill API key (OpenAI)"));
    EXPECT_EQ(itemAttributes(path), attributes);
    EXPECT_TRUE(sameKey(m_keychain.read(Provider::openAI), QStringLiteral("sk-third")));
}

TEST_F(TestKeychain, eachProviderHasItsOwnItem)
{
    m_keychain.save(QStringLiteral("sk-openai"), Provider::openAI);
    m_keychain.save(QStringLiteral("sk-ant"), Provider::anthropic);
    EXPECT_TRUE(sameKey(m_keychain.read(Provider::openAI), QStringLiteral("sk-openai")));
    EXPECT_TRUE(sameKey(m_keychain.read(Provider::anthropic), QStringLiteral("sk-ant")));
    EXPECT_TRUE(m_keychain.read(Provider::openRouter).isEmpty());
    // Searching by service alone spans all accounts: the two saved providers give two items, and
    // openRouter has none.
    EXPECT_EQ(searchItems({{QStringLiteral("service"), m_service}}).count(), 2);
    const Found anthropic = itemsOf(m_service, Provider::anthropic);
    ASSERT_EQ(anthropic.count(), 1);
    EXPECT_EQ(itemLabel(anthropic.unlocked.value(0).path()), QStringLiteral("Pictoquill API key (Anthropic)"));
}

TEST_F(TestKeychain, emptyKeyDeletesTheItemAndNeedsNone)
{
    m_keychain.save(QStringLiteral("sk-gone-soon"), Provider::anthropic);
    ASSERT_EQ(itemsOf(m_service, Provider::anthropic).count(), 1);

    m_keychain.save(QString(), Provider::anthropic);
    EXPECT_EQ(itemsOf(m_service, Provider::anthropic).count(), 0);
    EXPECT_TRUE(m_keychain.read(Provider::anthropic).isEmpty());
    // Deleting again when nothing is stored must not fail.
    EXPECT_FALSE(failureOf([&] { m_keychain.save(QString(), Provider::anthropic); }));
}

TEST_F(TestKeychain, aSecretThatIsNotUtf8FailsWithStatusZero)
{
    // Another program may have written the item; its bytes are not text.
    const SecretSchema schema = {"com.quintavell.Pictoquill.api-key", SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
    // These bytes are not valid UTF-8. They are stored through libsecret directly, under this
    // test's service and the openAI account, so the keychain's lookup finds this item.
    const char bytes[] = {'s', 'k', '\xC3', '\x28', '\xFF'};
    SecretValue* value = secret_value_new(bytes, sizeof bytes, "application/octet-stream");
    GHashTable* attributes
        = secret_attributes_build(&schema, "service", m_service.toUtf8().constData(), "account", "openAI", nullptr);
    GError* error = nullptr;
    // A null service lets libsecret use its default service connection.
    const bool stored = secret_service_store_sync(
        nullptr, &schema, attributes, SECRET_COLLECTION_DEFAULT, "not text", value, nullptr, &error);
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    // The assertion comes after the attribute table and value are released, so a failed store does
    // not skip that cleanup.
    ASSERT_TRUE(stored) << (error ? error->message : "");

    // A decoding failure has no backend status, so it surfaces as the generic sentence with code
    // 0.
    EXPECT_EQ(failureOf([&] { m_keychain.read(Provider::openAI); }), Keychain::failureSentence(0));
    // Replacing the unreadable secret still works.
    m_keychain.save(QStringLiteral("sk-text"), Provider::openAI);
    EXPECT_TRUE(sameKey(m_keychain.read(Provider::openAI), QStringLiteral("sk-text")));
    // Still one item, so the save replaced the unreadable item rather than adding a second.
    EXPECT_EQ(itemsOf(m_service, Provider::openAI).count(), 1);
}

// Isolated sessions: the default service name, the default collection, no other test around.

TEST(TestKeychainSession, storesNewItemsInTheDefaultCollection)
{
    // The parent reruns this test on a fresh session with a running keyring and returns. Only the
    // child gets past here, so it can use the default service name without clashing with parallel
    // tests.
    if (!ChildSession::inChild())
        return ChildSession::runCurrentTest(ChildSession::SecretService::Running);

    const Keychain keychain;
    keychain.save(QStringLiteral("sk-default"), Provider::openAI);
    const Found found = itemsOf(QStringLiteral("com.quintavell.Pictoquill.api-key"), Provider::openAI);
    ASSERT_EQ(found.unlocked.size(), 1);
    const QString path = found.unlocked.constFirst().path();
    const QString collection = defaultCollectionPath();
    ASSERT_FALSE(collection.isEmpty());
    // Item paths sit under their collection's path, so the prefix shows the item landed in the
    // collection the default alias points to.
    EXPECT_TRUE(path.startsWith(collection + u'/')) << path.toStdString() << " in " << collection.toStdString();
    EXPECT_EQ(itemLabel(path), QStringLiteral("Pictoquill API key (OpenAI)"));
    const Attributes attributes = itemAttributes(path);
    EXPECT_EQ(attributes.value(QStringLiteral("service")), QStringLiteral("com.quintavell.Pictoquill.api-key"));
    EXPECT_EQ(attributes.value(QStringLiteral("account")), QStringLiteral("openAI"));
    // libsecret records the schema name as the xdg:schema attribute.
    EXPECT_EQ(attributes.value(QStringLiteral("xdg:schema")), QStringLiteral("com.quintavell.Pictoquill.api-key"));
    EXPECT_TRUE(sameKey(keychain.read(Provider::openAI), QStringLiteral("sk-default")));
}

namespace {

// Every operation fails with the same sentence.
void expectEveryOperationFails(const QString& sentence)
{
    const Keychain keychain;
    // Each call is paired with a label so a failing expectation names the operation. Read, store
    // and delete each use a different provider.
    for (const auto& [what, call] : std::initializer_list<std::pair<const char*, std::function<void()>>> {
             {"read", [&] { keychain.read(Provider::openAI); }},
             {"store", [&] { keychain.save(QStringLiteral("sk-nowhere"), Provider::anthropic); }},
             {"delete", [&] { keychain.save(QString(), Provider::openRouter); }},
         }) {
        // failureOf gives the failure's sentence, or std::nullopt when the call succeeds, as the
        // comparisons further down rely on.
        EXPECT_EQ(failureOf(call), sentence) << what;
    }
}

} // namespace

TEST(TestKeychainSession, noSecretServiceOnTheBusAsksToStartAKeyring)
{
    if (!ChildSession::inChild())
        return ChildSession::runCurrentTest(ChildSession::SecretService::Absent);

    // The bus answers that no one provides the name; unlocking could not help.
    expectEveryOperationFails(Keychain::noKeyringSentence());
}

TEST(TestKeychainSession, noSessionBusAsksToStartAKeyring)
{
    if (!ChildSession::inChild())
        return ChildSession::runCurrentTest(ChildSession::SecretService::NoBus);

    // Confirms ChildSession removed the bus address, so the keychain has no bus to reach.
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"));
    expectEveryOperationFails(Keychain::noKeyringSentence());
}

namespace {

// Watches the bus for any request that could end in an unlock prompt: the service's Unlock
// method and every Prompt call. A GDBus monitor connection, since Qt's cannot become one.
class PromptWatch
{
public:
    PromptWatch()
    {
        GError* error = nullptr;
        // This is a new private connection rather than Qt's shared one, because a connection that
        // becomes a monitor may no longer send ordinary messages.
        m_connection = g_dbus_connection_new_for_address_sync(g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!m_connection) {
            ADD_FAILURE() << "no monitor connection: " << error->message;
            g_error_free(error);
            return;
        }
        // The filter is installed before BecomeMonitor, so every monitored message passes through
        // it.
        m_filter = g_dbus_connection_add_filter(m_connection, &PromptWatch::filter, this, nullptr);
        // The match rules cover Unlock calls, any Prompt call, and this test's own marker signal,
        // which promptingRequests uses to tell when the monitor has caught up.
        const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'",
            "type='method_call',interface='org.freedesktop.Secret.Prompt'",
            "type='signal',interface='com.quintavell.PictoquillTest',member='Marker'", nullptr};
        GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        // On failure m_connection stays set, so the destructor still removes the filter and
        // releases the connection.
        if (!reply) {
            ADD_FAILURE() << "BecomeMonitor failed: " << error->message;
            g_error_free(error);
            return;
        }
        g_variant_unref(reply);
    }

    ~PromptWatch()
    {
        if (m_connection) {
            g_dbus_connection_remove_filter(m_connection, m_filter);
            g_object_unref(m_connection);
        }
    }

    PromptWatch(const PromptWatch&) = delete;
    PromptWatch& operator=(const PromptWatch&) = delete;

    // The number of prompting requests seen, once every message sent before now has arrived.
    int promptingRequests()
    {
        // The marker goes out on Qt's session connection after the keychain's calls. Once the
        // monitor has seen it, the messages sent before it have passed the monitor too, so the
        // count is complete.
        QDBusConnection::sessionBus().send(QDBusMessage::createSignal(QStringLiteral("/com/quintavell/PictoquillTest"),
            QStringLiteral("com.quintavell.PictoquillTest"), QStringLiteral("Marker")));
        EXPECT_TRUE(waitUntil([this] { return m_markers.load() > 0; })) << "the marker never arrived";
        // Both counters are written on GDBus's worker thread, which is why they are atomic.
        return m_prompting.load();
    }

private:
    // Runs on GDBus's worker thread; consumes everything, since a monitor must never answer.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self)
    {
        auto* watch = static_cast<PromptWatch*>(self);
        // Outgoing messages, method returns and errors pass through untouched; only incoming calls
        // and signals are classified.
        if (!incoming || g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN
            || g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_ERROR)
            return message;
        const char* interface = g_dbus_message_get_interface(message);
        // The marker's interface is checked first. Anything else under the Secret prefix counts as
        // prompting, and the match rules limit those to Unlock and Prompt calls.
        if (g_strcmp0(interface, "com.quintavell.PictoquillTest") == 0)
            ++watch->m_markers;
        else if (interface && g_str_has_prefix(interface, "org.freedesktop.Secret."))
            ++watch->m_prompting;
        else
            return message;
        // Returning nullptr drops the message, so the filter releases its reference first.
        g_object_unref(message);
        return nullptr;
    }

    GDBusConnection* m_connection = nullptr;
    guint m_filter = 0;
    std::atomic<int> m_markers {0};
    std::atomic<int> m_prompting {0};
};

} // namespace

TEST(TestKeychainSession, lockedCollectionAsksToUnlockWithoutPrompting)
{
    if (!ChildSession::inChild())
        return ChildSession::runCurrentTest(ChildSession::SecretService::Running);

    const Keychain keychain;
    // A key is saved before locking, so the locked collection holds an openAI item for the read
    // and replace cases.
    keychain.save(QStringLiteral("sk-before-lock"), Provider::openAI);
    const QString collection = defaultCollectionPath();
    // Lock must succeed without a prompt, or the rest of the test would not run against a locked
    // collection.
    ASSERT_TRUE(lock(collection)) << collection.toStdString();

    // The monitor starts only after saving and locking, so it watches just the keychain calls
    // below.
    PromptWatch watch;
    const QString locked = Keychain::lockedSentence();
    EXPECT_EQ(failureOf([&] { keychain.read(Provider::openAI); }), locked) << "read a stored key";
    EXPECT_EQ(failureOf([&] { keychain.save(QStringLiteral("sk-after"), Provider::openAI); }), locked)
        << "replace a key";
    EXPECT_EQ(failureOf([&] { keychain.save(QStringLiteral("sk-new"), Provider::anthropic); }), locked) << "add a key";
    EXPECT_EQ(failureOf([&] { keychain.save(QString(), Provider::openAI); }), locked) << "delete a key";

    // The search sees the locked collection's items, so finding none means none was saved.
    QString missing = QStringLiteral("unset");
    // Only openAI has an item, so looking up or deleting the anthropic and openRouter keys finds
    // nothing and succeeds even while the collection is locked.
    EXPECT_EQ(failureOf([&] { missing = keychain.read(Provider::anthropic); }), std::nullopt) << "read a missing key";
    EXPECT_TRUE(missing.isEmpty());
    EXPECT_EQ(failureOf([&] { keychain.save(QString(), Provider::openRouter); }), std::nullopt)
        << "delete a missing key";
    EXPECT_EQ(watch.promptingRequests(), 0);

    // Only the key saved before locking remains, still locked: the failed saves and the failed
    // delete changed nothing.
    const Found items = searchItems({{QStringLiteral("service"), QStringLiteral("com.quintavell.Pictoquill.api-key")}});
    EXPECT_EQ(items.locked.size(), 1);
    EXPECT_EQ(items.count(), 1);
}

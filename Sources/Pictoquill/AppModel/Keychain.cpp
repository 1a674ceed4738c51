#include "Keychain.h"

#include "PictoquillError.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QStringDecoder>

#include <libsecret/secret.h>

#include <cstring>
#include <memory>

namespace {

Q_LOGGING_CATEGORY(keychainLog, "com.quintavell.Pictoquill.Keychain")

// The schema name is also stored on each item (xdg:schema) and takes part in every search.
const SecretSchema* apiKeySchema()
{
    static const SecretSchema schema = {
        "com.quintavell.Pictoquill.api-key",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

struct GObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
template<typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref
{
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ItemListFree
{
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct ErrorFree
{
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct SecretValueUnref
{
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// The user's sentence for a failure libsecret or GDBus reported.
QString sentenceFor(const GError& error)
{
    if (error.domain == SECRET_ERROR && error.code == SECRET_ERROR_IS_LOCKED)
        return Keychain::lockedSentence();
    if (error.domain == G_DBUS_ERROR) {
        switch (error.code) {
        // Nobody owns the name and it cannot be activated, or activating it failed.
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return Keychain::noKeyringSentence();
        default:
            break;
        }
    }
    return Keychain::failureSentence(error.code);
}

// The backend's own words go to the log only; the user gets the sentence.
[[noreturn]] void fail(const QString& sentence, const char* operation, const GError* error = nullptr)
{
    if (error)
        qCWarning(keychainLog, "%s failed: %s (%s %d)", operation, error->message, g_quark_to_string(error->domain),
            error->code);
    else
        qCWarning(keychainLog, "%s failed: %s", operation, qUtf8Printable(sentence));
    throw PictoquillError::message(sentence);
}

[[noreturn]] void failLocked(const char* operation)
{
    fail(Keychain::lockedSentence(), operation);
}

// Throws for a GError left by a libsecret call.
void check(GError* rawError, const char* operation)
{
    ErrorPtr error(rawError);
    if (error)
        fail(sentenceFor(*error), operation, error.get());
}

// A fresh connection each time, so a keyring daemon that restarted since the last call is found.
GObjectPtr<SecretService> openService()
{
    // libsecret connects through GDBus's shared session bus connection. Asking for it first tells
    // a session without a bus, where libsecret's error would be a bare I/O code, from one without
    // a keyring; it is held until the service has its own reference, so both use one connection.
    GError* busError = nullptr;
    const GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busError));
    if (!bus) {
        const ErrorPtr error(busError);
        fail(Keychain::noKeyringSentence(), "Connecting to the session bus", error.get());
    }
    GError* error = nullptr;
    GObjectPtr<SecretService> service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    check(error, "Opening the Secret Service");
    return service;
}

// Every item of the provider, in any collection, locked ones included. Without
// SECRET_SEARCH_UNLOCK the service is never asked to unlock, so it never prompts.
ItemList findItems(SecretService* service, GHashTable* attributes, bool loadSecrets)
{
    GError* error = nullptr;
    const auto flags = SecretSearchFlags(SECRET_SEARCH_ALL | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
    ItemList items(secret_service_search_sync(service, apiKeySchema(), attributes, flags, nullptr, &error));
    check(error, "Searching the Secret Service");
    return items;
}

bool anyLocked(GList* items)
{
    for (GList* at = items; at; at = at->next) {
        if (secret_item_get_locked(SECRET_ITEM(at->data)))
            return true;
    }
    return false;
}

// The collection new items go to; absent when the service has none under the default alias.
GObjectPtr<SecretCollection> defaultCollection(SecretService* service)
{
    GError* error = nullptr;
    GObjectPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    check(error, "Finding the default collection");
    return collection;
}

// The key's bytes, wiped when done so no copy outlives the call.
class KeyBytes
{
public:
    explicit KeyBytes(const QString& key)
        : m_bytes(key.toUtf8())
    { }
    ~KeyBytes() { std::memset(m_bytes.data(), 0, size_t(m_bytes.size())); }
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;

    SecretValuePtr value() const
    {
        return SecretValuePtr(secret_value_new(m_bytes.constData(), gssize(m_bytes.size()), "text/plain"));
    }

private:
    QByteArray m_bytes;
};

} // namespace

QString Keychain::lockedSentence()
{
    return QStringLiteral("Your keyring is locked. Unlock it and try again.");
}

QString Keychain::noKeyringSentence()
{
    return QStringLiteral("No keyring is running. Start your desktop\u2019s keyring (GNOME Keyring, KWallet or "
                          "KeePassXC), then try again.");
}

QString Keychain::failureSentence(int status)
{
    return QStringLiteral("The keyring couldn\u2019t be accessed (") + QString::number(status)
        + QStringLiteral("). Try again.");
}

GHashTable* Keychain::query(Provider provider) const
{
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup(m_options.service.toUtf8().constData()));
    g_hash_table_insert(attributes, g_strdup("account"), g_strdup(provider.rawValue().toUtf8().constData()));
    return attributes;
}

QString Keychain::read(Provider provider) const
{
    const GObjectPtr<SecretService> service = openService();
    const HashTablePtr attributes(query(provider));
    const ItemList items = findItems(service.get(), attributes.get(), true);
    // A search reaches locked collections too, so no item means none was ever saved.
    if (!items)
        return {};
    if (anyLocked(items.get()))
        failLocked("Reading a key");

    SecretItem* item = SECRET_ITEM(items->data);
    const SecretValuePtr secret(secret_item_get_secret(item));
    if (!secret)
        fail(Keychain::failureSentence(0), "Reading a key");
    gsize length = 0;
    const gchar* data = secret_value_get(secret.get(), &length);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString key = decoder.decode(QByteArrayView(data, qsizetype(length)));
    if (decoder.hasError())
        fail(Keychain::failureSentence(0), "Reading a key");
    return key;
}

void Keychain::save(const QString& key, Provider provider) const
{
    const GObjectPtr<SecretService> service = openService();
    const HashTablePtr attributes(query(provider));
    const ItemList items = findItems(service.get(), attributes.get(), false);
    const char* operation = key.isEmpty() ? "Deleting a key" : "Storing a key";
    // Checked before anything changes, so a locked item never leaves the others half done.
    if (anyLocked(items.get()))
        failLocked(operation);

    if (key.isEmpty()) {
        for (GList* at = items.get(); at; at = at->next) {
            GError* error = nullptr;
            secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, &error);
            check(error, operation);
        }
        return;
    }

    const KeyBytes bytes(key);
    const SecretValuePtr value = bytes.value();
    if (items) {
        // An existing item keeps its label, attributes and place; only the secret changes.
        for (GList* at = items.get(); at; at = at->next) {
            GError* error = nullptr;
            secret_item_set_secret_sync(SECRET_ITEM(at->data), value.get(), nullptr, &error);
            check(error, operation);
        }
        return;
    }

    const GObjectPtr<SecretCollection> collection = defaultCollection(service.get());
    if (!collection)
        fail(Keychain::failureSentence(Keychain::noCollectionStatus), operation);
    // Creating an item in a locked collection could make the service prompt; refuse instead.
    if (secret_collection_get_locked(collection.get()))
        failLocked(operation);
    const QByteArray label = (QStringLiteral("Pictoquill API key (") + provider.name() + u')').toUtf8();
    GError* error = nullptr;
    const GObjectPtr<SecretItem> created(secret_item_create_sync(collection.get(), apiKeySchema(), attributes.get(),
        label.constData(), value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &error));
    check(error, operation);
}

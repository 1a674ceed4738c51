#pragma once

#include "Provider.h"

#include <QString>

struct _GHashTable;

// The API keys of the cloud providers, one Secret Service item each (libsecret, synchronous).
// An item is found by its schema, the service name and the provider's raw value as account; its
// secret is the key in UTF-8. A search that finds no item is "not found", also while the
// collection is locked: it reads as the empty key, and saving the empty key then has nothing to
// delete. Every other failure throws a PictoquillError with a sentence that says what to do: a
// locked item or collection, no Secret Service (or no session bus) at all, or anything else with
// the backend's status number, the code of the error libsecret or GDBus gave (its domain and
// message go to the log). Nothing here ever asks the Secret Service to unlock, so no unlock
// prompt can hold up the calling thread.
class Keychain
{
public:
    struct Options
    {
        // The items' service attribute; tests give each case its own so they can run in parallel.
        QString service = QStringLiteral("com.quintavell.Pictoquill.api-key");
    };

    Keychain() = default;
    explicit Keychain(Options options)
        : m_options(std::move(options))
    { }

    // The stored key, untrimmed; empty when none is stored.
    QString read(Provider provider) const;

    // Stores a non-empty key (replacing only the secret of an existing item); deletes the item
    // for the empty key, also when there is none.
    void save(const QString& key, Provider provider) const;

    // A locked item, or a locked collection that a new item would go to.
    static QString lockedSentence();
    // No Secret Service on the session bus, or no session bus.
    static QString noKeyringSentence();
    // Any other failure, with the backend's status number.
    static QString failureSentence(int status);

    // The status reported when there is no default collection to store a new item in
    // (libsecret's SECRET_ERROR_NO_SUCH_OBJECT).
    static constexpr int noCollectionStatus = 3;

private:
    // The identifying attributes of a provider's item (service, account); the caller unrefs it.
    _GHashTable* query(Provider provider) const;

    Options m_options;
};

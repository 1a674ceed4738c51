#pragma once

#include "Provider.h"

#include <QString>
#include <QStringView>

#include <optional>

// The API-key field of the settings window for one provider. It never holds the stored key:
// only its last six characters, so the field can show that a key exists without revealing it.
class APIKeyDraft
{
public:
    // An empty `savedKey` means no key is stored.
    explicit APIKeyDraft(QStringView savedKey = {});

    // What the user has typed.
    const QString& value() const noexcept { return m_value; }
    void setValue(QString value) { m_value = std::move(value); }

    // The last six characters of the key stored when the draft was made (all of a shorter key).
    const QString& savedSuffix() const noexcept { return m_savedSuffix; }
    bool removed() const noexcept { return m_removed; }

    bool hasSavedKey() const noexcept { return !m_savedSuffix.isEmpty() && !m_removed; }

    // Twelve asterisks and the saved suffix while a key is stored, else the provider's own hint.
    QString placeholder(Provider provider) const;

    // The change Save applies: a new (trimmed) key, the empty text to delete the stored key, or
    // nothing to leave it unchanged. A typed key wins over an earlier remove().
    std::optional<QString> update() const;

    void remove();

    // The sentence that refuses the change update() would make, or nothing when it may be
    // saved: a typed key with a line break or control character inside it is refused, since
    // such a key can never be sent in a header.
    std::optional<QString> problem() const;

    // The same test for any key, for a caller that has the key itself.
    static std::optional<QString> problemWith(QStringView key);

private:
    QString m_value;
    QString m_savedSuffix;
    bool m_removed = false;
};

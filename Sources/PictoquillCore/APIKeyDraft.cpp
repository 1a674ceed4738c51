/*
 * Keeps the API-key field of the settings window for one provider: the typed text, a remove flag,
 * and only the tail of the key stored when the draft was made. placeholder masks the stored key,
 * update turns the typed text and the flag into the change Save applies, and problem runs that
 * change through the control-character test.
 */
#include "APIKeyDraft.h"

#include "Text.h"

namespace {

constexpr qsizetype suffixCharacters = 6;
constexpr qsizetype maskCharacters = 12;

} // namespace

// Example: a stored key "sk-abcdef123456" keeps "123456", and a four-character key is kept whole.
// An empty key leaves the suffix empty, so hasSavedKey is false from the start.
APIKeyDraft::APIKeyDraft(QStringView savedKey)
    : m_savedSuffix(Text::rightCharacters(savedKey, suffixCharacters))
{ }

QString APIKeyDraft::placeholder(Provider provider) const
{
    // After remove(), hasSavedKey is false, so the field falls back to the provider's hint even
    // though the suffix is still held.
    if (hasSavedKey())
        return QString(maskCharacters, QLatin1Char('*')) + m_savedSuffix;
    return provider.keyPlaceholder();
}

std::optional<QString> APIKeyDraft::update() const
{
    QString key = Text::trimmed(m_value);
    if (!key.isEmpty())
        return key;
    // Reached only when the typed text trims to nothing. The empty string tells Save to delete the
    // stored key, where nullopt means no change.
    if (m_removed)
        return QString();
    return std::nullopt;
}

void APIKeyDraft::remove()
{
    m_removed = true;
    // Clearing the typed text makes a removal made after typing win, until the user types again.
    m_value.clear();
}

std::optional<QString> APIKeyDraft::problem() const
{
    const std::optional<QString> key = update();
    // A nullopt change leaves the stored key untouched, so it has nothing to refuse.
    return key ? problemWith(*key) : std::nullopt;
}

std::optional<QString> APIKeyDraft::problemWith(QStringView key)
{
    if (!Text::hasControlCharacter(key))
        return std::nullopt;
    return QStringLiteral("An API key can\u2019t contain line breaks or control characters.");
}

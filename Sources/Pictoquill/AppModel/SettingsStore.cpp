/*
 * Keeps the chosen provider, a model id per provider and the Dock-icon flag in a QSettings store,
 * and mirrors the provider and the flag in members that the constructor reads once. save() trims
 * and checks the model id and hands the key to the key saver before any setting is written. It
 * then writes the model and the provider and emits providerChanged and revisionChanged. Every
 * write goes through write(), which syncs at once and only logs a failure.
 */
#include "SettingsStore.h"

#include "Keychain.h"
#include "PictoquillError.h"
#include "Text.h"

#include <QLoggingCategory>
#include <QSettings>

namespace {

Q_LOGGING_CATEGORY(settingsLog, "com.quintavell.Pictoquill.Settings")

const QString providerKey = QStringLiteral("provider");
const QString hideDockIconKey = QStringLiteral("hideDockIcon");

// Example: a provider whose raw value is "x" keeps its model under "model.x".
QString modelKey(Provider provider)
{
    return QStringLiteral("model.") + provider.rawValue();
}

} // namespace

std::unique_ptr<QSettings> SettingsStore::standardDefaults()
{
    return std::make_unique<QSettings>(
        QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("quintavell"), QStringLiteral("Pictoquill"));
}

SettingsStore::SettingsStore(QSettings& defaults, SaveKey saveKey, QObject* parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_saveKey(std::move(saveKey))
{
    // An empty std::function means no saver was given; the default makes a Keychain object on each
    // call.
    if (!m_saveKey)
        m_saveKey = [](const QString& key, Provider provider) { Keychain().save(key, provider); };
    // A missing or unknown stored provider falls back to openAI, and nothing is written back.
    m_provider = Provider::fromRawValue(m_defaults.value(providerKey).toString()).value_or(Provider::openAI);
    m_hideDockIcon = m_defaults.value(hideDockIconKey, false).toBool();
}

QString SettingsStore::model(Provider provider) const
{
    // Returned before the settings are read, so any stored model for a local provider is ignored.
    if (provider.isLocal())
        return QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit");
    const QVariant stored = m_defaults.value(modelKey(provider));
    // Invalid only when the key was never written; a stored empty string is valid and is returned
    // as it is, not replaced by the default.
    if (!stored.isValid())
        return provider.defaultModel();
    return stored.toString();
}

void SettingsStore::save(Provider provider, const QString& model, const std::optional<QString>& key)
{
    const QString modelID = Text::trimmed(model);
    // A model id of only whitespace trims to empty and throws before the key or any setting is
    // touched.
    if (modelID.isEmpty())
        throw PictoquillError::message(QStringLiteral("Enter an image-capable model ID."));

    // The key goes first: when it cannot be stored, the old choices stay in force.
    if (!provider.isLocal() && key)
        m_saveKey(Text::trimmed(*key), provider);

    // A failing write only logs, so the members and signals below still change as if it had been
    // stored.
    write(modelKey(provider), modelID);
    write(providerKey, provider.rawValue());

    // Emitted on every save, also when the provider is unchanged, and the revision rises each
    // time.
    m_provider = provider;
    Q_EMIT providerChanged(m_provider);
    ++m_revision;
    Q_EMIT revisionChanged(m_revision);
}

void SettingsStore::setHideDockIcon(bool hidden)
{
    write(hideDockIconKey, hidden);
    m_hideDockIcon = hidden;
    Q_EMIT hideDockIconChanged(m_hideDockIcon);
}

void SettingsStore::write(const QString& name, const QVariant& value)
{
    // Written through at once, so a crash right after a save loses nothing.
    m_defaults.setValue(name, value);
    m_defaults.sync();
    // Checked only after sync(), so the failure is reported for this write and never thrown.
    if (m_defaults.status() != QSettings::NoError)
        qCWarning(settingsLog, "Writing %s to %s failed", qUtf8Printable(name), qUtf8Printable(m_defaults.fileName()));
}

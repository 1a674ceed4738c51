#pragma once

#include "Provider.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class QSettings;

// The saved generation settings (which back end, which model per provider) and the Dock-icon
// preference, kept in QSettings under "provider", "model." + raw value and "hideDockIcon".
// Every explicit save raises `revision`, whose observers run inside the save. Each change
// signal is emitted on every assignment, also of an equal value. Main thread only.
class SettingsStore : public QObject
{
    Q_OBJECT

public:
    // Stores a provider's key (the empty key deletes it); throws a PictoquillError on failure.
    using SaveKey = std::function<void(const QString& key, Provider provider)>;

    // The user's own settings: organisation "quintavell", application "Pictoquill".
    static std::unique_ptr<QSettings> standardDefaults();

    // `defaults` must outlive the store. Without `saveKey`, keys go to the user's keychain.
    explicit SettingsStore(QSettings& defaults, SaveKey saveKey = {}, QObject* parent = nullptr);

    Provider provider() const { return m_provider; }
    int revision() const { return m_revision; }
    bool hideDockIcon() const { return m_hideDockIcon; }

    // The model id to use with `provider`: the stored one exactly as stored, else its default;
    // localQwen's model is fixed and never read from the settings.
    QString model(Provider provider) const;

    // Validates the model id, stores the key first (none: leave it alone, empty: delete it),
    // then the model and the provider, and raises `revision`. A failing key save writes nothing.
    void save(Provider provider, const QString& model, const std::optional<QString>& key);

    void setHideDockIcon(bool hidden);

Q_SIGNALS:
    void providerChanged(Provider provider);
    void revisionChanged(int revision);
    void hideDockIconChanged(bool hidden);

private:
    void write(const QString& name, const QVariant& value);

    QSettings& m_defaults;
    SaveKey m_saveKey;
    Provider m_provider = Provider::openAI;
    int m_revision = 0;
    bool m_hideDockIcon = false;
};

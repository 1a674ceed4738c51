#pragma once

#include <QDBusVariant>
#include <QObject>

class QDBusPendingCallWatcher;

// The desktop's Reduce Motion: on when the desktop's animations are switched off
// (org.gnome.desktop.interface enable-animations, read through the settings portal). Off until
// the portal answers, and off when there is none. Follows later changes.
class ReduceMotion : public QObject
{
    Q_OBJECT

public:
    explicit ReduceMotion(QObject* parent = nullptr);

    bool isOn() const { return m_on; }

Q_SIGNALS:
    void changed(bool on);

private Q_SLOTS:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void setAnimationsEnabled(const QVariant& value);

    bool m_on = false;
};

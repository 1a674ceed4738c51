#pragma once

#include "Notifications/FreedesktopNotifications.h"
#include "Notifications/GnomeNotificationPolicy.h"
#include "Notifications/NotificationSettingsLauncher.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

// The application's one user-notification service: the "ready to paste" banner after a Dock or
// tray drop put alt text on the clipboard, and the settings window's permission state, test
// notification and link to the desktop's notification settings.
//
// It is a client of the desktop's notification service (org.freedesktop.Notifications). Linux
// has no per-application permission to ask for, so the states read as: a service that answers
// is `enabled`, also in Do Not Disturb (the desktop holds banners back but keeps the notification
// in its list); `desktopDisabled` where the desktop says this application's notifications are
// switched off (GNOME's per-application setting, while GNOME Shell is the service); no service or
// an error is `disabled`. `notRequested` and `quiet` are never produced here.
//
// Lives on the main thread; every operation resumes there before it writes `status`. Failures
// come back as one sentence for the user; nothing is thrown.
class ReadyNotifications : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)

public:
    enum class Status { checking, notRequested, enabled, disabled, desktopDisabled, quiet };
    Q_ENUM(Status)

    // A notification ready to be handed to the service. The identifier stays with it, so no
    // two requests are confused and none replaces another.
    struct Request
    {
        QString identifier;
        QString title;
        QString body;
    };

    // Where the service and the desktop's settings are reached; the defaults are the user's session.
    struct Environment
    {
        QDBusConnection connection = QDBusConnection::sessionBus();
        QString notificationService = QString::fromLatin1(FreedesktopNotifications::defaultService);
        // A GSettings key file in place of the desktop's own settings (tests); empty means the desktop's.
        QString gnomeSettingsKeyfile;
        // Folders in which the settings applications are looked for; empty means PATH.
        QStringList settingsSearchPaths;
        QString currentDesktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
    };

    // Brings the application forward after a click on one of its notifications. The token is
    // the activation token the service handed over (empty when it gave none).
    using ActivateApplication = std::function<void(const QString& activationToken)>;

    static constexpr auto desktopEntry = "com.quintavell.Pictoquill";

    // The single instance of the application, created on first use on the main thread and kept
    // until the application object goes. Creating it reads nothing.
    static ReadyNotifications& shared();

    // A separate instance on the given bus and services, for tests.
    explicit ReadyNotifications(Environment environment, QObject* parent = nullptr);

    Status status() const noexcept { return m_status; }

    // Reads the service's state and sets `status`; observers are told even when it is unchanged.
    QCoro::Task<> refresh();
    // There is no permission to ask for: reads the state again.
    QCoro::Task<> requestPermission();
    // Posts the ready notification; nothing when it was handed to the service, else a sentence
    // beginning "Alt text is on your clipboard. ".
    QCoro::Task<std::optional<QString>> showReady(QString altText);
    // Posts the test notification; nothing when delivered, else the delivery sentence.
    QCoro::Task<std::optional<QString>> test();
    // Posts "Needs attention — open Pictoquill" with the sentence of a failure that happened
    // without a window (an image opened from the desktop); nothing when delivered, else the
    // delivery sentence. A click opens the main window, which shows the sentence.
    QCoro::Task<std::optional<QString>> showAttention(QString sentence);
    // Opens the desktop's notification settings; nothing happens when none are installed.
    void openSystemSettings();

    static Request readyRequest(const QString& altText);
    static Request attentionRequest(const QString& sentence);

    // The click behaviour. By default the visible top-level window titled "Pictoquill" is raised
    // and activated, if there is one; the shell replaces this once its windows exist.
    void setActivateApplication(ActivateApplication activate);
    static void activateMainWindow(const QString& activationToken);

Q_SIGNALS:
    // Emitted on every assignment of `status`, also of an equal value.
    void statusChanged(ReadyNotifications::Status status);

private:
    QCoro::Task<std::optional<QString>> send(Request request);
    static Request request(QString title, QString body, QString prefix);

    void setStatus(Status status);
    void noteActivationToken(const QString& sender, uint id, const QString& token);
    void activateFromNotification(const QString& sender, uint id);
    void forget(const QString& sender, uint id);

    // The notifications delivered and not yet closed, by server connection and id.
    struct Delivered
    {
        QString identifier;
        QString activationToken;
    };
    static QString deliveryKey(const QString& owner, uint id);

    Status m_status = Status::checking;
    FreedesktopNotifications m_service;
    GnomeNotificationPolicy m_gnomePolicy;
    NotificationSettingsLauncher m_settingsLauncher;
    bool m_bodyMarkup = false;
    QHash<QString, Delivered> m_delivered;
    ActivateApplication m_activateApplication = &ReadyNotifications::activateMainWindow;
};

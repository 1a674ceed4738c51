/*
 * Sends desktop notifications through a FreedesktopNotifications client and follows what happens
 * to them afterwards. send refreshes the service state first, which sets the shared status and
 * whether the body may carry markup. It then posts the notification and records it in m_delivered
 * under its owner and id. The constructor routes three service signals through that map: an
 * activation token is stored, a click uses that token, and a close removes the entry. The public
 * show and test coroutines only build a Request and return send's failure sentence.
 */
#include "ReadyNotifications.h"

#include "Shell/DesktopActivation.h"
#include "Text.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QUuid>
#include <QWindow>

#include <utility>

namespace {

const QString applicationName = QStringLiteral("Pictoquill");

const QString clipboardPrefix = QStringLiteral("Alt text is on your clipboard. ");
const QString enableSentence
    = QStringLiteral("Turn on notifications for Pictoquill in your desktop’s settings to see alerts.");
const QString deliveryFailedSentence
    = QStringLiteral("The notification couldn’t be delivered. Check your desktop’s notification settings.");

// preview keeps 239 characters and adds "…", so the result is never longer than 240. For example,
// 300 characters of text become 239 characters plus the ellipsis.
constexpr qsizetype bodyCharacterLimit = 240;

// On services with the "body-markup" capability the body is a small XML dialect; alt text comes
// from a model, so whatever it says is shown as text.
QString escapedMarkup(const QString& text)
{
    // Only &, < and > are replaced, because the body is element text and never an attribute. The
    // reserve is a lower bound, since escaping only makes the text longer. For example, "a<b & c"
    // becomes "a&lt;b &amp; c".
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar character : text) {
        switch (character.unicode()) {
        case u'&':
            escaped += QLatin1String("&amp;");
            break;
        case u'<':
            escaped += QLatin1String("&lt;");
            break;
        case u'>':
            escaped += QLatin1String("&gt;");
            break;
        default:
            escaped += character;
        }
    }
    return escaped;
}

// A notification's body: the text on one line, white space collapsed, cut to 240 characters.
QString preview(const QString& text)
{
    const QString collapsed = Text::collapsedWhiteSpace(text);
    // Counted with Text::characterCount rather than size(), so the limit is measured in the units
    // Text uses instead of UTF-16 code units.
    if (Text::characterCount(collapsed) > bodyCharacterLimit)
        return Text::leftCharacters(collapsed, bodyCharacterLimit - 1) + QChar(u'…');
    return collapsed;
}

} // namespace

ReadyNotifications& ReadyNotifications::shared()
{
    // Parented to the application object, so it goes before the bus connection does.
    static ReadyNotifications* const instance = new ReadyNotifications(Environment {}, QCoreApplication::instance());
    return *instance;
}

ReadyNotifications::ReadyNotifications(Environment environment, QObject* parent)
    : QObject(parent)
    , m_service(environment.connection, environment.notificationService)
    , m_gnomePolicy(QString::fromLatin1(desktopEntry), environment.gnomeSettingsKeyfile)
    , m_settingsLauncher(environment.settingsSearchPaths, environment.currentDesktop)
{
    // The three connections feed m_delivered: a token is stored, a click uses it, and a close
    // removes the entry.
    connect(&m_service, &FreedesktopNotifications::activationToken, this, &ReadyNotifications::noteActivationToken);
    connect(&m_service, &FreedesktopNotifications::actionInvoked, this,
        [this](const QString& sender, uint id, const QString&) { activateFromNotification(sender, id); });
    connect(&m_service, &FreedesktopNotifications::notificationClosed, this,
        [this](const QString& sender, uint id, uint) { forget(sender, id); });
}

void ReadyNotifications::setStatus(Status status)
{
    m_status = status;
    Q_EMIT statusChanged(m_status);
}

QCoro::Task<> ReadyNotifications::refresh()
{
    FreedesktopNotifications::ServerInformation server;
    QStringList capabilities;
    // A failure of either call turns off markup as well as setting disabled, so a later send never
    // escapes text for a service it could not query.
    try {
        server = co_await m_service.serverInformation();
        capabilities = co_await m_service.capabilities();
    } catch (const NotificationServiceError&) {
        m_bodyMarkup = false;
        setStatus(Status::disabled);
        co_return;
    }

    // Do Not Disturb (KDE's Inhibited, GNOME's show-banners) is not read: it only holds banners
    // back, and the notification still reaches the desktop's list. What drops it is GNOME's switch
    // for this application, which only means something while GNOME Shell is the service.
    const bool switchedOff = server.name == QLatin1String("gnome-shell") && m_gnomePolicy.enabled() == false;

    // Decides whether send escapes the body. A service without this capability shows the text as
    // it is.
    m_bodyMarkup = capabilities.contains(QLatin1String("body-markup"));
    setStatus(switchedOff ? Status::desktopDisabled : Status::enabled);
}

QCoro::Task<> ReadyNotifications::requestPermission()
{
    co_await refresh();
}

QCoro::Task<std::optional<QString>> ReadyNotifications::showReady(QString altText)
{
    // On failure the two sentences are joined. For example, "Alt text is on your clipboard. Turn
    // on notifications for Pictoquill…".
    const std::optional<QString> failure = co_await send(readyRequest(altText));
    if (!failure)
        co_return std::nullopt;
    co_return clipboardPrefix + *failure;
}

QCoro::Task<std::optional<QString>> ReadyNotifications::test()
{
    co_return co_await send(request(QStringLiteral("Pictoquill notifications are working"),
        QStringLiteral("Images opened with Pictoquill will notify you when your alt text is on the clipboard."),
        QStringLiteral("notification-test")));
}

QCoro::Task<std::optional<QString>> ReadyNotifications::showAttention(QString sentence)
{
    co_return co_await send(attentionRequest(sentence));
}

void ReadyNotifications::openSystemSettings()
{
    m_settingsLauncher.open();
}

ReadyNotifications::Request ReadyNotifications::readyRequest(const QString& altText)
{
    QString body = preview(altText);
    if (body.isEmpty())
        body = QStringLiteral("Your alt text is on the clipboard, ready to paste.");
    return request(QStringLiteral("Alt text copied — ready to paste"), body, QStringLiteral("alt-text-ready"));
}

ReadyNotifications::Request ReadyNotifications::attentionRequest(const QString& sentence)
{
    return request(
        QStringLiteral("Needs attention — open Pictoquill"), preview(sentence), QStringLiteral("needs-attention"));
}

ReadyNotifications::Request ReadyNotifications::request(QString title, QString body, QString prefix)
{
    // Uppercase and without braces, so a ready identifier reads "alt-text-ready-" followed by the
    // 36-character UUID.
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return Request {.identifier = prefix + QLatin1Char('-') + uuid, .title = title, .body = body};
}

QCoro::Task<std::optional<QString>> ReadyNotifications::send(Request request)
{
    // Refreshed before every send, so the status and the markup choice match the service as it is
    // right now.
    co_await refresh();
    if (m_status == Status::notRequested)
        co_await requestPermission();
    // These statuses return the enable sentence without calling the service, so nothing is posted.
    if (m_status == Status::disabled || m_status == Status::desktopDisabled || m_status == Status::quiet)
        co_return enableSentence;

    const QString entry = QString::fromLatin1(desktopEntry);
    // By the notification specification, "default" is the action a click on the body invokes, and
    // an expireTimeout of -1 leaves the timing to the server.
    FreedesktopNotifications::Notification notification {
        .applicationName = applicationName,
        // Never replace: every request is a notification of its own.
        .replacesId = 0,
        .applicationIcon = entry,
        .summary = request.title,
        .body = m_bodyMarkup ? escapedMarkup(request.body) : request.body,
        .actions = {QStringLiteral("default"), QStringLiteral("Open Pictoquill")},
        .hints = {{QStringLiteral("desktop-entry"), entry}},
        .expireTimeout = -1,
    };
    FreedesktopNotifications::Delivery delivery;
    try {
        delivery = co_await m_service.notify(std::move(notification));
    } catch (const NotificationServiceError&) {
        co_return deliveryFailedSentence;
    }
    // Keyed as owner/id, for example "owner/7", so that a later signal can be matched to this
    // notification.
    m_delivered.insert(deliveryKey(delivery.owner, delivery.id), Delivered {.identifier = request.identifier});
    co_return std::nullopt;
}

QString ReadyNotifications::deliveryKey(const QString& owner, uint id)
{
    return owner + QLatin1Char('/') + QString::number(id);
}

// A token for an unknown owner or id is ignored, so broadcasts about other applications'
// notifications leave the map unchanged.
void ReadyNotifications::noteActivationToken(const QString& sender, uint id, const QString& token)
{
    // The service sends the token just before the action it belongs to.
    const auto delivered = m_delivered.find(deliveryKey(sender, id));
    if (delivered != m_delivered.end())
        delivered->activationToken = token;
}

void ReadyNotifications::activateFromNotification(const QString& sender, uint id)
{
    // Services may broadcast their signals: only our own notifications bring us forward.
    const auto delivered = m_delivered.find(deliveryKey(sender, id));
    if (delivered == m_delivered.end())
        return;
    // exchange empties the stored token, so a second click on the same notification passes an
    // empty token instead of reusing it. The entry itself stays until the notification is closed.
    const QString token = std::exchange(delivered->activationToken, QString());
    if (m_activateApplication)
        m_activateApplication(token);
}

void ReadyNotifications::forget(const QString& sender, uint id)
{
    // Removing entries on close keeps the map limited to notifications that are still open.
    m_delivered.remove(deliveryKey(sender, id));
}

void ReadyNotifications::setActivateApplication(ActivateApplication activate)
{
    m_activateApplication = std::move(activate);
}

void ReadyNotifications::activateMainWindow(const QString& activationToken)
{
    // Without a QGuiApplication, for example under a QCoreApplication, there are no windows to
    // raise.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (!window->isVisible() || window->title() != applicationName)
            continue;
        // With the server's token: without one the compositor may refuse to focus us.
        DesktopActivation::bringForward(window, activationToken);
        // Only the first visible match is brought forward, then the search stops.
        return;
    }
}

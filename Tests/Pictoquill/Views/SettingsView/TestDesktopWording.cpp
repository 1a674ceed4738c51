// The texts that name things of the desktop Pictoquill runs on (the computer, the keyring, the
// system tray, the desktop's notification settings), each read from where it reaches the user:
// the windows, the model's error line, the on-device model's notice and the notifications.
#include "SettingsViewHarness.h"

#include "AppModelHarness.h"
#include "ContentView.h"

#include <QFile>
#include <QMimeData>
#include <QRegularExpression>
#include <QSignalSpy>

#include <functional>

namespace {

// The texts of every widget a window shows: labels, buttons, tooltips and accessible names.
QStringList shownTexts(const QWidget& window)
{
    // Every descendant widget is visited, however deeply it is nested in layouts or group boxes. A
    // row passes when any one of the collected strings contains its expected sentence.
    QStringList texts;
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        // isVisibleTo(&window) is used rather than isVisible(), so a window that was built but
        // never shown still gives the texts it would show. Widgets hidden inside it, such as
        // another provider's panel, are still left out.
        if (!widget->isVisibleTo(&window))
            continue;
        if (const auto* label = qobject_cast<const QLabel*>(widget))
            texts << label->text();
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
            texts << button->text();
        // Tooltips and accessible names come from every widget, not only from labels and buttons.
        // This way an icon-only button is still read through its tooltip or spoken name.
        texts << widget->toolTip() << widget->accessibleName();
    }
    // Most widgets have no tooltip or accessible name and add empty strings. Dropping them keeps
    // the list printed on failure short.
    texts.removeAll(QString());
    return texts;
}

// Well below what the on-device model needs, however the requirement is counted.
constexpr quint64 littleMemory = quint64(8) << 30;

// Words that belong to another operating system's desktop.
const QRegularExpression foreignWords(
    QStringLiteral("\\bMac\\b|macOS|Apple|\\bDock\\b|menu bar|Keychain|System Settings|\\bFocus\\b"));

// One row of the table: a place, the sentence expected there, and a way to drive the app until it
// shows it.
struct Wording
{
    // Given to SCOPED_TRACE, so a failing expectation names its row.
    const char* where;
    // Matched as a substring of a shown text, so the sentence may sit inside a longer label.
    QString text;
    // Where the text reaches the user; it must be one of these or a part of one.
    std::function<QStringList()> shown;
};

// Builds on SettingsViewTest's fake desktop: m_notificationServer, m_memory, m_folder, show(),
// notifications() and local(). Each helper drives one part of the app into a state and returns the
// strings the user would then see.
class DesktopWordingTest : public SettingsViewTest
{
protected:
    // The settings window once it has read the notification state on showing.
    QStringList settingsWindow(Provider provider)
    {
        // The spy is attached before show(), so a status read that starts during showing cannot be
        // missed.
        QSignalSpy read(&notifications(), &ReadyNotifications::statusChanged);
        const auto view = show();
        view->selectProvider(provider);
        // The wait ends at the first statusChanged. The texts are taken right then, so a later
        // change of status is not seen here.
        EXPECT_TRUE(waitUntil([&] { return !read.isEmpty(); }));
        return shownTexts(*view);
    }

    // The settings window after a test notification the service accepted.
    QStringList afterATest()
    {
        // The Test button is enabled only after the first state read, so the click waits for that.
        const auto view = show();
        QAbstractButton* test = button(*view, QStringLiteral("Test"));
        EXPECT_TRUE(waitUntil([&] { return test->isEnabled(); }));
        // The second wait returns once the button is enabled again after the click. The window's
        // texts are read at that point.
        test->click();
        EXPECT_TRUE(waitUntil([&] { return test->isEnabled(); }));
        return shownTexts(*view);
    }

    QWidget* notificationSettingsButton(const QWidget& view)
    {
        return child<QWidget>(view, "notificationSettingsButton");
    }

    // GNOME's settings as GSettings' key file keeps them; GNOME Shell reads them when it is the service.
    void gnomeSettings(const QByteArray& contents)
    {
        // The file sits in the test's temporary folder under a fixed name. Truncate means an empty
        // `contents` leaves an empty file, which is how the table loop clears a previous row's
        // switch.
        QFile file(m_folder.filePath(QStringLiteral("gnome-settings")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
    }

    void switchOffInGnome()
    {
        // Naming the fake server gnome-shell makes the app take the key file into account, as the
        // comment above describes.
        m_notificationServer.serverName = QStringLiteral("gnome-shell");
        // enable=false under the application's group is the switched-off state the GNOME rows and
        // states expect.
        gnomeSettings("[org/gnome/desktop/notifications/application/com-quintavell-pictoquill]\nenable=false\n");
    }

    // The test notification's sentence, or the body the service was given.
    QStringList testNotification()
    {
        // runTask waits for the asynchronous test() to finish. Its value is an optional sentence.
        const auto outcome = runTask(notifications().test());
        EXPECT_TRUE(outcome.succeeded());
        // A sentence means the app explained why nothing was sent (for example, switched off).
        // Without one, the notification went out, and its body is read back from the fake server.
        if (outcome.succeeded() && *outcome.value)
            return {**outcome.value};
        const auto calls = m_notificationServer.callsTo(QStringLiteral("Notify"));
        // Index 4 of a Notify call is the body in the freedesktop Notifications interface
        // (app_name, replaces_id, app_icon, summary, body, …). An empty string is returned if
        // nothing was sent.
        return {calls.isEmpty() ? QString() : calls.last().arguments.value(4).toString()};
    }

    // The main window's error line after `act` did something to the model.
    static QStringList modelError(bool withKey, const std::function<void(AppModelHarness&)>& act)
    {
        // A fresh model harness on each call, separate from the fixture's settings. Only withKey
        // decides whether an OpenAI key is present.
        AppModelHarness harness(withKey);
        act(harness);
        // `act` may finish asynchronously, so the error line is read only once it is set.
        EXPECT_TRUE(waitUntil([&] { return harness.model->error().has_value(); }));
        return {harness.model->error().value_or(QString())};
    }

    // The on-device model's notice after a download it refused.
    QStringList refusedDownload()
    {
        // Memory is lowered before download(), so the refusal happens at the download step itself.
        m_memory = littleMemory;
        local().download();
        // Waits for downloading to end either way; the notice then holds the refusal.
        EXPECT_TRUE(waitUntil([&] { return !local().downloading(); }));
        return {local().notice().value_or(QString())};
    }

    // A local generation once the model is downloaded, on a machine with too little memory.
    QStringList refusedGeneration()
    {
        // The loop has restored enoughMemory, so the download is allowed. Memory is lowered only
        // afterwards, so the refusal comes from generateDescription rather than from the download.
        local().download();
        // If the download never becomes ready, the failure message prints the notice that explains
        // why.
        EXPECT_TRUE(waitUntil([&] { return local().ready(); })) << local().notice().value_or(QString()).toStdString();
        m_memory = littleMemory;
        const auto outcome = runTask(local().generateDescription(makePng(), QString(), DescriptionGuidance()));
        // errorAs gives nothing on success or for another error type. The row then receives an
        // empty string, which does not contain its sentence.
        const std::optional<PictoquillError> failure = outcome.errorAs<PictoquillError>();
        return {failure ? failure->description() : QString()};
    }

    static QStringList mainWindowFooter()
    {
        AppModelHarness harness;
        // The provider is saved before the view is built, so the footer starts out in the
        // on-device wording.
        harness.settings.save(
            Provider::localQwen, QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit"), std::nullopt);
        // The view is never shown; shownTexts still reads it because it tests isVisibleTo rather
        // than isVisible.
        ContentView view(*harness.model, harness.settings);
        return shownTexts(view);
    }
};

TEST_F(DesktopWordingTest, everyTextNamesThisDesktop)
{
    const QUrl photo = QUrl::fromLocalFile(m_folder.filePath(QStringLiteral("photo.png")));
    // A factory: given a provider, it returns a thunk that opens the settings window on that
    // provider. Several rows then share one way of reaching the window.
    const auto settings = [this](Provider provider) { return [this, provider] { return settingsWindow(provider); }; };
    // The rows run in order on one fixture. The loop resets the server name, refuseNotify, the
    // GNOME file and memory, but a stopped server stays stopped, which is why that row comes last.
    const QList<Wording> table {
        // First: the state is read when a window first shows.
        {"status while checking", QStringLiteral("Checking notifications…"),
            [this] { return shownTexts(SettingsView(services())); }},
        {"provider name", QStringLiteral("On this computer"),
            [] { return QStringList {Provider(Provider::localQwen).name()}; }},
        {"provider choice", QStringLiteral("On this computer"), settings(Provider::openAI)},
        {"on-device section title", QStringLiteral("Qwen3-VL 8B · On this computer"), settings(Provider::localQwen)},
        {"generating without a key",
            QStringLiteral("Add your OpenAI API key in Settings, or choose On this computer and download Qwen."),
            [] {
                // Without a key, loading an image starts a generation that can only fail with the
                // key sentence.
                return modelError(
                    false, [](AppModelHarness& h) { h.model->load(makePng(), QStringLiteral("photo.png")); });
            }},
        {"not a file", QStringLiteral("Choose an image file on this computer."),
            [] {
                // An https URL is not a local file, so the model refuses it before reading
                // anything.
                return modelError(true,
                    [](AppModelHarness& h) { h.model->load(QUrl(QStringLiteral("https://example.com/cat.png"))); });
            }},
        {"dropped image data without bytes",
            QStringLiteral("This image couldn’t be opened. Save it as a file and try again."),
            [] {
                return modelError(true, [](AppModelHarness& h) {
                    // Image data under an image MIME type, but with no bytes in it.
                    QMimeData data;
                    data.setData(QStringLiteral("image/png"), QByteArray());
                    h.model->drop(&data);
                });
            }},
        {"several images opened at once", QStringLiteral("Open one image at a time with Pictoquill."),
            [&] { return modelError(true, [&](AppModelHarness& h) {
                      // The same local path twice: two URLs in one open request reach the model.
                      h.model->openFromDock({photo, photo});
                  }); }},
        {"download on too little memory",
            QStringLiteral("Local Qwen requires a processor with AVX2 and at least 16 GB RAM. You can still use an API "
                           "provider."),
            [this] { return refusedDownload(); }},
        {"generation on too little memory",
            QStringLiteral(
                "Local Qwen requires a processor with AVX2 and at least 16 GB RAM. Choose an API provider in "
                "Settings."),
            [this] { return refusedGeneration(); }},
        {"memory warning",
            QStringLiteral("Local Qwen requires a processor with AVX2 and at least 16 GB RAM. The API providers remain "
                           "available on this computer."),
            [this] {
                // Low memory before the window opens, so its first read shows the warning in the
                // on-device section.
                m_memory = littleMemory;
                return settingsWindow(Provider::localQwen);
            }},
        {"key storage", QStringLiteral("Stored securely in your desktop’s keyring."), settings(Provider::anthropic)},
        {"trade-off, cloud",
            QStringLiteral("API models are generally quicker and skip local Qwen’s 16 GB RAM requirement and 5.8 GB "
                           "download. Your computer delegates the heavy lifting; the provider may send you a usage "
                           "bill. Very efficient. Slightly less free."),
            settings(Provider::openAI)},
        {"trade-off, local title", QStringLiteral("Local AI: make your computer earn its desk space."),
            settings(Provider::openAI)},
        {"trade-off, local",
            QStringLiteral("Qwen trades API usage charges for a beefier computer and a little patience. Download once, "
                           "generate offline, and keep your images on your computer. Your wallet gets a break. Your "
                           "hardware gets a hobby."),
            settings(Provider::openAI)},
        {"trade-off, footnote",
            QStringLiteral("Cloud mode needs an internet connection and sends the prepared image and context to your "
                           "chosen provider. Actual speed and cost depend on the model, connection, and computer. The "
                           "app is free either way."),
            settings(Provider::openAI)},
        {"main window's footer", QStringLiteral("Generated on your computer · No image uploads"),
            [] { return mainWindowFooter(); }},
        {"privacy note",
            QStringLiteral("Qwen describes images entirely on your computer. Images and context are never uploaded. "
                           "The initial model download contacts Hugging Face. Review descriptions for accuracy; "
                           "smaller local models can miss details."),
            settings(Provider::localQwen)},
        {"task-bar switch", QStringLiteral("Hide Pictoquill from the task bar"), settings(Provider::openAI)},
        {"task-bar explanation",
            QStringLiteral("Applies immediately. Pictoquill stays in the system tray: click it for Open, Settings, and "
                           "Quit. Open images with Pictoquill from your file manager to generate and copy."),
            settings(Provider::openAI)},
        {"notifications explanation",
            QStringLiteral("Each image opened with Pictoquill from the desktop sends an alt text preview, ready to "
                           "paste."),
            settings(Provider::openAI)},
        {"status, switched off in GNOME",
            QStringLiteral("Pictoquill’s notifications are turned off in your desktop’s settings."),
            [this] {
                // Switched off before the window shows, because the window reads the state when it
                // first shows.
                switchOffInGnome();
                return settingsWindow(Provider::openAI);
            }},
        {"settings button's tooltip", QStringLiteral("Open the desktop’s notification settings"),
            [this] { return QStringList {notificationSettingsButton(*show())->toolTip()}; }},
        {"settings button's accessible name", QStringLiteral("Open the desktop’s notification settings"),
            [this] { return QStringList {notificationSettingsButton(*show())->accessibleName()}; }},
        {"test sent", QStringLiteral("Test sent. Do Not Disturb or screen sharing can hide banners."),
            [this] { return afterATest(); }},
        {"test notification, switched off in GNOME",
            QStringLiteral("Turn on notifications for Pictoquill in your desktop’s settings to see alerts."),
            [this] {
                switchOffInGnome();
                return testNotification();
            }},
        {"test notification refused",
            QStringLiteral("The notification couldn’t be delivered. Check your desktop’s notification settings."),
            [this] {
                // The fake server now rejects Notify, so test() comes back with the delivery
                // sentence instead of a sent body.
                m_notificationServer.refuseNotify = true;
                return testNotification();
            }},
        {"test notification's body",
            QStringLiteral("Images opened with Pictoquill will notify you when your alt text is on the clipboard."),
            [this] { return testNotification(); }},
        // Last: the service does not come back.
        {"status without a service", QStringLiteral("No notification service is running on this desktop."),
            [this] {
                // The server is stopped for good. Nothing in the loop starts it again.
                m_notificationServer.stop();
                return settingsWindow(Provider::openAI);
            }},
    };
    // SCOPED_TRACE attaches the row's place to every failure inside this iteration.
    for (const Wording& row : table) {
        SCOPED_TRACE(row.where);
        // Each row starts on the same desktop: a service that answers, nothing switched off, enough memory.
        m_notificationServer.serverName = QStringLiteral("pictoquill-test-server");
        // Cleared because the refusal row sets it, and a leftover refusal would change the
        // test-notification rows after it.
        m_notificationServer.refuseNotify = false;
        // An empty key file undoes a previous switchOffInGnome.
        gnomeSettings({});
        m_memory = enoughMemory;
        // `shown` may run helpers that wait on the event loop, so each row can take a moment.
        const QStringList shown = row.shown();
        const bool found
            = std::any_of(shown.begin(), shown.end(), [&](const QString& text) { return text.contains(row.text); });
        // On failure, the expected sentence and every shown text are printed one per line, so a
        // changed wording can be spotted.
        EXPECT_TRUE(found) << row.text.toStdString() << "\nshown:\n" << shown.join(u'\n').toStdString();
    }
}

// Whatever state the settings window is in, nothing in it names another system's desktop.
TEST_F(DesktopWordingTest, theSettingsWindowNamesNoOtherDesktop)
{
    // Each state is a name for the trace, a setup step and the provider to select.
    const struct
    {
        const char* name;
        std::function<void()> arrange;
        Provider provider;
    } states[] = {
        {"a cloud provider", [] {}, Provider::openAI},
        {"on this computer", [] {}, Provider::localQwen},
        {"too little memory", [this] { m_memory = littleMemory; }, Provider::localQwen},
        {"switched off in GNOME", [this] { switchOffInGnome(); }, Provider::openRouter},
        {"no notification service", [this] { m_notificationServer.stop(); }, Provider::anthropic},
    };
    // Every shown string is checked on its own against foreignWords, and each hit is reported with
    // its text.
    const auto expectNone = [](const QStringList& texts) {
        for (const QString& text : texts)
            EXPECT_FALSE(foreignWords.match(text).hasMatch()) << text.toStdString();
    };
    // Also covered: a window that is built but not shown, read before any status arrives, and the
    // window after a test notification.
    expectNone(shownTexts(SettingsView(services())));
    expectNone(afterATest());
    // In this order: the service does not come back.
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        // The setup runs before the window opens, because the window reads its state when shown.
        // Nothing is reset between states, so later states keep earlier setups: low memory
        // persists from "too little memory" onward.
        state.arrange();
        expectNone(settingsWindow(state.provider));
    }
}

} // namespace

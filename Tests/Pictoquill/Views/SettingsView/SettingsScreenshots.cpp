// Draws the settings window in its main states into PNG files, with every service local: a
// settings file and keychain service of its own, a catalogue and a model hub on loopback and a
// notification server on the session bus. Run by scripts/screenshots-settings.
#include "InstallationReporting.h"
#include "Keychain.h"
#include "LocalQwen.h"
#include "ModelHub.h"
#include "NetworkSession.h"
#include "ReadyNotifications.h"
#include "SettingsStore.h"
#include "SettingsView.h"
#include "TestHttpServer.h"
#include "TestNotificationServer.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFontDatabase>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

// Runs a nested event loop for the given time so network replies, timers and repaints are
// processed while main waits.
void spin(int milliseconds)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

template<typename Condition> bool spinUntil(Condition condition, int milliseconds = 10000)
{
    // Polls in 10 ms steps up to the limit, then returns the condition's last value, so a timeout
    // yields false instead of aborting.
    for (int waited = 0; waited < milliseconds && !condition(); waited += 10)
        spin(10);
    return condition();
}

// A catalogue reply of four image-to-text models, each created one step earlier than the one
// before it.
QByteArray listing()
{
    const char* models[][2] = {{"google/gemini-4-flash", "Google: Gemini 4 Flash"},
        {"openai/gpt-6.1-sol", "OpenAI: GPT-6.1 Sol"}, {"anthropic/claude-sonnet-5.5", "Anthropic: Claude Sonnet 5.5"},
        {"qwen/qwen3-vl-32b", "Qwen: Qwen3-VL 32B"}};
    QJsonArray data;
    int created = 1800000000;
    for (const auto& model : models) {
        data.append(QJsonObject {{QStringLiteral("id"), QString::fromUtf8(model[0])},
            {QStringLiteral("name"), QString::fromUtf8(model[1])}, {QStringLiteral("created"), created--},
            {QStringLiteral("architecture"),
                QJsonObject {{QStringLiteral("input_modalities"), QJsonArray {QStringLiteral("image")}},
                    {QStringLiteral("output_modalities"), QJsonArray {QStringLiteral("text")}}}}});
    }
    return QJsonDocument(QJsonObject {{QStringLiteral("data"), data}}).toJson(QJsonDocument::Compact);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    // Names of its own keep anything stored under the application's name apart from the real
    // application's.
    QApplication::setOrganizationName(QStringLiteral("quintavell-screenshots"));
    QApplication::setApplicationName(QStringLiteral("PictoquillScreenshots"));
    // The first argument, if given, is the output folder; mkpath also creates any missing parents.
    const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    QDir().mkpath(output);
    // The look of the main window's screenshots: Fusion, GNOME's interface font when installed.
    QApplication::setStyle(QStringLiteral("Fusion"));
    if (QFontDatabase::families().contains(QStringLiteral("Cantarell")))
        QApplication::setFont(QFont(QStringLiteral("Cantarell"), 11));
    // Starts from the style's standard palette, then sets the window and button backgrounds and
    // the highlight colour.
    QPalette light = QApplication::style()->standardPalette();
    light.setColor(QPalette::Window, QColor(236, 236, 238));
    light.setColor(QPalette::Button, QColor(246, 246, 248));
    light.setColor(QPalette::Highlight, QColor::fromRgbF(0.23f, 0.37f, 0.93f));
    QApplication::setPalette(light);

    QTemporaryDir folder;
    QSettings defaults(folder.filePath(QStringLiteral("Pictoquill.conf")), QSettings::IniFormat);
    // A keychain service name of its own, so the keys saved below do not touch a real
    // installation's keys.
    const Keychain keychain(Keychain::Options {QStringLiteral("com.quintavell.Pictoquill.api-key.screenshots")});
    SettingsStore store(defaults, [&keychain](const QString& key, Provider provider) { keychain.save(key, provider); });

    TestHttpServer catalogue;
    // Every request to the catalogue gets the same listing.
    catalogue.respondWith(ScriptedResponse::json(200, listing()));
    ModelHub hub;
    hub.addFile(QStringLiteral("config.json"), 4000, 1);
    hub.addFile(QStringLiteral("model.safetensors"), 400000, 2);
    // The model file is served in 4000-byte chunks 20 ms apart: 400000 bytes make 100 chunks,
    // about 2 seconds, slow enough to photograph the download partway.
    hub.script(QStringLiteral("model.safetensors"), [](const QByteArray& content) {
        ScriptedResponse response = ScriptedResponse::text(200, content);
        response.chunkSize = 4000;
        response.chunkDelay = std::chrono::milliseconds(20);
        return response;
    });
    LocalQwenOptions options;
    options.hubBaseURL = hub.baseURL();
    // 32 GiB of memory and 1 TiB of free space are reported, so neither limit should stand in the
    // way of the local model.
    options.physicalMemory = [] { return quint64(32) << 30; };
    options.availableSpace = [](const QString&) { return qint64(1) << 40; };
    LocalQwen local(folder.filePath(QStringLiteral("LocalModels/Tiny")), hub.manifest(), options);

    TestNotificationServer notificationServer;
    ReadyNotifications::Environment environment;
    // Notifications go to the test server on the session bus; the GNOME keyfile and the search
    // path both point into the temporary folder.
    environment.notificationService = notificationServer.busName();
    environment.gnomeSettingsKeyfile = folder.filePath(QStringLiteral("gnome-settings"));
    environment.settingsSearchPaths = {folder.filePath(QStringLiteral("none"))};
    ReadyNotifications notifications(environment);

    TestHttpServer reportingServer;
    // The reporting endpoint answers every request with an empty 204 reply.
    reportingServer.respondWith(ScriptedResponse::text(204, QByteArray()));
    InstallationReporting::Environment reportingEnvironment;
    reportingEnvironment.endpoint = reportingServer.url(QStringLiteral("/api/installations"));
    InstallationReporting reporting(defaults, QStringLiteral("1.0"), 1, {std::chrono::hours(1)}, reportingEnvironment);

    // OpenAI gets a key and the other two providers none, and OpenAI with its default model is the
    // saved choice, so the first shots show a configured provider.
    keychain.save(QStringLiteral("sk-proj-example-7Hq2Zx"), Provider::openAI);
    keychain.save(QString(), Provider::openRouter);
    keychain.save(QString(), Provider::anthropic);
    store.save(Provider::openAI, Provider(Provider::openAI).defaultModel(), std::nullopt);

    // Captured by reference, so changing it later changes the screen height the view is told.
    qreal screenHeight = 900;
    SettingsView view(SettingsView::Services {store, keychain, local, notifications, reporting, catalogue.url(), {},
        [&screenHeight](const QWidget&) { return std::optional<qreal>(screenHeight); }});
    view.setWindowTitle(QStringLiteral("Pictoquill Settings"));
    view.setReduceMotion(true);
    view.show();
    // The first shot waits until the notification server reports notifications as enabled.
    spinUntil([&] { return notifications.status() == ReadyNotifications::Status::enabled; });

    auto* scroll = view.findChild<QScrollArea*>();
    // Each capture waits 150 ms for layout and painting and saves the window. With full it also
    // saves the whole scroll column. It then prints the shot's name on standard output.
    const auto capture = [&](const QString& name, bool full) {
        spin(150);
        if (full) {
            // The whole column at once, to review everything below the fold.
            QWidget* column = scroll->widget();
            column->grab().save(output + QStringLiteral("/settings-") + name + QStringLiteral("-column.png"));
        }
        view.grab().save(output + QStringLiteral("/settings-") + name + QStringLiteral(".png"));
        std::printf("settings-%s\n", qPrintable(name));
    };

    capture(QStringLiteral("openai"), true);
    view.selectProvider(Provider::openRouter);
    // Choosing the router starts a catalogue refresh; the shot waits until it has finished with
    // models listed.
    spinUntil([&] { return !view.refreshing() && !view.routerModels().isEmpty(); });
    capture(QStringLiteral("openrouter"), true);
    view.selectProvider(Provider::anthropic);
    capture(QStringLiteral("anthropic"), true);
    view.selectProvider(Provider::localQwen);
    capture(QStringLiteral("local"), true);

    local.download();
    // Waits for more than 40% of the download, which with the slowed model file comes well before
    // the end.
    spinUntil([&] { return local.progress() > 0.4; });
    spin(100);
    // Scrolls so the progress bar shows with 200 pixels of margin above and below it.
    scroll->ensureWidgetVisible(view.findChild<QProgressBar*>(), 0, 200);
    capture(QStringLiteral("local-downloading"), true);
    // The download gets up to 60 seconds to finish before the ready shot.
    spinUntil([&] { return !local.downloading(); }, 60000);
    capture(QStringLiteral("local-ready"), true);

    view.selectProvider(Provider::openAI);
    // The column is laid out again on the next turn; its new end is the scroll range's.
    spin(100);
    view.findChild<QScrollArea*>()->verticalScrollBar()->setValue(
        view.findChild<QScrollArea*>()->verticalScrollBar()->maximum());
    capture(QStringLiteral("openai-bottom"), false);

    // Hiding and showing the window again makes the view lay itself out for the smaller 520-pixel
    // screen.
    screenHeight = 520;
    view.hide();
    view.show();
    capture(QStringLiteral("small-screen"), false);

    // Clears the OpenAI key saved above.
    keychain.save(QString(), Provider::openAI);
    // Every call queued for the notification server is answered before it stops.
    notifications.refresh();
    spin(300);
    return 0;
}

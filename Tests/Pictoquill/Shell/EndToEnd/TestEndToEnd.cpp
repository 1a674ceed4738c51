#include "AppProcess.h"
#include "Keychain.h"
#include "TestHttpServer.h"
#include "TestNotificationService.h"
#include "VirtualDisplay.h"

#include "../../AppModel/Settings/ChildSession.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

const QString imagePath = QStringLiteral(PICTOQUILL_TEST_DATA "/cloud/gradient-12x8.png");
const QString altText = QStringLiteral("A soft gradient from red to blue.");
const QString openingLine = QStringLiteral("LOG WindowRouting Opening main window by explicit launch or reopen");
const QString readyLine = QStringLiteral("EVENT reporting-started");

QByteArray chatAnswer(const QString& text)
{
    const QJsonObject message {
        {QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), text}};
    return QJsonDocument(
        QJsonObject {{QStringLiteral("choices"), QJsonArray {QJsonObject {{QStringLiteral("message"), message}}}}})
        .toJson();
}

// Each test runs again in a D-Bus session of its own (the application takes the one well-known
// name), with an X server of its own, fresh settings and a fresh keyring.
class EndToEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!ChildSession::inChild())
            return;
        ASSERT_TRUE(display.running()) << "Xvfb did not start: " << display.state();
        provider.respondWith(ScriptedResponse::json(200, chatAnswer(altText)));
        // The feed offers this build, so no update dialog comes up.
        feed.respondWith(ScriptedResponse::text(200,
            "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/"
            "xml-namespaces/sparkle\"><channel><item><title>Pictoquill</title><sparkle:version>1</sparkle:version>"
            "<enclosure url=\"https://pictoquill.example/download\"/></item></channel></rss>"));
        environment = display.environment();
        environment.insert(QStringLiteral("PICTOQUILL_SHELL_PROVIDER_URL"), provider.url().toString());
        environment.insert(
            QStringLiteral("PICTOQUILL_SHELL_FEED_URL"), feed.url(QStringLiteral("/appcast.xml")).toString());
    }

    // Runs `command` and returns the first answer line beginning with `answer`.
    static QString ask(AppProcess& app, const QByteArray& command, const QString& answer)
    {
        const qsizetype before = app.lines().size();
        app.send(command);
        QString found;
        waitUntil(
            [&] {
                for (qsizetype index = before; index < app.lines().size(); ++index) {
                    if (app.lines()[index].startsWith(answer)) {
                        found = app.lines()[index];
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
        return found;
    }

    // Waits until the named widget of the application shows `text`.
    static bool waitForText(AppProcess& app, const QByteArray& name, const QString& text)
    {
        const QString expected = QStringLiteral("TEXT 1 ") + text;
        return waitUntil(
            [&] { return ask(app, "text " + name, QStringLiteral("TEXT ")) == expected; }, std::chrono::seconds(30));
    }

    // The user's Copy in the result section, and what another X11 client then reads.
    QString copyAndReadClipboard(AppProcess& app)
    {
        if (ask(app, "click copy", QStringLiteral("CLICKED ")) != u"CLICKED 1")
            return QStringLiteral("(the Copy button was not there)");
        QString text;
        waitUntil([&] { return (text = display.clipboardText()) == altText; }, std::chrono::seconds(10));
        return text;
    }

    // The image the provider was sent, as a data address of the request's first message.
    bool providerSawAnImage() const
    {
        if (provider.requestCount() == 0)
            return false;
        return provider.requests().last().body.contains("data:image/png;base64,");
    }

    VirtualDisplay display;
    TestHttpServer provider;
    TestHttpServer feed;
    QProcessEnvironment environment;
};

bool ranInOwnSession()
{
    if (ChildSession::inChild())
        return false;
    ChildSession::runCurrentTest(ChildSession::SecretService::Running);
    return true;
}

TEST_F(EndToEnd, AWindowDropIsDescribedAndCopiedForAnotherApplication)
{
    if (ranInOwnSession())
        return;
    Keychain().save(QStringLiteral("sk-e2e"), Provider::openAI);
    AppProcess app(environment);
    ASSERT_TRUE(app.waitFor(openingLine)) << app.output().toStdString();

    ASSERT_EQ(ask(app, "drop " + imagePath.toUtf8(), QStringLiteral("DROPPED ")), u"DROPPED 1");
    ASSERT_TRUE(waitForText(app, "altTextEditor", altText)) << app.output().toStdString();
    EXPECT_TRUE(providerSawAnImage());
    EXPECT_EQ(provider.requests().last().header("Authorization"), "Bearer sk-e2e");
    EXPECT_EQ(copyAndReadClipboard(app), altText);
}

TEST_F(EndToEnd, AFileDraggedFromAnotherApplicationIsDroppedByXdnd)
{
    if (ranInOwnSession())
        return;
    Keychain().save(QStringLiteral("sk-e2e"), Provider::openAI);
    AppProcess app(environment);
    ASSERT_TRUE(app.waitFor(openingLine)) << app.output().toStdString();
    const QStringList where = ask(app, "where", QStringLiteral("WHERE ")).split(u' ');
    ASSERT_EQ(where.size(), 3);

    QProcess fileManager;
    fileManager.setProcessEnvironment(environment);
    fileManager.start(QStringLiteral(PICTOQUILL_DRAG_SOURCE), {imagePath, where[1], where[2]});
    QByteArray said;
    waitUntil([&] { return (said += fileManager.readAllStandardOutput()).contains('\n'); }, std::chrono::seconds(30));
    EXPECT_EQ(said.trimmed(), "DRAG copy") << fileManager.readAllStandardError().toStdString();
    ASSERT_TRUE(waitForText(app, "altTextEditor", altText)) << app.output().toStdString();
    fileManager.terminate();
    fileManager.waitForFinished(10'000);
    ASSERT_TRUE(waitForText(app, "fileName", QStringLiteral("gradient-12x8.png")));
    EXPECT_EQ(copyAndReadClipboard(app), altText);
}

TEST_F(EndToEnd, AnImageCopiedInAnotherApplicationIsPastedAndDescribed)
{
    if (ranInOwnSession())
        return;
    Keychain().save(QStringLiteral("sk-e2e"), Provider::openAI);
    ClipboardOwner imageEditor(display, QStringLiteral("image/png"), imagePath);
    // Each look at the offered types is another xclip, which may wait up to ten seconds for an answer.
    ASSERT_TRUE(waitUntil([&] { return display.clipboardTypes().contains(u"image/png"); }, std::chrono::seconds(30)))
        << imageEditor.state() << "; " << display.state();
    AppProcess app(environment);
    ASSERT_TRUE(app.waitFor(openingLine)) << app.output().toStdString();

    ASSERT_EQ(ask(app, "menu Paste Image", QStringLiteral("MENU ")), u"MENU 1");
    ASSERT_TRUE(waitForText(app, "altTextEditor", altText))
        << app.output().toStdString() << imageEditor.state() << "; " << display.state();
    ASSERT_TRUE(waitForText(app, "fileName", QStringLiteral("Pasted image")));
    EXPECT_TRUE(providerSawAnImage());
    EXPECT_EQ(copyAndReadClipboard(app), altText);
}

TEST_F(EndToEnd, AnImageChosenInTheOpenPanelIsDescribed)
{
    if (ranInOwnSession())
        return;
    Keychain().save(QStringLiteral("sk-e2e"), Provider::openAI);
    AppProcess app(environment);
    ASSERT_TRUE(app.waitFor(openingLine)) << app.output().toStdString();

    ASSERT_EQ(ask(app, "menu Open Image…", QStringLiteral("MENU ")), u"MENU 1");
    ASSERT_TRUE(waitUntil([&] {
        return ask(app, "choose " + imagePath.toUtf8(), QStringLiteral("CHOSEN ")) == u"CHOSEN 1";
    })) << app.output().toStdString();
    ASSERT_TRUE(waitForText(app, "altTextEditor", altText)) << app.output().toStdString();
    ASSERT_TRUE(waitForText(app, "fileName", QStringLiteral("gradient-12x8.png")));
    EXPECT_EQ(provider.requestCount(), 1);
    EXPECT_EQ(copyAndReadClipboard(app), altText);
}

TEST_F(EndToEnd, AFileOpenedFromTheDesktopReachesTheRunningApplication)
{
    if (ranInOwnSession())
        return;
    Keychain().save(QStringLiteral("sk-e2e"), Provider::openAI);
    TestNotificationService notifications;
    ASSERT_TRUE(notifications.registered());
    AppProcess running(environment);
    ASSERT_TRUE(running.waitFor(openingLine)) << running.output().toStdString();
    running.send("close");
    ASSERT_EQ(running.visibleMainWindows(), 0);

    // The desktop starts the installed program with the file (Exec=pictoquill %F).
    QProcess desktopStart;
    desktopStart.setProcessEnvironment(environment);
    desktopStart.start(QStringLiteral(PICTOQUILL_EXECUTABLE), {imagePath});
    ASSERT_TRUE(desktopStart.waitForFinished(30'000));
    EXPECT_EQ(desktopStart.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(desktopStart.exitCode(), 0) << desktopStart.readAllStandardError().toStdString();

    ASSERT_TRUE(running.waitFor(QStringLiteral("CLIPBOARD ") + altText)) << running.output().toStdString();
    EXPECT_EQ(display.clipboardText(), altText);
    ASSERT_TRUE(waitUntil([&] { return !notifications.shown().isEmpty(); })) << running.output().toStdString();
    EXPECT_EQ(notifications.shown().first().summary, QStringLiteral("Alt text copied — ready to paste"));
    EXPECT_EQ(notifications.shown().first().body, altText);
    EXPECT_EQ(running.visibleMainWindows(), 0) << "the desktop road shows no window";
    EXPECT_EQ(provider.requestCount(), 1);
}

TEST_F(EndToEnd, SavingAKeyInSettingsDescribesTheImageThatWaitedForIt)
{
    if (ranInOwnSession())
        return;
    AppProcess app(environment);
    ASSERT_TRUE(app.waitFor(openingLine)) << app.output().toStdString();
    ASSERT_EQ(ask(app, "drop " + imagePath.toUtf8(), QStringLiteral("DROPPED ")), u"DROPPED 1");
    ASSERT_TRUE(waitForText(app, "errorText",
        QStringLiteral("Add your OpenAI API key in Settings, or choose On this computer and download Qwen.")))
        << app.output().toStdString();
    EXPECT_EQ(provider.requestCount(), 0);

    ASSERT_EQ(ask(app, "click errorSettings", QStringLiteral("CLICKED ")), u"CLICKED 1");
    ASSERT_TRUE(waitUntil([&] {
        return ask(app, "type apiKeyField sk-saved-in-settings", QStringLiteral("TYPED ")) == u"TYPED 1";
    })) << app.output().toStdString();
    ASSERT_EQ(ask(app, "click saveButton", QStringLiteral("CLICKED ")), u"CLICKED 1");

    ASSERT_TRUE(waitForText(app, "altTextEditor", altText)) << app.output().toStdString();
    ASSERT_EQ(provider.requestCount(), 1);
    EXPECT_EQ(provider.requests().first().header("Authorization"), "Bearer sk-saved-in-settings");
    EXPECT_EQ(Keychain().read(Provider::openAI), u"sk-saved-in-settings");
}

TEST_F(EndToEnd, ALaterStartRaisesTheWindowWithTheDesktopsStartupId)
{
    if (ranInOwnSession())
        return;
    AppProcess running(environment);
    ASSERT_TRUE(running.waitFor(openingLine)) << running.output().toStdString();
    running.send("close");
    ASSERT_EQ(running.visibleMainWindows(), 0);

    // A launcher starts the program again, with its startup id (the X11 startup notification).
    QProcessEnvironment launched = environment;
    launched.insert(QStringLiteral("DESKTOP_STARTUP_ID"), QStringLiteral("e2e-launch_TIME1234"));
    QProcess desktopStart;
    desktopStart.setProcessEnvironment(launched);
    desktopStart.start(QStringLiteral(PICTOQUILL_EXECUTABLE), QStringList());
    ASSERT_TRUE(desktopStart.waitForFinished(30'000));
    EXPECT_EQ(desktopStart.exitCode(), 0);

    ASSERT_TRUE(waitUntil([&] { return running.visibleMainWindows() == 1; })) << running.output().toStdString();
    EXPECT_EQ(ask(running, "startup-id", QStringLiteral("STARTUP-ID")), u"STARTUP-ID e2e-launch_TIME1234");
}

// The desktop starts a DBusActivatable application through the bus, which then delivers the
// request: Open for files, Activate for a plain launch.
TEST_F(EndToEnd, AStartByTheBusEndsLaunchingWithTheRequestItDelivers)
{
    if (ranInOwnSession())
        return;
    Keychain().save(QStringLiteral("sk-e2e"), Provider::openAI);
    TestNotificationService notifications;
    AppProcess app(environment, {QStringLiteral("--dbus-activation")});
    ASSERT_TRUE(app.waitFor(QStringLiteral("EVENT ready"))) << app.output().toStdString();

    QDBusMessage open = QDBusMessage::createMethodCall(QStringLiteral("com.quintavell.Pictoquill"),
        QStringLiteral("/com/quintavell/Pictoquill"), QStringLiteral("org.freedesktop.Application"),
        QStringLiteral("Open"));
    open << QStringList {QUrl::fromLocalFile(imagePath).toString()}
         << QVariantMap {{QStringLiteral("desktop-startup-id"), QStringLiteral("e2e-open_TIME1")}};
    const QDBusMessage answer = QDBusConnection::sessionBus().call(open, QDBus::Block, 30'000);
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();

    ASSERT_TRUE(app.waitFor(QStringLiteral("CLIPBOARD ") + altText)) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor(readyLine)) << "launching ended with the request";
    EXPECT_EQ(app.visibleMainWindows(), 0) << "a start for a file shows no window";
    EXPECT_EQ(app.count(openingLine), 0);

    QDBusMessage activate = QDBusMessage::createMethodCall(QStringLiteral("com.quintavell.Pictoquill"),
        QStringLiteral("/com/quintavell/Pictoquill"), QStringLiteral("org.freedesktop.Application"),
        QStringLiteral("Activate"));
    activate << QVariantMap {{QStringLiteral("desktop-startup-id"), QStringLiteral("e2e-activate_TIME2")}};
    ASSERT_EQ(QDBusConnection::sessionBus().call(activate, QDBus::Block, 30'000).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(app.waitFor(openingLine)) << app.output().toStdString();
    EXPECT_EQ(app.visibleMainWindows(), 1);
    EXPECT_EQ(ask(app, "startup-id", QStringLiteral("STARTUP-ID")), u"STARTUP-ID e2e-activate_TIME2");
    EXPECT_EQ(app.count(readyLine), 1) << "reporting and updates start once";
}

// A click on any of the application's notifications brings the main window forward, creating
// it when there is none and also while another window is shown, with the token the server sent.
TEST_F(EndToEnd, ANotificationClickBringsTheMainWindowForwardWithTheServersToken)
{
    if (ranInOwnSession())
        return;
    Keychain().save(QStringLiteral("sk-e2e"), Provider::openAI);
    TestNotificationService notifications;
    ASSERT_TRUE(notifications.registered());
    AppProcess app(environment, {imagePath});
    ASSERT_TRUE(waitUntil([&] { return !notifications.shown().isEmpty(); })) << app.output().toStdString();
    const uint ready = notifications.shown().first().id;
    ASSERT_EQ(app.visibleMainWindows(), 0);

    notifications.click(ready, QStringLiteral("e2e-click_TIME10"));
    ASSERT_TRUE(waitUntil([&] { return app.visibleMainWindows() == 1; })) << app.output().toStdString();
    EXPECT_EQ(ask(app, "startup-id", QStringLiteral("STARTUP-ID")), u"STARTUP-ID e2e-click_TIME10");
    EXPECT_EQ(app.count(openingLine), 1);

    // The settings window in front, the main window closed: the click still fronts the main window.
    app.send("close");
    ASSERT_EQ(app.visibleMainWindows(), 0);
    ASSERT_EQ(ask(app, "menu Settings…", QStringLiteral("MENU ")), u"MENU 1");
    ASSERT_TRUE(app.roundTrip());
    notifications.click(ready, QStringLiteral("e2e-click_TIME11"));
    ASSERT_TRUE(waitUntil([&] { return app.visibleMainWindows() == 1; })) << app.output().toStdString();
    EXPECT_EQ(ask(app, "startup-id", QStringLiteral("STARTUP-ID")), u"STARTUP-ID e2e-click_TIME11");
    EXPECT_EQ(app.count(openingLine), 2);
}

// The window system gets the windows' titles exactly: Qt appends nothing to them.
TEST_F(EndToEnd, TheWindowSystemShowsTheTitlesExactly)
{
    if (ranInOwnSession())
        return;
    AppProcess app(environment);
    ASSERT_TRUE(app.waitFor(openingLine)) << app.output().toStdString();
    ASSERT_EQ(ask(app, "menu Settings…", QStringLiteral("MENU ")), u"MENU 1");
    QStringList titles;
    ASSERT_TRUE(waitUntil([&] {
        titles = display.windowTitles();
        return titles.contains(u"Pictoquill Settings");
    })) << titles.join(u", ").toStdString();
    EXPECT_TRUE(titles.contains(u"Pictoquill")) << titles.join(u", ").toStdString();
    for (const QString& title : std::as_const(titles))
        EXPECT_FALSE(title.contains(u" — ")) << title.toStdString();
}

} // namespace

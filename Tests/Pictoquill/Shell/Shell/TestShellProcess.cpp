/*
 * Runs the real application as a child process, each test inside a session of its own, with fake
 * servers, a test keyring and a test notification service. The fixture points the application at a
 * scripted provider server and an update feed through environment variables. AppProcess then waits
 * for tagged output lines, counts them and sends commands. Every fixture test first calls
 * ranInOwnSession: in the parent process it runs the same test in a child session and returns, so
 * the body below it runs only in the child.
 */
#include "AppProcess.h"
#include "Keychain.h"
#include "TestHttpServer.h"
#include "TestNotificationService.h"

#include "../../AppModel/Settings/ChildSession.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString imagePath = QStringLiteral(PICTOQUILL_TEST_DATA "/cloud/gradient-12x8.png");
const QString altText = QStringLiteral("A soft gradient from red to blue.");
// Lines the application writes to its output. The first is the routing log message the in-process
// tests count, with a prefix added.
const QString openingLine = QStringLiteral("LOG WindowRouting Opening main window by explicit launch or reopen");
const QString reportingLine = QStringLiteral("EVENT reporting-started");

// For example, fileEventLine(1) ends in "visible main windows: 1".
QString fileEventLine(int visibleMainWindows)
{
    return QStringLiteral("LOG WindowRouting Processing background file event; visible main windows: %1")
        .arg(visibleMainWindows);
}

// A one-item update feed whose version element carries `build`. The other fields stay fixed.
QByteArray feed(const QString& build)
{
    return QStringLiteral("<?xml version=\"1.0\"?><rss version=\"2.0\" "
                          "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
                          "<item><title>Pictoquill</title><sparkle:version>%1</sparkle:version>"
                          "<sparkle:shortVersionString>1.0.0</sparkle:shortVersionString>"
                          "<enclosure url=\"https://pictoquill.example/download\"/></item></channel></rss>")
        .arg(build)
        .toUtf8();
}

// Each test runs again in a session of its own: the application takes the one well-known bus
// name, so two tests can never share a bus, and each gets fresh settings and a fresh keyring.
class ShellProcess : public testing::Test
{
protected:
    void SetUp() override
    {
        // Nothing is set up in the parent, which only starts the child.
        if (!ChildSession::inChild())
            return;
        feedServer.respondWith(ScriptedResponse::text(200, feed(QStringLiteral("1"))));
        const QJsonObject message {
            {QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), altText}};
        const QJsonObject choice {{QStringLiteral("message"), message}};
        // The provider answers every request with one choice whose message content is `altText`,
        // so a successful run copies exactly that text.
        providerServer.respondWith(ScriptedResponse::json(
            200, QJsonDocument(QJsonObject {{QStringLiteral("choices"), QJsonArray {choice}}}).toJson()));
        // Stores a key for the default provider. The image test expects it back as the Bearer
        // token.
        Keychain().save(QStringLiteral("sk-shell-test"), Provider::openAI);
        environment.insert(QStringLiteral("PICTOQUILL_SHELL_PROVIDER_URL"), providerServer.url().toString());
        environment.insert(
            QStringLiteral("PICTOQUILL_SHELL_FEED_URL"), feedServer.url(QStringLiteral("/appcast.xml")).toString());
    }

    TestHttpServer providerServer;
    TestHttpServer feedServer;
    TestNotificationService notifications;
    // A copy of the system environment, which individual tests may change before starting the
    // application.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
};

// In the test's own process: runs the test in its session and reports its outcome; true there.
bool ranInOwnSession()
{
    // In the child it returns false so the test body runs. In the parent it starts that same test
    // in a new session and returns true so the body is skipped.
    if (ChildSession::inChild())
        return false;
    ChildSession::runCurrentTest(ChildSession::SecretService::Running);
    return true;
}

TEST_F(ShellProcess, PlainStartShowsTheMainWindowOnceAndStartsReportingAndUpdatesOnce)
{
    if (ranInOwnSession())
        return;
    AppProcess app(environment);
    ASSERT_TRUE(app.waitFor(openingLine)) << app.output().toStdString();
    ASSERT_TRUE(app.waitFor(reportingLine)) << app.output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return feedServer.requestCount() == 1; }));
    EXPECT_EQ(app.visibleMainWindows(), 1);
    // The round trip makes sure the application has handled everything sent so far before the
    // counts are read.
    ASSERT_TRUE(app.roundTrip());
    EXPECT_EQ(app.count(openingLine), 1);
    EXPECT_EQ(app.count(reportingLine), 1);
    EXPECT_EQ(feedServer.requestCount(), 1);
    EXPECT_EQ(feedServer.requests().first().target, "/appcast.xml");
    // The feed offers this build: nothing is said.
    EXPECT_FALSE(app.output().contains(u"OPEN "));
}

TEST_F(ShellProcess, StartWithAnImageShowsNoWindowAndCopiesTheAltText)
{
    if (ranInOwnSession())
        return;
    ASSERT_TRUE(notifications.registered());
    // Starting with one image shows no window. The alt text is copied and announced, and the file
    // event is logged with 0 visible main windows.
    AppProcess app(environment, {imagePath});
    ASSERT_TRUE(app.waitFor(QStringLiteral("CLIPBOARD ") + altText)) << app.output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !notifications.shown().isEmpty(); })) << app.output().toStdString();
    EXPECT_EQ(notifications.shown().first().summary, QStringLiteral("Alt text copied — ready to paste"));
    EXPECT_EQ(notifications.shown().first().body, altText);
    // Exactly one provider request, carrying the key saved in SetUp.
    ASSERT_EQ(providerServer.requestCount(), 1);
    EXPECT_EQ(providerServer.requests().first().header("Authorization"), "Bearer sk-shell-test");
    ASSERT_TRUE(app.waitFor(reportingLine));
    EXPECT_EQ(app.count(fileEventLine(0)), 1);
    EXPECT_EQ(app.visibleMainWindows(), 0);
    EXPECT_EQ(app.count(openingLine), 0);
}

TEST_F(ShellProcess, ASecondStartHandsItsFileToTheFirst)
{
    if (ranInOwnSession())
        return;
    AppProcess first(environment);
    ASSERT_TRUE(first.waitFor(openingLine)) << first.output().toStdString();

    AppProcess second(environment, {imagePath});
    // The second start exits with code 0 and never reports ready. The already running first
    // instance handles its file while its own window is visible.
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process().exitCode(), 0);
    EXPECT_FALSE(second.output().contains(u"EVENT ready"));

    ASSERT_TRUE(first.waitFor(fileEventLine(1))) << first.output().toStdString();
    ASSERT_TRUE(first.waitFor(QStringLiteral("CLIPBOARD ") + altText)) << first.output().toStdString();
    EXPECT_EQ(providerServer.requestCount(), 1);
    EXPECT_EQ(first.count(openingLine), 1);
}

TEST_F(ShellProcess, ASecondStartWithoutFilesRevealsTheMainWindow)
{
    if (ranInOwnSession())
        return;
    AppProcess first(environment, {imagePath});
    ASSERT_TRUE(first.waitFor(reportingLine)) << first.output().toStdString();
    ASSERT_TRUE(first.waitFor(QStringLiteral("CLIPBOARD ") + altText)) << first.output().toStdString();
    EXPECT_EQ(first.visibleMainWindows(), 0);

    // A second start with no files reveals the main window of the first instance. A third start
    // changes nothing, because a window is already visible.
    AppProcess second(environment);
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process().exitCode(), 0);
    ASSERT_TRUE(first.waitFor(openingLine)) << first.output().toStdString();
    EXPECT_EQ(first.visibleMainWindows(), 1);

    // With a window visible a reopen changes nothing.
    AppProcess third(environment);
    ASSERT_TRUE(third.waitForExit());
    ASSERT_TRUE(first.roundTrip());
    EXPECT_EQ(first.count(openingLine), 1);
}

TEST_F(ShellProcess, ClosingTheLastWindowKeepsTheApplicationRunning)
{
    if (ranInOwnSession())
        return;
    AppProcess app(environment);
    ASSERT_TRUE(app.waitFor(openingLine)) << app.output().toStdString();
    // The "close" command hides the main window. The process must keep running afterwards.
    app.send("close");
    EXPECT_EQ(app.visibleMainWindows(), 0);
    ASSERT_TRUE(app.roundTrip());
    EXPECT_EQ(app.process().state(), QProcess::Running);

    // A reopen fronts the same window, which was only hidden.
    AppProcess second(environment);
    ASSERT_TRUE(second.waitForExit());
    ASSERT_TRUE(app.roundTrip());
    EXPECT_EQ(app.visibleMainWindows(), 1);
    EXPECT_EQ(app.count(openingLine), 1);

    // The session's quit request ends it cleanly.
    app.process().terminate();
    ASSERT_TRUE(app.waitForExit());
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0);
}

// An image opened from the desktop that fails shows no window: the desktop's notification asks
// for attention with the sentence, nothing is copied, and a click on it opens the main window,
// which shows that sentence.
TEST_F(ShellProcess, AWindowlessFailureAsksForAttentionAndAClickShowsTheSentence)
{
    if (ranInOwnSession())
        return;
    ASSERT_TRUE(notifications.registered());
    QTemporaryDir folder;
    const QString notAnImage = folder.filePath(QStringLiteral("notes.png"));
    QFile text(notAnImage);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("These are notes, not a picture.\n");
    text.close();
    struct Case
    {
        const char* name;
        QStringList files;
        bool key;
        QString sentenceStart;
    };
    const QList<Case> cases {
        {"not an image", {notAnImage}, true, QStringLiteral("Couldn’t open this image. ")},
        {"no key", {imagePath}, false, QStringLiteral("Add your OpenAI API key in Settings")},
        {"two files", {imagePath, imagePath}, true, QString()},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each case saves the key it asks for before the application starts, replacing the key
        // from SetUp.
        Keychain().save(entry.key ? QStringLiteral("sk-shell-test") : QString(), Provider::openAI);
        // Only notifications newer than this count belong to the current case.
        const qsizetype before = notifications.shown().size();
        AppProcess app(environment, entry.files);
        ASSERT_TRUE(waitUntil([&] { return notifications.shown().size() > before; })) << app.output().toStdString();
        const TestNotificationService::Shown shown = notifications.shown().last();
        EXPECT_EQ(shown.summary, QStringLiteral("Needs attention — open Pictoquill"));
        EXPECT_TRUE(shown.body.startsWith(entry.sentenceStart)) << shown.body.toStdString();
        EXPECT_FALSE(shown.body.isEmpty());
        EXPECT_EQ(app.visibleMainWindows(), 0);
        EXPECT_EQ(app.count(openingLine), 0);

        // An empty token sends only ActionInvoked. The click must open the main window, whose
        // error text matches the notification's body.
        notifications.click(shown.id, QString());
        ASSERT_TRUE(app.waitFor(openingLine)) << app.output().toStdString();
        EXPECT_EQ(app.visibleMainWindows(), 1);
        app.send("text errorText");
        ASSERT_TRUE(app.waitFor(QStringLiteral("TEXT 1 ") + shown.body)) << app.output().toStdString();
        EXPECT_FALSE(app.output().contains(u"CLIPBOARD ")) << "nothing is copied";
        // No case reaches the provider, so the request count is still 0 after every case.
        EXPECT_EQ(providerServer.requestCount(), 0);
    }
}

// A file manager passes a file in the folder it shows by its name, which may hold a colon.
TEST_F(ShellProcess, AnArgumentNamingAFileIsThatFileWhateverItsName)
{
    if (ranInOwnSession())
        return;
    QTemporaryDir folder;
    ASSERT_TRUE(QFile::copy(imagePath, folder.filePath(QStringLiteral("a:b.png"))));
    // The relative name is resolved against the working directory passed to the process, which is
    // the folder holding the copy.
    AppProcess app(environment, {QStringLiteral("a:b.png")}, folder.path());
    ASSERT_TRUE(app.waitFor(QStringLiteral("CLIPBOARD ") + altText)) << app.output().toStdString();
    ASSERT_TRUE(waitUntil([&] { return !notifications.shown().isEmpty(); })) << app.output().toStdString();
    EXPECT_EQ(notifications.shown().first().summary, QStringLiteral("Alt text copied — ready to paste"));
}

// A build without an update feed: both update items are disabled and nothing is sent.
TEST_F(ShellProcess, WithoutAnUpdateFeedNothingIsCheckedOrSent)
{
    if (ranInOwnSession())
        return;
    // Removing the feed URL gives the application no update feed.
    environment.remove(QStringLiteral("PICTOQUILL_SHELL_FEED_URL"));
    AppProcess app(environment);
    ASSERT_TRUE(app.waitFor(reportingLine)) << app.output().toStdString();
    for (const char* item : {"Check for Updates…", "Automatically Check for Updates"}) {
        // `before` plus one waits for a new "ENABLED 0" line, so the answer for the first item is
        // not counted again for the second.
        const qsizetype before = app.count(QStringLiteral("ENABLED 0"));
        app.send(QByteArray("enabled ") + item);
        EXPECT_TRUE(app.waitFor(QStringLiteral("ENABLED 0"), before + 1)) << item;
    }
    // Even choosing the update item must send no request to the feed server.
    app.send("menu Check for Updates…");
    ASSERT_TRUE(app.roundTrip());
    EXPECT_EQ(feedServer.requestCount(), 0);
}

TEST(ShellArguments, ArgumentsOtherThanFilesAreRefusedWithOneLine)
{
    // Started directly, without a child session or fixture. Each argument must end the program
    // with exit code 2, one line on standard error that begins with the program name and the
    // quoted argument, and nothing on standard output.
    for (const QString& argument : {QStringLiteral("--frobnicate"), QStringLiteral("https://example.com/a.png")}) {
        QProcess app;
        app.start(QStringLiteral(PICTOQUILL_SHELL_APP), {argument});
        ASSERT_TRUE(app.waitForFinished(30'000));
        EXPECT_EQ(app.exitCode(), 2) << argument.toStdString();
        const QString error = QString::fromUtf8(app.readAllStandardError()).trimmed();
        EXPECT_TRUE(error.startsWith(QStringLiteral("pictoquill: “") + argument + u'”')) << error.toStdString();
        EXPECT_FALSE(error.contains(u'\n')) << error.toStdString();
        EXPECT_TRUE(app.readAllStandardOutput().isEmpty());
    }
}

} // namespace

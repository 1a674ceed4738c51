/*
 * Tests `AppUpdater` and `UpdateFeed` against a local `TestHttpServer` that serves scripted
 * appcast responses. The fixture builds each updater with build 7 and version 1.2.0 on a settings
 * file in a temporary folder. It records reporting starts and opened URLs, and supplies a clock
 * that the tests move by hand. A relaunch is made by building a new updater on the same settings
 * after moving `now`, so daily checks are tested without waiting a day. Results are read through
 * `runTask`, the `checkFinished` signal, or polling with `waitUntil`.
 */
#include "AppUpdater.h"
#include "PictoquillError.h"
#include "UpdateDialog.h"
#include "UpdateFeed.h"

#include "CoroutineTest.h"
#include "TestHttpServer.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Wraps items in an RSS channel with the sparkle namespace. With no items it is an empty channel.
QByteArray appcast(const QString& items)
{
    return (QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?><rss version=\"2.0\" "
                           "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\"><channel>"
                           "<title>Pictoquill</title>")
        + items + QStringLiteral("</channel></rss>"))
        .toUtf8();
}

// `arg(build)` fills %1, the sparkle version. `arg(version, download)` then fills %2, used in the
// title, the short version string and the notes link, and %3, the enclosure's URL.
QString item(
    int build, const QString& version, const QString& download = QStringLiteral("https://pictoquill.example/get"))
{
    return QStringLiteral("<item><title>Pictoquill %2</title><sparkle:version>%1</sparkle:version>"
                          "<sparkle:shortVersionString>%2</sparkle:shortVersionString>"
                          "<sparkle:releaseNotesLink>https://pictoquill.example/notes/%2</sparkle:releaseNotesLink>"
                          "<enclosure url=\"%3\" length=\"1\" type=\"application/octet-stream\"/></item>")
        .arg(build)
        .arg(version, download);
}

class Updater : public testing::Test
{
protected:
    // `feed` empty: a build without an update feed.
    std::unique_ptr<AppUpdater> makeUpdater(QUrl feed, std::chrono::milliseconds scheduleTick = std::chrono::hours(1))
    {
        AppUpdater::Options options;
        options.feed = std::move(feed);
        options.scheduleTick = scheduleTick;
        // Build 7 is what the feed's builds are compared with: in these cases 8 and 9 are newer,
        // and 7 is up to date.
        options.currentBuild = 7;
        options.currentVersion = QStringLiteral("1.2.0");
        options.startReporting = [this] { ++reportingStarts; };
        options.openURL = [this](const QUrl& url) { opened.append(url); };
        // The clock reads `now` when called, so a test changes the time between calls.
        options.clock = [this] { return now; };
        // Every updater shares `defaults`, so a later updater sees the last-check time an earlier
        // one wrote.
        return std::make_unique<AppUpdater>(defaults, options);
    }

    QTemporaryDir folder;
    QSettings defaults {folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat};
    TestHttpServer server;
    int reportingStarts = 0;
    QList<QUrl> opened;
    QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC);
};

TEST_F(Updater, ChecksTheFeedAgainstTheBuild)
{
    struct Case
    {
        const char* name;
        ScriptedResponse response;
        UpdateCheckResult::Kind kind;
        QString version;
        QString failure;
    };
    // In "newer" the items are out of order (builds 6, 9, 8) and 1.3.0 is expected, so the highest
    // build wins, not the first or last item. `failure` is empty for every kind but failed.
    const QList<Case> cases {
        {"newer",
            ScriptedResponse::text(200,
                appcast(item(6, QStringLiteral("1.1.0")) + item(9, QStringLiteral("1.3.0"))
                    + item(8, QStringLiteral("1.2.5")))),
            UpdateCheckResult::Kind::newer, QStringLiteral("1.3.0"), {}},
        {"same", ScriptedResponse::text(200, appcast(item(7, QStringLiteral("1.2.0")))),
            UpdateCheckResult::Kind::upToDate, {}, {}},
        {"empty channel", ScriptedResponse::text(200, appcast({})), UpdateCheckResult::Kind::upToDate, {}, {}},
        {"malformed", ScriptedResponse::text(200, "<rss><channel><item>"), UpdateCheckResult::Kind::failed, {},
            QStringLiteral("The update feed couldn’t be read. Try again later.")},
        {"not a feed", ScriptedResponse::text(200, "<html></html>"), UpdateCheckResult::Kind::failed, {},
            QStringLiteral("The update feed couldn’t be read. Try again later.")},
        {"server error", ScriptedResponse::text(503, "busy"), UpdateCheckResult::Kind::failed, {},
            QStringLiteral("Server returned HTTP 503.")},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // One server serves every case: `respondWith` replaces its script, and each case gets a
        // fresh updater.
        server.respondWith(entry.response);
        const auto updater = makeUpdater(server.url(QStringLiteral("/appcast.xml")));
        const auto outcome = runTask(updater->check());
        ASSERT_TRUE(outcome.value);
        EXPECT_EQ(outcome.value->kind, entry.kind) << outcome.value->failure.toStdString();
        if (entry.kind == UpdateCheckResult::Kind::newer && outcome.value->release) {
            EXPECT_EQ(outcome.value->release->version, entry.version);
            EXPECT_EQ(outcome.value->release->downloadLink, QUrl(QStringLiteral("https://pictoquill.example/get")));
        }
        EXPECT_EQ(outcome.value->failure, entry.failure);
    }
}

TEST_F(Updater, AServerThatIsDownIsAFailureSentence)
{
    // Nothing listens on the port `unusedLocalPort` gives, so the connection fails.
    const auto updater = makeUpdater(QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(unusedLocalPort())));
    const auto outcome = runTask(updater->check());
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->kind, UpdateCheckResult::Kind::failed);
    EXPECT_EQ(outcome.value->failure,
        QStringLiteral("Couldn’t reach the update server. Check your connection and try again."));
}

TEST(UpdateFeedParsing, KeepsOnlyReleasesWithAnHttpsDownload)
{
    // The file and http downloads are dropped. The third item has no enclosure, so its link is the
    // download; without a short version string, its version is the build's text "11", and its
    // notes link is empty.
    const auto releases
        = UpdateFeed::parse(appcast(item(9, QStringLiteral("1.3.0"), QStringLiteral("file:///etc/passwd"))
            + item(10, QStringLiteral("1.4.0"), QStringLiteral("http://pictoquill.example/get"))
            + QStringLiteral(
                "<item><sparkle:version>11</sparkle:version><link>https://pictoquill.example/11</link></item>")));
    ASSERT_EQ(releases.size(), 1U);
    EXPECT_EQ(releases[0].build, 11);
    EXPECT_EQ(releases[0].version, QStringLiteral("11"));
    EXPECT_EQ(releases[0].downloadLink, QUrl(QStringLiteral("https://pictoquill.example/11")));
    EXPECT_TRUE(releases[0].releaseNotesLink.isEmpty());
}

TEST_F(Updater, TheMenuCheckShowsProgressThenTheResultAndIsDisabledMeanwhile)
{
    ScriptedResponse slow = ScriptedResponse::text(200, appcast(item(9, QStringLiteral("1.3.0"))));
    // The 300 ms delay keeps the check running long enough to see the progress heading and the
    // disabled item.
    slow.delay = std::chrono::milliseconds(300);
    server.respondWith(slow);
    const auto updater = makeUpdater(server.url(QStringLiteral("/appcast.xml")));
    QMenu menu;
    updater->addMenuItems(&menu);
    ASSERT_EQ(menu.actions().size(), 2);
    QAction* check = menu.actions()[0];
    EXPECT_EQ(check->text(), QStringLiteral("Check for Updates…"));
    EXPECT_TRUE(check->isEnabled());

    check->trigger();
    // The dialog exists at once, before any answer arrives.
    ASSERT_TRUE(updater->dialog());
    EXPECT_EQ(updater->dialog()->heading(), QStringLiteral("Checking for updates…"));
    EXPECT_FALSE(check->isEnabled());
    // The item enabled again marks the end of the check.
    ASSERT_TRUE(waitUntil([&] { return check->isEnabled(); }));
    EXPECT_EQ(updater->dialog()->heading(), QStringLiteral("A new version of Pictoquill is available!"));
    EXPECT_TRUE(
        updater->dialog()->detail().startsWith(QStringLiteral("Pictoquill 1.3.0 is now available — you have 1.2.0.")));
    updater->dialog()->downloadButton()->click();
    EXPECT_EQ(opened, QList<QUrl> {QUrl(QStringLiteral("https://pictoquill.example/get"))});
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(Updater, TheAutomaticItemFollowsTheSettingInEveryMenu)
{
    const auto updater = makeUpdater(server.url());
    QMenu applicationMenu;
    QMenu trayMenu;
    updater->addMenuItems(&applicationMenu);
    updater->addMenuItems(&trayMenu);
    // Index 0 is the check item and index 1 the automatic item.
    QAction* inApplication = applicationMenu.actions()[1];
    QAction* inTray = trayMenu.actions()[1];
    EXPECT_EQ(inApplication->text(), QStringLiteral("Automatically Check for Updates"));
    EXPECT_TRUE(inApplication->isCheckable());
    EXPECT_TRUE(inApplication->isChecked()) << "on by default";

    inApplication->trigger();
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    EXPECT_FALSE(defaults.value(QLatin1String(AppUpdater::automaticChecksKey)).toBool());
    EXPECT_FALSE(inApplication->isChecked());
    // The menus are never shown, so `aboutToShow` is emitted by hand; the tray's copy takes the
    // new state only then.
    Q_EMIT trayMenu.aboutToShow();
    EXPECT_FALSE(inTray->isChecked());

    // Turning it on from the tray flips the setting back, and the application menu catches up on
    // its own `aboutToShow`.
    inTray->trigger();
    Q_EMIT applicationMenu.aboutToShow();
    EXPECT_TRUE(inApplication->isChecked());
    EXPECT_TRUE(updater->automaticallyChecksForUpdates());
}

TEST_F(Updater, StartRunsOnceAndChecksSilentlyOncePerDay)
{
    server.respondWith(ScriptedResponse::text(200, appcast(item(7, QStringLiteral("1.2.0")))));
    auto updater = makeUpdater(server.url(QStringLiteral("/appcast.xml")));
    QList<UpdateCheckResult> results;
    QObject::connect(updater.get(), &AppUpdater::checkFinished, updater.get(),
        [&](const UpdateCheckResult& result) { results.append(result); });
    updater->start();
    // The second start does nothing: reporting starts once and one request is sent.
    updater->start();
    EXPECT_EQ(reportingStarts, 1);
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0].kind, UpdateCheckResult::Kind::upToDate);
    // An up-to-date background result opens no dialog.
    EXPECT_FALSE(updater->dialog()) << "an up-to-date background check says nothing";
    EXPECT_EQ(server.requestCount(), 1);

    // The next launch, an hour later, does not check again; a day later it does.
    now = now.addSecs(3600);
    // A new updater on the same settings stands for a relaunch; each updater starts reporting
    // once, so the count becomes 2.
    updater = makeUpdater(server.url(QStringLiteral("/appcast.xml")));
    updater->start();
    EXPECT_EQ(reportingStarts, 2);
    // Able to check means no check is running, so the launch an hour later began none. The total
    // of two requests below confirms it.
    EXPECT_TRUE(updater->canCheckForUpdates());
    now = now.addDays(1);
    // Build 8 is newer than 7, so the check a day later finds a release and shows the dialog,
    // unlike the up-to-date result.
    server.respondWith(ScriptedResponse::text(200, appcast(item(8, QStringLiteral("1.2.1")))));
    updater = makeUpdater(server.url(QStringLiteral("/appcast.xml")));
    updater->start();
    ASSERT_TRUE(waitUntil([&] { return updater->dialog() && updater->canCheckForUpdates(); }));
    EXPECT_EQ(server.requestCount(), 2);
    EXPECT_EQ(updater->dialog()->heading(), QStringLiteral("A new version of Pictoquill is available!"));
}

TEST_F(Updater, NoBackgroundCheckWhenAutomaticChecksAreOff)
{
    server.respondWith(ScriptedResponse::text(200, appcast(item(9, QStringLiteral("1.3.0")))));
    // The setting is written before the updater reads it.
    defaults.setValue(QLatin1String(AppUpdater::automaticChecksKey), false);
    const auto updater = makeUpdater(server.url(QStringLiteral("/appcast.xml")));
    updater->start();
    EXPECT_EQ(reportingStarts, 1);
    EXPECT_TRUE(updater->canCheckForUpdates());
    EXPECT_EQ(server.requestCount(), 0);
}

// A build without a feed never checks: both items are disabled, the schedule never asks and
// nothing is sent, while installation reporting still starts.
TEST_F(Updater, WithoutAFeedNothingIsEverChecked)
{
    server.respondWith(ScriptedResponse::text(200, appcast(item(9, QStringLiteral("1.3.0")))));
    // A 10 ms tick: the later 100 ms wait lets about ten ticks pass.
    const auto updater = makeUpdater(QUrl(), std::chrono::milliseconds(10));
    QMenu menu;
    updater->addMenuItems(&menu);
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_FALSE(updater->hasFeed());
    EXPECT_FALSE(updater->canCheckForUpdates());
    for (QAction* item : menu.actions())
        EXPECT_FALSE(item->isEnabled()) << item->text().toStdString();
    // `aboutToShow` refreshes the automatic item, which stays disabled without a feed.
    Q_EMIT menu.aboutToShow();
    EXPECT_FALSE(menu.actions()[1]->isEnabled());

    updater->start();
    EXPECT_EQ(reportingStarts, 1);
    // All three ways of asking for a check are tried, and none sends a request.
    menu.actions()[0]->trigger();
    updater->checkForUpdates();
    updater->checkForUpdatesInBackground();
    EXPECT_FALSE(updater->dialog());
    QTest::qWait(100); // ten ticks of the schedule
    EXPECT_EQ(server.requestCount(), 0);
    // Without a feed, no last-check time is written.
    EXPECT_FALSE(defaults.contains(QLatin1String(AppUpdater::lastCheckKey)));
}

TEST_F(Updater, AFailedBackgroundCheckWaitsADay)
{
    server.respondWith(ScriptedResponse::text(503, "busy"));
    auto updater = makeUpdater(server.url(QStringLiteral("/appcast.xml")));
    QList<UpdateCheckResult> results;
    QObject::connect(updater.get(), &AppUpdater::checkFinished, updater.get(),
        [&](const UpdateCheckResult& result) { results.append(result); });
    updater->start();
    ASSERT_TRUE(waitUntil([&] { return results.size() == 1; }));
    EXPECT_EQ(results[0].kind, UpdateCheckResult::Kind::failed);
    EXPECT_FALSE(updater->dialog()) << "a background failure says nothing";
    // A failed check records its time too, so the next one waits a day.
    EXPECT_EQ(defaults.value(QLatin1String(AppUpdater::lastCheckKey)).toDateTime(), now);

    // Launches and ticks within the day send nothing; the first after it checks again.
    for (const int hours : {1, 12, 23}) {
        // Each launch is counted from the first check at noon: 1, 12 and 23 hours later, all
        // within the day.
        now = QDateTime(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC).addSecs(hours * 3600);
        // The 10 ms tick lets the schedule tick several times during the 50 ms wait.
        updater = makeUpdater(server.url(QStringLiteral("/appcast.xml")), std::chrono::milliseconds(10));
        updater->start();
        QTest::qWait(50);
        EXPECT_EQ(server.requestCount(), 1) << hours << " hours later";
    }
    // The last updater stays alive; moving the clock a day past the first check lets its next tick
    // send the second request without a relaunch.
    now = QDateTime(QDate(2026, 12, 16), QTime(12, 0), Qt::UTC);
    ASSERT_TRUE(waitUntil([&] { return server.requestCount() == 2; })) << "the schedule's tick a day later";
    // The check ends before the updater does.
    ASSERT_TRUE(waitUntil([&] { return updater->canCheckForUpdates(); }));
}

// A feed's texts are shown as the text they are: a version with markup is neither bold nor a link.
TEST_F(Updater, TheFeedsTextIsShownAsPlainText)
{
    const QString version = QStringLiteral("<b>2.0</b> <a href=\"https://evil.example\">now</a>");
    // The version is escaped in the feed, so reading the XML gives back the markup as literal
    // text.
    server.respondWith(ScriptedResponse::text(200, appcast(item(9, version.toHtmlEscaped()))));
    const auto updater = makeUpdater(server.url(QStringLiteral("/appcast.xml")));
    updater->checkForUpdates();
    ASSERT_TRUE(waitUntil([&] { return updater->canCheckForUpdates(); }));
    ASSERT_TRUE(updater->dialog());
    // Plain text format shows the markup as characters, not as bold text or a link.
    EXPECT_EQ(updater->dialog()->detailLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(updater->dialog()->detail().startsWith(QStringLiteral("Pictoquill ") + version + u' '))
        << updater->dialog()->detail().toStdString();
    // Every label showing the version is checked, not only the detail label.
    for (const QLabel* label : updater->dialog()->findChildren<QLabel*>()) {
        if (label->text().contains(u"2.0")) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
}

} // namespace

#include "AppModelHarness.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMimeData>
#include <QTest>

#include <vips/vips.h>

namespace {

QUrl writeImageFile(const QTemporaryDir& folder, const QString& name)
{
    const QString path = folder.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(makePng());
    return QUrl::fromLocalFile(path);
}

// Qt has no TIFF writer here; libvips makes the file.
QByteArray makeTiff()
{
    if (VIPS_INIT("tests") != 0)
        return {};
    VipsImage* image = nullptr;
    if (vips_black(&image, 8, 8, "bands", 3, nullptr) != 0)
        return {};
    void* buffer = nullptr;
    size_t length = 0;
    const int status = vips_tiffsave_buffer(image, &buffer, &length, nullptr);
    g_object_unref(image);
    if (status != 0)
        return {};
    QByteArray bytes(static_cast<const char*>(buffer), qsizetype(length));
    g_free(buffer);
    return bytes;
}

std::unique_ptr<QMimeData> mime(const QList<QUrl>& urls, const QList<std::pair<QString, QByteArray>>& data = {})
{
    auto mimeData = std::make_unique<QMimeData>();
    if (!urls.isEmpty())
        mimeData->setUrls(urls);
    for (const auto& [type, bytes] : data)
        mimeData->setData(type, bytes);
    return mimeData;
}

} // namespace

TEST(TestAppModelIntake, windowDrops)
{
    QTemporaryDir files;
    const QUrl image = writeImageFile(files, QStringLiteral("dropped.png"));
    struct Case
    {
        const char* name;
        std::unique_ptr<QMimeData> data;
        bool taken;
        QString error; // when refused
        QString filename; // when taken
    };
    Case cases[] = {
        {"two files", mime({image, image}), false, QStringLiteral("Drop one image at a time."), {}},
        {"nothing", mime({}), false, QStringLiteral("Drop one image at a time."), {}},
        {"text only", mime({}, {{QStringLiteral("text/plain"), "hello"}}), false,
            QStringLiteral("Drop an image file here."), {}},
        {"remote address", mime({QUrl(QStringLiteral("https://example.com/a.png"))}), false,
            QStringLiteral("Drop an image file here."), {}},
        {"a file", mime({image}), true, {}, QStringLiteral("dropped.png")},
        {"image data", mime({}, {{QStringLiteral("text/plain"), "x"}, {QStringLiteral("image/png"), makePng()}}), true,
            {}, QStringLiteral("Dropped image")},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppModelHarness h;
        EXPECT_EQ(h.model->drop(c.data.get()), c.taken);
        if (c.taken) {
            ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
            EXPECT_EQ(h.model->filename(), c.filename);
            EXPECT_FALSE(h.model->error().has_value());
        } else {
            EXPECT_EQ(h.model->error(), c.error);
            EXPECT_FALSE(h.model->busy());
        }
    }
}

TEST(TestAppModelIntake, aStaleDropLoadsNothing)
{
    QTemporaryDir files;
    AppModelHarness h;
    // The drop is read on a later turn; a paste in between replaces the intake token.
    auto data = mime({writeImageFile(files, QStringLiteral("late.png"))});
    ASSERT_TRUE(h.model->drop(data.get()));
    auto clipboard = mime({}, {{QStringLiteral("image/png"), makePng()}});
    QGuiApplication::clipboard()->setMimeData(clipboard.release());
    h.model->pasteImage();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(h.model->filename(), QStringLiteral("Pasted image"));
    EXPECT_EQ(h.cloud.calls.size(), 1);

    // A refused drop of two items leaves a running load alone.
    auto two = mime({QUrl::fromLocalFile(QStringLiteral("/a.png")), QUrl::fromLocalFile(QStringLiteral("/b.png"))});
    EXPECT_FALSE(h.model->drop(two.get()));
    EXPECT_TRUE(h.model->busy());
}

TEST(TestAppModelIntake, pastePrefersAFileThenPngThenTiff)
{
    QTemporaryDir files;
    const QUrl image = writeImageFile(files, QStringLiteral("copied.png"));
    const QByteArray tiff = makeTiff();
    ASSERT_FALSE(tiff.isEmpty());

    struct Case
    {
        const char* name;
        std::unique_ptr<QMimeData> data;
        QString filename;
    };
    Case cases[] = {
        {"file and data", mime({image}, {{QStringLiteral("image/png"), makePng()}}), QStringLiteral("copied.png")},
        {"png", mime({}, {{QStringLiteral("image/png"), makePng()}}), QStringLiteral("Pasted image")},
        {"tiff", mime({}, {{QStringLiteral("image/tiff"), tiff}}), QStringLiteral("Pasted image")},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppModelHarness h;
        QGuiApplication::clipboard()->setMimeData(c.data.release());
        h.model->pasteImage();
        ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
        EXPECT_EQ(h.model->filename(), c.filename);
    }

    AppModelHarness h;
    QGuiApplication::clipboard()->setText(QStringLiteral("only text"));
    h.model->pasteImage();
    EXPECT_EQ(h.model->error(), QStringLiteral("Copy an image or image file, then try Paste Image again."));
    EXPECT_FALSE(h.model->busy());
}

TEST(TestAppModelIntake, theOpenPanelIsShownOnceAndLoadsTheChoice)
{
    QTemporaryDir files;
    const QUrl image = writeImageFile(files, QStringLiteral("chosen.png"));
    AppModelHarness h;
    h.model->chooseImage();
    h.model->chooseImage();
    QList<QFileDialog*> panels;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* panel = qobject_cast<QFileDialog*>(widget); panel && panel->isVisible())
            panels.append(panel);
    }
    ASSERT_EQ(panels.size(), 1);
    panels[0]->selectUrl(image);
    QMetaObject::invokeMethod(panels[0], "accept");
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
    EXPECT_EQ(h.model->filename(), QStringLiteral("chosen.png"));

    // After the panel closed, the next call shows a new one; cancelling it changes nothing.
    h.model->chooseImage();
    QFileDialog* again = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* panel = qobject_cast<QFileDialog*>(widget); panel && panel->isVisible())
                again = panel;
        return again != nullptr;
    }));
    ASSERT_NE(again, nullptr);
    QMetaObject::invokeMethod(again, "reject");
    QCoreApplication::processEvents();
    EXPECT_EQ(h.model->filename(), QStringLiteral("chosen.png"));
}

TEST(TestAppModelIntake, dockDropOfOtherThanOneFileChangesNothing)
{
    AppModelHarness h;
    h.showDescription(QStringLiteral("Kept."));
    h.model->openFromDock({QUrl::fromLocalFile(QStringLiteral("/a.png")), QUrl::fromLocalFile(QStringLiteral("/b.png")),
        QUrl::fromLocalFile(QStringLiteral("/c.png"))});
    EXPECT_EQ(h.model->error(), QStringLiteral("Open one image at a time with Pictoquill."));
    EXPECT_EQ(h.model->altText(), QStringLiteral("Kept."));
    EXPECT_FALSE(h.model->image().isNull());
}

TEST(TestAppModelIntake, dockDropCopiesAndNotifies)
{
    QTemporaryDir files;
    AppModelHarness h;
    h.showDescription(QStringLiteral("Earlier."));
    h.model->openFromDock({writeImageFile(files, QStringLiteral("dock.png"))});
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 2; }));
    h.cloud.succeed(1, {QStringLiteral("From the dock."), {}, false});
    ASSERT_TRUE(waitUntil([&] { return !h.notified.isEmpty(); }));
    EXPECT_EQ(h.model->altText(), QStringLiteral("From the dock.")) << "replaced, never reviewed";
    EXPECT_FALSE(h.model->review().has_value());
    EXPECT_EQ(h.clipboard, QStringList {QStringLiteral("From the dock.")});
    EXPECT_EQ(h.notified, QStringList {QStringLiteral("From the dock.")});
    EXPECT_TRUE(h.model->copied());

    // A later regeneration of the same image only shows its text.
    h.model->generate();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 3; }));
    h.cloud.succeed(2, {QStringLiteral("Regenerated."), {}, false});
    ASSERT_TRUE(waitUntil([&] { return h.model->review().has_value(); }));
    EXPECT_EQ(h.clipboard.size(), 1);
}

TEST(TestAppModelIntake, aNotificationThatFailsLeavesItsSentence)
{
    QTemporaryDir files;
    AppModelHarness h;
    h.notifierAnswer = QStringLiteral("Alt text is on your clipboard. Notifications are off for Pictoquill.");
    h.model->openFromDock({writeImageFile(files, QStringLiteral("dock.png"))});
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
    h.cloud.succeed(0, {QStringLiteral("Text."), {}, false});
    ASSERT_TRUE(waitUntil([&] { return h.model->error().has_value(); }));
    EXPECT_EQ(h.model->error(), h.notifierAnswer);
    EXPECT_EQ(h.clipboard, QStringList {QStringLiteral("Text.")});
}

TEST(TestAppModelIntake, dockDropWithoutKeyCopiesAfterTheKeyIsSaved)
{
    QTemporaryDir files;
    AppModelHarness h(false);
    h.model->openFromDock({writeImageFile(files, QStringLiteral("dock.png"))});
    ASSERT_TRUE(waitUntil([&] { return h.model->needsSettings(); }));
    EXPECT_TRUE(h.cloud.calls.isEmpty());

    h.settings.save(Provider::openAI, QStringLiteral("gpt-6-luna"), QStringLiteral("sk-new"));
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
    EXPECT_FALSE(h.model->needsSettings());
    h.cloud.succeed(0, {QStringLiteral("After the save."), {}, false});
    ASSERT_TRUE(waitUntil([&] { return !h.notified.isEmpty(); }));
    EXPECT_EQ(h.clipboard, QStringList {QStringLiteral("After the save.")});
}

TEST(TestAppModelIntake, cancelSwitchesAutomaticCopyOff)
{
    QTemporaryDir files;
    AppModelHarness h;
    h.model->openFromDock({writeImageFile(files, QStringLiteral("dock.png"))});
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
    h.model->cancel();
    h.model->generate();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 2; }));
    h.cloud.succeed(1, {QStringLiteral("Shown only."), {}, false});
    ASSERT_TRUE(waitUntil([&] { return h.model->hasDescription(); }));
    EXPECT_TRUE(h.clipboard.isEmpty());
    EXPECT_TRUE(h.notified.isEmpty());
}

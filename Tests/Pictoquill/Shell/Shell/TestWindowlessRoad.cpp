/*
 * Checks how the model reports failures of images handed to it from the desktop with no window.
 * Each such failure must raise exactly one attention notification carrying the model's error
 * sentence. Success, cancellation and images opened in the window must raise none. The fixture
 * writes a readable and an unreadable image into a temporary folder. makeModel then builds a fresh
 * AppModel whose collaborators are lambdas that read the fixture's key, cloudFails and
 * clipboardWorks and append to copies, ready and attention, so tests set those fields and then
 * inspect the lists. A last test checks the attention request's title, body and identifier.
 */
#include "AppModel.h"
#include "PictoquillError.h"
#include "ReadyNotifications.h"
#include "SettingsStore.h"

#include "CoroutineTest.h"

#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// The model on the road that runs without a window (images opened from the desktop) and on the
// window's own roads, with a cloud that answers at once and recording notifiers.
class WindowlessRoad : public testing::Test
{
protected:
    WindowlessRoad()
    {
        // A 12×8 solid blue picture is enough for a decodable file; the cloud stub below never
        // looks at the bytes it is given.
        QImage image(12, 8, QImage::Format_RGB32);
        image.fill(Qt::blue);
        image.save(imageFile());
        // broken.png exists but holds text, so it cannot be decoded, unlike gone.png, which is
        // never written at all.
        QFile broken(folder.filePath(QStringLiteral("broken.png")));
        broken.open(QIODevice::WriteOnly);
        broken.write("not an image");
    }

    void makeModel()
    {
        AppModel::Collaborators collaborators;
        // The stub ignores every argument and answers without suspending, or throws a transport
        // error while cloudFails is set, so the outcome depends only on the fixture's flags at the
        // moment of the call.
        collaborators.describeInCloud = [this](QByteArray, QString, Provider, QString, QString, DescriptionGuidance,
                                            std::stop_token) -> QCoro::Task<ImageDescription> {
            if (cloudFails)
                throw TransportError(TransportError::Kind::Other, QStringLiteral("offline"));
            co_return ImageDescription {QStringLiteral("A blue rectangle."), {}, false};
        };
        // Captures this rather than the value, so changing key after makeModel still changes what
        // later reads return, as the second test relies on.
        collaborators.readKey = [this](Provider) { return key; };
        collaborators.localModel.refresh = [] {};
        collaborators.localModel.ready = [] { return false; };
        // Every copy is recorded whether or not it is accepted; the return value tells the model
        // if the clipboard worked.
        collaborators.writeClipboard = [this](const QString& text) {
            copies.append(text);
            return clipboardWorks;
        };
        collaborators.notifyReady = [this](QString altText) -> QCoro::Task<std::optional<QString>> {
            ready.append(altText);
            co_return std::nullopt;
        };
        collaborators.notifyAttention = [this](QString sentence) -> QCoro::Task<std::optional<QString>> {
            attention.append(sentence);
            co_return std::nullopt;
        };
        // Replaces any earlier model, so each loop case starts from a fresh one while the settings
        // store outlives them all.
        model = std::make_unique<AppModel>(settings, std::move(collaborators));
    }

    QString imageFile() const { return folder.filePath(QStringLiteral("blue.png")); }
    QUrl url(const QString& name) const { return QUrl::fromLocalFile(folder.filePath(name)); }

    // Waits until the model has settled: not busy, and with an error or a description.
    bool settled()
    {
        return waitUntil([&] { return !model->busy() && (model->error() || model->hasDescription()); });
    }

    QTemporaryDir folder;
    // The INI file sits in the temporary folder, so each fixture starts from its own empty
    // settings file.
    QSettings defaults {folder.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat};
    // The key-saving callback does nothing here, so the store keeps no key anywhere else.
    SettingsStore settings {defaults, [](const QString&, Provider) {}};
    QString key = QStringLiteral("sk-test");
    bool cloudFails = false;
    bool clipboardWorks = true;
    QStringList copies;
    QStringList ready;
    QStringList attention;
    std::unique_ptr<AppModel> model;
};

TEST_F(WindowlessRoad, EveryFailureOfTheDesktopRoadAsksForAttentionWithItsSentence)
{
    struct Case
    {
        const char* name;
        QList<QUrl> files;
        QString key;
        bool cloudFails;
        bool clipboardWorks;
    };
    // Undecodable file, missing file, empty key, throwing cloud, refused clipboard, two files and
    // no file: each must end in an error.
    const QList<Case> cases {
        {"not an image", {url(QStringLiteral("broken.png"))}, QStringLiteral("sk-test"), false, true},
        {"missing file", {url(QStringLiteral("gone.png"))}, QStringLiteral("sk-test"), false, true},
        {"no key", {url(QStringLiteral("blue.png"))}, QString(), false, true},
        {"no network", {url(QStringLiteral("blue.png"))}, QStringLiteral("sk-test"), true, true},
        {"clipboard refused", {url(QStringLiteral("blue.png"))}, QStringLiteral("sk-test"), false, false},
        {"two files", {url(QStringLiteral("blue.png")), url(QStringLiteral("blue.png"))}, QStringLiteral("sk-test"),
            false, true},
        {"no file", {}, QStringLiteral("sk-test"), false, true},
    };
    // Fields are set and both lists cleared before makeModel, so each case sees only its own
    // notifications.
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        key = entry.key;
        cloudFails = entry.cloudFails;
        clipboardWorks = entry.clipboardWorks;
        attention.clear();
        ready.clear();
        makeModel();
        model->openFromDock(entry.files);
        // The attention notification is awaited on its own after the error settles, so the test
        // does not assume both happen in the same turn of the event loop.
        ASSERT_TRUE(waitUntil([&] { return !model->busy() && model->error(); }));
        ASSERT_TRUE(waitUntil([&] { return !attention.isEmpty(); }));
        // A repeated notification would make the list longer than one entry and fail here.
        EXPECT_EQ(attention, QStringList {*model->error()}) << "once, with the sentence the window shows";
        EXPECT_TRUE(ready.isEmpty());
    }
}

TEST_F(WindowlessRoad, SuccessAndTheWindowsOwnRoadsAskForNoAttention)
{
    makeModel();
    model->openFromDock({url(QStringLiteral("blue.png"))});
    // A success records one ready notification and copies the stub's description to the clipboard.
    ASSERT_TRUE(waitUntil([&] { return ready.size() == 1; }));
    EXPECT_EQ(copies, QStringList {QStringLiteral("A blue rectangle.")});

    // A failure of an image the user opened in the window shows in the window only.
    model->load(url(QStringLiteral("broken.png")));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(model->error().has_value());
    // With the key cleared the model is expected to ask for settings instead of describing the
    // image.
    key.clear();
    model->load(url(QStringLiteral("blue.png")));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(model->needsSettings());
    EXPECT_TRUE(attention.isEmpty()) << attention.join(u'|').toStdString();

    // A cancelled desktop road asks for nothing either.
    key = QStringLiteral("sk-test");
    model->openFromDock({url(QStringLiteral("blue.png"))});
    model->cancel();
    // Cancel straight after opening; the 50 ms wait gives any late notification time to be
    // recorded before the check.
    QTest::qWait(50);
    EXPECT_TRUE(attention.isEmpty());
}

TEST(AttentionNotification, TitleAndBodyFollowTheReadyNotificationsRules)
{
    // Whitespace at both ends is trimmed, and inner runs of spaces, newlines and tabs collapse to
    // one space in the body.
    const ReadyNotifications::Request request
        = ReadyNotifications::attentionRequest(QStringLiteral("  Couldn’t reach OpenAI.\n\tCheck   your connection. "));
    EXPECT_EQ(request.title, QStringLiteral("Needs attention — open Pictoquill"));
    EXPECT_EQ(request.body, QStringLiteral("Couldn’t reach OpenAI. Check your connection."));
    EXPECT_TRUE(request.identifier.startsWith(u"needs-attention-"));
    EXPECT_EQ(request.identifier.size(), QStringLiteral("needs-attention-").size() + 36);

    const QString sentence = QString(240, u'a');
    // 240 characters pass unchanged; 241 are cut to 239 plus an ellipsis, so the body is still 240
    // characters long.
    EXPECT_EQ(ReadyNotifications::attentionRequest(sentence).body, sentence) << "240 characters stay whole";
    const ReadyNotifications::Request cut = ReadyNotifications::attentionRequest(sentence + u'b');
    EXPECT_EQ(cut.body, QString(239, u'a') + QChar(u'…'));
}

} // namespace

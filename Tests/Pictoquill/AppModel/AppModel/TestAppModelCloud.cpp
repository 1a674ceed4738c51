#include "AppModelHarness.h"

#include "AltTextService.h"
#include "NetworkSession.h"

#include "TestHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace std::chrono_literals;

namespace {

// The harness with the real cloud service, pointed at a local server.
struct CloudHarness
{
    TestHttpServer server;
    std::unique_ptr<QNetworkAccessManager> session = makeEphemeralSession();
    AltTextService service;
    AppModelHarness h;

    explicit CloudHarness(std::chrono::milliseconds timeout = 5s)
        : service(*session, endpoints(), timeout)
        , h(true,
              [this](QByteArray png, QString context, Provider provider, QString model, QString key,
                  DescriptionGuidance guidance, std::stop_token stop) {
                  return service.generateDescription(std::move(png), std::move(context), provider, std::move(model),
                      std::move(key), guidance, std::move(stop));
              })
    { }

    AltTextService::Endpoints endpoints() const
    {
        return {server.url(QStringLiteral("/v1/chat/completions")),
            server.url(QStringLiteral("/api/v1/chat/completions")), server.url(QStringLiteral("/v1/messages"))};
    }
};

QByteArray chatAnswer(const QString& text)
{
    const QJsonObject message {
        {QStringLiteral("role"), QStringLiteral("assistant")}, {QStringLiteral("content"), text}};
    const QJsonObject choice {
        {QStringLiteral("message"), message}, {QStringLiteral("finish_reason"), QStringLiteral("stop")}};
    return QJsonDocument(QJsonObject {{QStringLiteral("choices"), QJsonArray {choice}}}).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(TestAppModelCloud, dockDropEndsOnTheClipboardWithANotification)
{
    CloudHarness c;
    c.server.respondWith(ScriptedResponse::json(200, chatAnswer(QStringLiteral("\u201CA lighthouse at dusk.\u201D"))));
    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("lighthouse.png"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(makePng(320, 200));
    file.close();

    c.h.model->openFromDock({QUrl::fromLocalFile(path)});
    ASSERT_TRUE(waitUntil([&] { return !c.h.notified.isEmpty(); }));
    EXPECT_EQ(c.h.clipboard, QStringList {QStringLiteral("A lighthouse at dusk.")});
    EXPECT_EQ(c.h.notified, QStringList {QStringLiteral("A lighthouse at dusk.")});
    EXPECT_FALSE(c.h.model->busy());
    EXPECT_FALSE(c.h.model->error().has_value());
    ASSERT_EQ(c.server.requestCount(), 1);
    EXPECT_EQ(c.server.requests()[0].header("Authorization"), QByteArray("Bearer sk-test"));
}

TEST(TestAppModelCloud, transportFailuresAreWordedByTheModel)
{
    {
        CloudHarness c(300ms);
        ScriptedResponse stall;
        stall.stall = true;
        c.server.respondWith(stall);
        c.h.model->load(makePng(), QStringLiteral("a.png"));
        ASSERT_TRUE(waitUntil([&] { return c.h.model->error().has_value(); }));
        EXPECT_EQ(c.h.model->error(), QStringLiteral("Generation took too long. Try again."));
    }
    {
        CloudHarness c;
        ScriptedResponse cut = ScriptedResponse::json(200, chatAnswer(QStringLiteral("never whole")));
        cut.closeAfterBodyBytes = 5;
        c.server.respondWith(cut);
        c.h.model->load(makePng(), QStringLiteral("a.png"));
        ASSERT_TRUE(waitUntil([&] { return c.h.model->error().has_value(); }));
        EXPECT_EQ(
            c.h.model->error(), QStringLiteral("Couldn\u2019t reach OpenAI. Check your connection and try again."));
        EXPECT_FALSE(c.h.model->needsSettings());
    }
}

TEST(TestAppModelCloud, cancelAbortsTheRequest)
{
    CloudHarness c;
    ScriptedResponse stall;
    stall.stall = true;
    c.server.respondWith(stall);
    c.h.model->load(makePng(), QStringLiteral("a.png"));
    ASSERT_TRUE(waitUntil([&] { return c.server.requestCount() == 1; }));
    c.h.model->cancel();
    EXPECT_FALSE(c.h.model->busy());
    QCoreApplication::processEvents();
    EXPECT_FALSE(c.h.model->error().has_value()) << "a cancelled generation says nothing";
}

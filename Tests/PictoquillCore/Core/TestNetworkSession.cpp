#include "NetworkSession.h"
#include "PictoquillError.h"

#include "CoroutineTest.h"
#include "TestHttpServer.h"

#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

QCoro::Task<HttpResponse> get(
    QNetworkAccessManager& session, const QUrl& url, HttpRequestOptions options = {}, std::stop_token stop = {})
{
    co_return co_await sendHttpRequest(session, QNetworkRequest(url), "GET", {}, options, stop);
}

} // namespace

TEST(TestNetworkSession, answersOfEveryStatusAreAnswers)
{
    TestHttpServer server;
    auto session = makeEphemeralSession();
    // Qt reports 401 and 407 as authentication errors, a 407 even as a proxy's: with a status
    // from the server they are answers all the same.
    const int statuses[] = {200, 204, 302, 400, 401, 404, 407, 418, 500};
    for (int status : statuses) {
        SCOPED_TRACE(status);
        ScriptedResponse response = ScriptedResponse::text(status, status == 204 ? QByteArray() : "body");
        response.headers.append(qMakePair(QByteArray("Location"), QByteArray("http://127.0.0.1:1/elsewhere")));
        if (status == 401)
            response.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"x\"")));
        if (status == 407)
            response.headers.append(qMakePair(QByteArray("Proxy-Authenticate"), QByteArray("Basic realm=\"x\"")));
        server.respondWith(response);
        const auto outcome = runTask(get(*session, server.url(QStringLiteral("/x"))));
        ASSERT_TRUE(outcome.succeeded()) << status;
        EXPECT_EQ(outcome.value->status, status);
        EXPECT_EQ(outcome.value->body, status == 204 ? QByteArray() : QByteArray("body"));
    }
    // The redirect was not followed, nor anything asked again.
    EXPECT_EQ(server.requestCount(), qsizetype(std::size(statuses)));
}

TEST(TestNetworkSession, storesNoCookies)
{
    TestHttpServer server;
    ScriptedResponse response = ScriptedResponse::text(200, "ok");
    response.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("session=secret; Path=/")));
    server.respondWith(response);
    auto session = makeEphemeralSession();
    runTask(get(*session, server.url(QStringLiteral("/a"))));
    runTask(get(*session, server.url(QStringLiteral("/b"))));
    ASSERT_EQ(server.requestCount(), 2);
    EXPECT_FALSE(server.requests()[1].hasHeader("Cookie"));
}

TEST(TestNetworkSession, timeOutRefusalAndCancellationAreDistinct)
{
    TestHttpServer server;
    ScriptedResponse stall;
    stall.stall = true;
    server.respondWith(stall);
    auto session = makeEphemeralSession();

    HttpRequestOptions quick;
    quick.timeout = 200ms;
    const auto timedOut = runTask(get(*session, server.url(QStringLiteral("/slow")), quick));
    ASSERT_TRUE(timedOut.errorAs<TransportError>().has_value());
    EXPECT_TRUE(timedOut.errorAs<TransportError>()->timedOut());

    const QUrl refused(QStringLiteral("http://127.0.0.1:%1/").arg(unusedLocalPort()));
    const auto failed = runTask(get(*session, refused));
    ASSERT_TRUE(failed.errorAs<TransportError>().has_value());
    EXPECT_FALSE(failed.errorAs<TransportError>()->timedOut());
    EXPECT_EQ(failed.errorAs<TransportError>()->description(), QStringLiteral("Could not connect to the server."));

    std::stop_source source;
    QTimer::singleShot(100ms, [&source] { source.request_stop(); });
    const auto cancelled = runTask(get(*session, server.url(QStringLiteral("/slow")), {}, source.get_token()), 5s);
    EXPECT_TRUE(cancelled.errorAs<CancellationError>().has_value());

    std::stop_source early;
    early.request_stop();
    EXPECT_TRUE(runTask(get(*session, server.url(), {}, early.get_token())).errorAs<CancellationError>().has_value());
}

TEST(TestNetworkSession, cutConnectionIsATransportErrorAndLargeBodiesAreBounded)
{
    TestHttpServer server;
    ScriptedResponse cut = ScriptedResponse::text(200, QByteArray(100000, 'x'));
    cut.closeAfterBodyBytes = 1000;
    server.respondWith(cut);
    auto session = makeEphemeralSession();
    const auto outcome = runTask(get(*session, server.url()));
    ASSERT_TRUE(outcome.errorAs<TransportError>().has_value());
    EXPECT_FALSE(outcome.errorAs<TransportError>()->timedOut());

    server.respondWith(ScriptedResponse::text(200, QByteArray(5'000'000, 'y')));
    HttpRequestOptions bounded;
    bounded.maximumBodyBytes = 1'000'000;
    const auto large = runTask(get(*session, server.url(), bounded));
    ASSERT_TRUE(large.succeeded());
    EXPECT_TRUE(large.value->bodyTooLarge);
    EXPECT_TRUE(large.value->body.isEmpty());

    const auto whole = runTask(get(*session, server.url()));
    ASSERT_TRUE(whole.succeeded());
    EXPECT_EQ(whole.value->body.size(), 5'000'000);
}

/*
 * Tests the two request paths of NetworkSession: sendHttpRequest through a QNetworkAccessManager
 * from makeEphemeralSession, and sendBareHttpRequest, which takes only a URL, verb, header fields,
 * body, timeout and stop token. Each test runs a request coroutine with runTask against a scripted
 * TestHttpServer or a RawServer that replies with fixed bytes, then checks the returned value or
 * its TransportError or CancellationError. Together they show that every HTTP status comes back as
 * an answer, redirects are not followed, cookies are not kept, and timeouts, refusals and
 * cancellation are told apart. They also cover bounded bodies, the exact header fields of a bare
 * request, answers that are not HTTP, and TLS that needs a trusted certificate.
 */
#include "NetworkSession.h"
#include "PictoquillError.h"

#include "CoroutineTest.h"
#include "TestHttpServer.h"

#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace std::chrono_literals;

namespace {

// A GET with an empty body, passing options and stop token through unchanged.
QCoro::Task<HttpResponse> get(
    QNetworkAccessManager& session, const QUrl& url, HttpRequestOptions options = {}, std::stop_token stop = {})
{
    co_return co_await sendHttpRequest(session, QNetworkRequest(url), "GET", {}, options, stop);
}

using Fields = QList<QPair<QByteArray, QByteArray>>;

// Defaults to POST with a 10 s timeout; the arguments are taken by value so the coroutine frame
// owns them across suspension.
QCoro::Task<HttpResponse> bare(QUrl url, QByteArray verb = "POST", Fields headers = {}, QByteArray body = {},
    std::chrono::milliseconds timeout = 10s, std::stop_token stop = {})
{
    co_return co_await sendBareHttpRequest(
        std::move(url), std::move(verb), std::move(headers), std::move(body), timeout, std::move(stop));
}

// Names are lowercased and sorted so the comparison ignores case and order.
QStringList headerNames(const RecordedRequest& request)
{
    QStringList names;
    for (const auto& [name, value] : request.headers)
        names.append(QString::fromLatin1(name).toLower());
    names.sort();
    return names;
}

// Answers every connection on this thread with the same bytes, as soon as anything arrives,
// and then closes it: for answers that are not HTTP or end early.
class RawServer
{
public:
    // Takes ownership of a server it is given, which lets the TLS test pass a QSslServer;
    // otherwise a plain QTcpServer is made. Listening on port 0 lets the system choose a free
    // port.
    explicit RawServer(QByteArray answer, QTcpServer* server = nullptr)
        : m_server(server ? server : new QTcpServer)
    {
        // The answer is captured by value into each socket's handler, so it outlives the
        // constructor.
        QObject::connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, m_server.get(), [this, answer] {
            while (QTcpSocket* socket = m_server->nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answer] {
                    // The request is read and discarded; the reply goes out on the first data,
                    // however little, and the connection is closed, so an empty answer is a
                    // connection closed without a word.
                    socket->readAll();
                    socket->write(answer);
                    socket->disconnectFromHost();
                });
                // Each socket deletes itself once disconnected.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        m_server->listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server->serverPort(); }

private:
    std::unique_ptr<QTcpServer> m_server;
};

} // namespace

// Each status carries a Location header, so a 302 would lead elsewhere if redirects were followed;
// 204 is sent without a body.
TEST(TestNetworkSession, answersOfEveryStatusAreAnswers)
{
    TestHttpServer server;
    auto session = makeEphemeralSession();
    // Qt reports 401 and 407 as authentication errors, a 407 even as a proxy's: with a status
    // from the server they are answers all the same.
    const int statuses[] = {200, 204, 302, 400, 401, 404, 407, 418, 500};
    for (int status : statuses) {
        SCOPED_TRACE(status);
        // Authentication challenges are added for 401 and 407 to show they still come back as
        // statuses.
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

// The first answer sets a cookie; the second request must not send it back.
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

// A 200 ms timeout on a stalled answer sets timedOut, a refused connection has its own sentence
// and no timeout, and a stop is a CancellationError rather than a TransportError.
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
    // The stop comes 100 ms in, while the server stalls; runTask is given 5 s.
    QTimer::singleShot(100ms, [&source] { source.request_stop(); });
    const auto cancelled = runTask(get(*session, server.url(QStringLiteral("/slow")), {}, source.get_token()), 5s);
    EXPECT_TRUE(cancelled.errorAs<CancellationError>().has_value());

    // A stop requested before the call must cancel it as well.
    std::stop_source early;
    early.request_stop();
    EXPECT_TRUE(runTask(get(*session, server.url(), {}, early.get_token())).errorAs<CancellationError>().has_value());
}

// The server closes after 1,000 of 100,000 body bytes, which is a transport error and no timeout.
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

    // A 5,000,000-byte body over a 1,000,000-byte bound still succeeds, flagged bodyTooLarge with
    // an empty body; without a bound all of it arrives.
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

// A bare request sends only its own fields plus Host and Content-Length; Host includes the
// server's port.
TEST(TestNetworkSession, aBareRequestCarriesOnlyItsOwnHeaderFields)
{
    TestHttpServer server;
    ScriptedResponse answer = ScriptedResponse::text(204, QByteArray());
    answer.headers.append(qMakePair(QByteArray("X-Answer"), QByteArray("yes")));
    server.respondWith(answer);
    const auto outcome = runTask(bare(server.url(QStringLiteral("/api/installations?x=1")), "DELETE",
        {{"Content-Type", "application/json"}, {"User-Agent", "Pictoquill-Test/1"}}, R"({"token":"t"})"));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.value->status, 204);
    EXPECT_EQ(outcome.value->header("x-answer"), "yes");
    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest request = server.requests().first();
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.target, "/api/installations?x=1");
    EXPECT_EQ(request.body, R"({"token":"t"})");
    EXPECT_EQ(headerNames(request),
        (QStringList {QStringLiteral("content-length"), QStringLiteral("content-type"), QStringLiteral("host"),
            QStringLiteral("user-agent")}));
    EXPECT_EQ(request.header("Host"), QStringLiteral("127.0.0.1:%1").arg(server.port()).toLatin1());

    // Every status is an answer, a redirect is not followed, and 407 is no proxy's.
    for (int status : {200, 302, 400, 407, 418, 500}) {
        SCOPED_TRACE(status);
        ScriptedResponse response = ScriptedResponse::text(status, "body");
        response.headers.append(qMakePair(QByteArray("Location"), QByteArray("http://127.0.0.1:1/elsewhere")));
        server.respondWith(response);
        const auto answered = runTask(bare(server.url()));
        ASSERT_TRUE(answered.succeeded());
        EXPECT_EQ(answered.value->status, status);
    }
    EXPECT_EQ(server.requestCount(), 7);
}

// Status 0 marks a connection that answered but not in HTTP, which is still a success; an answer
// cut off early is a transport error.
TEST(TestNetworkSession, aBareRequestTellsAnswersThatAreNotHttpFromNoAnswer)
{
    struct Case
    {
        const char* name;
        QByteArray answer;
        int status; // -1: a transport error
    };
    const Case cases[] = {
        {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204},
        {"no reason phrase", "HTTP/1.1 204\r\n\r\n", 204},
        {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", 0},
        {"a status that is no number", "HTTP/1.1 2x4 Odd\r\n\r\n", 0},
        {"a header without end", "HTTP/1.1 204 No Content\r\nX-Long: " + QByteArray(70 * 1024, 'a'), 0},
        {"cut inside the first word", "HT", -1},
        {"cut inside the header", "HTTP/1.1 204 No Content\r\nX-A", -1},
        {"nothing", "", -1},
    };
    // A new RawServer for each case, so each answer comes on its own port.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(c.answer);
        const auto outcome = runTask(bare(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()))));
        if (c.status < 0) {
            ASSERT_TRUE(outcome.errorAs<TransportError>().has_value());
            EXPECT_FALSE(outcome.errorAs<TransportError>()->timedOut());
        } else {
            ASSERT_TRUE(outcome.succeeded());
            EXPECT_EQ(outcome.value->status, c.status);
        }
    }
}

// Requests are cleared and polled every 5 ms so the stop comes only once the server has the
// request, cancelling it mid-flight rather than before it connects.
TEST(TestNetworkSession, aBareRequestTimesOutFailsAndIsCancelledApart)
{
    TestHttpServer server;
    ScriptedResponse stall;
    stall.stall = true;
    server.respondWith(stall);

    const auto timedOut = runTask(bare(server.url(), "POST", {}, "x", 200ms));
    ASSERT_TRUE(timedOut.errorAs<TransportError>().has_value());
    EXPECT_TRUE(timedOut.errorAs<TransportError>()->timedOut());

    const auto refused = runTask(bare(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(unusedLocalPort()))));
    ASSERT_TRUE(refused.errorAs<TransportError>().has_value());
    EXPECT_FALSE(refused.errorAs<TransportError>()->timedOut());
    EXPECT_EQ(refused.errorAs<TransportError>()->description(), QStringLiteral("Could not connect to the server."));

    server.clearRequests();
    std::stop_source source;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        if (server.requestCount() > 0)
            source.request_stop();
    });
    poll.start(5);
    const auto cancelled = runTask(bare(server.url(), "POST", {}, "x", 10s, source.get_token()), 5s);
    EXPECT_TRUE(cancelled.errorAs<CancellationError>().has_value());

    std::stop_source early;
    early.request_stop();
    EXPECT_TRUE(
        runTask(bare(server.url(), "POST", {}, {}, 10s, early.get_token())).errorAs<CancellationError>().has_value());
}

// openssl makes a self-signed certificate valid for two days; the test is skipped when openssl is
// missing or fails.
TEST(TestNetworkSession, aBareRequestOverTlsTrustsOnlyVerifiedServers)
{
    // A certificate for 127.0.0.1 of the test's own making.
    QTemporaryDir folder;
    const QString keyPath = folder.filePath(QStringLiteral("key.pem"));
    const QString certificatePath = folder.filePath(QStringLiteral("certificate.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
            QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
            QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
            QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certificatePath});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        GTEST_SKIP() << "openssl could not make a certificate";
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certificatePath);
    ASSERT_EQ(certificates.size(), 1);
    QFile keyFile(keyPath);
    ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
    const QSslKey key(&keyFile, QSsl::Rsa);

    // The RawServer takes ownership of this TLS server.
    auto* tls = new QSslServer;
    QSslConfiguration serving = QSslConfiguration::defaultConfiguration();
    serving.setLocalCertificate(certificates.first());
    serving.setPrivateKey(key);
    tls->setSslConfiguration(serving);
    const QByteArray answer = "HTTP/1.1 204 No Content\r\n\r\n";
    RawServer server(answer, tls);
    const QUrl url(QStringLiteral("https://127.0.0.1:%1/api/installations").arg(server.port()));

    // Not signed by an authority the system trusts: no answer.
    const auto untrusted = runTask(bare(url, "POST", {{"Content-Type", "application/json"}}, "{}"));
    ASSERT_TRUE(untrusted.errorAs<TransportError>().has_value());
    EXPECT_FALSE(untrusted.errorAs<TransportError>()->timedOut());

    // The default TLS configuration is shared by the whole process, so the test's certificate is
    // trusted for this one request only; it is restored before the ASSERT so a failure cannot
    // leave it in place.
    const QSslConfiguration previous = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = previous;
    trusting.addCaCertificate(certificates.first());
    QSslConfiguration::setDefaultConfiguration(trusting);
    const auto trusted = runTask(bare(url, "POST", {{"Content-Type", "application/json"}}, "{}"));
    QSslConfiguration::setDefaultConfiguration(previous);
    ASSERT_TRUE(trusted.succeeded());
    EXPECT_EQ(trusted.value->status, 204);
}

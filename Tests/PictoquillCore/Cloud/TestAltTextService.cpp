/*
 * Tests the service that turns a prepared PNG and a context string into alt text by calling one of
 * three cloud chat providers, all aimed at a local scripted HTTP server. The fixture installs a Qt
 * message handler that gathers every log line. At teardown it fails if any test key appears in
 * them, and it builds services pointed at the server's three paths. Each test drives the service's
 * coroutine task with runTask, then compares either the decoded ImageDescription or the
 * user-facing failure sentence, with keys masked before printing. Coverage runs from checks made
 * before any request, through request building and answer decoding, to transport failures,
 * cancellation and reading answers on a worker pool.
 */
#include "AltTextService.h"
#include "ImagePreparation.h"
#include "NetworkSession.h"
#include "PictoquillError.h"

#include "CoroutineTest.h"
#include "FailureSentence.h"
#include "TestData.h"
#include "TestHttpServer.h"

#include <QMutex>
#include <QSemaphore>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>
#include <variant>

using namespace std::chrono_literals;
using nlohmann::json;

// Keys are secrets: no assertion here prints one. Values that hold a key are compared with
// EXPECT_TRUE and a message that names the header, never with EXPECT_EQ.

namespace {

// Fake keys. TearDown and sentenceOf search for these exact strings, so each must be distinct and
// must not occur inside any expected sentence, or masking would change that sentence.
const QString openAIKey = QStringLiteral("test-openai-9f3Kq2");
const QString openRouterKey = QStringLiteral("test-openrouter-7xLm4");
const QString anthropicKey = QStringLiteral("test-anthropic-2bV8p");

// The chart guidance passes true as its second argument, and the chart cases below expect a
// separate explanation field; plain passes false and expects alt text alone.
const DescriptionGuidance plain(ImagePurpose::automatic, false);
const DescriptionGuidance chart(ImagePurpose::chart, true);

// A function-local static, so the fixture image is read and prepared once for every test in the
// process; C++ makes its first initialization thread-safe.
QByteArray testImage()
{
    static const QByteArray png
        = PreparedImage::prepare(TestData::read(QStringLiteral("cloud/gradient-12x8.png"))).png();
    return png;
}

// Brace initialization is positional, so the three URLs must follow the member order of Endpoints:
// OpenAI, OpenRouter, then Anthropic, matching the paths checked in the wire-format test.
AltTextService::Endpoints localEndpoints(const TestHttpServer& server)
{
    return {server.url(QStringLiteral("/v1/chat/completions")), server.url(QStringLiteral("/api/v1/chat/completions")),
        server.url(QStringLiteral("/v1/messages"))};
}

// The default branch also catches localQwen, which then gets the Anthropic key; the tests pass
// only cloud providers here.
QString keyFor(Provider provider)
{
    switch (provider.value()) {
    case Provider::openAI:
        return openAIKey;
    case Provider::openRouter:
        return openRouterKey;
    default:
        return anthropicKey;
    }
}

// With exceptions off, invalid JSON yields a discarded value instead of throwing, so a malformed
// body fails the comparison it is used in rather than aborting the test.
json parsed(const QByteArray& body)
{
    return json::parse(body.cbegin(), body.cend(), nullptr, false);
}

std::string utf8(const QString& text)
{
    // toStdString gives UTF-8, which is what nlohmann stores, so non-ASCII prompts compare byte
    // for byte with the decoded body.
    return text.toStdString();
}

// Everything Qt logs while a test runs, to show that no key reaches a log.
class LogCapture
{
public:
    // Keeps the handler that was installed before and puts it back on destruction. As a fixture
    // member this outlives TearDown, so everything logged up to the key check is caught.
    LogCapture() { m_previous = qInstallMessageHandler(&LogCapture::record); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }

    static QStringList messages()
    {
        QMutexLocker lock(&mutex());
        return store();
    }

private:
    // Messages are only stored, never passed to the previous handler. The store is static and
    // never cleared, so each TearDown also rechecks lines logged by earlier tests in the same
    // process.
    static void record(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        QMutexLocker lock(&mutex());
        store().append(message);
    }
    // Logging can come from threads other than the test's (the reader pool test runs work
    // elsewhere), so both storing and reading take this lock.
    static QMutex& mutex()
    {
        static QMutex instance;
        return instance;
    }
    static QStringList& store()
    {
        static QStringList instance;
        return instance;
    }

    QtMessageHandler m_previous;
};

class TestAltTextService : public testing::Test
{
protected:
    // Each call builds a new service over the fixture's session and the local server; a shorter
    // timeout is passed only where a stalled response must end quickly.
    AltTextService service(std::chrono::milliseconds timeout = AltTextService::defaultTimeout)
    {
        return AltTextService(*m_session, localEndpoints(m_server), timeout);
    }

    void TearDown() override
    {
        // Runs for every test, so any test whose code path logs a key fails, even if its own
        // assertions pass.
        for (const QString& message : LogCapture::messages()) {
            for (const QString& key : {openAIKey, openRouterKey, anthropicKey})
                EXPECT_FALSE(message.contains(key)) << "a log message holds a key";
        }
    }

    // Declared first, so it is constructed before the server and session and destroyed after them,
    // catching anything they log while shutting down.
    LogCapture m_log;
    TestHttpServer m_server;
    // A new network manager for each test instance, so no manager object is shared between tests.
    std::unique_ptr<QNetworkAccessManager> m_session = makeEphemeralSession();
};

// The sentence of a failed outcome, or a note saying what else happened.
template<typename T> QString rawSentenceOf(const TaskOutcome<T>& outcome)
{
    // The template keyword is needed because outcome's type depends on T. Only errors of type
    // DescribedError carry a sentence here.
    if (const auto error = outcome.template errorAs<DescribedError>())
        return error->description();
    // Marker texts rather than an empty string, so an unexpected success or other error type shows
    // up plainly in an EXPECT_EQ diff.
    return outcome.succeeded() ? QStringLiteral("(succeeded)") : QStringLiteral("(another error)");
}

// The same, safe to print: any key in it is masked (and the test that compares it fails).
template<typename T> std::string sentenceOf(const TaskOutcome<T>& outcome)
{
    QString sentence = rawSentenceOf(outcome);
    // Every occurrence of each key is replaced before the string can be printed. A sentence that
    // held a key then differs from its expected text, so the comparison fails without revealing
    // the key.
    for (const QString& key : {openAIKey, openRouterKey, anthropicKey})
        sentence.replace(key, QStringLiteral("<key>"));
    return sentence.toStdString();
}

QString shown(const ImageDescription& description)
{
    // Alt text and explanation are cut to 80 characters, with the full length given, so a mismatch
    // in the multi-megabyte case prints a short message.
    return QStringLiteral("{altText: \"%1\" (%2 chars), explanation: \"%3\", decorative: %4}")
        .arg(description.altText.left(80))
        .arg(description.altText.size())
        .arg(description.explanation.left(80))
        .arg(description.isDecorative);
}

} // namespace

TEST_F(TestAltTextService, productionEndpointsAreTheCompiledInOnes)
{
    // Production URLs must equal what each Provider reports and use https. The local provider has
    // no URL, and the default timeout is pinned at 60 seconds.
    const auto endpoints = AltTextService::Endpoints::production();
    for (Provider::Case provider : {Provider::openAI, Provider::openRouter, Provider::anthropic}) {
        EXPECT_EQ(endpoints.of(provider), Provider(provider).endpoint().value());
        EXPECT_EQ(endpoints.of(provider).scheme(), QStringLiteral("https"));
    }
    EXPECT_TRUE(endpoints.of(Provider::localQwen).isEmpty());
    EXPECT_EQ(AltTextService::defaultTimeout, 60s);
}

TEST_F(TestAltTextService, checksBeforeTheRequestCostNoRequest)
{
    struct Case
    {
        const char* name;
        Provider provider;
        QString model;
        QString key;
        DescriptionGuidance guidance;
        // Holds either the description a case must produce or the exact sentence its failure must
        // carry.
        std::variant<ImageDescription, QString> expected;
    };
    // Order of checks, as the cases show: decorative guidance returns the decorative description
    // before anything else, even with no key or model. A local provider is rejected next. A
    // whitespace-only key counts as missing and names the provider, and a missing key is reported
    // before a blank model.
    const Case cases[] = {
        {"decorative wins over everything", Provider::localQwen, QString(), QString(),
            DescriptionGuidance(ImagePurpose::decorative, false), ImageDescription::decorative()},
        {"decorative with a cloud provider", Provider::anthropic, QStringLiteral("claude-haiku-5-5"), anthropicKey,
            DescriptionGuidance(ImagePurpose::decorative, true), ImageDescription::decorative()},
        {"local provider before the key", Provider::localQwen, QString(), QString(), plain,
            QStringLiteral("Local generation must use the on-device model.")},
        {"blank key names the provider", Provider::openRouter, QStringLiteral("openai/gpt-6-luna"),
            QStringLiteral(" \t\n "), plain, QStringLiteral("Add your OpenRouter API key in Settings to get started.")},
        {"key before model", Provider::anthropic, QString(), QString(), chart,
            QStringLiteral("Add your Anthropic API key in Settings to get started.")},
        {"blank model", Provider::openAI, QStringLiteral("  \n"), openAIKey, plain,
            QStringLiteral("Choose a vision model in Settings.")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The image and context are valid in every case, so each outcome comes only from provider,
        // model, key and guidance.
        const auto outcome = runTask(service().generateDescription(
            testImage(), QStringLiteral("context"), test.provider, test.model, test.key, test.guidance));
        if (const auto* description = std::get_if<ImageDescription>(&test.expected)) {
            ASSERT_TRUE(outcome.succeeded()) << sentenceOf(outcome);
            EXPECT_EQ(*outcome.value, *description);
        } else {
            EXPECT_EQ(sentenceOf(outcome), std::get<QString>(test.expected).toStdString());
        }
    }
    // Checked once after all six cases: none of them may have reached the server.
    EXPECT_EQ(m_server.requestCount(), 0);
}

TEST_F(TestAltTextService, requestsHaveTheWireFormatOfTheirProvider)
{
    struct Case
    {
        const char* name;
        Provider provider;
        QString model;
        QString key;
        QString context;
        DescriptionGuidance guidance;
        QByteArray path;
        // Lists the watched headers actually sent, in send order. Anthropic sends x-api-key,
        // anthropic-version and Content-Type; OpenRouter adds X-Title after the chat pair.
        QList<QByteArray> headerNames; // of the names below, in the order sent
        // Merged into the expected chat body. Here gpt-6, gpt-6.1 and gpt-5 models get
        // reasoning_effort low. gpt-4o, an uppercase GPT-6 and a model with a leading blank get
        // nothing, since the prefix test is exact. OpenRouter uses a nested reasoning object.
        // Anthropic ignores this member.
        json reasoningMembers; // chat only: the reasoning members expected besides the fixed ones
    };
    // Three leading spaces plus 2500 non-ASCII letters. The expected text is built from the same
    // prompt() call, so this checks that the body carries exactly what prompt() returns, however
    // it treats such input.
    const QString longContext = QStringLiteral("   ") + QString(2500, u'\u00E9');
    const Case cases[] = {
        {"OpenAI default model", Provider::openAI, QStringLiteral("gpt-6-luna"), openAIKey, QString(), plain,
            "/v1/chat/completions", {"Authorization", "Content-Type"}, {{"reasoning_effort", "low"}}},
        {"OpenAI model with a leading blank is sent as is", Provider::openAI, QStringLiteral(" gpt-6-luna"), openAIKey,
            QStringLiteral("Checkout button"), plain, "/v1/chat/completions", {"Authorization", "Content-Type"},
            json::object()},
        {"OpenAI gpt-6.1", Provider::openAI, QStringLiteral("gpt-6.1-sol"), openAIKey, QString(), plain,
            "/v1/chat/completions", {"Authorization", "Content-Type"}, {{"reasoning_effort", "low"}}},
        {"OpenAI gpt-5", Provider::openAI, QStringLiteral("gpt-5-mini"), openAIKey, QString(), plain,
            "/v1/chat/completions", {"Authorization", "Content-Type"}, {{"reasoning_effort", "low"}}},
        {"OpenAI gpt-4o has no reasoning", Provider::openAI, QStringLiteral("gpt-4o-mini"), openAIKey, QString(), plain,
            "/v1/chat/completions", {"Authorization", "Content-Type"}, json::object()},
        {"OpenAI prefix test is case-sensitive", Provider::openAI, QStringLiteral("GPT-6-luna"), openAIKey, QString(),
            plain, "/v1/chat/completions", {"Authorization", "Content-Type"}, json::object()},
        {"OpenAI key with a leading blank", Provider::openAI, QStringLiteral("gpt-4o-mini"), u' ' + openAIKey,
            QString(), plain, "/v1/chat/completions", {"Authorization", "Content-Type"}, json::object()},
        {"OpenRouter OpenAI model", Provider::openRouter, QStringLiteral("openai/gpt-6-luna"), openRouterKey, QString(),
            plain, "/api/v1/chat/completions", {"Authorization", "Content-Type", "X-Title"},
            {{"reasoning", {{"effort", "low"}}}}},
        {"OpenRouter Anthropic model, chart with context", Provider::openRouter,
            QStringLiteral("anthropic/claude-haiku-5.5"), openRouterKey,
            QStringLiteral("Sales \"2026\"\n\u2014 by quarter \u00B7 \u2018EU\u2019"), chart,
            "/api/v1/chat/completions", {"Authorization", "Content-Type", "X-Title"},
            {{"reasoning", {{"effort", "low"}}}}},
        {"Anthropic", Provider::anthropic, QStringLiteral("claude-haiku-5-5"), anthropicKey, longContext,
            DescriptionGuidance(ImagePurpose::functional, false), "/v1/messages",
            {"x-api-key", "anthropic-version", "Content-Type"}, json()},
    };
    // Names are matched case-insensitively, as HTTP allows. Headers outside this list, such as
    // ones Qt adds itself, are left out of the order check.
    const QList<QByteArray> watched {"Authorization", "x-api-key", "anthropic-version", "Content-Type", "X-Title"};
    const QByteArray image = testImage();
    const std::string base64 = image.toBase64().toStdString();
    // One body that satisfies both formats: it has both a choices array and a content array, so
    // either decoder finds a valid answer and every case can succeed.
    m_server.respondWith(ScriptedResponse::json(200,
        R"({"choices":[{"message":{"content":"{\"altText\":\"A chart.\",\"explanation\":\"Bars.\"}"}}],)"
        R"("content":[{"type":"text","text":"{\"altText\":\"A chart.\",\"explanation\":\"Bars.\"}"}]})"));

    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Cleared per case, so requests().first() is this case's request.
        m_server.clearRequests();
        const auto outcome = runTask(
            service().generateDescription(image, test.context, test.provider, test.model, test.key, test.guidance));
        EXPECT_TRUE(outcome.succeeded()) << sentenceOf(outcome);
        // ASSERT rather than EXPECT, because first() below needs exactly one recorded request.
        ASSERT_EQ(m_server.requestCount(), 1);
        const RecordedRequest request = m_server.requests().first();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, test.path);

        QList<QByteArray> names;
        for (const auto& [name, value] : request.headers) {
            for (const QByteArray& candidate : watched) {
                if (name.compare(candidate, Qt::CaseInsensitive) == 0)
                    names.append(name);
            }
        }
        EXPECT_EQ(names, test.headerNames);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_FALSE(request.hasHeader("Cookie"));
        if (test.provider == Provider::anthropic) {
            // Compared with == and a fixed message so a mismatch never prints the key. The
            // leading-blank OpenAI case shows the key is sent untrimmed, giving two spaces after
            // Bearer.
            EXPECT_TRUE(request.header("x-api-key") == test.key.toUtf8()) << "x-api-key differs from the key";
            EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
        } else {
            EXPECT_TRUE(request.header("Authorization") == "Bearer " + test.key.toUtf8())
                << "Authorization differs from Bearer and the key";
        }
        if (test.provider == Provider::openRouter) {
            EXPECT_EQ(request.header("X-Title"), "Pictoquill");
        }

        // Compact: re-serializing in the order received gives the same bytes.
        const auto ordered = nlohmann::ordered_json::parse(request.body.cbegin(), request.body.cend(), nullptr, false);
        ASSERT_FALSE(ordered.is_discarded());
        EXPECT_TRUE(ordered.dump() == request.body.toStdString()) << "the body is not compact JSON";

        const std::string system = utf8(test.guidance.instructions());
        const std::string user = utf8(test.guidance.prompt(test.context));
        json expected;
        // Anthropic shape: system text at the top level, max_tokens 2048, and the image block
        // before the text block in the single user message.
        if (test.provider == Provider::anthropic) {
            expected = {{"model", utf8(test.model)}, {"max_tokens", 2048}, {"system", system},
                {"messages",
                    {{{"role", "user"},
                        {"content",
                            {{{"type", "image"},
                                 {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", base64}}}},
                                {{"type", "text"}, {"text", user}}}}}}}};
        } else {
            // Chat shape: a system message first, then a user message whose text part comes before
            // an image_url holding a PNG data URL with detail auto, and max_completion_tokens
            // 2048.
            expected = {{"model", utf8(test.model)},
                {"messages",
                    {{{"role", "system"}, {"content", system}},
                        {{"role", "user"},
                            {"content",
                                {{{"type", "text"}, {"text", user}},
                                    {{"type", "image_url"},
                                        {"image_url",
                                            {{"url", "data:image/png;base64," + base64}, {"detail", "auto"}}}}}}}}},
                {"max_completion_tokens", 2048}};
            // update adds or replaces only top-level members, so an empty object leaves the body
            // without any reasoning member.
            expected.update(test.reasoningMembers);
        }
        // Plain json sorts members, so object order is not checked here; array order, such as text
        // before image, is.
        EXPECT_EQ(parsed(request.body), expected);
    }
}

TEST_F(TestAltTextService, aKeyWithALineBreakNeverBecomesAHeader)
{
    m_server.respondWith(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"A lighthouse."}}]})"));
    // Line breaks and other control characters, each placed inside the key by appending more text
    // after it: CR LF, LF, CR, U+2028, NUL, U+0085, tab and DEL.
    const QString inside[] = {QStringLiteral("\r\nX-Injected: yes"), QStringLiteral("\nX-Injected: yes"),
        QStringLiteral("\rX-Injected: yes"), QStringLiteral("\u2028X-Injected: yes"), QString(QChar(0)),
        QStringLiteral("\u0085"), QStringLiteral("\t"), QStringLiteral("\u007F")};
    for (const Provider provider : {Provider::openAI, Provider::openRouter, Provider::anthropic}) {
        for (const QString& part : inside) {
            SCOPED_TRACE(testing::Message()
                << provider.name().toStdString() << " key with U+" << std::hex << int(part.front().unicode()));
            // A two-line paste keeps its line break inside the key; trailing ones are trimmed by the draft.
            const QString key = keyFor(provider) + part + QStringLiteral("-rest");
            const auto outcome = runTask(service().generateDescription(
                testImage(), QString(), provider, QStringLiteral("some-model"), key, plain));
            // The sentence names the provider and is the same for every kind of control character.
            EXPECT_EQ(sentenceOf(outcome),
                QStringLiteral("Your %1 API key contains a line break or control character. Enter it again in "
                               "Settings.")
                    .arg(provider.name())
                    .toStdString());
            // Together with the zero count below, this shows that nothing reached the server, so
            // the key never became a header.
            for (const RecordedRequest& request : m_server.requests())
                EXPECT_FALSE(request.hasHeader("X-Injected")) << "a header was made of the key";
            EXPECT_EQ(m_server.requestCount(), 0);
            // Calls makeRequest directly, so the request builder itself rejects the key with the
            // task's sentence. value_or gives an empty string if nothing fails, which cannot equal
            // that non-empty sentence.
            EXPECT_EQ(failureOf([&] {
                AltTextService::makeRequest(QUrl(QStringLiteral("https://example.invalid/")), provider,
                    QStringLiteral("some-model"), key, plain, u"", testImage());
            }).value_or(QString()),
                rawSentenceOf(outcome));
        }
    }
    // Blanks and other text inside or around a key are not control characters.
    const auto spaced = runTask(service().generateDescription(testImage(), QString(), Provider::openAI,
        QStringLiteral("some-model"), openAIKey + QStringLiteral(" \u00A0\u00E9"), plain));
    // A plain space, a no-break space and a non-ASCII letter after the key must not trigger the
    // control-character rejection.
    EXPECT_TRUE(spaced.succeeded()) << sentenceOf(spaced);
}

TEST_F(TestAltTextService, headerValuesAndBase64AreUntouched)
{
    // The server trims header values as HTTP allows, so a trailing blank is checked on the request.
    const auto request = AltTextService::makeRequest(QUrl(QStringLiteral("https://example.invalid/")),
        Provider::anthropic, QStringLiteral("claude-haiku-5-5"), anthropicKey + u' ', plain, u"", QByteArray());
    // Checked on the built QNetworkRequest rather than the server's record, because the server
    // would trim the trailing blank away.
    EXPECT_TRUE(request.request.rawHeader("x-api-key") == (anthropicKey + u' ').toUtf8())
        << "x-api-key lost its trailing blank";

    // Base64 is written in pieces: sizes around the piece boundary must still match the one-go encoding.
    std::mt19937 random(20261215);
    // The fixed seed makes the random bytes the same on every run. It is printed so a failing size
    // can be reproduced.
    std::printf("seed 20261215\n");
    // Sizes 0 to 3 give each base64 ending: remainder 0 needs no padding, 1 gives two equals
    // signs, 2 gives one. 196607 to 196610 have remainders 2, 0, 1 and 2 around the boundary named
    // above. 3,000,001 spans many pieces and ends with remainder 1.
    for (qsizetype size : {0, 1, 2, 3, 196607, 196608, 196609, 196610, 3'000'001}) {
        QByteArray data(size, Qt::Uninitialized);
        for (char& byte : data)
            byte = char(random());
        const auto built = AltTextService::makeRequest(QUrl(QStringLiteral("https://example.invalid/")),
            Provider::openAI, QStringLiteral("gpt-4o-mini"), openAIKey, plain, u"", data);
        const json body = parsed(built.body);
        // The image sits at messages[1].content[1], after the system message and the user text
        // part, as in the chat layout above.
        const std::string url = body["messages"][1]["content"][1]["image_url"]["url"].get<std::string>();
        EXPECT_TRUE(url == "data:image/png;base64," + data.toBase64().toStdString()) << "base64 differs at " << size;
        // The encoding must be unwrapped; base64 split into lines would put line breaks inside the
        // data URL.
        EXPECT_EQ(url.find_first_of("\r\n"), std::string::npos) << size;
    }
}

TEST_F(TestAltTextService, answersBecomeDescriptionsOrSentences)
{
    struct Case
    {
        const char* name;
        Provider provider;
        DescriptionGuidance guidance;
        ScriptedResponse response;
        std::variant<ImageDescription, QString> expected;
    };
    // Helpers: described builds a non-decorative description, ok wraps a body as status 200, and
    // chat builds one choice with an optional finish_reason. messages builds an Anthropic reply
    // with extra top-level members merged in.
    const auto described = [](QString altText, QString explanation = QString()) {
        return ImageDescription {std::move(altText), std::move(explanation), false};
    };
    const auto ok
        = [](const json& body) { return ScriptedResponse::json(200, QByteArray::fromStdString(body.dump())); };
    const auto chat = [&](const json& message, const json& finish = nullptr) {
        json choice = {{"index", 0}, {"message", message}};
        // A null finish is left out of the choice entirely; cases pass a string, or the number 1
        // to test a wrongly typed member.
        if (!finish.is_null())
            choice["finish_reason"] = finish;
        return ok({{"id", "x"}, {"choices", {choice}}});
    };
    const auto messages = [&](const json& content, const json& extra = json::object()) {
        json body = {{"id", "m"}, {"type", "message"}, {"content", content}};
        body.update(extra);
        return ok(body);
    };
    // Every error status carries a body with a marker text; the loop later checks that the marker
    // never reaches the sentence.
    const auto status
        = [](int code) { return ScriptedResponse::json(code, R"({"error":{"message":"secret detail"}})"); };

    const QString rejected = QStringLiteral("Your %1 key was rejected. Check the key and model access in Settings.");
    const QString unprocessable
        = QStringLiteral("This model could not process the image. Choose an image-capable model in Settings.");
    const QString unavailable = QStringLiteral("%1 is temporarily unavailable. Try again shortly.");
    const QString chatUnreadable
        = QStringLiteral("The provider returned an unreadable response. Try another vision model.");
    const QString anthropicUnreadable
        = QStringLiteral("Anthropic returned an unreadable response. Try another vision model.");
    const QString cutShort = QStringLiteral("The response was cut short. Try another vision model.");
    const QString refused = QStringLiteral("The provider could not describe this image. Try a different image.");
    const QString empty = QStringLiteral("The provider returned an empty description. Try another vision model.");
    const QString inseparable = QStringLiteral("The model couldn\u2019t separate alt text from the chart explanation. "
                                               "Try again or turn off the longer explanation.");

    // Three million letters, plus two million spaces of padding in the body, show that an answer
    // of several megabytes is decoded whole.
    const QString huge(3'000'000, u'a');
    ScriptedResponse redirect = status(302);
    // The Location header points back at the local server, so following it would show as a second
    // recorded request.
    redirect.headers.append(qMakePair(QByteArray("Location"), m_server.url(QStringLiteral("/elsewhere")).toEncoded()));

    // Status mapping shown here: 401 and 403 mean rejected, 402 means credits, and 400, 404 and
    // 422 mean the model cannot process the image. 429 means a limit was reached and 500 to 599
    // mean unavailable. Other codes give a generic sentence with the number, for example 418. 201
    // decodes like 200.
    const Case cases[] = {
        // Status table: the body is never read.
        {"401 OpenAI", Provider::openAI, plain, status(401), rejected.arg(QStringLiteral("OpenAI"))},
        {"403 OpenRouter", Provider::openRouter, plain, status(403), rejected.arg(QStringLiteral("OpenRouter"))},
        {"402 Anthropic", Provider::anthropic, plain, status(402),
            QStringLiteral("Your Anthropic account needs credits before it can generate alt text.")},
        {"400", Provider::openAI, plain, status(400), unprocessable},
        {"404", Provider::anthropic, plain, status(404), unprocessable},
        {"422", Provider::openRouter, plain, status(422), unprocessable},
        {"429", Provider::openAI, plain, status(429),
            QStringLiteral(
                "The provider\u2019s rate or usage limit was reached. Check your quota or try again shortly.")},
        {"500 OpenAI", Provider::openAI, plain, status(500), unavailable.arg(QStringLiteral("OpenAI"))},
        {"503 Anthropic", Provider::anthropic, plain, status(503), unavailable.arg(QStringLiteral("Anthropic"))},
        {"599 OpenRouter", Provider::openRouter, plain, status(599), unavailable.arg(QStringLiteral("OpenRouter"))},
        {"418", Provider::openAI, plain, status(418), QStringLiteral("Generation failed (HTTP 418). Try again.")},
        {"407, which Qt takes for a proxy's", Provider::openRouter, plain,
            [&] {
                ScriptedResponse response = status(407);
                // The Proxy-Authenticate header is added to a 407 from the server itself. The
                // expected sentence shows it is still reported as plain HTTP 407.
                response.headers.append(qMakePair(QByteArray("Proxy-Authenticate"), QByteArray("Basic realm=\"x\"")));
                return response;
            }(),
            QStringLiteral("Generation failed (HTTP 407). Try again.")},
        {"302 is not followed", Provider::openRouter, plain, redirect,
            QStringLiteral("Generation failed (HTTP 302). Try again.")},
        {"another 2xx is a success", Provider::openAI, plain,
            [&] {
                ScriptedResponse created = chat({{"content", "A cat."}});
                created.status = 201;
                return created;
            }(),
            described(QStringLiteral("A cat."))},

        // Chat completions decoding.
        {"not JSON, OpenAI", Provider::openAI, plain, ScriptedResponse::text(200, "<html>ok</html>"), chatUnreadable},
        {"not JSON, OpenRouter", Provider::openRouter, plain, ScriptedResponse::text(200, ""), chatUnreadable},
        {"top level array", Provider::openAI, plain, ok(json::array()), chatUnreadable},
        {"no choices", Provider::openAI, plain, ok({{"id", "x"}}), chatUnreadable},
        {"choices is not an array", Provider::openAI, plain, ok({{"choices", {{"message", {}}}}}), chatUnreadable},
        {"empty choices", Provider::openRouter, plain, ok({{"choices", json::array()}}),
            QStringLiteral("The provider returned no alt text. Try again.")},
        {"choice without message", Provider::openAI, plain, ok({{"choices", {{{"finish_reason", "stop"}}}}}),
            chatUnreadable},
        {"message null", Provider::openAI, plain, ok({{"choices", {{{"message", nullptr}}}}}), chatUnreadable},
        {"a later choice unreadable", Provider::openAI, plain,
            ok({{"choices", {{{"message", {{"content", "A cat."}}}}, 7}}}), chatUnreadable},
        {"content null, no refusal", Provider::openAI, plain, chat({{"content", nullptr}}), empty},
        {"content absent", Provider::openRouter, plain, chat({{"role", "assistant"}}), empty},
        {"content is an array of parts", Provider::openAI, plain,
            chat({{"content", {{{"type", "text"}, {"text", "A cat."}}}}}), chatUnreadable},
        {"finish reason of another type", Provider::openAI, plain, chat({{"content", "A cat."}}, 1), chatUnreadable},
        {"refusal of another type", Provider::openAI, plain, chat({{"content", "A cat."}, {"refusal", false}}),
            chatUnreadable},
        {"length with content", Provider::openAI, plain, chat({{"content", "A cat on a"}}, "length"), cutShort},
        {"content filter", Provider::openRouter, plain, chat({{"content", "A cat."}}, "content_filter"), refused},
        {"refusal null with content", Provider::openAI, plain,
            chat({{"content", "A cat."}, {"refusal", nullptr}}, "stop"), described(QStringLiteral("A cat."))},
        {"empty refusal", Provider::openAI, plain, chat({{"content", "A cat."}, {"refusal", ""}}), refused},
        {"finish reasons compare exactly", Provider::openAI, plain, chat({{"content", "A cat."}}, "Length"),
            described(QStringLiteral("A cat."))},
        {"only the first choice", Provider::openAI, plain,
            ok({{"choices",
                {{{"message", {{"content", "First."}}}},
                    {{"message", {{"content", "Second."}}}, {"finish_reason", "length"}}}}}),
            described(QStringLiteral("First."))},
        {"quoted answer", Provider::openAI, plain, chat({{"content", "  \u201C\u2018A cat.\u2019\u201D \n"}}),
            described(QStringLiteral("A cat."))},
        {"only quotes", Provider::openRouter, plain, chat({{"content", " \"\" "}}), empty},
        {"several megabytes", Provider::openAI, plain,
            ok({{"choices", {{{"message", {{"content", utf8(huge)}}}}}}, {"padding", std::string(2'000'000, ' ')}}),
            described(huge)},

        // Messages decoding.
        {"not JSON, Anthropic", Provider::anthropic, plain, ScriptedResponse::text(200, "{"), anthropicUnreadable},
        {"no content", Provider::anthropic, plain, ok({{"stop_reason", "end_turn"}}), anthropicUnreadable},
        {"block without type", Provider::anthropic, plain, messages({{{"text", "A cat."}}}), anthropicUnreadable},
        {"text of another type", Provider::anthropic, plain, messages({{{"type", "text"}, {"text", 5}}}),
            anthropicUnreadable},
        {"stop reason of another type", Provider::anthropic, plain,
            messages({{{"type", "text"}, {"text", "A cat."}}}, {{"stop_reason", 1}}), anthropicUnreadable},
        {"stop details without type", Provider::anthropic, plain,
            messages({{{"type", "text"}, {"text", "A cat."}}}, {{"stop_details", json::object()}}),
            anthropicUnreadable},
        {"stop details not an object", Provider::anthropic, plain,
            messages({{{"type", "text"}, {"text", "A cat."}}}, {{"stop_details", "refusal"}}), anthropicUnreadable},
        {"empty content", Provider::anthropic, plain, messages(json::array()), empty},
        {"max tokens", Provider::anthropic, plain,
            messages({{{"type", "text"}, {"text", "A cat."}}}, {{"stop_reason", "max_tokens"}}), cutShort},
        {"stop reason refusal", Provider::anthropic, plain,
            messages({{{"type", "text"}, {"text", "A cat."}}}, {{"stop_reason", "refusal"}}), refused},
        {"stop details refusal", Provider::anthropic, plain,
            messages({{{"type", "text"}, {"text", "A cat."}}},
                {{"stop_reason", "end_turn"}, {"stop_details", {{"type", "refusal"}, {"explanation", "x"}}}}),
            refused},
        {"other stop details", Provider::anthropic, plain,
            messages({{{"type", "text"}, {"text", "A cat."}}},
                {{"stop_reason", nullptr}, {"stop_details", {{"type", "pause"}}}}),
            described(QStringLiteral("A cat."))},
        {"text blocks joined before cleaning", Provider::anthropic, plain,
            messages({{{"type", "thinking"}, {"thinking", "hmm"}}, {{"type", "text"}, {"text", "\"A red"}},
                         {{"type", "tool_use"}, {"text", "skipped"}}, {{"type", "Text"}, {"text", "skipped"}},
                         {{"type", "text"}}, {{"type", "text"}, {"text", "bicycle.\""}}},
                {{"stop_reason", "end_turn"}}),
            described(QStringLiteral("A red bicycle."))},

        // The shared parser follows.
        {"chart in a code fence", Provider::anthropic, chart,
            messages({{{"type", "text"},
                {"text",
                    "```json\n{\"altText\":\"\\\"Sales rose\\\"\",\"explanation\":\"\\\"Q1 10, Q2 20\\\"\"}\n```"}}}),
            described(QStringLiteral("Sales rose"), QStringLiteral("\"Q1 10, Q2 20\""))},
        {"chart without closing fence", Provider::openAI, chart,
            chat({{"content", "```json\n{\"altText\":\"a\",\"explanation\":\"b\"}"}}), inseparable},
        {"plain JSON answer", Provider::openRouter, plain, chat({{"content", "{\"altText\":\"A dog.\"}"}}),
            described(QStringLiteral("A dog."))},
    };

    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        m_server.respondWith(test.response);
        m_server.clearRequests();
        const QString key = keyFor(test.provider);
        const auto outcome = runTask(service().generateDescription(
            testImage(), QString(), test.provider, QStringLiteral("some-model"), key, test.guidance));
        // Exactly one request for every case: no status leads to a retry, and the 302 is not
        // followed.
        EXPECT_EQ(m_server.requestCount(), 1) << "nothing is retried and redirects are not followed";
        if (const auto* description = std::get_if<ImageDescription>(&test.expected)) {
            ASSERT_TRUE(outcome.succeeded()) << sentenceOf(outcome);
            EXPECT_TRUE(*outcome.value == *description)
                << shown(*outcome.value).toStdString() << " instead of " << shown(*description).toStdString();
        } else {
            EXPECT_EQ(sentenceOf(outcome), std::get<QString>(test.expected).toStdString());
            const QString sentence = rawSentenceOf(outcome);
            // For every failure, the unmasked sentence must hold neither the key nor anything from
            // the error body.
            EXPECT_FALSE(sentence.contains(key)) << "the sentence holds the key";
            EXPECT_FALSE(sentence.contains(QStringLiteral("secret detail")));
        }
    }
}

TEST_F(TestAltTextService, transportFailuresTimeOutAndCancellationStayApart)
{
    const QString model = QStringLiteral("gpt-6-luna");

    // The server never answers, so the 300 ms service timeout ends the call, and the error must
    // report itself as a timeout.
    ScriptedResponse stall;
    stall.stall = true;
    m_server.respondWith(stall);
    const auto timedOut = runTask(
        service(300ms).generateDescription(testImage(), QString(), Provider::openAI, model, openAIKey, plain));
    ASSERT_TRUE(timedOut.errorAs<TransportError>().has_value()) << sentenceOf(timedOut);
    EXPECT_TRUE(timedOut.errorAs<TransportError>()->timedOut());

    // Cancelled once the server holds the request: the transfer is aborted at once.
    m_server.clearRequests();
    std::stop_source source;
    QTimer poll;
    // Polls every 5 ms and cancels as soon as the server has recorded the request. The stalling
    // response is still configured, so only the cancellation can end this call well before the
    // 60-second default timeout.
    QObject::connect(&poll, &QTimer::timeout, &poll, [this, &source] {
        if (m_server.requestCount() > 0)
            source.request_stop();
    });
    poll.start(5);
    const auto cancelled = runTask(service().generateDescription(testImage(), QString(), Provider::anthropic,
                                       QStringLiteral("claude-haiku-5-5"), anthropicKey, plain, source.get_token()),
        10s);
    poll.stop();
    EXPECT_TRUE(cancelled.errorAs<CancellationError>().has_value()) << sentenceOf(cancelled);
    // The one request shows that cancellation came after sending, not before.
    EXPECT_EQ(m_server.requestCount(), 1);

    std::stop_source early;
    // Stopped before the call starts, so the outcome must be a cancellation, not a transport
    // error.
    early.request_stop();
    const auto cancelledEarly = runTask(service().generateDescription(
        testImage(), QString(), Provider::openAI, model, openAIKey, plain, early.get_token()));
    EXPECT_TRUE(cancelledEarly.errorAs<CancellationError>().has_value());

    // The response offers 50,000 bytes but the connection closes after 100. That is a transport
    // failure, but not a timeout.
    ScriptedResponse cut = ScriptedResponse::json(200, QByteArray(50'000, ' '));
    cut.closeAfterBodyBytes = 100;
    m_server.respondWith(cut);
    const auto dropped
        = runTask(service().generateDescription(testImage(), QString(), Provider::openAI, model, openAIKey, plain));
    ASSERT_TRUE(dropped.errorAs<TransportError>().has_value()) << sentenceOf(dropped);
    EXPECT_FALSE(dropped.errorAs<TransportError>()->timedOut());

    // A default Endpoints with only OpenRouter set, pointing at a local port with nothing
    // listening. The refused connection must be a transport failure whose description leaves out
    // the key.
    AltTextService::Endpoints nowhere;
    nowhere.openRouter = QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1/chat/completions").arg(unusedLocalPort()));
    const auto refused
        = runTask(AltTextService(*m_session, nowhere)
                      .generateDescription(testImage(), QString(), Provider::openRouter, model, openRouterKey, plain));
    ASSERT_TRUE(refused.errorAs<TransportError>().has_value()) << sentenceOf(refused);
    EXPECT_FALSE(refused.errorAs<TransportError>()->timedOut());
    EXPECT_FALSE(refused.errorAs<TransportError>()->description().contains(openRouterKey));
}

TEST_F(TestAltTextService, generateUsesTheAutomaticPlainGuidance)
{
    // The answer is wrapped in single quotes; generate must strip them and return just the alt
    // text.
    m_server.respondWith(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"'A lighthouse.'"}}]})"));
    const auto outcome = runTask(service().generate(
        testImage(), QStringLiteral("Harbour tours"), Provider::openAI, QStringLiteral("gpt-4o-mini"), openAIKey));
    ASSERT_TRUE(outcome.succeeded()) << sentenceOf(outcome);
    EXPECT_EQ(*outcome.value, QStringLiteral("A lighthouse."));
    ASSERT_EQ(m_server.requestCount(), 1);
    const json body = parsed(m_server.requests().first().body);
    // generate sends the service's own instructions as the system text and the plain guidance
    // prompt for the context.
    EXPECT_EQ(body["messages"][0]["content"], utf8(AltTextService::instructions()));
    EXPECT_EQ(body["messages"][1]["content"][0]["text"], utf8(plain.prompt(u"Harbour tours")));

    // The service may be a temporary: the call keeps what it needs.
    auto task = AltTextService(*m_session, localEndpoints(m_server))
                    .generate(testImage(), QString(), Provider::openAI, QStringLiteral("gpt-4o-mini"), openAIKey);
    EXPECT_TRUE(runTask(std::move(task)).succeeded());
}

TEST_F(TestAltTextService, answersAreReadOffTheCallersThread)
{
    m_server.respondWith(ScriptedResponse::json(200, R"({"choices":[{"message":{"content":"'A lighthouse.'"}}]})"));
    // The only reader is kept busy until well after the answer has arrived: a call that read its
    // answer on this thread would be done by then.
    QThreadPool readers;
    // One thread only, so the blocking job below occupies the only reader the service can use.
    readers.setMaxThreadCount(1);
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled while the answer waits to be read" : "read when a reader is free");
        m_server.clearRequests();
        QSemaphore gate;
        // Holds the only reader until the gate is released.
        readers.start([&gate] { gate.acquire(); });
        bool released = false;
        std::stop_source source;
        QTimer poll;
        // Once the request is seen, polling stops. 300 ms later the stop is requested (in the
        // cancel pass), released is set and the gate opens, in that order.
        QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
            if (m_server.requestCount() == 0 || released)
                return;
            poll.stop();
            QTimer::singleShot(300ms, &poll, [&] {
                if (cancel)
                    source.request_stop();
                released = true;
                gate.release();
            });
        });
        poll.start(5);
        // The last argument hands the service this pool for reading answers.
        const AltTextService reading(*m_session, localEndpoints(m_server), AltTextService::defaultTimeout, &readers);
        bool releasedWhenDone = false;
        // Records released at the moment the awaited task resumes. It is true only if completion
        // waited for the reader, not for the answer's arrival on this thread.
        auto observed = [&]() -> QCoro::Task<ImageDescription> {
            auto task = reading.generateDescription(testImage(), QString(), Provider::openAI,
                QStringLiteral("gpt-4o-mini"), openAIKey, plain, source.get_token());
            ImageDescription description = co_await std::move(task);
            releasedWhenDone = released;
            co_return description;
        };
        const auto outcome = runTask(observed());
        if (cancel) {
            // In the cancel pass, the stop comes while the answer waits for the busy reader and
            // must win over the waiting answer.
            EXPECT_TRUE(outcome.errorAs<CancellationError>().has_value()) << sentenceOf(outcome);
        } else {
            ASSERT_TRUE(outcome.succeeded()) << sentenceOf(outcome);
            EXPECT_EQ(outcome.value->altText, QStringLiteral("A lighthouse."));
            EXPECT_TRUE(releasedWhenDone) << "the answer was read before a reader was free";
        }
        // Waits until the delayed callback has run and the blocking job has finished before the
        // loop-local gate, timer and flags go out of scope.
        EXPECT_TRUE(waitUntil([&] { return released; }));
        readers.waitForDone();
    }
}

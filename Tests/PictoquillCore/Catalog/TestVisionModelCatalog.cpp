#include "BuildSettings.h"
#include "JSONDecodingError.h"
#include "NetworkSession.h"
#include "PictoquillError.h"
#include "VisionModelCatalog.h"

#include "CoroutineTest.h"
#include "TestHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

namespace {

struct Listed
{
    QString id;
    qint64 created = 1700000000;
    QStringList input {QStringLiteral("text"), QStringLiteral("image")};
    QStringList output {QStringLiteral("text")};
    QString name = {};
};

QJsonObject entryObject(const Listed& entry)
{
    return QJsonObject {
        {QStringLiteral("id"), entry.id},
        {QStringLiteral("name"), entry.name.isNull() ? QStringLiteral("Name of ") + entry.id : entry.name},
        {QStringLiteral("created"), entry.created},
        {QStringLiteral("description"), QStringLiteral("ignored")},
        {QStringLiteral("architecture"),
            QJsonObject {
                {QStringLiteral("input_modalities"), QJsonArray::fromStringList(entry.input)},
                {QStringLiteral("output_modalities"), QJsonArray::fromStringList(entry.output)},
                {QStringLiteral("tokenizer"), QStringLiteral("ignored")},
            }},
    };
}

QByteArray listing(const QList<Listed>& entries)
{
    QJsonArray data;
    for (const Listed& entry : entries)
        data.append(entryObject(entry));
    return QJsonDocument(QJsonObject {{QStringLiteral("data"), data}}).toJson(QJsonDocument::Compact);
}

QStringList ids(const QList<VisionModel>& models)
{
    QStringList result;
    for (const VisionModel& model : models)
        result.append(model.id);
    return result;
}

// A listing whose one well-formed entry has the given JSON spliced in for `architecture` members
// or whole entries, to craft what a JSON library would not write.
QByteArray rawListing(const char* entries)
{
    return QByteArray(R"({"data":[)") + entries + "]}";
}

constexpr const char* goodEntry
    = R"({"id":"a/good","name":"Good","created":1,"architecture":{"input_modalities":["image"],"output_modalities":["text"]}})";

QByteArray withGoodEntry(const char* entry)
{
    const QByteArray entries = QByteArray(goodEntry) + "," + entry;
    return rawListing(entries.constData());
}

} // namespace

TEST(TestVisionModelCatalog, filterTable)
{
    struct Row
    {
        const char* id;
        QStringList input;
        QStringList output;
        bool kept;
    };
    const Row rows[] = {
        {"x/text-and-image", {u"text"_s, u"image"_s}, {u"text"_s}, true},
        {"x/image-only", {u"image"_s}, {u"text"_s}, true},
        {"x/also-makes-images", {u"text"_s, u"image"_s}, {u"text"_s, u"image"_s}, false},
        {"x/text-twice", {u"image"_s}, {u"text"_s, u"text"_s}, false},
        {"x/no-output", {u"image"_s}, {}, false},
        {"x/capital-image", {u"Image"_s}, {u"text"_s}, false},
        {"x/image-with-blank", {u"image "_s}, {u"text"_s}, false},
        {"x/text-only", {u"text"_s}, {u"text"_s}, false},
        {"x/no-input", {}, {u"text"_s}, false},
        {"x/model:batch", {u"image"_s}, {u"text"_s}, false},
        {"x/model:batch-2025", {u"image"_s}, {u"text"_s}, false},
        {"x/model:Batch", {u"image"_s}, {u"text"_s}, true},
        {"x/model-batch", {u"image"_s}, {u"text"_s}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        const QString id = QString::fromUtf8(row.id);
        const QList<VisionModel> models = VisionModelCatalog::parseOpenRouter(listing({
            {QStringLiteral("anchor/kept"), 1},
            {id, 2, row.input, row.output},
        }));
        EXPECT_EQ(ids(models).contains(id), row.kept);
        EXPECT_TRUE(ids(models).contains(QStringLiteral("anchor/kept")));
    }
}

TEST(TestVisionModelCatalog, newestFirstThenIdThenListingOrder)
{
    const QList<VisionModel> models = VisionModelCatalog::parseOpenRouter(listing({
        {QStringLiteral("m/old"), -5},
        {QStringLiteral("m/b"), 100},
        {QStringLiteral("m/same"), 100, {QStringLiteral("image")}, {QStringLiteral("text")}, QStringLiteral("first")},
        {QStringLiteral("m/B"), 100},
        {QStringLiteral("m/newest"), 9223372036854775807},
        {QStringLiteral("m/same"), 100, {QStringLiteral("image")}, {QStringLiteral("text")}, QStringLiteral("second")},
        {QStringLiteral("m/a"), 100},
        // U+FFFD sorts before U+1F600 by scalar, after it by UTF-16 code unit.
        {QStringLiteral("m/\U0001F600"), 50},
        {QStringLiteral("m/\uFFFD"), 50},
    }));
    const QStringList expected {QStringLiteral("m/newest"), QStringLiteral("m/B"), QStringLiteral("m/a"),
        QStringLiteral("m/b"), QStringLiteral("m/same"), QStringLiteral("m/same"), QStringLiteral("m/\uFFFD"),
        QStringLiteral("m/\U0001F600"), QStringLiteral("m/old")};
    EXPECT_EQ(ids(models), expected);
    EXPECT_EQ(models[4].name, QStringLiteral("first"));
    EXPECT_EQ(models[5].name, QStringLiteral("second"));
}

TEST(TestVisionModelCatalog, idsAndNamesAreCopiedUnchangedAndNothingIsCapped)
{
    QList<Listed> entries;
    for (int index = 0; index < 100; ++index)
        entries.append({QStringLiteral("v/model-%1").arg(index, 3, 10, QLatin1Char('0')), 1000 - index});
    entries.append({QStringLiteral("  spaced/id "), 2000, {QStringLiteral("image")}, {QStringLiteral("text")},
        QStringLiteral(" Spaced: Name \u00B7 ")});
    const QList<VisionModel> models = VisionModelCatalog::parseOpenRouter(listing(entries));
    ASSERT_EQ(models.size(), 101);
    EXPECT_EQ(models[0], (VisionModel {QStringLiteral("  spaced/id "), QStringLiteral(" Spaced: Name \u00B7 ")}));
    EXPECT_EQ(models[1], (VisionModel {QStringLiteral("v/model-000"), QStringLiteral("Name of v/model-000")}));
    EXPECT_EQ(models[100].id, QStringLiteral("v/model-099"));
}

TEST(TestVisionModelCatalog, nothingLeftIsTheNoModelsSentence)
{
    const QByteArray listings[] = {
        R"({"data":[]})",
        listing({{QStringLiteral("x/text-only"), 1, {QStringLiteral("text")}}, {QStringLiteral("x/m:batch"), 2}}),
    };
    for (const QByteArray& body : listings) {
        SCOPED_TRACE(body.toStdString());
        try {
            VisionModelCatalog::parseOpenRouter(body);
            ADD_FAILURE() << "parsed";
        } catch (const PictoquillError& error) {
            EXPECT_EQ(error.description(),
                QStringLiteral("No image-capable models were returned. Try refreshing again later."));
        }
    }
}

TEST(TestVisionModelCatalog, decodingIsStrict)
{
    using Kind = JSONDecodingError::Kind;
    struct Row
    {
        QByteArray body;
        Kind kind;
        const char* path;
    };
    const QByteArray deep = QByteArray(R"({"data":[],"extra":)") + QByteArray(600, '[') + QByteArray(600, ']') + "}";
    const Row rows[] = {
        {"", Kind::incorrectFormat, ""},
        {"not json", Kind::incorrectFormat, ""},
        {R"({"data":[]} trailing)", Kind::incorrectFormat, ""},
        {R"([])", Kind::incorrectFormat, ""},
        {R"({})", Kind::missing, "data"},
        {R"({"data":null})", Kind::missing, "data"},
        {R"({"data":{}})", Kind::incorrectFormat, "data"},
        {withGoodEntry(R"("a string")"), Kind::incorrectFormat, "data[1]"},
        {withGoodEntry(
             R"({"id":"b","created":2,"architecture":{"input_modalities":["image"],"output_modalities":["text"]}})"),
            Kind::missing, "data[1].name"},
        {withGoodEntry(
             R"({"id":"b","name":null,"created":2,"architecture":{"input_modalities":["image"],"output_modalities":["text"]}})"),
            Kind::missing, "data[1].name"},
        {withGoodEntry(
             R"({"id":7,"name":"B","created":2,"architecture":{"input_modalities":["image"],"output_modalities":["text"]}})"),
            Kind::incorrectFormat, "data[1].id"},
        {withGoodEntry(
             R"({"id":"b","name":"B","created":"2","architecture":{"input_modalities":["image"],"output_modalities":["text"]}})"),
            Kind::incorrectFormat, "data[1].created"},
        {withGoodEntry(
             R"({"id":"b","name":"B","created":1.5,"architecture":{"input_modalities":["image"],"output_modalities":["text"]}})"),
            Kind::incorrectFormat, "data[1].created"},
        {withGoodEntry(
             R"({"id":"b","name":"B","created":9223372036854775808,"architecture":{"input_modalities":["image"],"output_modalities":["text"]}})"),
            Kind::incorrectFormat, "data[1].created"},
        {withGoodEntry(
             R"({"id":"b","name":"B","created":1e30,"architecture":{"input_modalities":["image"],"output_modalities":["text"]}})"),
            Kind::incorrectFormat, "data[1].created"},
        {withGoodEntry(R"({"id":"b","name":"B","created":2})"), Kind::missing, "data[1].architecture"},
        {withGoodEntry(R"({"id":"b","name":"B","created":2,"architecture":{"input_modalities":["image"]}})"),
            Kind::missing, "data[1].architecture.output_modalities"},
        {withGoodEntry(
             R"({"id":"b","name":"B","created":2,"architecture":{"input_modalities":["image",3],"output_modalities":["text"]}})"),
            Kind::incorrectFormat, "data[1].architecture.input_modalities[1]"},
        {withGoodEntry(
             R"({"id":"b","name":"B","created":2,"architecture":{"input_modalities":"image","output_modalities":["text"]}})"),
            Kind::incorrectFormat, "data[1].architecture.input_modalities"},
        // Ill-formed UTF-8 and an unpaired surrogate escape are not JSON text.
        {rawListing("{\"id\":\"b\xFF\",\"name\":\"B\",\"created\":2,\"architecture\":{\"input_modalities\":[\"image\"],"
                    "\"output_modalities\":[\"text\"]}}"),
            Kind::incorrectFormat, ""},
        {withGoodEntry(
             R"({"id":"b\ud800","name":"B","created":2,"architecture":{"input_modalities":["image"],"output_modalities":["text"]}})"),
            Kind::incorrectFormat, ""},
        // Nesting beyond the reader's limit, even in a member that is ignored.
        {deep, Kind::incorrectFormat, ""},
        {QByteArray(200000, '['), Kind::incorrectFormat, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body.left(200).toStdString());
        try {
            VisionModelCatalog::parseOpenRouter(row.body);
            ADD_FAILURE() << "parsed";
        } catch (const JSONDecodingError& error) {
            EXPECT_EQ(error.kind(), row.kind);
            EXPECT_EQ(error.codingPath(), QString::fromUtf8(row.path));
            EXPECT_FALSE(error.description().isEmpty());
        }
    }
}

TEST(TestVisionModelCatalog, integralNumbersAndUnknownKeysAreAccepted)
{
    const QByteArray body = rawListing(
        R"({"id":"n/float","name":"F","created":3.0,"pricing":{"x":[1,2]},"architecture":{"input_modalities":["image"],"output_modalities":["text"],"modality":"text+image->text"}},
           {"id":"n/exp","name":"E","created":2e3,"architecture":{"input_modalities":["image"],"output_modalities":["text"]}},
           {"id":"n/min","name":"M","created":-9223372036854775808,"architecture":{"input_modalities":["image"],"output_modalities":["text"]}})");
    EXPECT_EQ(ids(VisionModelCatalog::parseOpenRouter(body)),
        (QStringList {QStringLiteral("n/exp"), QStringLiteral("n/float"), QStringLiteral("n/min")}));

    // Ignored members may hold anything, even members named like the decoded ones; a repeated
    // member counts once, its last value.
    const QByteArray shadowed
        = R"({"meta":{"data":5},"data":[{"id":"s/kept","top_provider":{"id":1,"name":[null],"created":"x",
        "architecture":{"input_modalities":[7]}},"name":"Kept","created":4,"created":5,"architecture":{"input_modalities":["text"],
        "input_modalities":["image"],"output_modalities":["text"],"extra":[[{"output_modalities":[1]}]]}}],"more":[{"id":2}]})";
    const QList<VisionModel> models = VisionModelCatalog::parseOpenRouter(shadowed);
    EXPECT_EQ(models, (QList<VisionModel> {{QStringLiteral("s/kept"), QStringLiteral("Kept")}}));
    EXPECT_EQ(ids(VisionModelCatalog::parseOpenRouter(QByteArray(R"({"data":[]})").replace("]}", "],") + body.mid(1))),
        (QStringList {QStringLiteral("n/exp"), QStringLiteral("n/float"), QStringLiteral("n/min")}));
}

TEST(TestVisionModelCatalog, fetchesTheListingWithoutKeyOrHeaderOfItsOwn)
{
    TestHttpServer server;
    server.respondWith(ScriptedResponse::json(200,
        listing({{QStringLiteral("o/older"), 1}, {QStringLiteral("o/newer"), 2},
            {QStringLiteral("o/paints"), 3, {QStringLiteral("image")}, {QStringLiteral("image")}}})));
    auto session = makeEphemeralSession();
    const VisionModelCatalog catalog(*session, server.url());
    const auto outcome = runTask(catalog.fetchOpenRouter());
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(ids(*outcome.value), (QStringList {QStringLiteral("o/newer"), QStringLiteral("o/older")}));

    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest request = server.requests().first();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/models");
    EXPECT_TRUE(request.body.isEmpty());
    for (const char* header : {"Authorization", "x-api-key", "HTTP-Referer", "X-Title", "Content-Type", "Cookie"})
        EXPECT_FALSE(request.hasHeader(header)) << header;
}

TEST(TestVisionModelCatalog, theCompiledInAddressIsOpenRouters)
{
    auto session = makeEphemeralSession();
    const QUrl url = VisionModelCatalog(*session).listingURL();
    const QUrl base(QString::fromUtf8(BuildSettings::openRouterBaseURL));
    EXPECT_EQ(url.host(), base.host());
    EXPECT_EQ(url.scheme(), base.scheme());
    EXPECT_EQ(url.path(), QStringLiteral("/api/v1/models"));
    EXPECT_FALSE(url.hasQuery());
    EXPECT_EQ(VisionModelCatalog(*session, QUrl(QStringLiteral("http://127.0.0.1:9/base/"))).listingURL(),
        QUrl(QStringLiteral("http://127.0.0.1:9/base/api/v1/models")));
}

TEST(TestVisionModelCatalog, answersOutsideTwoHundredsAreTheRefreshFailedSentence)
{
    TestHttpServer server;
    auto session = makeEphemeralSession();
    const VisionModelCatalog catalog(*session, server.url());
    const QByteArray goodListing = listing({{QStringLiteral("o/fine"), 1}});
    for (int status : {429, 503, 500, 404, 401, 407, 304}) {
        SCOPED_TRACE(status);
        // The body would parse: it is not looked at.
        server.respondWith(ScriptedResponse::json(status, goodListing));
        const auto outcome = runTask(catalog.fetchOpenRouter());
        ASSERT_TRUE(outcome.errorAs<PictoquillError>().has_value());
        EXPECT_EQ(outcome.errorAs<PictoquillError>()->description(),
            QStringLiteral("Couldn\u2019t refresh models. You can still use the listed models or a custom ID."));
    }

    server.respondWith(ScriptedResponse::json(201, goodListing));
    EXPECT_TRUE(runTask(catalog.fetchOpenRouter()).succeeded());

    server.respondWith(ScriptedResponse::text(204, QByteArray()));
    const auto empty = runTask(catalog.fetchOpenRouter());
    ASSERT_TRUE(empty.errorAs<JSONDecodingError>().has_value());
    EXPECT_EQ(empty.errorAs<JSONDecodingError>()->kind(), JSONDecodingError::Kind::incorrectFormat);

    server.respondWith(ScriptedResponse::json(200, "{\"data\": [ {\"id\": "));
    EXPECT_TRUE(runTask(catalog.fetchOpenRouter()).errorAs<JSONDecodingError>().has_value());
}

TEST(TestVisionModelCatalog, transportFailuresAndCancellationPassThrough)
{
    TestHttpServer server;
    ScriptedResponse stall;
    stall.stall = true;
    server.respondWith(stall);
    auto session = makeEphemeralSession();

    const auto timedOut = runTask(VisionModelCatalog(*session, server.url(), 200ms).fetchOpenRouter());
    ASSERT_TRUE(timedOut.errorAs<TransportError>().has_value());
    EXPECT_TRUE(timedOut.errorAs<TransportError>()->timedOut());

    std::stop_source source;
    QTimer::singleShot(100ms, [&source] { source.request_stop(); });
    const auto cancelled = runTask(VisionModelCatalog(*session, server.url()).fetchOpenRouter(source.get_token()), 5s);
    EXPECT_TRUE(cancelled.errorAs<CancellationError>().has_value());

    const QUrl refused(QStringLiteral("http://127.0.0.1:%1").arg(unusedLocalPort()));
    const auto failed = runTask(VisionModelCatalog(*session, refused).fetchOpenRouter());
    ASSERT_TRUE(failed.errorAs<TransportError>().has_value());
    EXPECT_FALSE(failed.errorAs<TransportError>()->timedOut());
}

TEST(TestVisionModelCatalog, aRedirectIsFollowed)
{
    TestHttpServer server;
    const QByteArray body = listing({{QStringLiteral("o/moved"), 1}});
    server.setHandler([body](const RecordedRequest& request) {
        if (request.target == "/api/v1/models") {
            ScriptedResponse moved = ScriptedResponse::text(302, QByteArray());
            moved.headers.append(qMakePair(QByteArray("Location"), QByteArray("/api/v1/models-moved")));
            return moved;
        }
        return ScriptedResponse::json(200, body);
    });
    auto session = makeEphemeralSession();
    const auto outcome = runTask(VisionModelCatalog(*session, server.url()).fetchOpenRouter());
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(ids(*outcome.value), QStringList {QStringLiteral("o/moved")});
    EXPECT_EQ(server.requestCount(), 2);
}

TEST(TestVisionModelCatalog, aLargeListingIsReadWholeAndAnOversizedOneRefused)
{
    TestHttpServer server;
    QList<Listed> entries;
    for (int index = 0; index < 4000; ++index) {
        Listed entry {QStringLiteral("vendor-%1/model-%2").arg(index % 37).arg(index), 1700000000 + index % 500};
        if (index % 5 == 0)
            entry.output.append(QStringLiteral("image"));
        entries.append(entry);
    }
    server.respondWith(ScriptedResponse::json(200, listing(entries)));
    auto session = makeEphemeralSession();
    const VisionModelCatalog catalog(*session, server.url());
    const auto outcome = runTask(catalog.fetchOpenRouter());
    ASSERT_TRUE(outcome.succeeded());
    ASSERT_EQ(outcome.value->size(), 3200);
    // The newest created value, 499 past the base, belongs to models 499, 999, … 3999; ids decide.
    EXPECT_EQ(outcome.value->first().id, QStringLiteral("vendor-0/model-999"));

    // Just over the ceiling, padded with white space the decoder would accept.
    QByteArray huge = listing({{QStringLiteral("o/fine"), 1}});
    huge.append(QByteArray(VisionModelCatalog::maximumListingBytes + 1 - huge.size(), ' '));
    server.respondWith(ScriptedResponse::json(200, huge));
    const auto refused = runTask(catalog.fetchOpenRouter());
    ASSERT_TRUE(refused.errorAs<PictoquillError>().has_value());
    EXPECT_EQ(refused.errorAs<PictoquillError>()->description(), VisionModelCatalog::refreshFailedMessage);
}

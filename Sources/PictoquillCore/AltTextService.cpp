/*
 * Sends one image to a cloud vision provider and turns its answer into an ImageDescription.
 * generateDescription hands copies of its inputs to the describe coroutine. describe checks the
 * purpose, provider, key and model, builds headers and a hand-written JSON body through
 * makeRequest, and sends one POST with redirects off. It then runs readAnswer on the reader pool.
 * readAnswer maps the HTTP status to the user's sentence, pulls the text out of either the
 * Anthropic messages format or the chat-completions format, peels outer quotation marks with
 * normalize, and lets the guidance parse the result. Stop is tested after each await.
 */
#include "AltTextService.h"

#include "NetworkSession.h"
#include "PictoquillError.h"
#include "Text.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace {

using nlohmann::json;

// The answer does not have the shape the service reads; each wire format words this itself.
struct Unreadable
{
};

// A JSON string literal, compact UTF-8, as the serializer writes it.
QByteArray quoted(const QString& text)
{
    // The JSON serializer escapes quotes, backslashes and control characters, so a model name,
    // prompt or context can't leave its string in the hand-built bodies below.
    return QByteArray::fromStdString(json(text.toStdString()).dump());
}

// Appends the standard base64 text of `data` (with padding, no line breaks) in pieces, so the
// whole text never exists apart from the body it goes into.
void appendBase64(QByteArray& out, const QByteArray& data)
{
    // A multiple of three bytes encodes to whole groups, so the pieces join without padding.
    constexpr qsizetype piece = 3 * 64 * 1024;
    // Example: 500,000 bytes make two pieces of 196,608 bytes and a final piece of 106,784 bytes.
    // Only that last piece, not a multiple of three, can end in padding.
    for (qsizetype offset = 0; offset < data.size(); offset += piece) {
        const qsizetype length = std::min(piece, data.size() - offset);
        out += QByteArray::fromRawData(data.constData() + offset, length).toBase64();
    }
}

qsizetype base64Size(qsizetype bytes)
{
    // Rounds up to whole four-character groups: 10 bytes give (12 / 3) * 4 = 16 characters, 9
    // bytes give 12, and 0 bytes give 0.
    return (bytes + 2) / 3 * 4;
}

// Builds a body from the parts before and after the base64 text, with one allocation.
QByteArray withImage(const QByteArray& before, const QByteArray& image, const QByteArray& after)
{
    QByteArray body;
    // Reserving the exact final size lets the body take the base64 pieces and the closing part
    // without growing again.
    body.reserve(before.size() + base64Size(image.size()) + after.size());
    body += before;
    appendBase64(body, image);
    body += after;
    return body;
}

QByteArray chatBody(
    Provider provider, const QString& model, const QString& system, const QString& user, const QByteArray& image)
{
    // The image travels as a PNG data URL. `before` ends inside the url string, so the base64 text
    // lands between its opening and closing quotes.
    QByteArray before = "{\"model\":" + quoted(model) + ",\"messages\":[{\"role\":\"system\",\"content\":"
        + quoted(system) + "},{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":" + quoted(user)
        + "},{\"type\":\"image_url\",\"image_url\":{\"url\":\"data:image/png;base64,";
    // The answer is capped at 2048 tokens. When a choice's finish_reason is "length", chatText
    // reports the answer as cut short.
    QByteArray after = "\",\"detail\":\"auto\"}}]}],\"max_completion_tokens\":2048";
    // Only OpenAI models whose names begin with gpt-5 or gpt-6 get the flat reasoning_effort
    // member. OpenRouter always gets its own nested reasoning member instead.
    if (provider == Provider::openAI
        && (model.startsWith(QLatin1String("gpt-6")) || model.startsWith(QLatin1String("gpt-5"))))
        after += ",\"reasoning_effort\":\"low\"";
    if (provider == Provider::openRouter)
        after += ",\"reasoning\":{\"effort\":\"low\"}";
    // Closes the top-level object that `before` opened. It is appended last so that the optional
    // members above stay inside it.
    after += '}';
    return withImage(before, image, after);
}

QByteArray messagesBody(const QString& model, const QString& system, const QString& user, const QByteArray& image)
{
    // In this format the system prompt is a top-level member, and the image block comes before the
    // text block in the user's content.
    const QByteArray before = "{\"model\":" + quoted(model) + ",\"max_tokens\":2048,\"system\":" + quoted(system)
        + ",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"image\",\"source\":{\"type\":\"base64\","
          "\"media_type\":\"image/png\",\"data\":\"";
    const QByteArray after = "\"}},{\"type\":\"text\",\"text\":" + quoted(user) + "}]}]}";
    return withImage(before, image, after);
}

// Strict reading: a required member that is missing, null or of another type, and an optional
// member present with another type, both make the answer unreadable.
const json* optionalMember(const json& object, const char* name)
{
    const auto found = object.find(name);
    // A null member counts as absent, so an optional string sent as null reads as nothing rather
    // than making the answer unreadable.
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

std::optional<std::string> optionalString(const json& object, const char* name)
{
    const json* value = optionalMember(object, name);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        throw Unreadable();
    return value->get<std::string>();
}

const json& requiredObject(const json& object, const char* name)
{
    const json* value = optionalMember(object, name);
    if (!value || !value->is_object())
        throw Unreadable();
    return *value;
}

const json& requiredArray(const json& object, const char* name)
{
    const json* value = optionalMember(object, name);
    if (!value || !value->is_array())
        throw Unreadable();
    return *value;
}

std::string requiredString(const json& object, const char* name)
{
    const json* value = optionalMember(object, name);
    if (!value || !value->is_string())
        throw Unreadable();
    return value->get<std::string>();
}

json parsedObject(const QByteArray& body)
{
    // With exceptions turned off, malformed JSON comes back as a discarded value instead of
    // throwing. A discarded value and a top level that is not an object both become Unreadable.
    json answer = json::parse(body.cbegin(), body.cend(), nullptr, false);
    if (answer.is_discarded() || !answer.is_object())
        throw Unreadable();
    return answer;
}

const QString cutShort = QStringLiteral("The response was cut short. Try another vision model.");
const QString refused = QStringLiteral("The provider could not describe this image. Try a different image.");

QString anthropicText(const QByteArray& body)
{
    // These are declared outside the try block so that the stop checks after it can read them.
    std::optional<std::string> stopReason;
    std::optional<std::string> stopDetailsType;
    QStringList texts;
    try {
        const json answer = parsedObject(body);
        // Every block must be an object with a string type. Text in blocks of other types is
        // ignored. The text blocks are joined with single spaces, so "A cat" and "on a mat" give
        // "A cat on a mat".
        for (const json& block : requiredArray(answer, "content")) {
            if (!block.is_object())
                throw Unreadable();
            const std::string type = requiredString(block, "type");
            const std::optional<std::string> text = optionalString(block, "text");
            if (type == "text" && text)
                texts.append(QString::fromStdString(*text));
        }
        stopReason = optionalString(answer, "stop_reason");
        // stop_details may be absent or null. When present, it must be an object with a string
        // type, or the whole answer is unreadable.
        if (const json* details = optionalMember(answer, "stop_details")) {
            if (!details->is_object())
                throw Unreadable();
            stopDetailsType = requiredString(*details, "type");
        }
    } catch (const Unreadable&) {
        throw PictoquillError::message(
            QStringLiteral("Anthropic returned an unreadable response. Try another vision model."));
    }
    // These stop checks run only after the answer has been read in full, so a cut-short or refused
    // answer is rejected even if it carried text.
    if (stopReason == "max_tokens")
        throw PictoquillError::message(cutShort);
    if (stopReason == "refusal" || stopDetailsType == "refusal")
        throw PictoquillError::message(refused);
    // With no text blocks the join is empty, and readAnswer then reports an empty description.
    return texts.join(u' ');
}

QString chatText(const QByteArray& body)
{
    struct Choice
    {
        std::optional<std::string> finishReason;
        std::optional<std::string> content;
        std::optional<std::string> refusal;
    };
    // `first` stays empty when choices is an empty array. That case becomes the no-alt-text error
    // below, not the unreadable one.
    std::optional<Choice> first;
    try {
        const json answer = parsedObject(body);
        // Every choice must be readable, though only the first is used.
        for (const json& element : requiredArray(answer, "choices")) {
            if (!element.is_object())
                throw Unreadable();
            const json& message = requiredObject(element, "message");
            Choice choice {optionalString(element, "finish_reason"), optionalString(message, "content"),
                optionalString(message, "refusal")};
            if (!first)
                first = std::move(choice);
        }
    } catch (const Unreadable&) {
        throw PictoquillError::message(
            QStringLiteral("The provider returned an unreadable response. Try another vision model."));
    }
    if (!first)
        throw PictoquillError::message(QStringLiteral("The provider returned no alt text. Try again."));
    if (first->finishReason == "length")
        throw PictoquillError::message(cutShort);
    // A refusal member holding any string, even an empty one, counts as a refusal. A null refusal
    // does not, since optionalMember treats null as absent.
    if (first->finishReason == "content_filter" || first->refusal)
        throw PictoquillError::message(refused);
    // A first choice with null or missing content gives an empty text, which readAnswer turns into
    // the empty-description error.
    return first->content ? QString::fromStdString(*first->content) : QString();
}

QString statusSentence(Provider provider, int status)
{
    const QString name = provider.name();
    // Example: a 503 falls through to default, lies within 500 to 599, and names the provider as
    // temporarily unavailable. A 418 gives "Generation failed (HTTP 418). Try again."
    switch (status) {
    case 401:
    case 403:
        return QStringLiteral("Your %1 key was rejected. Check the key and model access in Settings.").arg(name);
    case 402:
        return QStringLiteral("Your %1 account needs credits before it can generate alt text.").arg(name);
    case 400:
    case 404:
    case 422:
        return QStringLiteral("This model could not process the image. Choose an image-capable model in Settings.");
    case 429:
        return QStringLiteral(
            "The provider\u2019s rate or usage limit was reached. Check your quota or try again shortly.");
    default:
        if (status >= 500 && status <= 599)
            return QStringLiteral("%1 is temporarily unavailable. Try again shortly.").arg(name);
        return QStringLiteral("Generation failed (HTTP %1). Try again.").arg(status);
    }
}

// A key stored before keys were checked, or given by any other caller: it goes into a header,
// where a line break would end the header and start another of the key's making.
QString badKey(Provider provider)
{
    return QStringLiteral("Your %1 API key contains a line break or control character. Enter it again in Settings.")
        .arg(provider.name());
}

using Reading = std::variant<ImageDescription, std::exception_ptr>;

// Everything the call needs is copied into the coroutine, so the service itself may go away.
QCoro::Task<ImageDescription> describe(QNetworkAccessManager* session, QThreadPool* readers, QUrl endpoint,
    std::chrono::milliseconds timeout, QByteArray image, QString context, Provider provider, QString model, QString key,
    DescriptionGuidance guidance, std::stop_token stop)
{
    // A decorative purpose needs no request. It returns before any other check, so even a missing
    // key or a local provider is accepted.
    if (guidance.purpose == ImagePurpose::decorative)
        co_return ImageDescription::decorative();
    if (provider.isLocal())
        throw PictoquillError::message(QStringLiteral("Local generation must use the on-device model."));
    // Only the trimmed key is tested for emptiness, so a key of nothing but spaces counts as
    // missing.
    if (Text::trimmed(key).isEmpty())
        throw PictoquillError::message(
            QStringLiteral("Add your %1 API key in Settings to get started.").arg(provider.name()));
    if (Text::trimmed(model).isEmpty())
        throw PictoquillError::message(QStringLiteral("Choose a vision model in Settings."));
    // This test runs on the untrimmed key: "abc\n" passes the emptiness test above as "abc" but is
    // refused here, because the line feed would still be sent.
    if (Text::hasControlCharacter(key))
        throw PictoquillError::message(badKey(provider));

    // The key and model go out exactly as given; the trimmed texts served only the checks.
    AltTextService::Request request
        = AltTextService::makeRequest(endpoint, provider, model, key, guidance, context, image);
    HttpRequestOptions options;
    options.timeout = timeout;
    // Never follow a redirect: the key must reach no host but the provider's.
    options.followRedirects = false;
    // Stop is tested again after the await, so a call cancelled while the answer was on its way
    // throws CancellationError whatever the response was.
    HttpResponse response = co_await sendHttpRequest(
        *session, std::move(request.request), "POST", std::move(request.body), options, stop);
    if (stop.stop_requested())
        throw CancellationError();

    // A body may be megabytes of JSON, or text that takes the cleaner long to peel: the
    // caller's thread, usually the window's, must not wait for it. Named locals rather than
    // temporaries in the co_await expression, which GCC 12 may destroy twice.
    auto read = [provider, guidance, response = std::move(response)]() -> Reading {
        try {
            return AltTextService::readAnswer(provider, guidance, response);
        } catch (...) {
            return std::current_exception();
        }
    };
    // The lambda catches every exception and returns it in the variant. A failure in readAnswer
    // therefore crosses back from the pool thread and is rethrown below, on the coroutine's side.
    // The response was moved into the lambda, so the reading owns it.
    QFuture<Reading> reading = QtConcurrent::run(readers, std::move(read));
    Reading result = co_await reading;
    // A stop requested during the reading discards the finished result, errors included.
    if (stop.stop_requested())
        throw CancellationError();
    if (const auto* error = std::get_if<std::exception_ptr>(&result))
        std::rethrow_exception(*error);
    co_return std::move(std::get<ImageDescription>(result));
}

} // namespace

AltTextService::Endpoints AltTextService::Endpoints::production()
{
    // value_or gives an empty URL to any provider whose endpoint() has no value.
    return {Provider(Provider::openAI).endpoint().value_or(QUrl()),
        Provider(Provider::openRouter).endpoint().value_or(QUrl()),
        Provider(Provider::anthropic).endpoint().value_or(QUrl())};
}

QUrl AltTextService::Endpoints::of(Provider provider) const
{
    // localQwen maps to an empty URL, and describe refuses local providers before that URL could
    // be used.
    switch (provider.value()) {
    case Provider::openAI:
        return openAI;
    case Provider::openRouter:
        return openRouter;
    case Provider::anthropic:
        return anthropic;
    case Provider::localQwen:
        return {};
    }
    // Reached only for a value outside the four cases listed.
    return {};
}

// Only the session's address is kept, so the session must outlive every task this service starts.
// A null pool is replaced by Qt's global pool here, so m_readers is never null.
AltTextService::AltTextService(
    QNetworkAccessManager& session, Endpoints endpoints, std::chrono::milliseconds timeout, QThreadPool* readers)
    : m_session(&session)
    , m_readers(readers ? readers : QThreadPool::globalInstance())
    , m_endpoints(std::move(endpoints))
    , m_timeout(timeout)
{ }

QCoro::Task<ImageDescription> AltTextService::generateDescription(QByteArray image, QString context, Provider provider,
    QString model, QString key, DescriptionGuidance guidance, std::stop_token stop) const
{
    // Every argument goes to describe by value, so the returned task holds no reference to this
    // service.
    return describe(m_session, m_readers, m_endpoints.of(provider), m_timeout, std::move(image), std::move(context),
        provider, std::move(model), std::move(key), guidance, std::move(stop));
}

QCoro::Task<QString> AltTextService::generate(
    QByteArray image, QString context, Provider provider, QString model, QString key, std::stop_token stop) const
{
    // Automatic guidance sends parse down its lenient path, which always returns an empty
    // explanation, so keeping only altText loses nothing.
    auto task = generateDescription(std::move(image), std::move(context), provider, std::move(model), std::move(key),
        DescriptionGuidance(ImagePurpose::automatic, false), std::move(stop));
    co_return (co_await std::move(task)).altText;
}

AltTextService::Request AltTextService::makeRequest(const QUrl& endpoint, Provider provider, const QString& model,
    const QString& key, const DescriptionGuidance& guidance, QStringView context, const QByteArray& image)
{
    // makeRequest is public, so it repeats the key check itself for callers that don't go through
    // describe.
    if (Text::hasControlCharacter(key))
        throw PictoquillError::message(badKey(provider));
    Request result;
    result.request.setUrl(endpoint);
    // Anthropic takes the key in its own header, together with a version header. Every other
    // provider takes it as a Bearer token.
    if (provider == Provider::anthropic) {
        result.request.setRawHeader("x-api-key", key.toUtf8());
        result.request.setRawHeader("anthropic-version", "2023-06-01");
    } else {
        result.request.setRawHeader("Authorization", "Bearer " + key.toUtf8());
    }
    result.request.setRawHeader("Content-Type", "application/json");
    // Only OpenRouter gets the X-Title header.
    if (provider == Provider::openRouter)
        result.request.setRawHeader("X-Title", "Pictoquill");

    const QString system = guidance.instructions();
    const QString user = guidance.prompt(context);
    // The system text and the user text both come from the same guidance, so the answer format the
    // instructions ask for matches what guidance.parse expects later.
    result.body = provider == Provider::anthropic ? messagesBody(model, system, user, image)
                                                  : chatBody(provider, model, system, user, image);
    return result;
}

ImageDescription AltTextService::readAnswer(
    Provider provider, const DescriptionGuidance& guidance, const HttpResponse& response)
{
    // A status of zero or below has no sentence of its own and gets the generic invalid-response
    // message.
    if (response.status <= 0)
        throw PictoquillError::message(QStringLiteral("The provider returned an invalid response. Try again."));
    // Any status outside 200–299 goes to statusSentence. This includes a 3xx, since describe turns
    // off redirects, and such a status falls to the generic HTTP sentence.
    if (response.status < 200 || response.status > 299)
        throw PictoquillError::message(statusSentence(provider, response.status));

    const QString text = provider == Provider::anthropic ? anthropicText(response.body) : chatText(response.body);
    // normalize runs before the emptiness check, so an answer of only quotation marks and spaces
    // counts as empty.
    const QString cleaned = normalize(text);
    if (cleaned.isEmpty())
        throw PictoquillError::message(
            QStringLiteral("The provider returned an empty description. Try another vision model."));
    return guidance.parse(cleaned);
}

QString AltTextService::instructions()
{
    return DescriptionGuidance(ImagePurpose::automatic, false).instructions();
}

QString AltTextService::normalize(QStringView text)
{
    // Each pair is an opening and a closing mark: straight marks pair with themselves, and curly
    // marks with their closing forms.
    static constexpr std::pair<char16_t, char16_t> pairs[] = {
        {u'"', u'"'},
        {u'\u201C', u'\u201D'},
        {u'\'', u'\''},
        {u'\u2018', u'\u2019'},
    };
    // Peeling narrows a view: each layer costs the same whatever the text's length, so a text
    // of nothing but quotation marks is cleaned in one pass over it.
    QStringView rest = text.trimmed();
    // Example: the text “Hi” surrounded by spaces trims to “Hi”, then peels to Hi, and stops
    // because H and i match no pair. A lone quotation mark stays, because both ends must match and
    // the size must be at least two.
    while (rest.size() >= 2) {
        const auto pair = std::find_if(std::begin(pairs), std::end(pairs), [rest](const auto& marks) {
            return Text::startsWithCharacter(rest, marks.first) && Text::endsWithCharacter(rest, marks.second);
        });
        // Ends that belong to different pairs, such as a straight opening mark and a curly closing
        // mark, stop the peeling here.
        if (pair == std::end(pairs))
            break;
        // Two distinct characters, each one code unit: nothing joins either to the rest.
        rest = rest.sliced(1, rest.size() - 2).trimmed();
    }
    return rest.toString();
}

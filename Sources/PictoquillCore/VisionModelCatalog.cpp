/*
 * Fetches the OpenRouter model listing and reduces it to the models that take images and answer
 * with text only. fetchOpenRouter sends one GET to listingURL(), refuses a non-2xx or oversized
 * answer with refreshFailedMessage, and hands the body to parseOpenRouter. That decodes the JSON
 * in one streaming pass through Decoder, which keeps a single Entry per model. It then filters the
 * entries with isImageToText, orders them newest first with ties broken by identifier, and throws
 * noModelsMessage when nothing is left. Decoding failures leave as JSONDecodingError with a coding
 * path such as data[3].architecture.input_modalities.
 */
#include "VisionModelCatalog.h"

#include "BuildSettings.h"
#include "JSONDecodingError.h"
#include "NetworkSession.h"
#include "PictoquillError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

// Thrown by fetchOpenRouter when the answer's status is outside 200–299 or its body passed
// maximumListingBytes.
const QString VisionModelCatalog::refreshFailedMessage
    = QStringLiteral("Couldn\u2019t refresh models. You can still use the listed models or a custom ID.");
// Thrown by parseOpenRouter when no entry survives filtering, which includes a well-formed listing
// whose data array is empty.
const QString VisionModelCatalog::noModelsMessage
    = QStringLiteral("No image-capable models were returned. Try refreshing again later.");

namespace {

using nlohmann::json;
using Kind = JSONDecodingError::Kind;

// The nesting limit of the platform JSON readers.
constexpr int maximumDepth = 512;

// What filtering needs of an entry; the modality lists themselves are not kept.
struct Entry
{
    QString id;
    QString name;
    // Keeps 0 only until created is read; a model without it is refused, so every kept entry
    // carries the listing's value.
    qint64 created = 0;
    // Set by any "image" element of input_modalities, and cleared whenever a new architecture
    // object or input_modalities array opens, so a repeated member replaces the earlier one.
    bool takesImages = false;
    // Number of elements in the last output_modalities array, set when that array closes.
    qsizetype outputCount = 0;
    // Together with an outputCount of 1, true exactly when output_modalities is ["text"].
    bool outputsText = false;
};

// Decodes the listing as it is parsed, the way a strict decoder does: every listed member required
// and of its type, other members skipped without being built. Memory follows what is kept, and
// time the length of the input, whatever the input is.
class Decoder final : public nlohmann::json_sax<json>
{
public:
    static std::vector<Entry> decode(const QByteArray& data)
    {
        Decoder decoder;
        // The handlers throw instead of returning false, so every failure leaves through this call
        // as JSONDecodingError.
        json::sax_parse(data.cbegin(), data.cend(), &decoder);
        // Only closing the top-level object sets m_finished, so a parse that returns without
        // reaching that point is refused without a path.
        if (!decoder.m_finished)
            throw JSONDecodingError(Kind::incorrectFormat, QString());
        return std::move(decoder.m_entries);
    }

    bool null() override { return scalar(Value::null); }
    bool boolean(bool) override { return scalar(Value::other); }
    bool number_integer(number_integer_t value) override { return integer(value); }
    bool number_unsigned(number_unsigned_t value) override
    {
        // An unsigned value above qint64's range counts as another type: it is an incorrect format
        // in created and skipped anywhere nothing is read.
        if (value <= number_unsigned_t(std::numeric_limits<qint64>::max()))
            return integer(qint64(value));
        return scalar(Value::other);
    }
    bool number_float(number_float_t value, const string_t&) override
    {
        // Accepted as an integer only when it is exactly one (2^63 itself is out of range).
        constexpr double limit = 9223372036854775808.0;
        // Example: 1700000000.0 becomes the integer 1700000000, while 1.5, infinities, NaN and
        // 2^63 fall to Value::other.
        if (std::isfinite(value) && std::trunc(value) == value && value >= -limit && value < limit)
            return integer(qint64(value));
        return scalar(Value::other);
    }
    bool string(string_t& value) override
    {
        // The parser has already refused ill-formed UTF-8 and unpaired surrogates.
        m_string = &value;
        const bool result = scalar(Value::string);
        m_string = nullptr;
        return result;
    }
    bool binary(binary_t&) override { return scalar(Value::other); }

    bool start_object(std::size_t) override { return open(Value::object); }
    bool start_array(std::size_t) override { return open(Value::array); }
    bool key(string_t& name) override
    {
        // Only objects receive keys; the frame remembers which known member is being read, and
        // Field::unknown for all others, so expected() can choose the value's type.
        m_frames.back().key = fieldNamed(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override
    {
        // Any syntax error ends decoding without a coding path.
        throw JSONDecodingError(Kind::incorrectFormat, QString());
    }

private:
    enum class Value { null, string, integer, object, array, other };
    // The enumerator values index bits of Frame::seen through bit(), so there must be fewer of
    // them than unsigned has bits.
    enum class Field { unknown, data, id, name, created, architecture, inputModalities, outputModalities };
    // A skipped frame is a container whose content is not read; everything nested inside it is
    // skipped as well.
    enum class Place { catalog, data, model, architecture, inputModalities, outputModalities, skipped };

    struct Frame
    {
        Place place;
        Field key = Field::unknown; // the member being read, in an object
        qsizetype count = 0; // elements so far, in an array
        unsigned seen = 0; // required members read, in an object
    };

    static Field fieldNamed(const string_t& name)
    {
        // Member names are matched exactly and case-sensitively; only these seven are ever read.
        static const std::pair<const char*, Field> fields[] = {{"data", Field::data}, {"id", Field::id},
            {"name", Field::name}, {"created", Field::created}, {"architecture", Field::architecture},
            {"input_modalities", Field::inputModalities}, {"output_modalities", Field::outputModalities}};
        for (const auto& [text, field] : fields) {
            if (name == text)
                return field;
        }
        return Field::unknown;
    }

    static unsigned bit(Field field) { return 1u << unsigned(field); }

    // Valid only while the stack reaches below the data array: m_frames[0] is the catalog and
    // m_frames[1] the data array, whose count is the index of the model being read, so the third
    // model gives data[2].
    QString modelPath() const { return QStringLiteral("data[%1]").arg(m_frames[1].count); }

    // Where the value that is starting now belongs, as a coding path.
    QString valuePath() const
    {
        const Frame& frame = m_frames.back();
        switch (frame.place) {
        case Place::catalog:
            return QStringLiteral("data");
        case Place::data:
            return QStringLiteral("data[%1]").arg(frame.count);
        case Place::model:
            return modelPath() + u'.' + fieldName(frame.key);
        case Place::architecture:
            return modelPath() + QStringLiteral(".architecture.") + fieldName(frame.key);
        case Place::inputModalities:
        case Place::outputModalities:
            return modelPath() + QStringLiteral(".architecture.")
                + fieldName(frame.place == Place::inputModalities ? Field::inputModalities : Field::outputModalities)
                + QStringLiteral("[%1]").arg(frame.count);
        case Place::skipped:
            break;
        }
        return QString();
    }

    static QString fieldName(Field field)
    {
        switch (field) {
        case Field::data:
            return QStringLiteral("data");
        case Field::id:
            return QStringLiteral("id");
        case Field::name:
            return QStringLiteral("name");
        case Field::created:
            return QStringLiteral("created");
        case Field::architecture:
            return QStringLiteral("architecture");
        case Field::inputModalities:
            return QStringLiteral("input_modalities");
        case Field::outputModalities:
            return QStringLiteral("output_modalities");
        case Field::unknown:
            break;
        }
        return QString();
    }

    // The type the value starting now must have; none when it is skipped.
    std::optional<Value> expected() const
    {
        // An empty stack means the top-level value, which must be an object.
        if (m_frames.empty())
            return Value::object;
        const Frame& frame = m_frames.back();
        switch (frame.place) {
        case Place::catalog:
            // The catalog reads only its data member; any other member, of any type, is skipped.
            return frame.key == Field::data ? std::optional(Value::array) : std::nullopt;
        case Place::data:
            return Value::object;
        case Place::model:
            switch (frame.key) {
            case Field::id:
            case Field::name:
                return Value::string;
            case Field::created:
                return Value::integer;
            case Field::architecture:
                return Value::object;
            default:
                return std::nullopt;
            }
        case Place::architecture:
            return frame.key == Field::inputModalities || frame.key == Field::outputModalities
                ? std::optional(Value::array)
                : std::nullopt;
        case Place::inputModalities:
        case Place::outputModalities:
            return Value::string;
        case Place::skipped:
            break;
        }
        return std::nullopt;
    }

    // Checks the value that starts now against its place; false when it is to be skipped.
    bool accept(Value value)
    {
        const std::optional<Value> wanted = expected();
        if (!wanted)
            return false;
        if (value == *wanted)
            return true;
        // A null member is a missing one; elsewhere null is just the wrong type.
        const bool member = !m_frames.empty() && m_frames.back().place != Place::data
            && m_frames.back().place != Place::inputModalities && m_frames.back().place != Place::outputModalities;
        // Example: "id": null inside the first model is reported as missing at data[0].id, while a
        // null element of data or of a modality array is an incorrect format.
        if (value == Value::null && member)
            throw JSONDecodingError(Kind::missing, valuePath());
        // A wrong type at the top level has no path; elsewhere the path names the place, such as
        // data[1].created.
        throw JSONDecodingError(Kind::incorrectFormat, m_frames.empty() ? QString() : valuePath());
    }

    bool integer(qint64 value)
    {
        if (!accept(Value::integer))
            return advance();
        // Only a model's created member expects an integer, so an accepted one is always the
        // creation time.
        m_entry.created = value;
        m_frames.back().seen |= bit(Field::created);
        return advance();
    }

    bool scalar(Value value)
    {
        // Inside a skipped container nothing is checked or counted.
        if (!m_frames.empty() && m_frames.back().place == Place::skipped)
            return true;
        if (!accept(value))
            return advance();
        Frame& frame = m_frames.back();
        // At model level only id and name expect a string, so an accepted string is one of those
        // two.
        if (frame.place == Place::model) {
            (frame.key == Field::id ? m_entry.id : m_entry.name)
                = QString::fromUtf8(m_string->data(), qsizetype(m_string->size()));
            frame.seen |= bit(frame.key);
        } else if (frame.place == Place::inputModalities) {
            // Any exact "image" element sets the flag; the comparison is case-sensitive, so
            // "Image" does not.
            m_entry.takesImages = m_entry.takesImages || *m_string == "image";
        } else if (frame.place == Place::outputModalities) {
            // Every string after the first overwrites the result with false, so ["text"] leaves
            // true, while ["image","text"] leaves false.
            m_entry.outputsText = frame.count == 0 && *m_string == "text";
        }
        return advance();
    }

    // One value of the current container has been read.
    bool advance()
    {
        // Counts the value in its enclosing container; for the data array this count is the index
        // that modelPath() reports next.
        if (!m_frames.empty())
            ++m_frames.back().count;
        return true;
    }

    bool open(Value value)
    {
        // Skipped containers count toward the limit too, so nesting deeper than 512 containers
        // fails however much of it would have been skipped.
        if (int(m_frames.size()) >= maximumDepth)
            throw JSONDecodingError(Kind::incorrectFormat, QString());
        if (!m_frames.empty() && m_frames.back().place == Place::skipped) {
            m_frames.push_back({Place::skipped});
            return true;
        }
        // A container in a member that nothing reads is skipped whole; when it closes, close()
        // still counts it in its parent.
        if (!accept(value)) {
            m_frames.push_back({Place::skipped});
            return true;
        }
        if (m_frames.empty()) {
            m_frames.push_back({Place::catalog});
            return true;
        }
        Frame& parent = m_frames.back();
        switch (parent.place) {
        case Place::catalog:
            // A repeated member replaces the earlier one.
            m_entries.clear();
            parent.seen |= bit(Field::data);
            m_frames.push_back({Place::data});
            break;
        case Place::data:
            // Each element of data starts a fresh Entry, so nothing carries over from the previous
            // model.
            m_entry = Entry();
            m_frames.push_back({Place::model});
            break;
        case Place::model:
            parent.seen |= bit(Field::architecture);
            // A repeated architecture member discards the modality results of the earlier one.
            m_entry.takesImages = false;
            m_entry.outputCount = 0;
            m_entry.outputsText = false;
            m_frames.push_back({Place::architecture});
            break;
        case Place::architecture:
            // parent.key is one of the two modality fields here, because expected() accepts an
            // array in an architecture object only for those.
            parent.seen |= bit(parent.key);
            if (parent.key == Field::inputModalities) {
                m_entry.takesImages = false;
                m_frames.push_back({Place::inputModalities});
            } else {
                m_entry.outputsText = false;
                m_frames.push_back({Place::outputModalities});
            }
            break;
        default:
            break;
        }
        return true;
    }

    bool close()
    {
        // Copied because pop_back destroys the frame.
        const Frame frame = m_frames.back();
        m_frames.pop_back();
        switch (frame.place) {
        case Place::catalog:
            // Closing the top-level object with data read is what lets decode() succeed.
            requireAll(frame, {Field::data}, QString());
            m_finished = true;
            break;
        case Place::model:
            // modelPath() still names this model, because the data frame's count advances only
            // after the entry is stored.
            requireAll(frame, {Field::id, Field::name, Field::created, Field::architecture}, modelPath());
            m_entries.push_back(std::move(m_entry));
            break;
        case Place::architecture:
            requireAll(frame, {Field::inputModalities, Field::outputModalities},
                modelPath() + QStringLiteral(".architecture"));
            break;
        case Place::outputModalities:
            // Every element has been checked to be a string, so this is the count of modality
            // strings.
            m_entry.outputCount = frame.count;
            break;
        default:
            break;
        }
        // Counts the closed container in its parent; once the catalog closes, the stack is empty
        // and nothing is counted.
        return advance();
    }

    static void requireAll(const Frame& frame, std::initializer_list<Field> fields, const QString& path)
    {
        for (Field field : fields) {
            // Reports the first missing field in the listed order; with an empty path the field
            // name stands alone, as for data.
            if (!(frame.seen & bit(field)))
                throw JSONDecodingError(
                    Kind::missing, path.isEmpty() ? fieldName(field) : path + u'.' + fieldName(field));
        }
    }

    std::vector<Frame> m_frames;
    std::vector<Entry> m_entries;
    Entry m_entry;
    const string_t* m_string = nullptr;
    bool m_finished = false;
};

bool isImageToText(const Entry& entry)
{
    // Example: outputs ["text","image"] fail because outputCount is 2, and an id containing
    // ":batch" is dropped even when its modalities match.
    return entry.takesImages && entry.outputCount == 1 && entry.outputsText
        && !entry.id.contains(QStringLiteral(":batch"));
}

// Ascending order of Unicode scalar values. UTF-16 code unit order differs from it only where a
// surrogate meets a unit from U+E000 on, so surrogates are ranked above every other unit.
bool scalarLess(const QString& a, const QString& b)
{
    // Example: U+1F600 begins with the unit D83D, which ranks as 1D83D and so sorts after U+FF01,
    // whereas plain UTF-16 order would put it first.
    const auto rank
        = [](QChar unit) { return unit.isSurrogate() ? char32_t(unit.unicode()) + 0x10000 : char32_t(unit.unicode()); };
    const qsizetype length = std::min(a.size(), b.size());
    for (qsizetype at = 0; at < length; ++at) {
        if (a[at] != b[at])
            return rank(a[at]) < rank(b[at]);
    }
    // With equal prefixes the shorter string sorts first.
    return a.size() < b.size();
}

} // namespace

// The session is held by pointer and not owned, so it must outlive every task that fetchOpenRouter
// starts.
VisionModelCatalog::VisionModelCatalog(QNetworkAccessManager& session, QUrl baseURL, std::chrono::milliseconds timeout)
    : m_session(&session)
    , m_baseURL(std::move(baseURL))
    , m_timeout(timeout)
{ }

QUrl VisionModelCatalog::defaultBaseURL()
{
    return QUrl(QString::fromUtf8(BuildSettings::openRouterBaseURL));
}

QUrl VisionModelCatalog::listingURL() const
{
    QUrl url = m_baseURL;
    QString path = url.path();
    while (path.endsWith(u'/'))
        path.chop(1);
    url.setPath(path + QStringLiteral("/api/v1/models"));
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

QCoro::Task<QList<VisionModel>> VisionModelCatalog::fetchOpenRouter(std::stop_token stop) const
{
    // Everything the task needs is taken before its first suspension: the task may outlive
    // this value.
    QNetworkAccessManager& session = *m_session;
    const QNetworkRequest request(listingURL());
    HttpRequestOptions options;
    options.timeout = m_timeout;
    // No key travels with this request, so redirects are followed as a browser would (never
    // from HTTPS to HTTP).
    options.followRedirects = true;
    options.maximumBodyBytes = maximumListingBytes;

    // Transport failures and cancellation leave as the exceptions that sendHttpRequest throws;
    // only an HTTP answer reaches the check below.
    const HttpResponse response = co_await sendHttpRequest(session, request, "GET", {}, options, std::move(stop));
    if (response.status < 200 || response.status > 299 || response.bodyTooLarge)
        throw PictoquillError::message(refreshFailedMessage);
    // JSONDecodingError and noModelsMessage from parsing reach the caller unchanged.
    co_return parseOpenRouter(response.body);
}

QList<VisionModel> VisionModelCatalog::parseOpenRouter(const QByteArray& data)
{
    std::vector<Entry> entries = Decoder::decode(data);
    // Filtering runs before sorting, so only kept entries are ordered.
    std::erase_if(entries, [](const Entry& entry) { return !isImageToText(entry); });
    // Example: created 200 sorts before 100, and at equal created "a/x" sorts before "b/y";
    // stable_sort keeps listing order for entries with the same created and id.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.created != b.created)
            return a.created > b.created;
        return scalarLess(a.id, b.id);
    });
    if (entries.empty())
        throw PictoquillError::message(noModelsMessage);

    QList<VisionModel> models;
    models.reserve(qsizetype(entries.size()));
    // Only id and name go into VisionModel; the entries are moved from because they are discarded
    // afterwards.
    for (Entry& entry : entries)
        models.append(VisionModel {std::move(entry.id), std::move(entry.name)});
    return models;
}

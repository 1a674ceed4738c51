#include "VisionModelCatalog.h"

#include "BuildSettings.h"
#include "JSONDecodingError.h"
#include "NetworkSession.h"
#include "PictoquillError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

const QString VisionModelCatalog::refreshFailedMessage
    = QStringLiteral("Couldn\u2019t refresh models. You can still use the listed models or a custom ID.");
const QString VisionModelCatalog::noModelsMessage
    = QStringLiteral("No image-capable models were returned. Try refreshing again later.");

namespace {

using nlohmann::json;
using Kind = JSONDecodingError::Kind;

// The nesting limit of the platform JSON readers; deeper input is refused before it is built.
constexpr int maximumDepth = 512;

struct Entry
{
    QString id;
    QString name;
    qint64 created = 0;
    QStringList inputModalities;
    QStringList outputModalities;
};

// Reads the listing the way a strict decoder does: every listed member required, of its type.
class Decoder
{
public:
    static std::vector<Entry> decode(const QByteArray& data)
    {
        json root;
        try {
            root = json::parse(data.cbegin(), data.cend(), [](int depth, json::parse_event_t, json&) {
                if (depth > maximumDepth)
                    throw JSONDecodingError(Kind::incorrectFormat, QString());
                return true;
            });
        } catch (const json::exception&) {
            throw JSONDecodingError(Kind::incorrectFormat, QString());
        }

        const json& list = array(member(root, "data", QString()), QStringLiteral("data"));
        std::vector<Entry> entries;
        entries.reserve(list.size());
        for (std::size_t index = 0; index < list.size(); ++index) {
            const QString path = QStringLiteral("data[%1]").arg(index);
            const json& model = object(list[index], path);
            Entry entry;
            entry.id = string(member(model, "id", path), path + QStringLiteral(".id"));
            entry.name = string(member(model, "name", path), path + QStringLiteral(".name"));
            entry.created = integer(member(model, "created", path), path + QStringLiteral(".created"));
            const QString architecturePath = path + QStringLiteral(".architecture");
            const json& architecture = object(member(model, "architecture", path), architecturePath);
            entry.inputModalities = strings(member(architecture, "input_modalities", architecturePath),
                architecturePath + QStringLiteral(".input_modalities"));
            entry.outputModalities = strings(member(architecture, "output_modalities", architecturePath),
                architecturePath + QStringLiteral(".output_modalities"));
            entries.push_back(std::move(entry));
        }
        return entries;
    }

private:
    static const json& object(const json& value, const QString& path)
    {
        if (!value.is_object())
            throw JSONDecodingError(Kind::incorrectFormat, path);
        return value;
    }

    static const json& array(const json& value, const QString& path)
    {
        if (!value.is_array())
            throw JSONDecodingError(Kind::incorrectFormat, path);
        return value;
    }

    // A missing member and a null one are both "missing", as for a non-optional field.
    static const json& member(const json& parent, const char* key, const QString& path)
    {
        const json& container = object(parent, path);
        const auto found = container.find(key);
        const QString memberPath = path.isEmpty() ? QString::fromLatin1(key) : path + u'.' + QLatin1String(key);
        if (found == container.end() || found->is_null())
            throw JSONDecodingError(Kind::missing, memberPath);
        return *found;
    }

    static QString string(const json& value, const QString& path)
    {
        if (!value.is_string())
            throw JSONDecodingError(Kind::incorrectFormat, path);
        // The parser has already refused ill-formed UTF-8 and unpaired surrogates.
        const std::string& text = value.get_ref<const std::string&>();
        return QString::fromUtf8(text.data(), qsizetype(text.size()));
    }

    static QStringList strings(const json& value, const QString& path)
    {
        const json& list = array(value, path);
        QStringList result;
        result.reserve(qsizetype(list.size()));
        for (std::size_t index = 0; index < list.size(); ++index)
            result.append(string(list[index], path + QStringLiteral("[%1]").arg(index)));
        return result;
    }

    // A 64-bit signed integer; a number written with a fraction or exponent is accepted only
    // when it is exactly such an integer.
    static qint64 integer(const json& value, const QString& path)
    {
        if (value.is_number_integer() && !value.is_number_unsigned())
            return value.get<std::int64_t>();
        if (value.is_number_unsigned()) {
            const auto unsignedValue = value.get<std::uint64_t>();
            if (unsignedValue <= std::uint64_t(std::numeric_limits<qint64>::max()))
                return qint64(unsignedValue);
        } else if (value.is_number_float()) {
            const double number = value.get<double>();
            // 2^63 itself is out of range; every double below it in magnitude converts exactly.
            constexpr double limit = 9223372036854775808.0;
            if (std::isfinite(number) && std::trunc(number) == number && number >= -limit && number < limit)
                return qint64(number);
        }
        throw JSONDecodingError(Kind::incorrectFormat, path);
    }
};

bool isImageToText(const Entry& entry)
{
    return entry.inputModalities.contains(QStringLiteral("image"))
        && entry.outputModalities == QStringList {QStringLiteral("text")}
    && !entry.id.contains(QStringLiteral(":batch"));
}

// Ascending order of Unicode scalar values. UTF-16 code unit order differs from it only where a
// surrogate meets a unit from U+E000 on, so surrogates are ranked above every other unit.
bool scalarLess(const QString& a, const QString& b)
{
    const auto rank
        = [](QChar unit) { return unit.isSurrogate() ? char32_t(unit.unicode()) + 0x10000 : char32_t(unit.unicode()); };
    const qsizetype length = std::min(a.size(), b.size());
    for (qsizetype at = 0; at < length; ++at) {
        if (a[at] != b[at])
            return rank(a[at]) < rank(b[at]);
    }
    return a.size() < b.size();
}

} // namespace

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

    const HttpResponse response = co_await sendHttpRequest(session, request, "GET", {}, options, std::move(stop));
    if (response.status < 200 || response.status > 299 || response.bodyTooLarge)
        throw PictoquillError::message(refreshFailedMessage);
    co_return parseOpenRouter(response.body);
}

QList<VisionModel> VisionModelCatalog::parseOpenRouter(const QByteArray& data)
{
    std::vector<Entry> entries = Decoder::decode(data);
    std::erase_if(entries, [](const Entry& entry) { return !isImageToText(entry); });
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.created != b.created)
            return a.created > b.created;
        return scalarLess(a.id, b.id);
    });
    if (entries.empty())
        throw PictoquillError::message(noModelsMessage);

    QList<VisionModel> models;
    models.reserve(qsizetype(entries.size()));
    for (Entry& entry : entries)
        models.append(VisionModel {std::move(entry.id), std::move(entry.name)});
    return models;
}

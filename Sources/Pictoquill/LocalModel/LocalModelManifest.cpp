#include "LocalModelManifest.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>

namespace {

using Json = nlohmann::json;
using Kind = ManifestDecodingError::Kind;

const Json& member(const Json& object, const char* key, const QString& path)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        throw ManifestDecodingError(Kind::Missing, path);
    return *found;
}

QString string(const Json& object, const char* key, const QString& parent)
{
    const QString path = parent.isEmpty() ? QString::fromLatin1(key) : parent + u'.' + QString::fromLatin1(key);
    const Json& value = member(object, key, path);
    if (!value.is_string())
        throw ManifestDecodingError(Kind::WrongFormat, path);
    return QString::fromStdString(value.get<std::string>());
}

qint64 signed64(const Json& object, const char* key, const QString& parent)
{
    const QString path = parent + u'.' + QString::fromLatin1(key);
    const Json& value = member(object, key, path);
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
            throw ManifestDecodingError(Kind::WrongFormat, path);
        return qint64(value.get<std::uint64_t>());
    }
    if (!value.is_number_integer())
        throw ManifestDecodingError(Kind::WrongFormat, path);
    return value.get<std::int64_t>();
}

QByteArray readSource(const QString& path)
{
    QFile file(path);
    errno = 0;
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(errno != 0 ? errno : EIO, path);
    QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FileError(EIO, path);
    return content;
}

} // namespace

ManifestDecodingError::ManifestDecodingError(Kind kind, QString codingPath)
    : DescribedError(kind == Kind::Missing
            ? QStringLiteral("The data couldn’t be read because it is missing.")
            : QStringLiteral("The data couldn’t be read because it isn’t in the correct format."))
    , m_kind(kind)
    , m_codingPath(std::move(codingPath))
{ }

QStringList LocalModelManifest::standardSources()
{
    // This file is Sources/Pictoquill/LocalModel/LocalModelManifest.cpp: the tree's root is four levels up.
    const std::filesystem::path root
        = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
    const std::filesystem::path copy = root / "Resources" / "LocalModelManifest.json";
    return {QStringLiteral(":/LocalModelManifest.json"), QString::fromStdString(copy.string())};
}

LocalModelManifest LocalModelManifest::read(const QStringList& sources)
{
    for (const QString& source : sources) {
        if (QFile::exists(source))
            return decode(readSource(source));
    }
    throw FileError(ENOENT, sources.isEmpty() ? QString() : sources.last());
}

LocalModelManifest LocalModelManifest::decode(const QByteArray& json)
{
    const Json root = Json::parse(json.begin(), json.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object())
        throw ManifestDecodingError(Kind::WrongFormat, QString());

    LocalModelManifest manifest;
    manifest.id = string(root, "id", QString());
    manifest.revision = string(root, "revision", QString());
    const Json& files = member(root, "files", QStringLiteral("files"));
    if (!files.is_array())
        throw ManifestDecodingError(Kind::WrongFormat, QStringLiteral("files"));
    for (std::size_t index = 0; index < files.size(); ++index) {
        const QString path = QStringLiteral("files[%1]").arg(index);
        const Json& entry = files[index];
        if (!entry.is_object())
            throw ManifestDecodingError(entry.is_null() ? Kind::Missing : Kind::WrongFormat, path);
        File file;
        file.name = string(entry, "name", path);
        file.size = signed64(entry, "size", path);
        file.sha256 = string(entry, "sha256", path);
        manifest.files.append(std::move(file));
    }
    return manifest;
}

QByteArray LocalModelManifest::encode() const
{
    nlohmann::ordered_json root;
    root["id"] = id.toStdString();
    root["revision"] = revision.toStdString();
    root["files"] = nlohmann::ordered_json::array();
    for (const File& file : files) {
        nlohmann::ordered_json entry;
        entry["name"] = file.name.toStdString();
        entry["size"] = file.size;
        entry["sha256"] = file.sha256.toStdString();
        root["files"].push_back(std::move(entry));
    }
    return QByteArray::fromStdString(root.dump(2) + '\n');
}

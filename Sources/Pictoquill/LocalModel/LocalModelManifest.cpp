/*
 * Reads the model manifest from the first existing source, decodes its JSON strictly into an id, a
 * revision and a list of files, and writes it back in the same shape. decode() first runs the
 * depth-bounded parse, then reads each member through small helpers. Each helper throws
 * ManifestDecodingError with a coding path such as "files[2].size". The pinned form adds a commit
 * check on the revision and checkPinned() for each file. encode() writes the keys in a fixed order
 * and leaves out "digest" for SHA-256, so its output decodes to an equal manifest.
 */
#include "LocalModelManifest.h"

#include "BoundedJson.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>

namespace {

using Json = nlohmann::json;
using Kind = ManifestDecodingError::Kind;

// An explicit JSON null counts as absent, so "name": null reports Missing rather than WrongFormat.
const Json& member(const Json& object, const char* key, const QString& path)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        throw ManifestDecodingError(Kind::Missing, path);
    return *found;
}

QString string(const Json& object, const char* key, const QString& parent)
{
    // Top-level keys get a bare path such as "id"; keys in an entry get "files[0].name".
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
    // The library keeps non-negative integers as unsigned, so values above the qint64 maximum,
    // such as 2^63, are refused instead of wrapping; floats such as 1.5 fail the integer check
    // below.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
            throw ManifestDecodingError(Kind::WrongFormat, path);
        return qint64(value.get<std::uint64_t>());
    }
    if (!value.is_number_integer())
        throw ManifestDecodingError(Kind::WrongFormat, path);
    return value.get<std::int64_t>();
}

// Upper-case digits are refused, and the length must match exactly.
bool isLowerHex(const QString& text, qsizetype length)
{
    return text.size() == length && std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
    });
}

const char* digestName(ModelFileDigest::Kind kind)
{
    return kind == ModelFileDigest::Kind::gitBlobSHA1 ? "git-blob-sha1" : "sha256";
}

qsizetype digestLength(ModelFileDigest::Kind kind)
{
    return kind == ModelFileDigest::Kind::gitBlobSHA1 ? 40 : 64;
}

ModelFileDigest::Kind digestKind(const Json& entry, const QString& parent)
{
    const auto found = entry.find("digest");
    // An absent key means SHA-256; a null is Missing, and any other non-string or unknown name is
    // WrongFormat.
    if (found == entry.end())
        return ModelFileDigest::Kind::sha256;
    const QString path = parent + QStringLiteral(".digest");
    if (!found->is_string())
        throw ManifestDecodingError(found->is_null() ? Kind::Missing : Kind::WrongFormat, path);
    for (const auto kind : {ModelFileDigest::Kind::sha256, ModelFileDigest::Kind::gitBlobSHA1}) {
        if (found->get_ref<const std::string&>() == digestName(kind))
            return kind;
    }
    throw ManifestDecodingError(Kind::WrongFormat, path);
}

// What a pinned manifest must hold beyond the shape: the hub's answer was checked the same way
// when it was pinned, so a file that fails here was changed since.
void checkPinned(const LocalModelManifest::File& file, const QString& path)
{
    if (!LocalModelManifest::isSafeFileName(file.name))
        throw ManifestDecodingError(Kind::WrongFormat, path + QStringLiteral(".name"));
    // Shards may hold up to 2^36 bytes (64 GiB) and other files up to 2^30 (1 GiB); for example, a
    // 2 GiB non-shard file or a size of 0 is refused.
    const qint64 maximum = LocalModelManifest::isShardName(file.name) ? LocalModelManifest::maximumShardSize
                                                                      : LocalModelManifest::maximumOtherFileSize;
    if (file.size < 1 || file.size > maximum)
        throw ManifestDecodingError(Kind::WrongFormat, path + QStringLiteral(".size"));
    // The length follows the kind: 40 digits for a git blob id, 64 for SHA-256.
    if (!isLowerHex(file.sha256, digestLength(file.digest)))
        throw ManifestDecodingError(Kind::WrongFormat, path + QStringLiteral(".sha256"));
}

QByteArray readSource(const QString& path)
{
    QFile file(path);
    // Cleared so that a stale errno is never reported; EIO stands in when open fails without
    // setting it.
    errno = 0;
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(errno != 0 ? errno : EIO, path);
    QByteArray content = file.readAll();
    // A read error after a successful open has no errno of its own, so it is reported as EIO.
    if (file.error() != QFileDevice::NoError)
        throw FileError(EIO, path);
    return content;
}

} // namespace

// The user-facing sentence depends only on the kind; the coding path is kept apart for callers.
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
    // The resource comes first, so the tree copy is read only where the resource is absent.
    return {QStringLiteral(":/LocalModelManifest.json"), QString::fromStdString(copy.string())};
}

LocalModelManifest LocalModelManifest::read(const QStringList& sources)
{
    for (const QString& source : sources) {
        // Only existence decides: a source that exists but cannot be read or decoded throws
        // instead of falling through to the next one.
        if (QFile::exists(source))
            return decode(readSource(source));
    }
    // Names the last source tried, or an empty path when the list is empty.
    throw FileError(ENOENT, sources.isEmpty() ? QString() : sources.last());
}

LocalModelManifest LocalModelManifest::decode(const QByteArray& json, Form form)
{
    const Json root = parseBoundedJson(json, maximumJSONDepth);
    // Malformed JSON, JSON that nests too deeply and a root that is not an object all give
    // WrongFormat with an empty path.
    if (root.is_discarded() || !root.is_object())
        throw ManifestDecodingError(Kind::WrongFormat, QString());

    LocalModelManifest manifest;
    manifest.id = string(root, "id", QString());
    manifest.revision = string(root, "revision", QString());
    // The bundled form accepts any string here, which lets a placeholder revision decode.
    if (form == Form::pinned && !isCommitID(manifest.revision))
        throw ManifestDecodingError(Kind::WrongFormat, QStringLiteral("revision"));
    const Json& files = member(root, "files", QStringLiteral("files"));
    if (!files.is_array())
        throw ManifestDecodingError(Kind::WrongFormat, QStringLiteral("files"));
    // An empty array gives a manifest with no files; the first bad entry throws, and no partial
    // manifest is returned.
    for (std::size_t index = 0; index < files.size(); ++index) {
        const QString path = QStringLiteral("files[%1]").arg(index);
        const Json& entry = files[index];
        if (!entry.is_object())
            throw ManifestDecodingError(entry.is_null() ? Kind::Missing : Kind::WrongFormat, path);
        File file;
        file.name = string(entry, "name", path);
        file.size = signed64(entry, "size", path);
        file.sha256 = string(entry, "sha256", path);
        file.digest = digestKind(entry, path);
        if (form == Form::pinned)
            checkPinned(file, path);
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
        // Left out for SHA-256, which decode assumes when the key is absent.
        if (file.digest != ModelFileDigest::Kind::sha256)
            entry["digest"] = digestName(file.digest);
        root["files"].push_back(std::move(entry));
    }
    return QByteArray::fromStdString(root.dump(2) + '\n');
}

bool LocalModelManifest::isPlaceholder() const
{
    if (!isCommitID(revision))
        return true;
    return std::any_of(files.begin(), files.end(), [](const File& file) {
        // A file whose size is 0 or less, or whose digest consists only of '0' characters, marks
        // the whole manifest as a placeholder.
        return file.size <= 0 || std::all_of(file.sha256.begin(), file.sha256.end(), [](QChar c) { return c == u'0'; });
    });
}

bool LocalModelManifest::isCommitID(const QString& revision)
{
    return isLowerHex(revision, 40);
}

bool LocalModelManifest::isSafeFileName(const QString& name)
{
    // ".." is refused anywhere in the name, so even "a..b" fails.
    if (name.isEmpty() || name.startsWith(u'/') || name.contains(QStringLiteral("..")) || name.contains(u'\\')
        || name.contains(QChar(u'\0')))
        return false;
    // Only these exact top-level names are refused; the same names inside a sub-folder pass this
    // step.
    if (name == QLatin1StringView(ModelFolder::revisionFileName)
        || name == QLatin1StringView(ModelFolder::pinnedManifestFileName))
        return false;
    // Empty parts catch "a//b" and a trailing "/", and a leading dot catches temporaries such as
    // ".download-x".
    const QStringList parts = name.split(u'/');
    return std::none_of(
        parts.begin(), parts.end(), [](const QString& part) { return part.isEmpty() || part.startsWith(u'.'); });
}

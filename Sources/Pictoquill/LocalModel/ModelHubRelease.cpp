/*
 * Fetches a model release's file list from the hub and turns it into a pinned download manifest.
 * `address` builds the revision query URL. `decode` checks the JSON answer strictly, keeping the
 * commit id and one `File` per sibling with its size and digest. `pin` then walks the bundled
 * manifest's file list in order and resolves each entry against the release. Shards are replaced
 * by the release's own, the index and chat template get fallbacks, and any file without a usable
 * size or digest is rejected.
 */
#include "ModelHubRelease.h"

#include "BoundedJson.h"
#include "ModelDownloadSentences.h"

#include <nlohmann/json.hpp>

#include <QSet>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

using Json = nlohmann::json;

const QString indexName = QStringLiteral("model.safetensors.index.json");
const QString templateName = QStringLiteral("chat_template.jinja");
const QString wrappedTemplateName = QStringLiteral("chat_template.json");
const QString tokenizerConfigName = QStringLiteral("tokenizer_config.json");

[[noreturn]] void unexpected()
{
    throw PictoquillError::message(ModelDownloadSentences::unexpectedResponse());
}

// True only for exactly `length` characters drawn from 0-9 and a-f, so upper-case digits fail.
bool isLowerHex(const std::string& text, std::size_t length)
{
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// A member that must be a string of lower-case hexadecimal digits of this length.
std::optional<QString> hexMember(const Json& object, const char* key, std::size_t length)
{
    // An absent key yields nullopt, but a present key of the wrong type or form throws rather than
    // being skipped.
    const auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    if (!found->is_string() || !isLowerHex(found->get_ref<const std::string&>(), length))
        unexpected();
    return QString::fromStdString(found->get<std::string>());
}

std::optional<qint64> sizeMember(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end())
        return std::nullopt;
    // nlohmann keeps non-negative integers as unsigned, so a value of 2^63 passes the first test
    // and is then refused by the qint64 bound. Floats, strings and negative integers all end in
    // `unexpected`.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > std::uint64_t(std::numeric_limits<qint64>::max()))
            unexpected();
        return qint64(value);
    }
    if (!found->is_number_integer() || found->get<std::int64_t>() < 0)
        unexpected();
    return found->get<std::int64_t>();
}

ModelHubRelease::File sibling(const Json& entry)
{
    if (!entry.is_object())
        unexpected();
    // A missing, non-string or empty "rfilename" rejects the whole answer, not just this entry.
    const auto name = entry.find("rfilename");
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
        unexpected();

    ModelHubRelease::File file;
    file.name = QString::fromStdString(name->get<std::string>());
    file.size = sizeMember(entry, "size");
    // Read and validated even when an "lfs" object later overrides it, so a malformed blobId still
    // rejects the answer.
    const std::optional<QString> blob = hexMember(entry, "blobId", 40);
    const auto lfs = entry.find("lfs");
    // A null "lfs" counts as absent, so the file falls back to its git blob id.
    if (lfs != entry.end() && !lfs->is_null()) {
        // The blob id of a large file is its pointer's: only the LFS digest covers the content.
        if (!lfs->is_object())
            unexpected();
        file.digest = hexMember(*lfs, "sha256", 64);
        const std::optional<qint64> size = sizeMember(*lfs, "size");
        // The LFS object must carry both digest and size. A top-level size, when given, must agree
        // with it: for example, 100 against 200 throws.
        if (!file.digest || !size || (file.size && *file.size != *size))
            unexpected();
        file.size = size;
        file.kind = ModelFileDigest::Kind::sha256;
    } else {
        // May be nullopt when the hub omitted blobId; `pin` refuses such a file only if it is
        // chosen.
        file.digest = blob;
        file.kind = ModelFileDigest::Kind::gitBlobSHA1;
    }
    return file;
}

} // namespace

QUrl ModelHubRelease::address(const QUrl& hub, const QString& id, const QString& revision)
{
    // Splitting on '/' keeps the repository's own separators while encoding everything inside a
    // segment. For example, "org/model name" becomes "org/model%20name", whereas the revision is
    // encoded whole, so "refs/pr/1" becomes "refs%2Fpr%2F1".
    QByteArrayList segments;
    for (const QString& segment : id.split(u'/'))
        segments.append(QUrl::toPercentEncoding(segment));
    QByteArray address = hub.toEncoded();
    address += "/api/models/" + segments.join('/') + "/revision/" + QUrl::toPercentEncoding(revision) + "?blobs=true";
    return QUrl::fromEncoded(address, QUrl::StrictMode);
}

ModelHubRelease ModelHubRelease::decode(const QByteArray& answer)
{
    // The size bound is checked before parsing, so an oversized answer is never handed to the JSON
    // parser.
    if (answer.size() > maximumAnswerBytes)
        unexpected();
    const Json root = parseBoundedJson(answer, maximumJSONDepth);
    if (root.is_discarded() || !root.is_object())
        unexpected();

    ModelHubRelease release;
    const std::optional<QString> commit = hexMember(root, "sha", 40);
    if (!commit)
        unexpected();
    release.commit = *commit;

    const auto siblings = root.find("siblings");
    // The file-count bound is checked before any entry is converted.
    if (siblings == root.end() || !siblings->is_array() || siblings->size() > std::size_t(maximumFiles))
        unexpected();
    QSet<QString> names;
    for (const Json& entry : *siblings) {
        File file = sibling(entry);
        // Names are compared exactly; a repeated rfilename rejects the answer.
        if (names.contains(file.name))
            unexpected();
        names.insert(file.name);
        release.files.append(std::move(file));
    }
    return release;
}

const ModelHubRelease::File* ModelHubRelease::find(const QString& name) const
{
    // A linear search returning the first match, which is unique because `decode` refuses
    // duplicate names.
    const auto found = std::find_if(files.begin(), files.end(), [&](const File& file) { return file.name == name; });
    return found == files.end() ? nullptr : &*found;
}

LocalModelManifest ModelHubRelease::pin(const LocalModelManifest& bundled) const
{
    LocalModelManifest pinned;
    pinned.id = bundled.id;
    pinned.revision = commit;

    // Skips a name already pinned, so a file reached twice keeps its first position. The size must
    // lie between 1 and the limit for its kind.
    const auto add = [&pinned](const File& file) {
        if (std::any_of(pinned.files.begin(), pinned.files.end(),
                [&](const LocalModelManifest::File& chosen) { return chosen.name == file.name; }))
            return;
        const qint64 maximum = LocalModelManifest::isShardName(file.name) ? LocalModelManifest::maximumShardSize
                                                                          : LocalModelManifest::maximumOtherFileSize;
        if (!LocalModelManifest::isSafeFileName(file.name) || !file.size || *file.size < 1 || *file.size > maximum
            || !file.digest)
            unexpected();
        pinned.files.append({file.name, *file.size, *file.digest, file.kind});
    };
    const auto listed = [&bundled](const QString& name) {
        return std::any_of(bundled.files.begin(), bundled.files.end(),
            [&](const LocalModelManifest::File& file) { return file.name == name; });
    };

    // The release's own shards: every weights file at the top of the repository, in name order.
    QList<const File*> shards;
    for (const File& file : files) {
        if (LocalModelManifest::isShardName(file.name) && !file.name.contains(u'/'))
            shards.append(&file);
    }
    // Sorted by QString order, so "model-00001-of-00002.safetensors" precedes
    // "model-00002-of-00002.safetensors" regardless of the hub's order.
    std::sort(shards.begin(), shards.end(), [](const File* a, const File* b) { return a->name < b->name; });

    bool shardsPlaced = false;
    for (const LocalModelManifest::File& wanted : bundled.files) {
        if (LocalModelManifest::isShardName(wanted.name)) {
            // The first bundled shard name inserts all release shards at that position; later
            // bundled shard names are skipped.
            if (std::exchange(shardsPlaced, true))
                continue;
            if (shards.isEmpty())
                throw PictoquillError::message(ModelDownloadSentences::missingFile(wanted.name));
            for (const File* shard : shards)
                add(*shard);
            continue;
        }
        const File* file = find(wanted.name);
        if (file) {
            add(*file);
        } else if (wanted.name == indexName) {
            // A single "model.safetensors" needs no index; more shards cannot be found without it.
            if (shards.size() > 1)
                throw PictoquillError::message(ModelDownloadSentences::missingFile(wanted.name));
        } else if (wanted.name == templateName && find(wrappedTemplateName)) {
            add(*find(wrappedTemplateName));
        } else if (wanted.name == templateName && find(tokenizerConfigName)) {
            // When the bundle itself lists tokenizer_config.json, it is left to that entry's own
            // position in the loop.
            if (!listed(tokenizerConfigName))
                add(*find(tokenizerConfigName));
        } else {
            throw PictoquillError::message(ModelDownloadSentences::missingFile(wanted.name));
        }
    }
    return pinned;
}

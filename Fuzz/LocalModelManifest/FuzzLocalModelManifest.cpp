#include "LocalModelManifest.h"
#include "ModelHubRelease.h"
#include "PictoquillError.h"

#include <QSet>

#include <cstdint>
#include <cstdlib>

// Any bytes either decode, as a bundled manifest, as a pinned one and as the hub's model API
// answer, or end in the documented error; anything else escaping is a finding. What decodes keeps
// its promises: a manifest reads back from its own encoding unchanged, a pinned one holds only
// names, sizes and digests the folder can take, and a release pinned from an answer is itself a
// manifest of the pinned form.

namespace {

// The bundle's placeholder, whose names the answer's files are chosen by.
LocalModelManifest placeholder()
{
    LocalModelManifest manifest;
    manifest.id = QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit");
    manifest.revision = QStringLiteral("main");
    for (const char* name : {"config.json", "generation_config.json", "chat_template.jinja", "preprocessor_config.json",
             "tokenizer_config.json", "tokenizer.json", "model.safetensors.index.json",
             "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"})
        manifest.files.append({QString::fromLatin1(name), 0, QString(64, u'0')});
    return manifest;
}

bool isLowerHex(const QString& text, qsizetype length)
{
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

void checkPinned(const LocalModelManifest& manifest)
{
    if (!LocalModelManifest::isCommitID(manifest.revision))
        std::abort();
    for (const LocalModelManifest::File& file : manifest.files) {
        const qint64 maximum = LocalModelManifest::isShardName(file.name) ? LocalModelManifest::maximumShardSize
                                                                          : LocalModelManifest::maximumOtherFileSize;
        if (!LocalModelManifest::isSafeFileName(file.name) || file.size < 1 || file.size > maximum)
            std::abort();
        if (!isLowerHex(file.sha256, file.digest == ModelFileDigest::Kind::sha256 ? 64 : 40))
            std::abort();
    }
}

void roundTrip(const LocalModelManifest& manifest, LocalModelManifest::Form form)
{
    if (LocalModelManifest::decode(manifest.encode(), form) != manifest)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray text = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));

    try {
        const LocalModelManifest bundled = LocalModelManifest::decode(text);
        roundTrip(bundled, LocalModelManifest::Form::bundled);
        (void)bundled.isPlaceholder();
    } catch (const ManifestDecodingError&) { }

    try {
        const LocalModelManifest pinned = LocalModelManifest::decode(text, LocalModelManifest::Form::pinned);
        checkPinned(pinned);
        roundTrip(pinned, LocalModelManifest::Form::pinned);
    } catch (const ManifestDecodingError&) { }

    try {
        const ModelHubRelease release = ModelHubRelease::decode(text);
        if (!LocalModelManifest::isCommitID(release.commit) || release.files.size() > ModelHubRelease::maximumFiles)
            std::abort();
        QSet<QString> names;
        for (const ModelHubRelease::File& file : release.files) {
            if (file.name.isEmpty() || names.contains(file.name) || (file.size && *file.size < 0))
                std::abort();
            names.insert(file.name);
        }
        const LocalModelManifest pinned = release.pin(placeholder());
        if (pinned.revision != release.commit)
            std::abort();
        checkPinned(pinned);
        roundTrip(pinned, LocalModelManifest::Form::pinned);
    } catch (const PictoquillError&) { }
    return 0;
}

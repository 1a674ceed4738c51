#pragma once

#include "LocalModelManifest.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

// A model release as the hub describes it: the answer to
// GET <hub>/api/models/<id>/revision/<revision>?blobs=true, reduced to the commit the revision
// stands for and each file's size and digest. The answer is outside input.
struct ModelHubRelease
{
    struct File
    {
        QString name;
        std::optional<qint64> size;
        // `lfs.sha256` for a large file, else the git blob id; none when the hub gave neither.
        std::optional<QString> digest;
        ModelFileDigest::Kind kind = ModelFileDigest::Kind::sha256;
    };

    QString commit;
    QList<File> files;

    // A larger answer is refused unread; a release with more files is refused.
    static constexpr qint64 maximumAnswerBytes = qint64(16) << 20;
    static constexpr qsizetype maximumFiles = 10'000;
    static constexpr int maximumJSONDepth = 32;

    // The model API's address for a repository at a revision; each part is percent-encoded, so
    // neither can turn into another path, a query or a fragment.
    static QUrl address(const QUrl& hub, const QString& id, const QString& revision);

    // Strict: a JSON object with "sha" a commit id and "siblings" an array of objects, each with
    // "rfilename" a string named once, and where present "size" a non-negative integer,
    // "blobId" 40 and "lfs"."sha256" 64 lower-case hexadecimal digits, "lfs"."size" the same
    // size. Throws PictoquillError with the unexpected-response sentence otherwise.
    static ModelHubRelease decode(const QByteArray& answer);

    // The manifest to download from this release for the bundle's file list: the bundled files
    // in their order, except that the shards the bundle lists give way to the release's own
    // "*.safetensors" files (only the hub knows how it was split), the shard index is kept only
    // where the release has one, and the chat template may live in "chat_template.json" or
    // "tokenizer_config.json" instead, as the tokenizer loader allows. Addresses use the
    // commit. Throws PictoquillError naming a needed file the release lacks, and the
    // unexpected-response sentence for a chosen file without a usable name, size or digest.
    LocalModelManifest pin(const LocalModelManifest& bundled) const;

    const File* find(const QString& name) const;
};

#pragma once

#include "ModelFileDigest.h"
#include "PictoquillError.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The files a model folder keeps beside the model's own. No manifest file can have these names:
// the names of a manifest's files never begin with a dot, and the two records are refused.
namespace ModelFolder {
// The revision whose complete file set was verified; written last.
inline constexpr char revisionFileName[] = "verified-revision.txt";
// The release pinned from the hub when the bundled manifest names none (same format as it).
inline constexpr char pinnedManifestFileName[] = "pinned-manifest.json";
// A transfer's temporary file, renamed into place once verified, or left by a process that
// ended mid-transfer and swept by the next one.
inline constexpr char temporaryPrefix[] = ".download-";
} // namespace ModelFolder

// The model release the on-device model is downloaded from: a repository of the model hub, the
// revision whose files are fetched, and each file's name, size and digest. It is compiled into
// the application as ":/LocalModelManifest.json".
struct LocalModelManifest
{
    struct File
    {
        QString name;
        qint64 size = 0;
        // Lower-case hexadecimal, compared exactly: the SHA-256 of the content unless `digest`
        // says it is the hub's git blob id, which is all the hub tells of a small file.
        QString sha256;
        ModelFileDigest::Kind digest = ModelFileDigest::Kind::sha256;

        bool operator==(const File&) const = default;
    };

    // A bundled manifest is the application's own; a pinned one was made from the hub's answer
    // and read back from the model folder, so it is outside input and checked as such.
    enum class Form { bundled, pinned };

    QString id;
    QString revision;
    QList<File> files;

    bool operator==(const LocalModelManifest&) const = default;

    // Largest file a pinned release may hold: a weights shard, and any other file.
    static constexpr qint64 maximumShardSize = qint64(1) << 36;
    static constexpr qint64 maximumOtherFileSize = qint64(1) << 30;
    // Deeper JSON is refused unparsed.
    static constexpr int maximumJSONDepth = 32;

    // The compiled-in resource, then the copy in the source tree's Resources/ folder, which
    // serves builds run straight from the tree.
    static QStringList standardSources();

    // The first of `sources` that exists, decoded. Throws FileError when none can be read and
    // ManifestDecodingError when the content is not a manifest.
    static LocalModelManifest read(const QStringList& sources = standardSources());

    // Strict: the six keys are required with their JSON types, "digest" is optional ("sha256"
    // or "git-blob-sha1"), other keys are ignored. The pinned form also needs a commit as the
    // revision and, for each file, a name the folder can hold, a size from 1 byte to the
    // maximum and a digest of its kind's length.
    static LocalModelManifest decode(const QByteArray& json, Form form = Form::bundled);
    // The SHA-256 kind is written without "digest", so a manifest of SHA-256 files has exactly
    // the bundled shape.
    QByteArray encode() const;

    // The bundle's placeholder form, which names the files but not the release: a revision that
    // is not a commit, or a file without a size or digest. Such a manifest is pinned from the hub
    // before anything is fetched; one made from the release's files never is.
    bool isPlaceholder() const;

    // 40 lower-case hexadecimal digits.
    static bool isCommitID(const QString& revision);
    // A name that stays inside the model folder and can never be one of the folder's records or
    // temporaries: relative, without backslashes, NUL, empty parts or parts that begin with a dot.
    // Names with "/" go into sub-folders.
    static bool isSafeFileName(const QString& name);
    static bool isShardName(const QString& name) { return name.endsWith(QStringLiteral(".safetensors")); }
};

// The manifest's content does not have the manifest's shape. The description is the sentence a
// user sees; `codingPath` names the offending value, such as "files[2].sha256".
class ManifestDecodingError : public DescribedError
{
public:
    enum class Kind { Missing, WrongFormat };

    ManifestDecodingError(Kind kind, QString codingPath);

    Kind kind() const noexcept { return m_kind; }
    const QString& codingPath() const noexcept { return m_codingPath; }

private:
    Kind m_kind;
    QString m_codingPath;
};

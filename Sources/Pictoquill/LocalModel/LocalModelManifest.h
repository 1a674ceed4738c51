#pragma once

#include "PictoquillError.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The model release the on-device model is downloaded from: a repository of the model hub, the
// revision whose files are fetched, and each file's name, size and SHA-256 digest. It is compiled
// into the application as ":/LocalModelManifest.json".
struct LocalModelManifest
{
    struct File
    {
        QString name;
        qint64 size = 0;
        QString sha256; // 64 lower-case hexadecimal digits; compared exactly

        bool operator==(const File&) const = default;
    };

    QString id;
    QString revision;
    QList<File> files;

    bool operator==(const LocalModelManifest&) const = default;

    // The compiled-in resource, then the copy in the source tree's Resources/ folder, which
    // serves builds run straight from the tree.
    static QStringList standardSources();

    // The first of `sources` that exists, decoded. Throws FileError when none can be read and
    // ManifestDecodingError when the content is not a manifest.
    static LocalModelManifest read(const QStringList& sources = standardSources());

    // Strict: all six keys are required with their JSON types; other keys are ignored.
    static LocalModelManifest decode(const QByteArray& json);
    QByteArray encode() const;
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

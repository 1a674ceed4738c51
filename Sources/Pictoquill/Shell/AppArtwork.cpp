/*
 * Returns the icon from the first candidate path whose image actually decodes, falling back to an
 * icon built from the decoded pixmap when QIcon can't report sizes for the file.
 */
#include "AppArtwork.h"

#include <QFile>
#include <QImageReader>
#include <QPixmap>

namespace AppArtwork {

std::optional<QIcon> loadIcon(const QStringList& candidates)
{
    for (const QString& path : candidates) {
        if (!QFile::exists(path))
            continue;
        // Reading the image proves the file decodes; QIcon alone would accept anything.
        QImageReader reader(path);
        if (path.endsWith(QLatin1String(".svg")))
            reader.setScaledSize(QSize(512, 512));
        const QImage image = reader.read();
        if (image.isNull())
            continue;
        QIcon icon(path);
        // When QIcon can't read the path itself, the already decoded image supplies the icon.
        if (icon.isNull() || icon.availableSizes().isEmpty())
            icon = QIcon(QPixmap::fromImage(image));
        return icon;
    }
    return std::nullopt;
}

} // namespace AppArtwork

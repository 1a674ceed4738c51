#include "ImagePreparation.h"

#include "PictoquillError.h"

#include <QFile>

#include <vips/vips.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

constexpr int maximumPixelSize = 1600;

const QString unreadable
    = QStringLiteral("That file couldn\u2019t be read as an image. Try a JPEG, PNG, HEIC, WebP, GIF, or TIFF.");
const QString unprepared = QStringLiteral("The image couldn\u2019t be prepared. Try another file.");

void initialiseVips()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("pictoquill") != 0)
            return;
        // Decoded images are never reused between calls.
        vips_cache_set_max(0);
        vips_block_untrusted_set(TRUE);
    });
}

struct ImageRef
{
    VipsImage* image = nullptr;
    ~ImageRef()
    {
        if (image)
            g_object_unref(image);
    }
};

} // namespace

PreparedImage PreparedImage::prepare(const QByteArray& data)
{
    if (data.size() > maximumFileBytes)
        throw PictoquillError(QStringLiteral("This image is too large. Choose a file smaller than 40 MB."));
    initialiseVips();
    if (data.isEmpty())
        throw PictoquillError(unreadable);

    ImageRef thumbnail;
    if (vips_thumbnail_buffer(const_cast<char*>(data.constData()), size_t(data.size()), &thumbnail.image,
            maximumPixelSize, "height", maximumPixelSize, "size", VIPS_SIZE_DOWN, nullptr)
        != 0) {
        vips_error_clear();
        throw PictoquillError(unreadable);
    }

    ImageRef srgb;
    if (vips_colourspace(thumbnail.image, &srgb.image, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        vips_error_clear();
        throw PictoquillError(unprepared);
    }
    ImageRef eight;
    if (vips_cast_uchar(srgb.image, &eight.image, nullptr) != 0) {
        vips_error_clear();
        throw PictoquillError(unprepared);
    }

    void* buffer = nullptr;
    size_t length = 0;
    if (vips_pngsave_buffer(eight.image, &buffer, &length, "strip", TRUE, nullptr) != 0) {
        vips_error_clear();
        throw PictoquillError(unprepared);
    }
    QByteArray png(static_cast<const char*>(buffer), qsizetype(length));
    g_free(buffer);
    return PreparedImage(std::move(png), vips_image_get_width(eight.image), vips_image_get_height(eight.image));
}

PreparedImage PreparedImage::load(const QUrl& url)
{
    if (!url.isLocalFile())
        throw PictoquillError(QStringLiteral("Choose an image from your Mac."));
    const QString path = url.toLocalFile();
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        throw FileError(errno, path);

    QByteArray data;
    data.resize(maximumFileBytes + 1);
    qint64 filled = 0;
    int readError = 0;
    while (filled < data.size()) {
        const ssize_t got = ::read(descriptor, data.data() + filled, size_t(data.size() - filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            readError = errno;
            break;
        }
        if (got == 0)
            break;
        filled += got;
    }
    ::close(descriptor);
    if (readError != 0)
        throw FileError(readError, path);
    data.resize(filled);
    return prepare(data);
}

#pragma once

#include <QByteArray>
#include <QUrl>

// An image made ready for a model: first frame, upright, longer side at most 1,600 pixels,
// re-encoded as PNG without metadata. Made only by prepare() and load().
//
// The PNG is always 8-bit RGB, or RGBA when the source has alpha, in sRGB, and holds only the
// IHDR, IDAT and IEND chunks. Only JPEG, PNG, HEIC/HEIF (AVIF too), WebP, GIF and TIFF are
// decoded; libvips' other loaders and its untrusted operations are blocked for the whole
// process, and its operation cache is off. Images are shrunk while they are decoded, so memory
// is bounded by the output where the decoder streams; a first frame of more than 2^28 pixels,
// or one whose decoder would hold more than 256 MiB of samples at once (64 MiB for GIF), is
// refused for its size before its pixels are decoded.
class PreparedImage
{
public:
    // Bounds the input file or data, not the prepared PNG (40 MiB).
    static constexpr qint64 maximumFileBytes = 41'943'040;

    // Both are synchronous, blocking and safe on any thread, several at a time. They throw
    // PictoquillError for the failures they detect, and FileError, worded for the user, for a
    // file that cannot be opened or read; load() reads at most maximumFileBytes + 1 bytes and
    // closes the file before decoding.
    static PreparedImage prepare(const QByteArray& data);
    static PreparedImage load(const QUrl& url);

    const QByteArray& png() const noexcept { return m_png; }
    int width() const noexcept { return m_width; }
    int height() const noexcept { return m_height; }

    friend bool operator==(const PreparedImage&, const PreparedImage&) = default;

private:
    PreparedImage(QByteArray png, int width, int height)
        : m_png(std::move(png))
        , m_width(width)
        , m_height(height)
    { }

    QByteArray m_png;
    int m_width = 0;
    int m_height = 0;
};

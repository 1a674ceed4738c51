#include "ImagePreparation.h"

#include "PictoquillError.h"

#include <QFile>

#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using vips::VError;
using vips::VImage;

namespace {

constexpr int maximumPixelSize = 1600;

// Decompression bombs: a few kilobytes of PNG or GIF can declare gigapixels. Two bounds apply to
// the first frame as declared. Its pixels bound the time: every one is decoded, even when the
// decoder shrinks while it decodes, so at most 2^28 (16,384 × 16,384; a 30,000 × 30,000 bomb is
// refused from its header). What its decoder holds at once (width × height × bands × bytes per
// sample) bounds the memory, at most 256 MiB: 89 megapixels of 8-bit RGB, a 48-megapixel HEIC
// with room to spare. Decoders that stream rows into the shrink hold a few rows and are not
// counted: PNG without interlacing, and baseline JPEG after its shrink. A progressive JPEG keeps
// full-size coefficients, an interlaced PNG, HEIF, TIFF and lossless WebP the whole image; WebP
// is shrunk while decoding all the same, which keeps its frame small.
// libvips' GIF decoder holds the whole RGBA canvas and takes longer the wider the frame, so GIF
// gets a quarter of the memory: 16.7 megapixels, 4,096 × 4,096.
constexpr qint64 maximumPixels = qint64(1) << 28;
constexpr qint64 maximumDecodedBytes = qint64(256) << 20;
constexpr qint64 maximumGifDecodedBytes = maximumDecodedBytes / 4;

const QString tooLarge = QStringLiteral("This image is too large. Choose a file smaller than 40 MB.");
const QString tooManyPixels = QStringLiteral("This image has too many pixels to prepare. Choose a smaller image.");
const QString unreadable
    = QStringLiteral("That file couldn\u2019t be read as an image. Try a JPEG, PNG, HEIC, WebP, GIF, or TIFF.");
const QString unprepared = QStringLiteral("The image couldn\u2019t be prepared. Try another file.");

// The sentence for a file that cannot be opened or read, in English like every other sentence
// here: the system's own phrase would be in the user's locale, and no full sentence.
QString unopenable(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return QStringLiteral("The file can\u2019t be found. It may have been moved or deleted.");
    case EISDIR:
        return QStringLiteral("This is a folder, not a file. Choose an image file.");
    case EACCES:
    case EPERM:
        return QStringLiteral("You don\u2019t have permission to read this file.");
    default:
        return QStringLiteral("The file couldn\u2019t be read. Try another file.");
    }
}

enum class Format { Jpeg, Png, Heif, Webp, Gif, Tiff };

struct Decoder
{
    const char* family; // the class of every loader of this format (file, buffer, source)
    const char* bufferLoader;
    Format format;
};

// Only the formats the failure sentence names. libvips would also hand data to ImageMagick,
// Poppler, librsvg, OpenSlide and others, some of which read further files or run interpreters.
constexpr Decoder decoders[] = {
    {"VipsForeignLoadJpeg", "VipsForeignLoadJpegBuffer", Format::Jpeg},
    {"VipsForeignLoadPng", "VipsForeignLoadPngBuffer", Format::Png},
    {"VipsForeignLoadHeif", "VipsForeignLoadHeifBuffer", Format::Heif}, // HEIC and AVIF
    {"VipsForeignLoadWebp", "VipsForeignLoadWebpBuffer", Format::Webp},
    {"VipsForeignLoadNsgif", "VipsForeignLoadNsgifBuffer", Format::Gif},
    {"VipsForeignLoadTiff", "VipsForeignLoadTiffBuffer", Format::Tiff},
};

bool initialiseVips()
{
    // Once per process, thread-safe by the rules of static initialisation.
    static const bool initialised = [] {
        if (VIPS_INIT("pictoquill") != 0) {
            vips_error_clear();
            return false;
        }
        // No operation cache: decoded images are never reused, and a cached loader would keep
        // the caller's buffer referenced after the call.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        // Decoders run one at a time per image, each feeding its rows to the shrink: two workers
        // keep one decoding while the other filters. Every further worker only holds rows of its
        // own, and took longer, not shorter, on the machines measured.
        vips_concurrency_set(2);
        // A preparation allocates and frees blocks of megabytes (rows, regions, encoders' buffers)
        // on several threads. glibc raises its mmap threshold after each such block is freed, so
        // that later ones come from the per-thread arenas, whose top even malloc_trim leaves:
        // after hundreds of preparations each arena held some 17 MB with a live heap of 6 MB. A
        // fixed threshold keeps every block of a megabyte or more in a mapping of its own,
        // returned when it is freed.
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        vips_block_untrusted_set(TRUE);
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const Decoder& decoder : decoders)
            vips_operation_block_set(decoder.family, FALSE);
        return true;
    }();
    return initialised;
}

const Decoder* findDecoder(const QByteArray& data)
{
    const char* loader = vips_foreign_find_load_buffer(data.constData(), size_t(data.size()));
    if (!loader) {
        vips_error_clear();
        return nullptr;
    }
    const auto found = std::find_if(std::begin(decoders), std::end(decoders),
        [loader](const Decoder& decoder) { return std::strcmp(decoder.bufferLoader, loader) == 0; });
    return found == std::end(decoders) ? nullptr : found;
}

struct BlobRelease
{
    void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};
using Blob = std::unique_ptr<VipsBlob, BlobRelease>;

// How a loader may shrink while it decodes: JPEG by a whole factor, WebP by any scale.
struct Shrink
{
    int factor = 1;
    double scale = 1;
};

// The loader reads the caller's bytes in place; they outlive every image made here. Sequential
// access lets the pipeline pull rows through the shrink as they are decoded.
VImage open(const Decoder& decoder, VipsBlob* bytes, Shrink shrink = {})
{
    VImage image;
    auto* options = VImage::option()->set("buffer", bytes)->set("access", VIPS_ACCESS_SEQUENTIAL)->set("out", &image);
    if (shrink.factor > 1)
        options->set("shrink", shrink.factor);
    if (shrink.scale < 1)
        options->set("scale", shrink.scale);
    // A GIF frame that fails to decode is decoded again for every strip asked of it, which
    // takes many seconds on a large frame; failing at once ends in the "couldn’t be read" sentence.
    if (decoder.format == Format::Gif)
        options->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    VImage::call(decoder.bufferLoader, options);
    return image;
}

qint64 decodedBytes(const VImage& image)
{
    return qint64(image.width()) * image.height() * image.bands() * qint64(vips_format_sizeof(image.format()));
}

bool interlaced(const VImage& image)
{
    int value = 0;
    return image.get_typeof("interlaced") == G_TYPE_INT
        && vips_image_get_int(image.get_image(), "interlaced", &value) == 0 && value != 0;
}

// libjpeg shrinks by 2, 4 or 8 while decoding. Leave at least a factor of two to the resize,
// which filters far better than the block average of the decoder.
int jpegShrinkFor(double shrink)
{
    if (shrink >= 16)
        return 8;
    if (shrink >= 8)
        return 4;
    if (shrink >= 4)
        return 2;
    return 1;
}

// libwebp scales while decoding, to any size; the same factor of two is left to the resize.
double webpScaleFor(double shrink)
{
    return shrink > 2 ? 2 / shrink : 1;
}

struct Size
{
    int width;
    int height;
};

// The longer side at most 1,600 pixels, the aspect ratio kept, never enlarged.
Size targetSize(int width, int height)
{
    const int longer = std::max(width, height);
    if (longer <= maximumPixelSize)
        return {width, height};
    const double scale = double(maximumPixelSize) / longer;
    return {std::max(1, int(std::lround(width * scale))), std::max(1, int(std::lround(height * scale)))};
}

// The value of an opaque pixel in the image's alpha band.
double maximumAlpha(const VImage& image)
{
    switch (image.format()) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR:
        return 255;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT:
        return 65535;
    case VIPS_FORMAT_UINT:
        return 4294967295.0;
    case VIPS_FORMAT_INT:
        return 2147483647.0;
    default: // floating point: scRGB runs to 1, anything else as 8-bit values
        return image.interpretation() == VIPS_INTERPRETATION_scRGB ? 1.0 : 255.0;
    }
}

VImage resized(VImage image, Size target)
{
    if (image.width() == target.width && image.height() == target.height)
        return image;
    // Premultiplied, so the colour of transparent pixels does not bleed into the edges.
    const bool alpha = image.has_alpha();
    const VipsBandFormat format = image.format();
    const double opaque = maximumAlpha(image);
    if (alpha)
        image = image.premultiply(VImage::option()->set("max_alpha", opaque));
    // Whole factors first, by a box filter, leaving at least two to the resize's own filter.
    // Across before down: a vertical shrink keeps hundreds of its input's rows, which are then
    // no wider than four times the output, whatever the input's width.
    const int across = std::max(1, image.width() / target.width / 2);
    const int down = std::max(1, image.height() / target.height / 2);
    if (across > 1)
        image = image.shrinkh(across);
    if (down > 1)
        image = image.shrinkv(down);
    image = image.resize(
        double(target.width) / image.width(), VImage::option()->set("vscale", double(target.height) / image.height()));
    if (alpha)
        image = image.unpremultiply(VImage::option()->set("max_alpha", opaque)).cast(format);
    if (image.width() != target.width || image.height() != target.height)
        image = image.embed(0, 0, target.width, target.height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    return image;
}

int freeCopy(void* data, void*)
{
    g_free(data);
    return 0;
}

// A private copy of the pixels with only the two fields still needed, orientation and colour
// profile. Loaders may hand out metadata that points into memory they free when they close
// (libvips 8.14's HEIF loader does so with the profile), and nothing else of the source's
// metadata has any business further on.
VImage pixelsOnly(const VImage& rendered)
{
    const size_t size = VIPS_IMAGE_SIZEOF_IMAGE(rendered.get_image());
    VipsImage* copy = vips_image_new_from_memory_copy(
        rendered.data(), size, rendered.width(), rendered.height(), rendered.bands(), rendered.format());
    if (!copy)
        throw VError();
    VImage image = VImage(copy).copy(VImage::option()->set("interpretation", rendered.interpretation()));
    image.set(VIPS_META_ORIENTATION, vips_image_get_orientation(rendered.get_image()));
    if (rendered.get_typeof(VIPS_META_ICC_NAME) != 0) {
        size_t length = 0;
        const void* profile = rendered.get_blob(VIPS_META_ICC_NAME, &length);
        image.set(VIPS_META_ICC_NAME, freeCopy, g_memdup2(profile, length), length);
    }
    return image;
}

// An image refused for its size alone, before its pixels are decoded.
struct TooManyPixels
{
};

// The first frame at its final size, decoded into memory. Every failure here is the file's.
VImage decode(const Decoder& decoder, const QByteArray& data)
{
    const Blob bytes(vips_blob_new(nullptr, data.constData(), size_t(data.size())));
    // Loaders read only the header until pixels are asked for.
    VImage image = open(decoder, bytes.get());
    if (qint64(image.width()) * image.height() > maximumPixels)
        throw TooManyPixels();
    const Size target = targetSize(image.width(), image.height());
    const double shrink = double(std::max(image.width(), image.height())) / maximumPixelSize;
    const qint64 full = decodedBytes(image);
    qint64 held = 0;
    switch (decoder.format) {
    case Format::Jpeg: {
        const bool progressive = interlaced(image);
        if (const int factor = jpegShrinkFor(shrink); factor > 1)
            image = open(decoder, bytes.get(), {factor, 1});
        held = progressive ? full : decodedBytes(image);
        break;
    }
    case Format::Webp:
        // Lossless WebP holds the full-size image even while it scales.
        held = full;
        if (const double scale = webpScaleFor(shrink); scale < 1)
            image = open(decoder, bytes.get(), {1, scale});
        break;
    case Format::Png:
        held = interlaced(image) ? decodedBytes(image) : 0;
        break;
    case Format::Gif:
        // The decoder's canvas is RGBA whatever the bands it hands on.
        held = qint64(image.width()) * image.height() * 4;
        break;
    case Format::Heif:
    case Format::Tiff:
        held = full;
        break;
    }
    if (held > (decoder.format == Format::Gif ? maximumGifDecodedBytes : maximumDecodedBytes))
        throw TooManyPixels();
    // Rendered here, while the caller's bytes and the loader are alive.
    return pixelsOnly(resized(image, target).copy_memory());
}

// Colour bands only: without alpha, after any profile, in 8-bit sRGB, three bands.
VImage colourToSrgb8(VImage colour)
{
    // The PNG carries no profile, so the pixels must be in sRGB themselves.
    if (colour.get_typeof(VIPS_META_ICC_NAME) != 0) {
        try {
            colour = colour.icc_transform("srgb", VImage::option()->set("embedded", true)->set("depth", 8));
        } catch (const VError&) {
            // A profile that does not fit the pixels: convert them by their channel layout instead.
            vips_error_clear();
        }
    }
    // Channels beyond a colour space's own (TIFF allows any number) are dropped.
    VipsInterpretation from = vips_image_guess_interpretation(colour.get_image());
    const int colourBands = from == VIPS_INTERPRETATION_CMYK ? 4 : colour.bands() >= 3 ? 3 : 1;
    if (colour.bands() != colourBands) {
        colour = colour.extract_band(0, VImage::option()->set("n", colourBands));
        from = vips_image_guess_interpretation(colour.get_image());
    }
    if (from != colour.interpretation())
        colour = colour.copy(VImage::option()->set("interpretation", from));
    if (from != VIPS_INTERPRETATION_sRGB)
        colour = colour.colourspace(VIPS_INTERPRETATION_sRGB);
    if (colour.format() == VIPS_FORMAT_USHORT)
        colour = colour >> 8;
    if (colour.format() != VIPS_FORMAT_UCHAR)
        colour = colour.cast(VIPS_FORMAT_UCHAR);
    return colour;
}

VImage toSrgb8(const VImage& image)
{
    if (!image.has_alpha())
        return colourToSrgb8(image);
    // Alpha goes its own way: libvips' profile transform passes it through unscaled.
    const int colourBands = image.bands() - 1;
    const VImage alpha = (image.extract_band(colourBands) * (255.0 / maximumAlpha(image))).cast(VIPS_FORMAT_UCHAR);
    return colourToSrgb8(image.extract_band(0, VImage::option()->set("n", colourBands))).bandjoin(alpha);
}

quint32 bigEndian32(const char* bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | quint32(b[3]);
}

// Keeps only the critical chunks (IHDR, IDAT, IEND): every ancillary chunk a writer may add
// (text, EXIF, XMP, resolution, gamma, profiles, time) carries metadata we promise not to pass on.
QByteArray criticalChunksOnly(const QByteArray& png)
{
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    if (!png.startsWith(signature))
        throw VError("not a PNG");
    QByteArray kept = signature;
    kept.reserve(png.size());
    qsizetype at = signature.size();
    while (true) {
        if (png.size() - at < 12)
            throw VError("truncated PNG");
        const quint32 length = bigEndian32(png.constData() + at);
        if (length > quint32(png.size() - at - 12))
            throw VError("truncated PNG");
        const qsizetype chunkSize = 12 + qsizetype(length);
        const char* type = png.constData() + at + 4;
        if (type[0] >= 'A' && type[0] <= 'Z')
            kept.append(png.constData() + at, chunkSize);
        at += chunkSize;
        if (std::memcmp(type, "IEND", 4) == 0)
            return kept;
    }
}

struct Encoded
{
    QByteArray png;
    int width;
    int height;
};

Encoded encode(VImage image, Format format)
{
    // libheif has already applied the container's rotation and mirroring, which take precedence
    // over any EXIF orientation inside a HEIF file.
    if (format != Format::Heif)
        image = image.autorot();
    image = toSrgb8(image);
    const Blob blob(image.pngsave_buffer(VImage::option()->set("strip", true)->set("bitdepth", 8)));
    size_t length = 0;
    const void* bytes = vips_blob_get(blob.get(), &length);
    return {criticalChunksOnly(QByteArray(static_cast<const char*>(bytes), qsizetype(length))), image.width(),
        image.height()};
}

// glibc keeps what a thread frees in that thread's arena, and a preparation's threads (the
// caller's and libvips' workers) free many blocks below the mmap threshold each time: over
// hundreds of preparations the arenas' free pages would add up to far more than the live heap.
// Once the outermost preparation on a thread ends, every arena gives them back to the system.
class GivingMemoryBack
{
public:
    GivingMemoryBack() { ++depth; }
    ~GivingMemoryBack()
    {
        if (--depth == 0)
            malloc_trim(0);
    }
    GivingMemoryBack(const GivingMemoryBack&) = delete;
    GivingMemoryBack& operator=(const GivingMemoryBack&) = delete;

private:
    static thread_local int depth;
};

thread_local int GivingMemoryBack::depth = 0;

} // namespace

PreparedImage PreparedImage::prepare(const QByteArray& data)
{
    // Declared first, so that it ends last, after every image of this call has been released.
    const GivingMemoryBack givingBack;
    if (data.size() > maximumFileBytes)
        throw PictoquillError(tooLarge);
    if (!initialiseVips())
        throw PictoquillError(unprepared);
    const Decoder* decoder = data.isEmpty() ? nullptr : findDecoder(data);
    if (!decoder)
        throw PictoquillError(unreadable);

    VImage image;
    try {
        image = decode(*decoder, data);
    } catch (const TooManyPixels&) {
        throw PictoquillError(tooManyPixels);
    } catch (const VError&) {
        vips_error_clear();
        throw PictoquillError(unreadable);
    }
    try {
        Encoded encoded = encode(std::move(image), decoder->format);
        return PreparedImage(std::move(encoded.png), encoded.width, encoded.height);
    } catch (const VError&) {
        vips_error_clear();
        throw PictoquillError(unprepared);
    }
}

PreparedImage PreparedImage::load(const QUrl& url)
{
    if (!url.isLocalFile())
        throw PictoquillError(QStringLiteral("Choose an image file on this computer."));
    // Also after the file's bytes are released.
    const GivingMemoryBack givingBack;
    const QString path = url.toLocalFile();
    // Not blocking, so that opening a named pipe does not wait for a writer; reads block again.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        const int error = errno;
        throw FileError(error, path, unopenable(error));
    }
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0)
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);

    // One byte past the limit is enough to refuse a larger file without reading it whole.
    constexpr qint64 readLimit = maximumFileBytes + 1;
    struct stat status
    {
    };
    qint64 expected = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) ? qint64(status.st_size) : 0;
    QByteArray data;
    data.resize(std::clamp<qint64>(expected + 1, 64 * 1024, readLimit));
    qint64 filled = 0;
    int readError = 0;
    while (filled < readLimit) {
        if (filled == data.size())
            data.resize(std::min<qint64>(data.size() * 2, readLimit));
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
        throw FileError(readError, path, unopenable(readError));
    data.resize(filled);
    return prepare(data);
}

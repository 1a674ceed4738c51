#include "ImageTestSupport.h"

#include <stdexcept>
#include <vector>

using vips::VImage;

namespace ImageTest {

void initialise()
{
    static const bool initialised = VIPS_INIT("pictoquill-tests") == 0;
    if (!initialised)
        throw std::runtime_error("libvips did not start");
}

VImage solid(int width, int height, Rgb colour)
{
    initialise();
    return VImage::black(width, height)
        .new_from_image(std::vector<double> {double(colour[0]), double(colour[1]), double(colour[2])})
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage quadrants(int width, int height, Rgb topLeft, Rgb topRight, Rgb bottomLeft, Rgb bottomRight)
{
    const int left = width / 2;
    const int top = height / 2;
    const VImage upper = solid(left, top, topLeft).join(solid(width - left, top, topRight), VIPS_DIRECTION_HORIZONTAL);
    const VImage lower = solid(left, height - top, bottomLeft)
                             .join(solid(width - left, height - top, bottomRight), VIPS_DIRECTION_HORIZONTAL);
    return upper.join(lower, VIPS_DIRECTION_VERTICAL)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage gradient(int width, int height)
{
    initialise();
    const VImage xy = VImage::xyz(width, height);
    const VImage x = xy[0];
    const VImage y = xy[1];
    const VImage red = x * (255.0 / width);
    const VImage green = y * (255.0 / height);
    const VImage blue = ((x + y) % 64) * 4.0;
    return red.bandjoin(green)
        .bandjoin(blue)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage pages(const QList<VImage>& frames)
{
    VImage stacked = frames.front();
    for (qsizetype i = 1; i < frames.size(); ++i)
        stacked = stacked.join(frames[i], VIPS_DIRECTION_VERTICAL);
    stacked = stacked.copy();
    stacked.set("page-height", frames.front().height());
    stacked.set("delay", std::vector<int>(size_t(frames.size()), 100).data(), int(frames.size()));
    stacked.set("loop", 0);
    return stacked;
}

VImage withOrientation(const VImage& image, int orientation)
{
    VImage copy = image.copy();
    copy.set(VIPS_META_ORIENTATION, orientation);
    return copy;
}

QByteArray save(const VImage& image, const char* suffix)
{
    // The code under test blocks libvips' untrusted operations for the whole process, savers such
    // as JPEG XL's among them, once it first prepares an image. The tests make their files with
    // any saver, whichever test ran first; loaders stay as the code under test left them.
    vips_operation_block_set("VipsForeignSave", FALSE);
    void* buffer = nullptr;
    size_t length = 0;
    image.write_to_buffer(suffix, &buffer, &length);
    QByteArray bytes(static_cast<const char*>(buffer), qsizetype(length));
    g_free(buffer);
    return bytes;
}

VImage decode(const QByteArray& png)
{
    initialise();
    // The loader reads the bytes in place, so the pixels are copied out before they go.
    return VImage::new_from_buffer(png.constData(), size_t(png.size()), "").copy_memory();
}

Rgb pixel(const VImage& image, int x, int y)
{
    const std::vector<double> values = image.getpoint(x, y);
    return {int(values.at(0)), int(values.at(1)), int(values.at(2))};
}

int alphaAt(const VImage& image, int x, int y)
{
    return int(image.getpoint(x, y).at(3));
}

namespace {

quint32 readBigEndian32(const char* bytes)
{
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | quint32(b[3]);
}

quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

} // namespace

QList<Chunk> chunks(const QByteArray& png)
{
    QList<Chunk> found;
    if (!png.startsWith("\x89PNG\r\n\x1a\n"))
        return {};
    qsizetype at = 8;
    while (at + 12 <= png.size()) {
        const quint32 length = readBigEndian32(png.constData() + at);
        if (length > quint32(png.size() - at - 12))
            return {};
        const QByteArray type = png.mid(at + 4, 4);
        const QByteArray data = png.mid(at + 8, qsizetype(length));
        if (readBigEndian32(png.constData() + at + 8 + length) != crc32(type + data))
            return {};
        found.append({type, data});
        at += 12 + qsizetype(length);
        if (type == "IEND")
            return at == png.size() ? found : QList<Chunk> {};
    }
    return {};
}

QList<QByteArray> chunkTypes(const QByteArray& png)
{
    QList<QByteArray> types;
    for (const Chunk& chunk : chunks(png))
        types.append(chunk.type);
    return types;
}

QByteArray bigEndian16(quint16 value)
{
    QByteArray bytes;
    bytes.append(char(value >> 8)).append(char(value & 0xFF));
    return bytes;
}

QByteArray bigEndian32(quint32 value)
{
    return bigEndian16(quint16(value >> 16)) + bigEndian16(quint16(value & 0xFFFF));
}

QByteArray littleEndian16(quint16 value)
{
    QByteArray bytes;
    bytes.append(char(value & 0xFF)).append(char(value >> 8));
    return bytes;
}

QByteArray littleEndian32(quint32 value)
{
    return littleEndian16(quint16(value & 0xFFFF)) + littleEndian16(quint16(value >> 16));
}

QByteArray withExifOrientation(const QByteArray& png, int orientation)
{
    // Big-endian TIFF header, one IFD with one SHORT entry: Orientation (0x0112).
    const QByteArray exif = QByteArray("MM\0*", 4) + bigEndian32(8) + bigEndian16(1) + bigEndian16(0x0112)
        + bigEndian16(3) + bigEndian32(1) + bigEndian16(quint16(orientation)) + bigEndian16(0) + bigEndian32(0);
    QByteArray result = png;
    result.insert(result.indexOf("IDAT") - 4, pngChunk("eXIf", exif));
    return result;
}

QByteArray pngChunk(const char* type, const QByteArray& data)
{
    const QByteArray typed = QByteArray(type, 4) + data;
    return bigEndian32(quint32(data.size())) + typed + bigEndian32(crc32(typed));
}

} // namespace ImageTest

/*
 * Decodes a PNG with Qt into the engine's RgbaImage: converted to RGBA8888, then each scanline's
 * width × 4 bytes are copied into one contiguous buffer; a file Qt cannot decode throws.
 */
#include "ModelTestSupport.h"

#include <QImage>
#include <QString>

namespace model_test {

vr::RgbaImage decodePng(const std::filesystem::path& file)
{
    QImage image(QString::fromStdString(file.string()));
    if (image.isNull())
        throw std::runtime_error("cannot decode " + file.string());
    image = image.convertToFormat(QImage::Format_RGBA8888);
    vr::RgbaImage out;
    out.width = image.width();
    out.height = image.height();
    out.pixels.resize(std::size_t(out.width * out.height * 4));
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = image.constScanLine(y);
        // Row y starts at byte y × width × 4 of the packed output.
        std::copy(row, row + out.width * 4, out.pixels.begin() + std::ptrdiff_t(y * out.width * 4));
    }
    return out;
}

} // namespace model_test

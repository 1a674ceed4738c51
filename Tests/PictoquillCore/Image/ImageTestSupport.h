#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <vips/vips8>

#include <array>
#include <optional>

// Making and reading real image files for the image tests, with libvips itself.
namespace ImageTest {

using Rgb = std::array<int, 3>;

void initialise();

// A solid image of 8-bit sRGB.
vips::VImage solid(int width, int height, Rgb colour);
// Four solid quadrants: top left, top right, bottom left, bottom right.
vips::VImage quadrants(int width, int height, Rgb topLeft, Rgb topRight, Rgb bottomLeft, Rgb bottomRight);
// A smooth gradient with some texture, so encoders produce realistic data.
vips::VImage gradient(int width, int height);
// Frames stacked vertically as pages, for GIF, WebP and TIFF.
vips::VImage pages(const QList<vips::VImage>& frames);
// Sets or replaces one metadata field on a private copy.
vips::VImage withOrientation(const vips::VImage& image, int orientation);

// Saves through libvips' buffer savers, e.g. ".jpg[Q=90]", ".png", ".webp[lossless]".
QByteArray save(const vips::VImage& image, const char* suffix);

// Decodes a PNG made by the code under test into memory.
vips::VImage decode(const QByteArray& png);
Rgb pixel(const vips::VImage& image, int x, int y);
int alphaAt(const vips::VImage& image, int x, int y);

struct Chunk
{
    QByteArray type;
    QByteArray data;
};
// The PNG's chunks in file order; empty when the bytes are not a well-formed PNG.
QList<Chunk> chunks(const QByteArray& png);
QList<QByteArray> chunkTypes(const QByteArray& png);

// Files built by hand: a PNG chunk with its CRC, integers in either byte order.
QByteArray pngChunk(const char* type, const QByteArray& data);
QByteArray bigEndian16(quint16 value);
QByteArray bigEndian32(quint32 value);
QByteArray littleEndian16(quint16 value);
QByteArray littleEndian32(quint32 value);
// The PNG with an eXIf chunk that holds only the orientation, placed before the image data.
QByteArray withExifOrientation(const QByteArray& png, int orientation);

} // namespace ImageTest

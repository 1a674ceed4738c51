#include "FailureSentence.h"
#include "ImagePreparation.h"
#include "ImageTestSupport.h"
#include "PictoquillError.h"
#include "TestData.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace ImageTest;
using vips::VImage;

namespace {

const QString tooLarge = QStringLiteral("This image is too large. Choose a file smaller than 40 MB.");
const QString unreadable
    = QStringLiteral("That file couldn\u2019t be read as an image. Try a JPEG, PNG, HEIC, WebP, GIF, or TIFF.");
const QString notAFile = QStringLiteral("Choose an image file on this computer.");
const QString tooManyPixels = QStringLiteral("This image has too many pixels to prepare. Choose a smaller image.");

const Rgb red {220, 30, 30};
const Rgb green {30, 200, 40};
const Rgb blue {30, 40, 210};
const Rgb white {255, 255, 255};

std::optional<QString> prepareFailure(const QByteArray& data)
{
    return failureOf([&] { PreparedImage::prepare(data); });
}

bool near(const Rgb& actual, const Rgb& expected, int tolerance = 40)
{
    for (size_t i = 0; i < 3; ++i)
        if (std::abs(actual[i] - expected[i]) > tolerance)
            return false;
    return true;
}

MATCHER_P2(IsNearWithin, expected, tolerance, "")
{
    *result_listener << "is (" << arg[0] << ", " << arg[1] << ", " << arg[2] << ")";
    return near(arg, expected, tolerance);
}

auto IsNear(const Rgb& expected)
{
    return IsNearWithin(expected, 40);
}

// Colour type of the IHDR chunk: 2 is RGB, 6 RGBA.
int colourType(const QByteArray& png)
{
    const QByteArray header = chunks(png).value(0).data;
    return header.size() == 13 ? quint8(header[9]) : -1;
}
int bitDepth(const QByteArray& png)
{
    const QByteArray header = chunks(png).value(0).data;
    return header.size() == 13 ? quint8(header[8]) : -1;
}

// What a well-formed result holds: image header and data chunks only, 8-bit RGB or RGBA.
void expectPlainPng(const PreparedImage& image)
{
    const QList<QByteArray> types = chunkTypes(image.png());
    ASSERT_FALSE(types.isEmpty()) << "not a well-formed PNG";
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    for (const QByteArray& type : types)
        EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type.constData();
    EXPECT_EQ(bitDepth(image.png()), 8);
    EXPECT_THAT(colourType(image.png()), testing::AnyOf(2, 6));
    const VImage decoded = decode(image.png());
    EXPECT_EQ(decoded.width(), image.width());
    EXPECT_EQ(decoded.height(), image.height());
}

QByteArray jpeg(const VImage& image)
{
    return save(image, ".jpg[Q=92]");
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

qint64 bytesReadByProcess()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    return -1;
}

// A valid PNG followed by zeros: decoders stop at IEND.
QByteArray paddedPng(qint64 size)
{
    QByteArray bytes = save(solid(40, 30, green), ".png");
    bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

} // namespace

TEST(TestImagePreparation, shrinksTheLongerSideToSixteenHundredAndNeverEnlarges)
{
    struct Case
    {
        const char* suffix;
        int width, height, expectedWidth, expectedHeight;
    };
    const Case cases[] = {
        {".jpg[Q=90]", 4000, 3000, 1600, 1200},
        {".jpg[Q=90]", 3000, 4000, 1200, 1600},
        {".jpg[Q=90]", 8000, 6000, 1600, 1200}, // decoded at half size first
        {".webp", 6400, 4800, 1600, 1200}, // decoded at half size first
        {".webp[lossless]", 4800, 6400, 1200, 1600},
        {".png", 800, 600, 800, 600},
        {".png", 1600, 900, 1600, 900},
        {".png", 4001, 3001, 1600, 1200},
        {".png", 1601, 1, 1600, 1},
        {".png", 3, 5000, 1, 1600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.suffix << " " << c.width << "x" << c.height);
        // Flat content encodes fast; only the first, photo-like case needs texture.
        const VImage picture = &c == cases ? gradient(c.width, c.height) : solid(c.width, c.height, blue);
        const PreparedImage image = PreparedImage::prepare(save(picture, c.suffix));
        EXPECT_EQ(image.width(), c.expectedWidth);
        EXPECT_EQ(image.height(), c.expectedHeight);
        expectPlainPng(image);
    }
}

TEST(TestImagePreparation, appliesEveryOrientationSoTheResultIsUpright)
{
    // Stored: red top left, green top right, blue bottom left, white bottom right, 200 x 100.
    // Expected corners as displayed: top left, top right, bottom left, bottom right.
    struct Case
    {
        int orientation;
        Rgb topLeft, topRight, bottomLeft, bottomRight;
    };
    const Case cases[] = {
        {1, red, green, blue, white},
        {2, green, red, white, blue},
        {3, white, blue, green, red},
        {4, blue, white, red, green},
        {5, red, blue, green, white},
        {6, blue, red, white, green},
        {7, white, green, blue, red},
        {8, green, white, red, blue},
    };
    const VImage stored = quadrants(200, 100, red, green, blue, white);
    for (const char* suffix : {".jpg[Q=95]", ".png", ".tif", ".webp[lossless]"}) {
        for (const Case& c : cases) {
            if (c.orientation != 6 && std::string_view(suffix) != ".jpg[Q=95]")
                continue; // every orientation once, and the usual one in each format that carries it
            SCOPED_TRACE(testing::Message() << suffix << " orientation " << c.orientation);
            // libvips writes no orientation into a PNG; the eXIf chunk is added by hand.
            const QByteArray file = std::string_view(suffix) == ".png"
                ? withExifOrientation(save(stored, suffix), c.orientation)
                : save(withOrientation(stored, c.orientation), suffix);
            const PreparedImage image = PreparedImage::prepare(file);
            const bool turned = c.orientation >= 5;
            ASSERT_EQ(image.width(), turned ? 100 : 200);
            ASSERT_EQ(image.height(), turned ? 200 : 100);
            const VImage shown = decode(image.png());
            const int right = image.width() - 10;
            const int bottom = image.height() - 10;
            EXPECT_THAT(pixel(shown, 10, 10), IsNear(c.topLeft));
            EXPECT_THAT(pixel(shown, right, 10), IsNear(c.topRight));
            EXPECT_THAT(pixel(shown, 10, bottom), IsNear(c.bottomLeft));
            EXPECT_THAT(pixel(shown, right, bottom), IsNear(c.bottomRight));
        }
    }
}

TEST(TestImagePreparation, takesOnlyTheFirstFrameOrPage)
{
    const VImage frames = pages({solid(60, 40, red), solid(60, 40, green), solid(60, 40, blue)});
    for (const char* suffix : {".gif", ".webp[lossless]", ".tif"}) {
        SCOPED_TRACE(suffix);
        const PreparedImage image = PreparedImage::prepare(save(frames, suffix));
        EXPECT_EQ(image.width(), 60);
        EXPECT_EQ(image.height(), 40);
        const VImage shown = decode(image.png());
        EXPECT_THAT(pixel(shown, 30, 20), IsNear(red));
        EXPECT_THAT(pixel(shown, 59, 39), IsNear(red));
    }
}

TEST(TestImagePreparation, takesThePrimaryImageOfAHeifFile)
{
    // The red image comes first in the file; the green one is marked primary.
    const PreparedImage image = PreparedImage::prepare(TestData::read(QStringLiteral("image/primary-second.heic")));
    EXPECT_EQ(image.width(), 80);
    EXPECT_EQ(image.height(), 40);
    EXPECT_THAT(pixel(decode(image.png()), 40, 20), IsNear(green));
}

TEST(TestImagePreparation, carriesNoMetadataOfTheSource)
{
    // A camera photo: make and model, GPS position, XMP, IPTC, an ICC profile and a comment.
    VImage photo = gradient(640, 480).icc_export(VImage::option()->set("output_profile", "srgb")).copy();
    photo.set("exif-ifd0-Make", "PictoquillCam");
    photo.set("exif-ifd0-Model", "Secret Model 9");
    photo.set("exif-ifd0-Artist", "Jane Photographer");
    photo.set("exif-ifd3-GPSLatitudeRef", "N");
    photo.set("exif-ifd3-GPSLatitude", "48/1 51/1 2964/100");
    photo.set("exif-ifd3-GPSLongitudeRef", "E");
    photo.set("exif-ifd3-GPSLongitude", "2/1 17/1 4020/100");
    const QByteArray xmp = QByteArrayLiteral(
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:creator=\"XmpCreatorName\"/>"
        "</rdf:RDF></x:xmpmeta>");
    photo.set(VIPS_META_XMP_NAME, nullptr, const_cast<char*>(xmp.constData()), size_t(xmp.size()));
    const QByteArray iptc = QByteArrayLiteral("\x1c\x02\x50\x00\x0eIptcBylineName");
    photo.set(VIPS_META_IPTC_NAME, nullptr, const_cast<char*>(iptc.constData()), size_t(iptc.size()));
    photo.set("png-comment-0-Author", "PngAuthorName");

    const QByteArray jpegPhoto = save(photo, ".jpg[Q=90]");
    ASSERT_TRUE(jpegPhoto.contains("PictoquillCam")) << "the source must carry the metadata";
    ASSERT_TRUE(jpegPhoto.contains("XmpCreatorName"));
    const QByteArray sources[]
        = {jpegPhoto, save(photo, ".png"), save(photo, ".tif"), save(photo, ".webp"), save(photo, ".heic")};
    for (const QByteArray& source : sources) {
        const PreparedImage image = PreparedImage::prepare(source);
        expectPlainPng(image);
        for (const char* secret : {"PictoquillCam", "Secret Model", "Jane Photographer", "XmpCreatorName",
                 "IptcBylineName", "PngAuthorName", "Exif", "GPS", "xmpmeta", "sRGB", "eXIf", "iCCP", "tEXt", "pHYs"})
            EXPECT_FALSE(image.png().contains(secret)) << secret;
    }
}

TEST(TestImagePreparation, neverUsesAThumbnailEmbeddedInTheFile)
{
    // A red 2000 x 1500 JPEG whose EXIF block carries a green 160 x 120 thumbnail.
    const QByteArray thumbnail = save(solid(160, 120, green), ".jpg[Q=80,strip]");
    const auto le16 = littleEndian16;
    const auto le32 = littleEndian32;
    QByteArray tiff = QByteArrayLiteral("II*\0") + le32(8);
    tiff += le16(0) + le32(14); // IFD0 without entries, then IFD1 at offset 14
    const quint32 thumbnailOffset = 14 + 2 + 2 * 12 + 4;
    tiff += le16(2);
    tiff += le16(0x0201) + le16(4) + le32(1) + le32(thumbnailOffset); // JPEGInterchangeFormat
    tiff += le16(0x0202) + le16(4) + le32(1) + le32(quint32(thumbnail.size())); // its length
    tiff += le32(0);
    tiff += thumbnail;
    const QByteArray exif = QByteArrayLiteral("Exif\0\0") + tiff;
    const QByteArray app1 = QByteArrayLiteral("\xFF\xE1") + bigEndian16(quint16(exif.size() + 2)) + exif;
    QByteArray photo = save(solid(2000, 1500, red), ".jpg[Q=80,strip]");
    photo.insert(2, app1);

    const PreparedImage image = PreparedImage::prepare(photo);
    EXPECT_EQ(image.width(), 1600);
    EXPECT_EQ(image.height(), 1200);
    EXPECT_THAT(pixel(decode(image.png()), 800, 600), IsNear(red));
}

TEST(TestImagePreparation, convertsEveryColourLayoutToEightBitSrgb)
{
    const auto rgb16 = [](Rgb colour) {
        return solid(64, 48, colour)
            .cast(VIPS_FORMAT_USHORT)
            .linear(257, 0)
            .cast(VIPS_FORMAT_USHORT)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    };
    const VImage grey16 = VImage::black(64, 48)
                              .cast(VIPS_FORMAT_USHORT)
                              .new_from_image(std::vector<double> {0x8000})
                              .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
    const VImage grey8 = VImage::black(64, 48)
                             .new_from_image(std::vector<double> {200})
                             .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
    const VImage cmykWhite = VImage::black(64, 48, VImage::option()->set("bands", 4))
                                 .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    const VImage cmykBlack = VImage::black(64, 48)
                                 .new_from_image(std::vector<double> {0, 0, 0, 255})
                                 .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    struct Case
    {
        const char* name;
        QByteArray file;
        Rgb expected;
    };
    const Case cases[] = {
        {"16-bit TIFF", save(rgb16(red), ".tif[compression=lzw]"), red},
        {"16-bit PNG", save(rgb16(blue), ".png[bitdepth=16]"), blue},
        {"16-bit grey PNG", save(grey16, ".png[bitdepth=16]"), {128, 128, 128}},
        {"grey JPEG", save(grey8, ".jpg"), {200, 200, 200}},
        {"CMYK JPEG, no ink", save(cmykWhite, ".jpg"), white},
        {"CMYK JPEG, full black", save(cmykBlack, ".jpg"), {35, 31, 32}},
        {"CMYK TIFF, no ink", save(cmykWhite, ".tif"), white},
        {"HEIC", save(solid(64, 48, green), ".heic[Q=90]"), green},
        {"AVIF", save(solid(64, 48, blue), ".avif[Q=90]"), blue},
        {"10-bit HEIC", TestData::read(QStringLiteral("image/red-10bit.heic")), red},
        {"palette PNG", save(solid(64, 48, green), ".png[palette]"), green},
        {"WebP", save(solid(64, 48, red), ".webp[Q=90]"), red},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.file.isEmpty());
        const PreparedImage image = PreparedImage::prepare(c.file);
        expectPlainPng(image);
        EXPECT_EQ(colourType(image.png()), 2);
        EXPECT_EQ(image.width(), 64);
        EXPECT_EQ(image.height(), 48);
        EXPECT_THAT(pixel(decode(image.png()), 32, 24), IsNear(c.expected));
    }
}

TEST(TestImagePreparation, keepsAlpha)
{
    // Left half opaque red, right half fully transparent; a translucent square in the middle.
    const VImage colour = solid(400, 200, red);
    const VImage alpha = VImage::black(400, 200)
                             .new_from_image(std::vector<double> {255})
                             .insert(VImage::black(200, 200), 200, 0)
                             .insert(VImage::black(40, 40).new_from_image(std::vector<double> {128}), 180, 80);
    const VImage rgba = colour.bandjoin(alpha).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const VImage greyAlpha = VImage::black(400, 200)
                                 .new_from_image(std::vector<double> {90})
                                 .bandjoin(alpha)
                                 .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
    const VImage rgba16 = rgba.cast(VIPS_FORMAT_USHORT)
                              .linear(257, 0)
                              .cast(VIPS_FORMAT_USHORT)
                              .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    // The same with an sRGB profile, which the colour goes through and alpha must not.
    size_t profileLength = 0;
    const VImage profiled = rgba.icc_export(VImage::option()->set("output_profile", "srgb"));
    const void* profile = profiled.get_blob(VIPS_META_ICC_NAME, &profileLength);
    VImage rgba16WithProfile = rgba16.copy();
    rgba16WithProfile.set(VIPS_META_ICC_NAME, nullptr, const_cast<void*>(profile), profileLength);
    struct Case
    {
        const char* name;
        QByteArray file;
        Rgb opaque;
    };
    const Case cases[] = {
        {"RGBA PNG", save(rgba, ".png"), red},
        {"grey and alpha PNG", save(greyAlpha, ".png"), {90, 90, 90}},
        {"16-bit RGBA PNG", save(rgba16, ".png[bitdepth=16]"), red},
        {"16-bit RGBA TIFF", save(rgba16, ".tif"), red},
        {"16-bit RGBA TIFF with a profile", save(rgba16WithProfile, ".tif"), red},
        {"WebP with alpha", save(rgba, ".webp[lossless]"), red},
        {"HEIC with alpha", save(rgba, ".heic[lossless]"), red},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PreparedImage image = PreparedImage::prepare(c.file);
        expectPlainPng(image);
        EXPECT_EQ(colourType(image.png()), 6);
        const VImage shown = decode(image.png());
        EXPECT_THAT(pixel(shown, 50, 20), IsNear(c.opaque));
        EXPECT_EQ(alphaAt(shown, 50, 20), 255);
        EXPECT_EQ(alphaAt(shown, 350, 20), 0);
        EXPECT_NEAR(alphaAt(shown, 200, 100), 128, 2);
    }

    // Shrunk with premultiplied alpha, a transparent neighbour does not darken the opaque edge.
    // Opaque white left half, transparent black right half; the filter at x = 799 reaches across.
    const VImage big = VImage::black(2000, 1000)
                           .new_from_image(std::vector<double> {255, 255, 255, 255})
                           .insert(VImage::black(1000, 1000, VImage::option()->set("bands", 4)), 1000, 0)
                           .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const VImage shown = decode(PreparedImage::prepare(save(big, ".png")).png());
    EXPECT_LT(alphaAt(shown, 799, 500), 255);
    EXPECT_THAT(pixel(shown, 799, 500), IsNearWithin(white, 6));
}

TEST(TestImagePreparation, refusesDataOverFortyMebibytesBeforeDecoding)
{
    EXPECT_EQ(PreparedImage::maximumFileBytes, 41'943'040);
    EXPECT_EQ(prepareFailure(paddedPng(PreparedImage::maximumFileBytes + 1)), tooLarge);
    const PreparedImage image = PreparedImage::prepare(paddedPng(PreparedImage::maximumFileBytes));
    EXPECT_EQ(image.width(), 40);
    EXPECT_EQ(image.height(), 30);
}

TEST(TestImagePreparation, loadsLocalFilesUpToTheLimit)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(directory.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return QUrl::fromLocalFile(file.fileName());
    };

    const PreparedImage photo = PreparedImage::load(write(QStringLiteral("photo.jpg"), jpeg(gradient(4000, 3000))));
    EXPECT_EQ(photo.width(), 1600);
    EXPECT_EQ(photo.height(), 1200);
    const PreparedImage atLimit
        = PreparedImage::load(write(QStringLiteral("limit.png"), paddedPng(PreparedImage::maximumFileBytes)));
    EXPECT_EQ(atLimit.width(), 40);
    EXPECT_EQ(atLimit, PreparedImage::prepare(paddedPng(PreparedImage::maximumFileBytes)));
    const QUrl overLimit = write(QStringLiteral("over.png"), paddedPng(PreparedImage::maximumFileBytes + 1));
    EXPECT_EQ(failureOf([&] { PreparedImage::load(overLimit); }), tooLarge);

    // A huge file is refused after reading one byte past the limit, not read whole.
    const QString hugePath = directory.filePath(QStringLiteral("huge.png"));
    {
        QFile huge(hugePath);
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        huge.write(paddedPng(1024));
        ASSERT_TRUE(huge.resize(qint64(512) << 20)); // sparse
    }
    const qint64 before = bytesReadByProcess();
    EXPECT_EQ(failureOf([&] { PreparedImage::load(QUrl::fromLocalFile(hugePath)); }), tooLarge);
    const qint64 read = bytesReadByProcess() - before;
    EXPECT_GE(read, PreparedImage::maximumFileBytes + 1);
    EXPECT_LT(read, PreparedImage::maximumFileBytes + (qint64(1) << 20));
}

TEST(TestImagePreparation, filesThatCannotBeReadGetASentenceOfTheirOwn)
{
    for (const char* address : {"https://example.com/photo.jpg", "data:image/png;base64,AAAA", "qrc:/photo.png"})
        EXPECT_EQ(failureOf([&] { PreparedImage::load(QUrl(QString::fromLatin1(address))); }), notAFile) << address;

    QTemporaryDir directory;
    const QString plainFile = directory.filePath(QStringLiteral("notes.txt"));
    {
        QFile file(plainFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("text");
    }
    const QString locked = directory.filePath(QStringLiteral("locked.png"));
    {
        QFile file(locked);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(save(solid(8, 8, red), ".png"));
    }
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0), 0);

    const QString gone = QStringLiteral("The file can\u2019t be found. It may have been moved or deleted.");
    struct Case
    {
        QString path;
        int error;
        QString sentence;
    };
    QList<Case> cases = {
        {directory.filePath(QStringLiteral("missing.jpg")), ENOENT, gone},
        {directory.filePath(QStringLiteral("gone/photo.jpg")), ENOENT, gone},
        {plainFile + QStringLiteral("/photo.jpg"), ENOTDIR, gone},
        {directory.path(), EISDIR, QStringLiteral("This is a folder, not a file. Choose an image file.")},
    };
    // The superuser reads any file, whatever its permissions.
    if (::geteuid() != 0)
        cases.append({locked, EACCES, QStringLiteral("You don\u2019t have permission to read this file.")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        try {
            PreparedImage::load(QUrl::fromLocalFile(c.path));
            ADD_FAILURE() << "loaded";
        } catch (const FileError& error) {
            EXPECT_EQ(error.errorNumber(), c.error);
            EXPECT_EQ(error.description(), c.sentence);
            EXPECT_TRUE(error.description().endsWith(u'.'));
            EXPECT_NE(error.description(), QString::fromLocal8Bit(std::strerror(c.error)));
            EXPECT_EQ(error.path(), c.path);
        }
    }
}

TEST(TestImagePreparation, aNamedPipeIsReadWithoutWaitingForAWriter)
{
    QTemporaryDir directory;
    const QString pipe = directory.filePath(QStringLiteral("photo.png"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // Nothing writes: the pipe reads as empty, which is no image.
    EXPECT_EQ(failureOf([&] { PreparedImage::load(QUrl::fromLocalFile(pipe)); }), unreadable);
}

TEST(TestImagePreparation, leavesNoFileOpenAfterAnyOutcome)
{
    QTemporaryDir directory;
    auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(directory.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return QUrl::fromLocalFile(file.fileName());
    };
    const QUrl urls[] = {write(QStringLiteral("good.png"), save(solid(50, 50, red), ".png")),
        write(QStringLiteral("text.jpg"), "not an image at all"),
        write(QStringLiteral("cut.jpg"), jpeg(gradient(300, 200)).left(100)),
        write(QStringLiteral("over.png"), paddedPng(PreparedImage::maximumFileBytes + 1)),
        QUrl::fromLocalFile(directory.path()), QUrl::fromLocalFile(directory.filePath(QStringLiteral("none")))};
    for (const QUrl& url : urls) // the first round opens what libraries open once per process
        failureOf([&] {
            try {
                PreparedImage::load(url);
            } catch (const FileError&) { }
        });
    const int open = openDescriptors();
    for (const QUrl& url : urls) {
        failureOf([&] {
            try {
                PreparedImage::load(url);
            } catch (const FileError&) { }
        });
        EXPECT_EQ(openDescriptors(), open) << url.toString().toStdString();
    }
}

TEST(TestImagePreparation, refusesWhatIsNotAnAllowedImage)
{
    const VImage small = gradient(32, 24);
    struct Case
    {
        const char* name;
        QByteArray data;
    };
    const Case cases[] = {
        {"empty data", {}},
        {"text", "Dear diary, today I took a photo.\n"},
        {"HTML", "<!DOCTYPE html><html><body><img src=x></body></html>"},
        {"SVG reading a local file",
            "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"100\" "
            "height=\"100\"><image xlink:href=\"file:///etc/passwd\" width=\"100\" height=\"100\"/></svg>"},
        {"PDF",
            "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
            "trailer<</Root 1 0 R>>\n%%EOF\n"},
        {"PPM", QByteArray("P6\n2 2\n255\n") + QByteArray(12, '\x7f')},
        {"BMP",
            QByteArray::fromHex("424d3a0000000000000036000000280000000100000001000000010018000000000004000000130b"
                                "0000130b00000000000000000000ff000000")},
        {"JPEG 2000", save(small, ".jp2")},
        {"JPEG XL", save(small, ".jxl")},
        {"PNG signature over JPEG data", QByteArray("\x89PNG\r\n\x1a\n", 8) + jpeg(small).mid(2)},
        {"JPEG marker over text", QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(400, 'x')},
        {"GIF header only", "GIF89a"},
        {"HEIF brand over nothing",
            QByteArray::fromHex("0000001866747970686569630000000068656963") + QByteArray(64, '\0')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(prepareFailure(c.data), unreadable) << c.name;
}

TEST(TestImagePreparation, damagedFilesEndInTheSentenceOrACorrectImage)
{
    const VImage picture = gradient(600, 400);
    // GIF quantisation of a large gradient is slow; a small one shows the same damage.
    const QByteArray files[] = {jpeg(picture), save(picture, ".jpg[interlace]"), save(picture, ".png"),
        save(picture, ".png[interlace]"), save(gradient(200, 150), ".gif"), save(picture, ".webp"),
        save(picture, ".tif[compression=lzw]"), save(picture, ".heic"), save(picture, ".avif")};
    const unsigned seed = 20261215;
    std::mt19937 random(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    for (const QByteArray& file : files) {
        QList<QByteArray> damaged = {file.left(file.size() / 2), file.left(file.size() - 10), file.left(40)};
        for (int round = 0; round < 3; ++round) {
            QByteArray flipped = file;
            std::uniform_int_distribution<qsizetype> at(16, file.size() - 1);
            for (int i = 0; i < 8; ++i)
                flipped[at(random)] = char(random());
            damaged.append(flipped);
        }
        for (const QByteArray& data : damaged) {
            try {
                const PreparedImage image = PreparedImage::prepare(data);
                expectPlainPng(image);
                EXPECT_LE(std::max(image.width(), image.height()), 1600);
            } catch (const PictoquillError& error) {
                EXPECT_THAT(error.description(),
                    testing::AnyOf(
                        unreadable, QStringLiteral("The image couldn\u2019t be prepared. Try another file.")));
            }
        }
    }
}

TEST(TestImagePreparation, decompressionBombsAreRefusedOrShrunkInBoundedMemory)
{
    // PNGs that declare more pixels than their few rows of data: 8-bit RGB or RGBA, interlaced or not.
    const auto pngDeclaring = [](quint32 width, quint32 height, bool alpha, bool interlaced) -> QByteArray {
        QByteArray ihdr = bigEndian32(width) + bigEndian32(height);
        ihdr += QByteArray::fromHex(alpha ? "0806" : "0802") + QByteArray::fromHex("0000")
            + QByteArray(1, interlaced ? '\1' : '\0');
        const QByteArray rows = qCompress(QByteArray(qsizetype((alpha ? 4 : 3) * width + 1), '\0').repeated(8)).mid(4);
        return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", rows)
            + pngChunk("IEND", {});
    };
    const QByteArray pngBomb = pngDeclaring(30000, 30000, false, false);

    // A GIF whose logical screen is 30,000 x 30,000 around a 1 x 1 frame.
    const QByteArray gifBomb = QByteArray::fromHex("474946383961"
                                                   "3075"
                                                   "3075"
                                                   "800000"
                                                   "000000ffffff"
                                                   "2c"
                                                   "00000000"
                                                   "01000100"
                                                   "00"
                                                   "02024401"
                                                   "00"
                                                   "3b");

    // A progressive JPEG whose frame header is rewritten to 30,000 x 30,000, and a baseline one.
    auto enlarged = [](QByteArray file, char frameMarker) {
        const qsizetype frame = file.indexOf(QByteArray("\xFF", 1).append(frameMarker));
        file.replace(frame + 5, 4, QByteArray(bigEndian16(30000) + bigEndian16(30000)));
        return file;
    };
    const QByteArray progressiveBomb = enlarged(save(gradient(64, 64), ".jpg[interlace,strip]"), '\xC2');
    const QByteArray baselineBomb = enlarged(save(gradient(64, 64), ".jpg[strip]"), '\xC0');

    // A TIFF claiming 60,000 x 60,000 pixels in one strip.
    QByteArray tiffBomb = save(gradient(64, 64), ".tif[strip]");
    ASSERT_TRUE(tiffBomb.startsWith("II*"));
    const auto le16At = [&](qsizetype at) { return quint16(quint8(tiffBomb[at]) | quint8(tiffBomb[at + 1]) << 8); };
    const qsizetype directory = qsizetype(le16At(4) | le16At(6) << 16);
    int patched = 0;
    for (int entry = 0; entry < le16At(directory); ++entry) {
        const qsizetype at = directory + 2 + 12 * entry;
        const quint16 tag = le16At(at);
        if (tag == 256 || tag == 257 || tag == 278) { // width, length, rows per strip
            const bool isShort = le16At(at + 2) == 3;
            tiffBomb.replace(
                at + 8, 4, isShort ? QByteArray(littleEndian16(60000) + littleEndian16(0)) : littleEndian32(60000));
            ++patched;
        }
    }
    ASSERT_EQ(patched, 3);

    // The outcome each must have: refused for its size from the header alone, refused as
    // unreadable once its data fails, or prepared (its frame is small, whatever the screen says).
    enum class Outcome { tooLarge, unreadable, prepared };
    struct Case
    {
        const char* name;
        QByteArray data;
        Outcome outcome;
    };
    const Case cases[] = {
        {"PNG", pngBomb, Outcome::tooLarge},
        {"PNG of 16,385 x 16,384", pngDeclaring(16385, 16384, false, false), Outcome::tooLarge},
        {"PNG of 20,000 x 15,000 with alpha", pngDeclaring(20000, 15000, true, false), Outcome::tooLarge},
        // Interlaced rows are decoded whole before any is shrunk: 288 MB for these.
        {"interlaced PNG of 9,000 x 8,000 with alpha", pngDeclaring(9000, 8000, true, true), Outcome::tooLarge},
        {"GIF screen of 30,000 x 30,000 around one pixel", gifBomb, Outcome::prepared},
        {"progressive JPEG", progressiveBomb, Outcome::tooLarge},
        {"baseline JPEG", baselineBomb, Outcome::tooLarge},
        {"TIFF", tiffBomb, Outcome::tooLarge},
        // Found by fuzzing: 77 bytes whose frame makes the decoder's canvas 6144 x 9744, and a
        // frame whose data fails to decode.
        {"GIF frame outgrowing its screen", TestData::read(QStringLiteral("image/gif-frame-bomb.gif")),
            Outcome::tooLarge},
        {"GIF with a damaged 27202 x 545 frame", TestData::read(QStringLiteral("image/gif-corrupt-frame.gif")),
            Outcome::unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.data.size(), 64 * 1024);
        try {
            const PreparedImage image = PreparedImage::prepare(c.data);
            EXPECT_EQ(c.outcome, Outcome::prepared);
            expectPlainPng(image);
            EXPECT_LE(std::max(image.width(), image.height()), 1600);
        } catch (const PictoquillError& error) {
            EXPECT_EQ(error.description(), c.outcome == Outcome::tooLarge ? tooManyPixels : unreadable);
        }
    }
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(qint64(usage.ru_maxrss) * 1024, qint64(1) << 30) << "peak resident memory";
}

TEST(TestImagePreparation, preparesLargeImagesThatAreValid)
{
    // A full-page screenshot, a large RGBA picture and a large GIF: each is shrunk while it is
    // decoded, to the size and colours of the whole.
    const auto rgba = [](int width, int height, Rgb colour, int alpha) {
        return solid(width, height, colour)
            .bandjoin(VImage::black(width, height).new_from_image(std::vector<double> {double(alpha)}))
            .cast(VIPS_FORMAT_UCHAR)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    };
    // Red above blue, with a transparent band at the foot.
    const VImage page = rgba(1440, 30000, red, 255)
                            .join(rgba(1440, 20000, blue, 255), VIPS_DIRECTION_VERTICAL)
                            .join(rgba(1440, 10000, blue, 0), VIPS_DIRECTION_VERTICAL);
    // Opaque white beside transparent black: the shrink must not darken the edge.
    const VImage picture = rgba(4500, 8000, white, 255).join(rgba(4500, 8000, {0, 0, 0}, 0), VIPS_DIRECTION_HORIZONTAL);
    const VImage poster = quadrants(3000, 3000, red, green, blue, white);

    {
        SCOPED_TRACE("1440 x 60000 RGBA PNG");
        const QByteArray file = save(page, ".png");
        EXPECT_LT(file.size(), 1 << 20);
        const PreparedImage image = PreparedImage::prepare(file);
        EXPECT_EQ(image.width(), 38);
        EXPECT_EQ(image.height(), 1600);
        expectPlainPng(image);
        const VImage shown = decode(image.png());
        EXPECT_THAT(pixel(shown, 19, 400), IsNear(red));
        EXPECT_THAT(pixel(shown, 19, 1000), IsNear(blue));
        EXPECT_EQ(alphaAt(shown, 19, 1000), 255);
        EXPECT_EQ(alphaAt(shown, 19, 1500), 0);
    }
    {
        SCOPED_TRACE("9000 x 8000 RGBA PNG");
        const PreparedImage image = PreparedImage::prepare(save(picture, ".png"));
        EXPECT_EQ(image.width(), 1600);
        EXPECT_EQ(image.height(), 1422);
        expectPlainPng(image);
        const VImage shown = decode(image.png());
        EXPECT_THAT(pixel(shown, 400, 700), IsNearWithin(white, 2));
        EXPECT_EQ(alphaAt(shown, 400, 700), 255);
        EXPECT_EQ(alphaAt(shown, 1200, 700), 0);
        EXPECT_LT(alphaAt(shown, 800, 700), 255);
        EXPECT_THAT(pixel(shown, 799, 700), IsNearWithin(white, 6));
    }
    {
        SCOPED_TRACE("3000 x 3000 GIF");
        const PreparedImage image = PreparedImage::prepare(save(poster, ".gif"));
        EXPECT_EQ(image.width(), 1600);
        EXPECT_EQ(image.height(), 1600);
        expectPlainPng(image);
        const VImage shown = decode(image.png());
        EXPECT_THAT(pixel(shown, 400, 400), IsNear(red));
        EXPECT_THAT(pixel(shown, 1200, 400), IsNear(green));
        EXPECT_THAT(pixel(shown, 400, 1200), IsNear(blue));
        EXPECT_THAT(pixel(shown, 1200, 1200), IsNear(white));
    }
}

TEST(TestImagePreparation, runsOnSeveralThreadsAtOnce)
{
    const QByteArray files[] = {jpeg(gradient(2000, 1000)), save(gradient(600, 900), ".png"),
        save(pages({solid(60, 40, red), solid(60, 40, green)}), ".gif"), save(gradient(1700, 900), ".heic"),
        save(withOrientation(gradient(600, 500), 6), ".webp"), "not an image"};
    std::vector<QByteArray> expected;
    for (const QByteArray& file : files) {
        try {
            expected.push_back(PreparedImage::prepare(file).png());
        } catch (const PictoquillError&) {
            expected.push_back({});
        }
    }
    constexpr int threadCount = 4;
    std::vector<std::vector<QByteArray>> results(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            // Each thread starts at a different file, so different formats decode at once.
            for (size_t i = 0; i < std::size(files); ++i) {
                const QByteArray& file = files[(i + size_t(t)) % std::size(files)];
                try {
                    results[size_t(t)].push_back(PreparedImage::prepare(file).png());
                } catch (const PictoquillError&) {
                    results[size_t(t)].push_back({});
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < threadCount; ++t)
        for (size_t n = 0; n < results[size_t(t)].size(); ++n)
            EXPECT_EQ(results[size_t(t)][n], expected[(n % std::size(files) + size_t(t)) % std::size(files)])
                << "thread " << t << " result " << n;
}

TEST(TestImagePreparation, keepsNoOperationCacheAndNoFileOpenInLibvips)
{
    for (int i = 0; i < 5; ++i) {
        PreparedImage::prepare(jpeg(gradient(1000 + i, 800)));
        prepareFailure(jpeg(gradient(300, 200)).left(200));
    }
    EXPECT_EQ(vips_cache_get_size(), 0);
    EXPECT_EQ(vips_tracked_get_files(), 0);
}

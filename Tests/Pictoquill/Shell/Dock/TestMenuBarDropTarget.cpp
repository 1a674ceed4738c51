/*
 * Tests MenuBarDropTarget's rules for a drag onto the tray. Exactly one existing local file whose
 * contents are an image is taken, web addresses are ignored, and anything else is refused.
 * DropFiles writes real files into a temporary folder, so the checks read actual contents, and
 * builds QMimeData holding their URLs. imageURLs, dragOperation and prepareForDragOperation must
 * agree in every case. performDragOperation hands the one URL to onDrop only for an accepted drop.
 */
#include "MenuBarDropTarget.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct DropFiles
{
    QTemporaryDir folder;
    // Paths are set from the temporary folder at construction, before the constructor body writes
    // the files.
    QString png = folder.filePath(QStringLiteral("one.png"));
    QString second = folder.filePath(QStringLiteral("two.png"));
    QString pdf = folder.filePath(QStringLiteral("paper.pdf"));
    // PNG data under a .txt name and text under a .png name, so only the contents can decide.
    QString pngNamedText = folder.filePath(QStringLiteral("picture.txt"));
    QString textNamedPng = folder.filePath(QStringLiteral("notes.png"));
    QString subfolder = folder.filePath(QStringLiteral("album"));

    DropFiles()
    {
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::green);
        image.save(png, "PNG");
        image.save(second, "PNG");
        image.save(pngNamedText, "PNG");
        // Bytes that are not an image, for the refused PDF case.
        write(pdf, "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
        write(textNamedPng, "just some words, not a picture\n");
        // A directory, refused like any non-file.
        QDir().mkpath(subfolder);
    }

    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        // ASSERT in a void helper returns from the helper only, not from the test.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    static std::unique_ptr<QMimeData> drag(const QStringList& paths)
    {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const QString& path : paths)
            urls.append(path.contains(u"://") ? QUrl(path) : QUrl::fromLocalFile(path));
        data->setUrls(urls);
        return data;
    }
};

} // namespace

TEST(MenuBarDropTarget, AcceptsExactlyOneImageFile)
{
    DropFiles files;
    const struct
    {
        const char* name;
        QStringList paths;
        bool accepted;
    } cases[] = {
        {"one PNG", {files.png}, true},
        {"a PNG whose name says text", {files.pngNamedText}, true},
        {"one PNG beside a web address", {files.png, QStringLiteral("https://example.com/a.png")}, true},
        {"two images", {files.png, files.second}, false},
        {"a PDF", {files.pdf}, false},
        {"text named .png", {files.textNamedPng}, false},
        {"a folder", {files.subfolder}, false},
        {"a file that is gone", {files.folder.filePath(QStringLiteral("gone.png"))}, false},
        {"only a web address", {QStringLiteral("https://example.com/a.png")}, false},
        {"nothing", {}, false},
    };
    for (const auto& test : cases) {
        const auto data = DropFiles::drag(test.paths);
        const QList<QUrl> urls = MenuBarDropTarget::imageURLs(data.get());
        EXPECT_EQ(urls.size(), test.accepted ? 1 : 0) << test.name;
        // With both copy and move offered, an accepted drop asks for copy.
        EXPECT_EQ(MenuBarDropTarget::dragOperation(data.get(), Qt::CopyAction | Qt::MoveAction),
            test.accepted ? Qt::CopyAction : Qt::IgnoreAction)
            << test.name;
        EXPECT_EQ(MenuBarDropTarget::prepareForDragOperation(data.get()), test.accepted) << test.name;
    }
    // Null mime data yields no URLs.
    EXPECT_TRUE(MenuBarDropTarget::imageURLs(nullptr).isEmpty());
}

TEST(MenuBarDropTarget, RefusesASourceThatOnlyMoves)
{
    DropFiles files;
    const auto data = DropFiles::drag({files.png});
    // A source offering only move is refused even for a valid image.
    EXPECT_EQ(MenuBarDropTarget::dragOperation(data.get(), Qt::MoveAction), Qt::IgnoreAction);
    EXPECT_EQ(MenuBarDropTarget::dragOperation(data.get(), Qt::CopyAction), Qt::CopyAction);
}

TEST(MenuBarDropTarget, HandsOnOneURLOnlyForAnAcceptedDrop)
{
    DropFiles files;
    MenuBarDropTarget target;
    QList<QList<QUrl>> drops;
    target.onDrop = [&drops](const QList<QUrl>& urls) { drops.append(urls); };
    // Refused drops return false and never reach onDrop.
    EXPECT_FALSE(target.performDragOperation(DropFiles::drag({files.png, files.second}).get()));
    EXPECT_FALSE(target.performDragOperation(DropFiles::drag({files.pdf}).get()));
    EXPECT_TRUE(drops.isEmpty());
    EXPECT_TRUE(target.performDragOperation(DropFiles::drag({files.png}).get()));
    ASSERT_EQ(drops.size(), 1);
    // The URL handed on is the file URL of the dropped path.
    EXPECT_EQ(drops.first(), QList<QUrl> {QUrl::fromLocalFile(files.png)});
}

/*
 * Checks ModelFileDigest::sha256 three ways: against QCryptographicHash on random content whose
 * sizes fall around the chunk size, on a missing path, and on a named pipe whose hashing is
 * stopped partway. A missing path must throw a FileError carrying ENOENT. A stopped hash must
 * return an empty optional instead of a digest.
 */
#include "ModelFileDigest.h"
#include "PictoquillError.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

TEST(TestModelFileDigest, matchesSha256AcrossChunkBoundaries)
{
    QTemporaryDir folder;
    // The seed is fixed and printed, so a failing size can be rerun with the same bytes.
    const quint32 seed = 20261215;
    std::printf("seed %u\n", seed);
    QRandomGenerator generator(seed);
    const qsizetype chunk = ModelFileDigest::chunkSize;
    // The sizes give an empty file, a tiny one, one byte under a chunk, exactly one chunk, one
    // byte over, and three chunks plus 17, so the last read ends every way it can.
    for (const qsizetype size : {qsizetype(0), qsizetype(3), chunk - 1, chunk, chunk + 1, 3 * chunk + 17}) {
        QByteArray content(size, Qt::Uninitialized);
        for (char& byte : content)
            byte = char(generator.bounded(256));
        const QString path = folder.filePath(QStringLiteral("file-%1").arg(size));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        const auto digest = ModelFileDigest::sha256(path);
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(*digest, QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()))
            << size;
    }
}

TEST(TestModelFileDigest, missingFileIsAFileError)
{
    QTemporaryDir folder;
    try {
        // sha256 must throw here, so reaching the next line is a failure.
        ModelFileDigest::sha256(folder.filePath(QStringLiteral("absent")));
        ADD_FAILURE();
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
}

TEST(TestModelFileDigest, stopsBeforeTheNextChunkOnceCancelled)
{
    // A pipe delivers one chunk at a time, so the stop request lands between two chunks.
    QTemporaryDir folder;
    const QByteArray path = QFile::encodeName(folder.filePath(QStringLiteral("pipe")));
    ASSERT_EQ(::mkfifo(path.constData(), 0600), 0);
    // Opening the FIFO read-write returns without waiting for a reader, and the write end held
    // here keeps the hasher's reads waiting for data rather than reaching end of file.
    const int writer = ::open(path.constData(), O_RDWR);
    ASSERT_GE(writer, 0);

    std::stop_source stop;
    // Starting at "unset" separates a thread that never assigned from one that returned no digest.
    std::optional<QString> result = QStringLiteral("unset");
    std::thread hasher([&] { result = ModelFileDigest::sha256(QFile::decodeName(path), stop.get_token()); });
    const QByteArray piece(4096, 'p');
    ASSERT_EQ(::write(writer, piece.constData(), piece.size()), piece.size());
    stop.request_stop();
    // The second piece lets a blocked read return, so the hasher can see the stop and be joined.
    ASSERT_EQ(::write(writer, piece.constData(), piece.size()), piece.size());
    hasher.join();
    ::close(writer);
    EXPECT_FALSE(result.has_value());
}

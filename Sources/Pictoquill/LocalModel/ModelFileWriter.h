#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

// Writes a download's files on a thread of its own, so that the main thread never waits for the
// disk: the body's bytes, the flush before a file counts as written, and the rename into place
// all happen there, one job after another in the order they were asked for. A file is written
// to a temporary in the model folder (so the rename stays on one file system) whose name begins
// with ModelFolder::temporaryPrefix.
//
// All members but abandon() are called on the thread that made the writer, which awaits the
// jobs that report an outcome. Destroying the writer never waits: a temporary still there is
// removed by its thread.
class ModelFileWriter
{
public:
    explicit ModelFileWriter(QString folder);
    ~ModelFileWriter();
    ModelFileWriter(const ModelFileWriter&) = delete;
    ModelFileWriter& operator=(const ModelFileWriter&) = delete;

    // Starts the temporary for the next file's bytes.
    void begin();
    // Queues bytes for the temporary. A failure to write them is kept for finish().
    void append(QByteArray bytes);
    // Bytes queued and not yet written.
    qint64 backlog() const;
    bool failed() const;

    // `wake` is run on `context`'s thread once the backlog has fallen to `lowWater` after
    // wakeWhenDrained(), and whenever a write fails. The context must outlive clearWake().
    void setWake(QObject* context, std::function<void()> wake);
    void clearWake();
    void wakeWhenDrained();
    static constexpr qint64 lowWater = qint64(4) << 20;

    // Flushes the temporary to the disk and closes it, so that a crash cannot leave a file of the
    // right size without its bytes; returns its path. Throws the first failure of its writes.
    QCoro::Task<QString> finish();
    // Moves the finished temporary to `destination`, replacing a file (or a folder) there.
    QCoro::Task<> moveTo(QString destination);
    // Removes the temporary, if there is one. Never throws.
    QCoro::Task<> discard();
    // Writes `content` as the whole of `destination`, atomically: temporary, flush, rename.
    QCoro::Task<> writeFile(QString destination, QByteArray content);

    // From any thread, synchronously, for a quitting application: the temporary is removed now
    // and every later job does nothing but end with CancellationError; a write the thread is in
    // goes to the removed file. Waits at most for a rename in progress.
    void abandon();

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

// The model folder, held by one download at a time: an advisory lock on the folder that a
// process holds until it ends, however it ends, so that no one sweeps away the temporaries of a
// download that is still running.
class ModelFolderLock
{
public:
    // None when the folder does not exist or another download holds it.
    static std::optional<ModelFolderLock> tryTake(const QString& folder);
    ModelFolderLock(ModelFolderLock&& other) noexcept;
    ModelFolderLock& operator=(ModelFolderLock&&) = delete;
    ~ModelFolderLock();

    // Removes the temporaries an earlier download left (one that crashed or was killed).
    void sweepTemporaries() const;

private:
    explicit ModelFolderLock(int fd);
    int m_fd = -1;
};

// Removes whatever temporaries a finished download left in `folder`, unless a download holds it.
void sweepModelFolder(const QString& folder);

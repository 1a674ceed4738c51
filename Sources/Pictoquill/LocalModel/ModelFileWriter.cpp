/*
 * Runs a download's disk work on one detached worker thread that drains a queue of jobs in order,
 * so appends, flushes, renames and removals happen in the order they were asked for. Shared holds
 * what the caller's thread and the worker both touch: the job queue, the temporary paths, the
 * first write error, the byte backlog and the wake callback. Its mutex guards all of these except
 * the atomic backlog and the stream descriptor, which only jobs on the worker use. Jobs that
 * report an outcome go through run(), whose QFuture the coroutines await and rethrow from.
 * ModelFolderLock uses an flock on the folder to decide who may delete leftover temporaries.
 */
#include "ModelFileWriter.h"

#include "LocalModelManifest.h"
#include "PictoquillError.h"

#include <QFile>
#include <QFuture>
#include <QPromise>

#include <QCoro/QCoroFuture>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace {

// Carries a job's value or its exception across threads. The QPromise is filled on the worker, and
// the failure is rethrown where the coroutine resumes.
template<typename T> struct JobResult
{
    T value {};
    std::exception_ptr error;
};

// Leaves fd at -1, so a second call, or a later check of fd >= 0, sees it closed.
void closeQuietly(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// write may store fewer bytes than asked, so the loop advances past what was written. For example,
// 10 bytes written of 25 leaves 15 for the next call. EINTR retries without advancing.
void writeAll(int fd, const char* data, qsizetype size, const QByteArray& path)
{
    while (size > 0) {
        const ssize_t count = ::write(fd, data, std::size_t(size));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            throw FileError(errno, QFile::decodeName(path));
        }
        data += count;
        size -= count;
    }
}

// Both calls always run, so the descriptor is never leaked. errno is saved after each call because
// close overwrites it. A flush failure is reported in preference to a close failure.
void flushAndClose(int& fd, const QByteArray& path)
{
    const int flushed = ::fdatasync(fd);
    const int flushError = errno;
    const int closed = ::close(fd);
    const int closeError = errno;
    fd = -1;
    if (flushed != 0)
        throw FileError(flushError, QFile::decodeName(path));
    if (closed != 0)
        throw FileError(closeError, QFile::decodeName(path));
}

// Makes a rename in `file`'s folder last through a power cut; a failure only costs that.
void flushFolderOf(const QByteArray& file)
{
    const std::filesystem::path folder = std::filesystem::path(file.toStdString()).parent_path();
    // A folder that cannot be opened is skipped silently, since the rename itself has already
    // happened.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// A folder where the file is to go is cleared first; a file there is replaced by the rename.
void renameOver(const QByteArray& from, const QByteArray& to)
{
    struct stat status;
    // lstat rather than stat, so a symbolic link at the destination is replaced by the rename
    // instead of being followed into a folder and emptied.
    if (::lstat(to.constData(), &status) == 0 && S_ISDIR(status.st_mode)) {
        std::error_code error;
        std::filesystem::remove_all(std::filesystem::path(to.toStdString()), error);
        if (error)
            throw FileError(error.value(), QFile::decodeName(to));
    }
    // rename cannot replace a non-empty folder, which is why any folder was removed above. Within
    // one file system, rename replaces an existing file atomically.
    if (::rename(from.constData(), to.constData()) != 0)
        throw FileError(errno, QFile::decodeName(to));
}

} // namespace

// Jobs capture a raw pointer to this state. It stays valid because the worker's own shared_ptr
// keeps it alive until the loop returns, even after the writer is destroyed.
struct ModelFileWriter::Shared
{
    QByteArray folder;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    // closing ends the loop once the queue is empty. abandoned makes every later job fail with
    // CancellationError and makes append skip its write.
    bool closing = false;
    bool abandoned = false;

    // The streamed file's temporary and the whole-file write's, each empty when there is none.
    // Their descriptors belong to the thread; the paths are shared with abandon().
    QByteArray streamPath;
    QByteArray recordPath;
    int streamFd = -1;
    // The first failure of the streamed file's writes.
    std::exception_ptr writeError;

    // Bytes appended but not yet written. It is atomic so the worker can update it outside the
    // mutex.
    std::atomic<qint64> backlog = 0;
    QObject* wakeContext = nullptr;
    std::function<void()> wake;
    // Set by wakeWhenDrained() while the backlog is above lowWater. The append job that brings the
    // backlog to lowWater or below clears it and posts the wake once.
    bool wakeWanted = false;

    void push(std::function<void()> job)
    {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        changed.notify_one();
    }

    // Wraps the work in a job that fills a started QPromise with a JobResult. Exceptions are
    // captured rather than thrown, so the worker loop survives any job's failure.
    template<typename T> QFuture<JobResult<T>> run(std::function<T()> work)
    {
        auto promise = std::make_shared<QPromise<JobResult<T>>>();
        promise->start();
        QFuture<JobResult<T>> future = promise->future();
        push([promise, work = std::move(work)] {
            JobResult<T> result;
            try {
                result.value = work();
            } catch (...) {
                result.error = std::current_exception();
            }
            promise->addResult(std::move(result));
            promise->finish();
        });
        return future;
    }

    // Called with the mutex held.
    void postWake()
    {
        // The callback is queued to the context's thread and never run on the worker; with no
        // context or no callback set, nothing is posted.
        if (wakeContext && wake)
            QMetaObject::invokeMethod(wakeContext, wake, Qt::QueuedConnection);
    }

    // Called with the mutex held.
    void unlinkTemporaries()
    {
        // Removes whichever temporaries still exist and clears both paths, so no later job or
        // abandon() unlinks a name twice.
        for (QByteArray* path : {&streamPath, &recordPath}) {
            if (!path->isEmpty())
                ::unlink(path->constData());
            path->clear();
        }
    }

    void loop()
    {
        ::pthread_setname_np(::pthread_self(), "ModelWriter");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                // Wakes for a job or for closing. After closing, the queue is still drained before
                // the loop breaks, so every queued job runs.
                changed.wait(lock, [this] { return closing || !jobs.empty(); });
                if (jobs.empty())
                    break;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
        // Nothing unfinished outlives the writer.
        closeQuietly(streamFd);
        std::lock_guard lock(mutex);
        unlinkTemporaries();
    }
};

// The thread owns a copy of m_shared and is detached, so destroying the writer never joins it.
ModelFileWriter::ModelFileWriter(QString folder)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->folder = QFile::encodeName(folder);
    std::thread([shared = m_shared] { shared->loop(); }).detach();
}

// Clears the wake under the lock first, so nothing is posted afterwards to a context that may be
// gone. It then asks the loop to end once its queue is empty.
ModelFileWriter::~ModelFileWriter()
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->wakeContext = nullptr;
    m_shared->wake = nullptr;
    m_shared->closing = true;
    m_shared->changed.notify_one();
}

void ModelFileWriter::begin()
{
    // The previous stream temporary is closed and removed, and the previous error forgotten, so
    // each file starts fresh. After abandon(), the new file starts out failed, so finish() reports
    // cancellation.
    m_shared->push([shared = m_shared.get()] {
        closeQuietly(shared->streamFd);
        std::lock_guard lock(shared->mutex);
        if (!shared->streamPath.isEmpty())
            ::unlink(shared->streamPath.constData());
        shared->streamPath.clear();
        shared->writeError = nullptr;
        if (shared->abandoned) {
            shared->writeError = std::make_exception_ptr(CancellationError());
            return;
        }
        QByteArray pattern = shared->folder + '/' + ModelFolder::temporaryPrefix + "XXXXXX";
        // mkostemp replaces XXXXXX in place with a unique name and creates the file exclusively,
        // so pattern then holds the real path.
        shared->streamFd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (shared->streamFd < 0)
            shared->writeError = std::make_exception_ptr(FileError(errno, QFile::decodeName(shared->folder)));
        else
            shared->streamPath = pattern;
    });
}

void ModelFileWriter::append(QByteArray bytes)
{
    // Counted before the job is queued, so backlog() includes bytes still waiting in the queue.
    m_shared->backlog += bytes.size();
    m_shared->push([shared = m_shared.get(), bytes = std::move(bytes)] {
        QByteArray path;
        {
            std::lock_guard lock(shared->mutex);
            // The path is copied under the lock and written outside it, so abandon() never waits
            // on the write. The write is skipped once abandoned, after a failure, or with no open
            // temporary; the bytes still leave the backlog below.
            if (!shared->abandoned && !shared->writeError && shared->streamFd >= 0)
                path = shared->streamPath;
        }
        if (!path.isEmpty()) {
            try {
                writeAll(shared->streamFd, bytes.constData(), bytes.size(), path);
            } catch (...) {
                std::lock_guard lock(shared->mutex);
                // Later appends skip writing once this is set, so it remains the first failure.
                // The wake lets the caller notice failed() without waiting for the backlog to
                // drain.
                shared->writeError = std::current_exception();
                shared->postWake();
            }
        }
        // For example, with lowWater at 4 MiB and 5 MiB queued, finishing a 1 MiB chunk leaves
        // exactly 4 MiB, which fires a pending wake.
        const qint64 left = shared->backlog -= bytes.size();
        std::lock_guard lock(shared->mutex);
        if (shared->wakeWanted && left <= lowWater) {
            shared->wakeWanted = false;
            shared->postWake();
        }
    });
}

qint64 ModelFileWriter::backlog() const
{
    return m_shared->backlog;
}

bool ModelFileWriter::failed() const
{
    // True once a write has failed, begin() could not create its temporary, or begin() ran after
    // abandon().
    std::lock_guard lock(m_shared->mutex);
    return bool(m_shared->writeError);
}

void ModelFileWriter::setWake(QObject* context, std::function<void()> wake)
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->wakeContext = context;
    m_shared->wake = std::move(wake);
    // A new callback starts with no pending request, so a wakeWhenDrained() made for the old
    // callback does not fire the new one.
    m_shared->wakeWanted = false;
}

void ModelFileWriter::clearWake()
{
    setWake(nullptr, nullptr);
}

void ModelFileWriter::wakeWhenDrained()
{
    std::lock_guard lock(m_shared->mutex);
    // Taken under the lock, so the append job's check of wakeWanted cannot fall between this test
    // and setting the flag. A backlog that is already low posts the wake at once.
    if (m_shared->backlog <= lowWater)
        m_shared->postWake();
    else
        m_shared->wakeWanted = true;
}

QCoro::Task<QString> ModelFileWriter::finish()
{
    // A stored write error takes precedence over abandonment. With no open descriptor, for example
    // when begin() failed or never ran, the job throws EBADF.
    QFuture<JobResult<QString>> job = m_shared->run<QString>([shared = m_shared.get()] {
        QByteArray path;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->writeError)
                std::rethrow_exception(shared->writeError);
            if (shared->abandoned)
                throw CancellationError();
            path = shared->streamPath;
        }
        if (shared->streamFd < 0)
            throw FileError(EBADF, QFile::decodeName(shared->folder));
        // Leaves streamFd at -1, so the file is complete on disk before moveTo can rename it.
        flushAndClose(shared->streamFd, path);
        return QFile::decodeName(path);
    });
    // Awaited by name: GCC 12 destroys a temporary argument of a co_await expression twice.
    const JobResult<QString> result = co_await job;
    if (result.error)
        std::rethrow_exception(result.error);
    co_return result.value;
}

QCoro::Task<> ModelFileWriter::moveTo(QString destination)
{
    QFuture<JobResult<std::monostate>> job
        = m_shared->run<std::monostate>([shared = m_shared.get(), to = QFile::encodeName(destination)] {
              // Closes any descriptor still open; after finish() it is already -1, so this does
              // nothing.
              closeQuietly(shared->streamFd);
              {
                  // Held through the rename, so that abandon() either finds the temporary or
                  // finds it in place.
                  std::lock_guard lock(shared->mutex);
                  if (shared->abandoned)
                      throw CancellationError();
                  if (shared->streamPath.isEmpty())
                      throw FileError(ENOENT, QFile::decodeName(to));
                  renameOver(shared->streamPath, to);
                  // Cleared so that neither abandon() nor the loop's cleanup unlinks the file now
                  // at its destination.
                  shared->streamPath.clear();
              }
              // Done outside the lock, so abandon() waits only for the rename and not for the
              // folder flush.
              flushFolderOf(to);
              return std::monostate();
          });
    const JobResult<std::monostate> result = co_await job;
    if (result.error)
        std::rethrow_exception(result.error);
}

QCoro::Task<> ModelFileWriter::discard()
{
    // Ignores abandonment, raises nothing, and clears writeError so the next begin() starts clean.
    QFuture<JobResult<std::monostate>> job = m_shared->run<std::monostate>([shared = m_shared.get()] {
        closeQuietly(shared->streamFd);
        std::lock_guard lock(shared->mutex);
        if (!shared->streamPath.isEmpty())
            ::unlink(shared->streamPath.constData());
        shared->streamPath.clear();
        shared->writeError = nullptr;
        return std::monostate();
    });
    // Awaited only so the removal has happened before the caller resumes; no error is inspected.
    co_await job;
}

QCoro::Task<> ModelFileWriter::writeFile(QString destination, QByteArray content)
{
    QFuture<JobResult<std::monostate>> job = m_shared->run<std::monostate>(
        [shared = m_shared.get(), to = QFile::encodeName(destination), content = std::move(content)] {
            int fd = -1;
            QByteArray path;
            {
                std::lock_guard lock(shared->mutex);
                if (shared->abandoned)
                    throw CancellationError();
                QByteArray pattern = shared->folder + '/' + ModelFolder::temporaryPrefix + "XXXXXX";
                fd = ::mkostemp(pattern.data(), O_CLOEXEC);
                if (fd < 0)
                    throw FileError(errno, QFile::decodeName(shared->folder));
                // Recording the path under the lock lets abandon() unlink it even while this job
                // is writing.
                shared->recordPath = path = pattern;
            }
            try {
                writeAll(fd, content.constData(), content.size(), path);
                flushAndClose(fd, path);
                std::lock_guard lock(shared->mutex);
                // Rechecked after the flush, under the lock held through the rename. An abandon()
                // during the write therefore wins, and the destination is never replaced.
                if (shared->abandoned)
                    throw CancellationError();
                renameOver(path, to);
                shared->recordPath.clear();
            } catch (...) {
                // On any failure, cancellation included, the descriptor is closed (a no-op if
                // flushAndClose already ran). The temporary is removed unless abandon() already
                // removed it.
                closeQuietly(fd);
                std::lock_guard lock(shared->mutex);
                if (!shared->recordPath.isEmpty())
                    ::unlink(shared->recordPath.constData());
                shared->recordPath.clear();
                throw;
            }
            flushFolderOf(to);
            return std::monostate();
        });
    const JobResult<std::monostate> result = co_await job;
    if (result.error)
        std::rethrow_exception(result.error);
}

void ModelFileWriter::abandon()
{
    // Setting abandoned and unlinking under one lock means no job can register a new temporary in
    // between.
    std::lock_guard lock(m_shared->mutex);
    m_shared->abandoned = true;
    m_shared->unlinkTemporaries();
}

std::optional<ModelFolderLock> ModelFolderLock::tryTake(const QString& folder)
{
    // Any failure to open the folder, a missing folder included, throws FileError. Only a lock
    // held elsewhere returns nullopt.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw FileError(errno, folder);
    // LOCK_NB makes the attempt fail at once instead of blocking until the other holder exits.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return ModelFolderLock(fd);
}

ModelFolderLock::ModelFolderLock(int fd)
    : m_fd(fd)
{ }

// The moved-from lock is left holding -1, so only one object ever closes the descriptor.
ModelFolderLock::ModelFolderLock(ModelFolderLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{ }

ModelFolderLock::~ModelFolderLock()
{
    // Closing the descriptor releases the flock taken in tryTake().
    if (m_fd >= 0)
        ::close(m_fd);
}

void ModelFolderLock::sweepTemporaries() const
{
    // A second descriptor is opened because closedir closes the one fdopendir took. m_fd must stay
    // open so the lock is still held.
    const int listing = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* folder = ::fdopendir(listing);
    if (!folder) {
        ::close(listing);
        return;
    }
    // Names are collected first and removed after the listing is closed, so unlinking does not
    // change the folder while readdir walks it.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        if (std::string_view(entry->d_name).starts_with(ModelFolder::temporaryPrefix))
            names.emplace_back(entry->d_name);
    }
    ::closedir(folder);
    // Unlink failures are ignored. unlinkat relative to m_fd stays inside the locked folder.
    for (const std::string& name : names)
        ::unlinkat(m_fd, name.c_str(), 0);
}

void sweepModelFolder(const QString& folder)
{
    try {
        // The lock is taken only for the sweep and released when it leaves scope. A folder held by
        // a running download is left untouched.
        if (const std::optional<ModelFolderLock> lock = ModelFolderLock::tryTake(folder))
            lock->sweepTemporaries();
    } catch (const FileError&) {
        // No folder, or one that cannot be read: nothing to sweep here.
    }
}

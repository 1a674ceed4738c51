#include "LocalQwen.h"

#include "BuildSettings.h"
#include "LocalRuntime.h"
#include "ModelFileDigest.h"
#include "NetworkSession.h"
#include "PictoquillError.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QNetworkReply>
#include <QPointer>
#include <QPromise>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString revisionFileName = QStringLiteral("verified-revision.txt");

const QString downloadedNotice = QStringLiteral("Downloaded. Qwen is ready for offline use.");
const QString cancelledNotice = QStringLiteral("Download canceled. Retry to reuse completed files.");
const QString downloadFailedPrefix = QStringLiteral("Couldn’t download Qwen. ");
const QString removedNotice = QStringLiteral("Local model removed. You can download it again anytime.");
const QString removalFailedPrefix = QStringLiteral("Couldn’t remove the model. ");

const QString memorySentence = QStringLiteral(
    "Local Qwen requires a processor with AVX2 and at least 16 GB RAM. You can still use an API provider.");
const QString spaceSentence = QStringLiteral("Free at least 12 GB of disk space and try again.");
const QString unexpectedResponseSentence = QStringLiteral("The model host returned an unexpected response. Try again.");
const QString checksumSentence = QStringLiteral("A model file failed its checksum check. Retry the download.");
const QString unsafeNameSentence
    = QStringLiteral("The model manifest names a file that can’t be saved safely in the model folder.");
const QString invalidAddressSentence = QStringLiteral("The model manifest names a file that has no valid address.");

const QString notReadySentence = QStringLiteral("Download Qwen once in Settings to use local alt text.");
const QString generationMemorySentence = QStringLiteral(
    "Local Qwen requires a processor with AVX2 and at least 16 GB RAM. Choose an API provider in Settings.");
// How often a generation looks whether the one before it has ended.
constexpr std::chrono::milliseconds generationPollInterval(25);

// A failure's description as the end of a notice: one finished sentence.
QString describe(std::exception_ptr error)
{
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const DescribedError& described) {
        text = described.description();
    } catch (const std::exception& other) {
        text = QString::fromLocal8Bit(other.what());
    } catch (...) {
        text = QStringLiteral("An unknown error occurred.");
    }
    text = text.trimmed();
    if (!text.isEmpty() && !text.endsWith(u'.') && !text.endsWith(u'!') && !text.endsWith(u'?'))
        text += u'.';
    return text;
}

double fraction(qint64 part, qint64 total)
{
    if (total <= 0)
        return 1;
    return std::clamp(double(part) / double(total), 0.0, 1.0);
}

// A name that stays inside the model folder: relative, without "..", backslashes, NUL or empty
// parts. Names with "/" go into sub-folders that the download creates.
bool isSafeFileName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(u'/') || name.contains(QStringLiteral("..")) || name.contains(u'\\')
        || name.contains(QChar(u'\0')))
        return false;
    const QStringList parts = name.split(u'/');
    return std::none_of(parts.begin(), parts.end(), [](const QString& part) { return part.isEmpty() || part == u'.'; });
}

// The hub's file address. Each path segment is percent-encoded, so no name can turn into a query
// or a fragment.
QUrl fileAddress(const QUrl& base, const LocalModelManifest& manifest, const LocalModelManifest::File& file)
{
    const auto encoded = [](const QString& path) {
        QByteArrayList segments;
        for (const QString& segment : path.split(u'/'))
            segments.append(QUrl::toPercentEncoding(segment));
        return segments.join('/');
    };
    QByteArray address = base.toEncoded();
    address += '/' + encoded(manifest.id) + "/resolve/" + encoded(manifest.revision) + '/' + encoded(file.name);
    return QUrl::fromEncoded(address, QUrl::StrictMode);
}

bool itemExists(const QString& path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

void createFolder(const QString& path)
{
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    if (error)
        throw FileError(error.value(), path);
}

void removeItem(const QString& path)
{
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    if (error)
        throw FileError(error.value(), path);
}

// A file being written in the model folder, so that moving it into place is a rename on the same
// volume. It is deleted when it goes away, unless it was moved.
class TemporaryFile
{
public:
    explicit TemporaryFile(const QString& folder)
    {
        QByteArray pattern = QFile::encodeName(folder) + "/.download-XXXXXX";
        m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (m_fd < 0)
            throw FileError(errno, folder);
        m_path = QFile::decodeName(pattern);
    }

    ~TemporaryFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        if (!m_moved)
            ::unlink(QFile::encodeName(m_path).constData());
    }

    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const QString& path() const { return m_path; }
    qint64 written() const { return m_written; }

    void write(const QByteArray& bytes)
    {
        const char* data = bytes.constData();
        qsizetype rest = bytes.size();
        while (rest > 0) {
            const ssize_t count = ::write(m_fd, data, std::size_t(rest));
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                throw FileError(errno, m_path);
            }
            data += count;
            rest -= count;
            m_written += count;
        }
    }

    // Flushes the content to the disk, so that a crash cannot leave a file of the right size
    // without its bytes, and closes it.
    void finish()
    {
        if (::fdatasync(m_fd) != 0 || ::close(m_fd) != 0) {
            const int error = errno;
            m_fd = -1;
            throw FileError(error, m_path);
        }
        m_fd = -1;
    }

    // Replaces whatever file is at `destination`, atomically.
    void moveTo(const QString& destination)
    {
        if (m_fd >= 0)
            finish();
        if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(destination).constData()) != 0)
            throw FileError(errno, destination);
        m_moved = true;
    }

private:
    int m_fd = -1;
    QString m_path;
    qint64 m_written = 0;
    bool m_moved = false;
};

struct FileCheck
{
    std::optional<bool> matches; // none: cancelled
    std::exception_ptr error;
};

// Streams one file's body into `target` as it arrives. Throws CancellationError when `stop` was
// requested, TransportError when no complete answer came, and the sentences of the download for a
// status other than 200 or a body longer than the manifest says.
QCoro::Task<> fetchFile(QNetworkAccessManager& session, const QUrl& url, TemporaryFile& target, qint64 expectedSize,
    std::chrono::milliseconds timeout, const std::stop_token& stop, const std::function<void(qint64)>& onWritten)
{
    if (stop.stop_requested())
        throw CancellationError();

    QNetworkRequest request(url);
    // The hub answers from a content host, over HTTPS; never from HTTPS to HTTP.
    prepareEphemeralRequest(request, timeout, true);
    // The bytes on the wire are the file's bytes, so their count is the file's progress.
    request.setRawHeader("Accept-Encoding", "identity");

    std::unique_ptr<QNetworkReply, DeleteLater> reply(session.get(request));
    QNetworkReply* const raw = reply.get();
    bool cancelled = false;
    bool wrongStatus = false;
    bool tooLong = false;
    std::exception_ptr writeError;

    // Aborts are queued: the coroutine must never resume inside the reply's own signal emission,
    // where ending it would delete the reply and its session under Qt's feet.
    const auto abortLater = [raw] { QMetaObject::invokeMethod(raw, &QNetworkReply::abort, Qt::QueuedConnection); };
    // The handler refers to this frame, so it must not outlive it.
    struct Disconnect
    {
        QMetaObject::Connection connection;
        ~Disconnect() { QObject::disconnect(connection); }
    } reading;
    reading.connection = QObject::connect(raw, &QNetworkReply::readyRead, raw, [&, raw] {
        if (wrongStatus || tooLong || writeError || cancelled)
            return;
        if (raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
            wrongStatus = true;
            abortLater();
            return;
        }
        try {
            target.write(raw->readAll());
        } catch (...) {
            writeError = std::current_exception();
            abortLater();
            return;
        }
        onWritten(target.written());
        if (target.written() > expectedSize) {
            // More than the manifest's size can never verify; stop before it fills the disk.
            tooLong = true;
            abortLater();
        }
    });

    // Also queued, so that cancelling never runs the download's remaining steps inside the caller
    // of cancel().
    std::stop_callback onStop(stop, [&cancelled, abortLater] {
        cancelled = true;
        abortLater();
    });

    co_await raw;

    if (cancelled)
        throw CancellationError();
    if (writeError)
        std::rethrow_exception(writeError);
    if (tooLong)
        throw PictoquillError::message(checksumSentence);
    if (wrongStatus)
        throw PictoquillError::message(unexpectedResponseSentence);

    const QNetworkReply::NetworkError error = raw->error();
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
        throw TransportError(TransportError::Kind::TimedOut, transportErrorDescription(error));
    const int code = int(error);
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if ((code >= 1 && code < 200) || (code >= 300 && code < 400) || !status.isValid())
        throw TransportError(TransportError::Kind::Other, transportErrorDescription(error));
    if (status.toInt() != 200)
        throw PictoquillError::message(unexpectedResponseSentence);

    // Whatever arrived after the last readyRead.
    if (raw->bytesAvailable() > 0) {
        target.write(raw->readAll());
        onWritten(target.written());
    }
    if (target.written() > expectedSize)
        throw PictoquillError::message(checksumSentence);
    // A connection closed before the announced length can end without an error from Qt.
    const QVariant announced = raw->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && target.written() < announced.toLongLong())
        throw TransportError(
            TransportError::Kind::Other, transportErrorDescription(QNetworkReply::RemoteHostClosedError));
}

} // namespace

struct LocalQwen::DownloadState
{
    // Cleared by the controller's destructor; the download reaches the controller only through it.
    LocalQwen* owner = nullptr;
    std::stop_source stop;
    bool finished = false;

    QString directory;
    std::optional<LocalModelManifest> manifest;
    LocalQwenOptions options;

    void setProgress(double value) const
    {
        if (owner)
            owner->setProgress(value);
    }
};

QUrl LocalQwenOptions::defaultHubBaseURL()
{
    return QUrl(QString::fromUtf8(BuildSettings::hubBaseURL));
}

LocalQwen::DownloadTask::DownloadTask(std::shared_ptr<DownloadState> state)
    : m_state(std::move(state))
{ }

void LocalQwen::DownloadTask::cancel() const
{
    m_state->stop.request_stop();
}

bool LocalQwen::DownloadTask::isCancelled() const
{
    return m_state->stop.stop_requested();
}

bool LocalQwen::DownloadTask::isFinished() const
{
    return m_state->finished;
}

LocalQwen::GeneratingScope::GeneratingScope(LocalQwen* owner)
    : m_owner(owner)
{
    owner->setGenerating(true);
}

LocalQwen::GeneratingScope::GeneratingScope(GeneratingScope&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr))
{ }

LocalQwen::GeneratingScope::~GeneratingScope()
{
    if (m_owner)
        m_owner->setGenerating(false);
}

LocalQwen& LocalQwen::shared()
{
    static QPointer<LocalQwen> instance;
    if (!instance)
        instance = new LocalQwen(std::nullopt, std::nullopt, {}, QCoreApplication::instance());
    return *instance;
}

LocalQwen::LocalQwen(std::optional<QString> directory, std::optional<LocalModelManifest> manifest,
    LocalQwenOptions options, QObject* parent)
    : QObject(parent)
    , m_engine(options.runtime ? *options.runtime : LocalRuntime::standard())
    , m_benchmarkManifest(std::move(manifest))
    , m_options(std::move(options))
{
    if (!m_options.makeSession)
        m_options.makeSession = [] { return makeEphemeralSession(); };
    if (!m_options.physicalMemory)
        m_options.physicalMemory = &LocalQwen::systemPhysicalMemory;
    if (!m_options.availableSpace) {
        m_options.availableSpace = [](const QString& folder) {
            const QStorageInfo volume(folder);
            return volume.isValid() ? volume.bytesAvailable() : qint64(0);
        };
    }
    m_directory = directory ? *directory
                            : QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
            + QStringLiteral("/Pictoquill/LocalModels/Qwen3-VL-8B-Instruct-4bit");
    refresh();
}

LocalQwen::~LocalQwen()
{
    if (m_downloadTask) {
        m_downloadTask->m_state->owner = nullptr;
        m_downloadTask->cancel();
    }
}

bool LocalQwen::passesMemoryTest() const
{
    return passesMemoryTest(m_options.physicalMemory());
}

quint64 LocalQwen::systemPhysicalMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return quint64(pages) * quint64(pageSize);
}

void LocalQwen::refresh()
{
    setReady(computeReady());
}

bool LocalQwen::computeReady() const
{
    LocalModelManifest manifest;
    if (m_benchmarkManifest) {
        manifest = *m_benchmarkManifest;
    } else {
        try {
            manifest = LocalModelManifest::read(m_options.manifestSources);
        } catch (...) {
            return false;
        }
    }

    QFile revisionFile(m_directory + u'/' + revisionFileName);
    if (!revisionFile.open(QIODevice::ReadOnly))
        return false;
    // A longer file cannot hold the revision, so no more than one byte beyond it is read.
    const QByteArray expected = manifest.revision.toUtf8();
    const QByteArray bytes = revisionFile.read(expected.size() + 1);
    if (revisionFile.error() != QFileDevice::NoError)
        return false;
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString revision = decoder.decode(bytes);
    if (decoder.hasError() || revision != manifest.revision)
        return false;

    for (const LocalModelManifest::File& file : manifest.files) {
        const QFileInfo info(m_directory + u'/' + file.name);
        if (!info.exists() || info.size() != file.size)
            return false;
    }
    return true;
}

void LocalQwen::download()
{
    if (m_downloading || m_generating)
        return;
    setDownloading(true);
    setNotice(std::nullopt);
    setProgress(0);

    auto state = std::make_shared<DownloadState>();
    state->owner = this;
    state->directory = m_directory;
    state->manifest = m_benchmarkManifest;
    state->options = m_options;
    m_downloadTask = DownloadTask(state);
    // Started on the next turn of the event loop, as a task is: this call only schedules it.
    QTimer::singleShot(0, this, [state] { runDownload(state); });
}

void LocalQwen::cancelDownload()
{
    if (m_downloadTask)
        m_downloadTask->cancel();
}

QCoro::Task<> LocalQwen::runDownload(std::shared_ptr<DownloadState> state)
{
    QString notice;
    try {
        co_await install(*state);
        notice = downloadedNotice;
    } catch (const CancellationError&) {
        notice = cancelledNotice;
    } catch (...) {
        notice = downloadFailedPrefix + describe(std::current_exception());
    }
    state->finished = true;
    if (LocalQwen* owner = state->owner) {
        owner->setNotice(notice);
        owner->setDownloading(false);
        owner->refresh();
    }
}

QCoro::Task<> LocalQwen::install(DownloadState& state)
{
    const std::stop_token stop = state.stop.get_token();
    const LocalQwenOptions& options = state.options;

    if (!passesMemoryTest(options.physicalMemory()))
        throw PictoquillError::message(memorySentence);

    const LocalModelManifest manifest
        = state.manifest ? *state.manifest : LocalModelManifest::read(options.manifestSources);

    // Every name and address is checked before anything is written.
    QList<QUrl> addresses;
    for (const LocalModelManifest::File& file : manifest.files) {
        if (!isSafeFileName(file.name))
            throw PictoquillError::message(unsafeNameSentence);
        const QUrl address = fileAddress(options.hubBaseURL, manifest, file);
        if (!address.isValid())
            throw PictoquillError::message(invalidAddressSentence);
        addresses.append(address);
    }

    const QString& directory = state.directory;
    createFolder(directory);

    qint64 total = 0;
    for (const LocalModelManifest::File& file : manifest.files) {
        if (__builtin_add_overflow(total, file.size, &total))
            throw PictoquillError::message(spaceSentence);
    }
    const qint64 capacity = std::max<qint64>(0, options.availableSpace(directory));
    if (!(capacity > total && capacity - total > total))
        throw PictoquillError::message(spaceSentence);

    // Deleted on the event loop, with every transfer it still has: this coroutine may be running
    // inside one of its replies' signals.
    const std::unique_ptr<QNetworkAccessManager, DeleteLater> session(options.makeSession().release());
    qint64 completed = 0;
    for (qsizetype index = 0; index < manifest.files.size(); ++index) {
        const LocalModelManifest::File& file = manifest.files[index];
        if (stop.stop_requested())
            throw CancellationError();

        const QString destination = directory + u'/' + file.name;
        if (itemExists(destination)) {
            if (co_await verify(destination, file, stop)) {
                completed += file.size;
                state.setProgress(fraction(completed, total));
                continue;
            }
        } else if (file.name.contains(u'/')) {
            createFolder(QFileInfo(destination).path());
        }

        TemporaryFile temporary(directory);
        const std::function<void(qint64)> onWritten
            = [&state, completed, total](qint64 written) { state.setProgress(fraction(completed + written, total)); };
        co_await fetchFile(*session, addresses[index], temporary, file.size, options.fileTimeout, stop, onWritten);
        temporary.finish();

        if (!co_await verify(temporary.path(), file, stop))
            throw PictoquillError::message(checksumSentence);
        if (stop.stop_requested())
            throw CancellationError();

        // A plain file is replaced by the rename itself; anything else is cleared first.
        const QFileInfo existing(destination);
        if (itemExists(destination) && (existing.isDir() && !existing.isSymLink()))
            removeItem(destination);
        temporary.moveTo(destination);

        completed += file.size;
        state.setProgress(fraction(completed, total));
    }

    if (stop.stop_requested())
        throw CancellationError();

    TemporaryFile revision(directory);
    revision.write(manifest.revision.toUtf8());
    revision.moveTo(directory + u'/' + revisionFileName);

    if (state.owner)
        state.owner->refresh();
}

QCoro::Task<bool> LocalQwen::verify(
    const QString& path, const LocalModelManifest::File& file, const std::stop_token& stop)
{
    auto promise = std::make_shared<QPromise<FileCheck>>();
    QFuture<FileCheck> future = promise->future();
    promise->start();
    QThread* worker = QThread::create([promise, path, file, stop] {
        ModelFileDigest::lowerCurrentThreadPriority();
        FileCheck check;
        try {
            const QFileInfo info(path);
            if (!info.exists())
                throw FileError(ENOENT, path);
            if (info.size() != file.size) {
                check.matches = false;
            } else if (const std::optional<QString> digest = ModelFileDigest::sha256(path, stop)) {
                check.matches = *digest == file.sha256;
            }
        } catch (...) {
            check.error = std::current_exception();
        }
        promise->addResult(std::move(check));
        promise->finish();
    });
    worker->setObjectName(QStringLiteral("ModelVerification"));
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();

    const FileCheck check = co_await future;
    if (check.error)
        std::rethrow_exception(check.error);
    if (!check.matches)
        throw CancellationError();
    co_return *check.matches;
}

QCoro::Task<> LocalQwen::remove()
{
    if (m_downloading || m_generating)
        co_return;
    setReady(false);

    const QPointer<LocalQwen> self(this);
    co_await m_engine.unload();
    if (!self)
        co_return;

    try {
        if (itemExists(m_directory))
            removeItem(m_directory);
    } catch (...) {
        refresh();
        setNotice(removalFailedPrefix + describe(std::current_exception()));
        co_return;
    }
    setReady(false);
    setProgress(0);
    setNotice(removedNotice);
}

QCoro::Task<> LocalQwen::unload()
{
    co_await m_engine.unload();
}

QCoro::Task<ImageDescription> LocalQwen::generateDescription(
    QByteArray image, QString context, DescriptionGuidance guidance, std::stop_token stop)
{
    if (guidance.purpose == ImagePurpose::decorative)
        co_return ImageDescription::decorative();

    // One local generation at a time: later callers look again every 25 ms. The stop check runs
    // once even when nothing was running.
    const QPointer<LocalQwen> self(this);
    for (;;) {
        const bool busy = m_generating;
        if (stop.stop_requested())
            throw CancellationError();
        if (!busy)
            break;
        co_await QCoro::sleepFor(generationPollInterval);
        if (!self)
            throw CancellationError();
    }

    refresh();
    if (!m_ready)
        throw PictoquillError::message(notReadySentence);
    if (!passesMemoryTest())
        throw PictoquillError::message(generationMemorySentence);

    // Cleared on every way out, after the answer is parsed.
    const GeneratingScope generating = beginGenerating();
    const LocalModelManifest manifest
        = m_benchmarkManifest ? *m_benchmarkManifest : LocalModelManifest::read(m_options.manifestSources);
    // Started as a named task: arguments that are temporaries of a co_await expression may be
    // destroyed twice by GCC 12.
    QCoro::Task<QString> generation
        = m_engine.generate(m_directory, manifest.id, std::move(image), std::move(context), guidance, stop);
    const QString text = co_await std::move(generation);
    if (!self)
        throw CancellationError();
    co_return guidance.parse(text);
}

LocalQwen::GeneratingScope LocalQwen::beginGenerating()
{
    return GeneratingScope(this);
}

void LocalQwen::setReady(bool ready)
{
    m_ready = ready;
    Q_EMIT readyChanged(m_ready);
}

void LocalQwen::setDownloading(bool downloading)
{
    m_downloading = downloading;
    Q_EMIT downloadingChanged(m_downloading);
}

void LocalQwen::setGenerating(bool generating)
{
    m_generating = generating;
    Q_EMIT generatingChanged(m_generating);
}

void LocalQwen::setProgress(double progress)
{
    m_progress = progress;
    Q_EMIT progressChanged(m_progress);
}

void LocalQwen::setNotice(std::optional<QString> notice)
{
    m_notice = std::move(notice);
    Q_EMIT noticeChanged(m_notice);
}

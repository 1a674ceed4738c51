#include "LocalQwen.h"

#include "BuildSettings.h"
#include "CpuFeatures.h"
#include "LocalRuntime.h"
#include "ModelDownloadSentences.h"
#include "ModelFileDigest.h"
#include "ModelFileWriter.h"
#include "ModelHubRelease.h"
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
#include <QtConcurrent/QtConcurrentRun>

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

const QString revisionFileName = QString::fromLatin1(ModelFolder::revisionFileName);
const QString pinnedManifestFileName = QString::fromLatin1(ModelFolder::pinnedManifestFileName);

const QString downloadedNotice = QStringLiteral("Downloaded. Qwen is ready for offline use.");
const QString cancelledNotice = QStringLiteral("Download canceled. Retry to reuse completed files.");
const QString downloadFailedPrefix = QStringLiteral("Couldn’t download Qwen. ");
const QString removedNotice = QStringLiteral("Local model removed. You can download it again anytime.");
const QString removalFailedPrefix = QStringLiteral("Couldn’t remove the model. ");

const QString requirementSentence = QStringLiteral(
    "Local Qwen requires a processor with AVX2 and at least 16 GB RAM. You can still use an API provider.");
const QString spaceSentence = QStringLiteral("Free at least 12 GB of disk space and try again.");
const QString unexpectedResponseSentence = ModelDownloadSentences::unexpectedResponse();
const QString checksumSentence = QStringLiteral("A model file failed its checksum check. Retry the download.");
const QString unsafeNameSentence
    = QStringLiteral("The model manifest names a file that can’t be saved safely in the model folder.");
const QString invalidAddressSentence = QStringLiteral("The model manifest names a file that has no valid address.");
const QString busySentence
    = QStringLiteral("Another download of Qwen into the same folder is running. Try again once it has finished.");

const QString notReadySentence = QStringLiteral("Download Qwen once in Settings to use local alt text.");
const QString generationRequirementSentence = QStringLiteral(
    "Local Qwen requires a processor with AVX2 and at least 16 GB RAM. Choose an API provider in Settings.");
// How often a generation looks whether the one before it has ended.
constexpr std::chrono::milliseconds generationPollInterval(25);

// A transfer's bytes are handed to the writer a piece at a time, and no more are read from the
// reply while this much waits to be written: a disk slower than the network then holds the
// transfer back (Qt stops reading from the connection once the reply's buffer is full) instead
// of filling memory.
constexpr qint64 readPieceBytes = qint64(1) << 20;
constexpr qint64 replyBufferBytes = qint64(4) << 20;
constexpr qint64 maximumBacklogBytes = qint64(16) << 20;
// The model API answers in well under a second; a stall that long is a failure.
constexpr std::chrono::milliseconds releaseTimeout = std::chrono::seconds(60);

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

struct FileCheck
{
    std::optional<bool> matches; // none: cancelled
    std::exception_ptr error;
};

// Streams one file's body to `writer` as it arrives. Throws CancellationError when `stop` was
// requested, TransportError when no complete answer came, the writer's failure, and the sentences
// of the download for a status other than 200 or a body longer than the manifest says.
QCoro::Task<> fetchFile(QNetworkAccessManager& session, const QUrl& url, ModelFileWriter& writer, qint64 expectedSize,
    std::chrono::milliseconds timeout, const std::stop_token& stop, const std::function<void(qint64)>& onReceived)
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
    raw->setReadBufferSize(replyBufferBytes);
    qint64 received = 0;
    bool cancelled = false;
    bool wrongStatus = false;
    bool tooLong = false;
    bool writeFailed = false;

    // Aborts are queued: the coroutine must never resume inside the reply's own signal emission,
    // where ending it would delete the reply and its session under Qt's feet.
    // A reply that finished meanwhile is left alone: aborting it would report its error twice.
    const auto abortLater = [raw] {
        QMetaObject::invokeMethod(
            raw,
            [raw] {
                if (raw->isRunning())
                    raw->abort();
            },
            Qt::QueuedConnection);
    };
    const auto take = [&](qint64 limit) {
        QByteArray piece = raw->read(std::min(raw->bytesAvailable(), limit));
        received += piece.size();
        onReceived(received);
        if (received > expectedSize)
            return false;
        writer.append(std::move(piece));
        return true;
    };
    const auto pump = [&, raw] {
        if (wrongStatus || tooLong || writeFailed || cancelled)
            return;
        if (writer.failed()) {
            writeFailed = true;
            abortLater();
            return;
        }
        if (raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
            wrongStatus = true;
            abortLater();
            return;
        }
        while (raw->bytesAvailable() > 0) {
            if (writer.backlog() >= maximumBacklogBytes) {
                writer.wakeWhenDrained();
                return;
            }
            if (!take(readPieceBytes)) {
                // More than the manifest's size can never verify; stop before it fills the disk.
                tooLong = true;
                abortLater();
                return;
            }
        }
    };

    // The writer wakes the transfer through this object, which the frame owns: a wake still
    // queued when the frame ends goes with it.
    QObject wakeTarget;
    // The handlers refer to this frame, so they must not outlive it.
    struct Disconnect
    {
        ModelFileWriter& writer;
        QMetaObject::Connection connection;
        ~Disconnect()
        {
            writer.clearWake();
            QObject::disconnect(connection);
        }
    } reading {writer, {}};
    writer.setWake(&wakeTarget, pump);
    reading.connection = QObject::connect(raw, &QNetworkReply::readyRead, raw, pump);

    // Also queued, so that cancelling never runs the download's remaining steps inside the caller
    // of cancel().
    std::stop_callback onStop(stop, [&cancelled, abortLater] {
        cancelled = true;
        abortLater();
    });

    co_await raw;

    if (cancelled)
        throw CancellationError();
    if (writeFailed)
        co_return; // the writer's failure is thrown by its finish()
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

    // Whatever arrived after the last piece taken: no more than the reply's buffer holds.
    while (raw->bytesAvailable() > 0) {
        if (!take(replyBufferBytes))
            throw PictoquillError::message(checksumSentence);
    }
    // A connection closed before the announced length can end without an error from Qt.
    const QVariant announced = raw->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && received < announced.toLongLong())
        throw TransportError(
            TransportError::Kind::Other, transportErrorDescription(QNetworkReply::RemoteHostClosedError));
}

QList<QUrl> addressesOf(const QUrl& hub, const LocalModelManifest& manifest)
{
    QList<QUrl> addresses;
    for (const LocalModelManifest::File& file : manifest.files) {
        if (!LocalModelManifest::isSafeFileName(file.name))
            throw PictoquillError::message(unsafeNameSentence);
        const QUrl address = fileAddress(hub, manifest, file);
        if (!address.isValid())
            throw PictoquillError::message(invalidAddressSentence);
        addresses.append(address);
    }
    return addresses;
}

// The release pinned earlier for the bundle's placeholder: the model folder's pinned manifest,
// when it decodes as one and belongs to the bundle's repository (and revision, where the bundle
// names a commit). None otherwise; a stale or damaged one is pinned again.
std::optional<LocalModelManifest> readPinned(const QString& directory, const LocalModelManifest& bundled)
{
    QFile file(directory + u'/' + pinnedManifestFileName);
    if (!file.open(QIODevice::ReadOnly) || file.size() > ModelHubRelease::maximumAnswerBytes)
        return std::nullopt;
    try {
        LocalModelManifest pinned = LocalModelManifest::decode(file.readAll(), LocalModelManifest::Form::pinned);
        if (pinned.id != bundled.id
            || (LocalModelManifest::isCommitID(bundled.revision) && pinned.revision != bundled.revision))
            return std::nullopt;
        return pinned;
    } catch (const ManifestDecodingError&) {
        return std::nullopt;
    }
}

// Asks the hub once which files the bundle's placeholder stands for, and records its answer in
// the model folder before any model file is fetched; from then on the record is the manifest.
QCoro::Task<LocalModelManifest> pinRelease(const LocalModelManifest& bundled, const QString& directory,
    const LocalQwenOptions& options, QNetworkAccessManager& session, ModelFileWriter& writer,
    const std::stop_token& stop)
{
    if (std::optional<LocalModelManifest> pinned = readPinned(directory, bundled))
        co_return std::move(*pinned);

    const QUrl address = ModelHubRelease::address(options.hubBaseURL, bundled.id, bundled.revision);
    if (!address.isValid())
        throw PictoquillError::message(invalidAddressSentence);
    QNetworkRequest request(address);
    request.setRawHeader("Accept", "application/json");
    HttpRequestOptions http;
    http.timeout = std::min<std::chrono::milliseconds>(options.fileTimeout, releaseTimeout);
    http.followRedirects = true;
    http.maximumBodyBytes = ModelHubRelease::maximumAnswerBytes;
    QCoro::Task<HttpResponse> asking = sendHttpRequest(session, std::move(request), "GET", {}, http, stop);
    const HttpResponse answer = co_await std::move(asking);
    if (answer.status != 200 || answer.bodyTooLarge)
        throw PictoquillError::message(unexpectedResponseSentence);

    LocalModelManifest pinned = ModelHubRelease::decode(answer.body).pin(bundled);
    QString path = directory + u'/' + pinnedManifestFileName;
    QCoro::Task<> recording = writer.writeFile(std::move(path), pinned.encode());
    co_await std::move(recording);
    co_return pinned;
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
    // The running download's writer, which a quitting application abandons.
    std::shared_ptr<ModelFileWriter> writer;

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
    if (!m_options.processorHasAVX2)
        m_options.processorHasAVX2 = &LocalQwen::systemProcessorHasAVX2;
    if (!m_options.availableSpace) {
        m_options.availableSpace = [](const QString& folder) {
            const QStorageInfo volume(folder);
            return volume.isValid() ? volume.bytesAvailable() : qint64(0);
        };
    }
    m_directory = directory ? *directory
                            : QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
            + QStringLiteral("/Pictoquill/LocalModels/Qwen3-VL-8B-Instruct-4bit");
    // A quitting application may never run its event loop again, and the controller may outlive
    // it: the transfer's temporary goes at once.
    if (QCoreApplication* application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, [this] { abandonDownload(); });
    refresh();
}

LocalQwen::~LocalQwen()
{
    if (m_downloadTask)
        m_downloadTask->m_state->owner = nullptr;
    abandonDownload();
}

void LocalQwen::abandonDownload()
{
    if (!m_downloadTask)
        return;
    const std::shared_ptr<DownloadState>& state = m_downloadTask->m_state;
    state->stop.request_stop();
    if (state->writer)
        state->writer->abandon();
}

bool LocalQwen::meetsRequirements() const
{
    return meetsRequirements(m_options.physicalMemory(), m_options.processorHasAVX2());
}

bool LocalQwen::systemProcessorHasAVX2()
{
    return vr::isaSupported(vr::IsaLevel::Avx2);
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
    // What a download that crashed or was killed left; a running download holds the folder, so
    // its own temporary stays.
    sweepModelFolder(m_directory);
    setReady(computeReady());
}

std::optional<LocalModelManifest> LocalQwen::currentManifest() const
{
    if (m_benchmarkManifest)
        return m_benchmarkManifest;
    LocalModelManifest bundled;
    try {
        bundled = LocalModelManifest::read(m_options.manifestSources);
    } catch (...) {
        return std::nullopt;
    }
    if (!bundled.isPlaceholder())
        return bundled;
    return readPinned(m_directory, bundled);
}

bool LocalQwen::computeReady() const
{
    const std::optional<LocalModelManifest> current = currentManifest();
    if (!current)
        return false;
    const LocalModelManifest& manifest = *current;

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

    if (!meetsRequirements(options.physicalMemory(), options.processorHasAVX2()))
        throw PictoquillError::message(requirementSentence);

    const LocalModelManifest bundled
        = state.manifest ? *state.manifest : LocalModelManifest::read(options.manifestSources);
    // Only the bundle's placeholder is pinned from the hub; a manifest given to the controller is
    // used as it is.
    const bool pinning = !state.manifest && bundled.isPlaceholder();
    // Every name and address is checked before anything is written.
    if (!pinning)
        addressesOf(options.hubBaseURL, bundled);

    const QString& directory = state.directory;
    createFolder(directory);
    const std::optional<ModelFolderLock> lock = ModelFolderLock::tryTake(directory);
    if (!lock)
        throw PictoquillError::message(busySentence);
    lock->sweepTemporaries();

    // Deleted on the event loop, with every transfer it still has: this coroutine may be running
    // inside one of its replies' signals.
    const std::unique_ptr<QNetworkAccessManager, DeleteLater> session(options.makeSession().release());
    const auto writer = std::make_shared<ModelFileWriter>(directory);
    state.writer = writer;
    struct Forget
    {
        DownloadState& state;
        ~Forget() { state.writer.reset(); }
    } forget {state};

    LocalModelManifest manifest = bundled;
    if (pinning) {
        QCoro::Task<LocalModelManifest> pinned = pinRelease(bundled, directory, options, *session, *writer, stop);
        manifest = co_await std::move(pinned);
    }
    const QList<QUrl> addresses = addressesOf(options.hubBaseURL, manifest);

    qint64 total = 0;
    for (const LocalModelManifest::File& file : manifest.files) {
        if (__builtin_add_overflow(total, file.size, &total))
            throw PictoquillError::message(spaceSentence);
    }
    const qint64 capacity = std::max<qint64>(0, options.availableSpace(directory));
    if (!(capacity > total && capacity - total > total))
        throw PictoquillError::message(spaceSentence);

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

        const std::function<void(qint64)> onReceived
            = [&state, completed, total](qint64 received) { state.setProgress(fraction(completed + received, total)); };
        writer->begin();
        std::exception_ptr failure;
        try {
            co_await fetchFile(*session, addresses[index], *writer, file.size, options.fileTimeout, stop, onReceived);
            const QString temporary = co_await writer->finish();
            if (!co_await verify(temporary, file, stop))
                throw PictoquillError::message(checksumSentence);
            if (stop.stop_requested())
                throw CancellationError();
            QCoro::Task<> moving = writer->moveTo(destination);
            co_await std::move(moving);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Nothing unverified stays in the folder, whatever ended the transfer.
            co_await writer->discard();
            std::rethrow_exception(failure);
        }

        completed += file.size;
        state.setProgress(fraction(completed, total));
    }

    if (stop.stop_requested())
        throw CancellationError();

    QString revisionPath = directory + u'/' + revisionFileName;
    QCoro::Task<> recording = writer->writeFile(std::move(revisionPath), manifest.revision.toUtf8());
    co_await std::move(recording);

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
            } else if (const std::optional<QString> digest = ModelFileDigest::digest(path, file.digest, stop)) {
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
    const QPointer<QThread> running(worker);
    worker->start();

    const FileCheck check = co_await future;
    // The thread has done its work but may still be returning from it: waited for (briefly), so
    // that none of it outlives the verification; one still ending as the program ended raced its
    // teardown.
    if (running)
        running->wait();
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

    // Deleting gigabytes of files takes the file system a while: off the main thread.
    QFuture<std::exception_ptr> removal = QtConcurrent::run([directory = m_directory]() -> std::exception_ptr {
        try {
            if (itemExists(directory))
                removeItem(directory);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    });
    const std::exception_ptr failure = co_await removal;
    if (!self)
        co_return;
    if (failure) {
        refresh();
        setNotice(removalFailedPrefix + describe(failure));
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
    if (!meetsRequirements())
        throw PictoquillError::message(generationRequirementSentence);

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

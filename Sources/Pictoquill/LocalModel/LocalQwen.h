#pragma once

#include "LocalModelManifest.h"
#include "QwenEngine.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

// What a LocalQwen reads from the machine and the network; tests replace each of them.
struct LocalQwenOptions
{
    // The model hub; a file is fetched from base + "/" + id + "/resolve/" + revision + "/" + name,
    // a release pinned from base + "/api/models/" + id + "/revision/" + revision + "?blobs=true".
    QUrl hubBaseURL = defaultHubBaseURL();
    // A fresh session for each download; the default keeps no cookies and no cache.
    std::function<std::unique_ptr<QNetworkAccessManager>()> makeSession;
    // The memory the system reports as usable, in bytes: installed memory less what the firmware
    // and the kernel keep.
    std::function<quint64()> physicalMemory;
    // Whether the processor runs the runtime's AVX2 kernels.
    std::function<bool()> processorHasAVX2;
    // Bytes free for the user on the volume holding a folder; negative counts as none. May throw.
    std::function<qint64(const QString& folder)> availableSpace;
    // Where the manifest is read from when the controller was given none.
    QStringList manifestSources = LocalModelManifest::standardSources();
    // A model file's transfer fails after this long without any bytes arriving.
    std::chrono::milliseconds fileTimeout = std::chrono::hours(1);
    // The runtime the engine runs the model with; none: the project's own.
    std::optional<QwenEngine::Runtime> runtime;

    static QUrl defaultHubBaseURL();
};

// The controller of the on-device model: its folder, readiness, download with verification,
// removal, unloading and local generation. Main thread only. Every change signal is emitted on every assignment,
// also of an equal value.
class LocalQwen : public QObject
{
    Q_OBJECT

public:
    struct DownloadState;

    // The running download, or the last one. Copies share the same download.
    class DownloadTask
    {
    public:
        // Asks the download to stop at its next cancellation point: the transfer is aborted,
        // a verification stops before its next chunk. Files already in place stay.
        void cancel() const;
        bool isCancelled() const;
        bool isFinished() const;

    private:
        friend class LocalQwen;
        explicit DownloadTask(std::shared_ptr<DownloadState> state);
        std::shared_ptr<DownloadState> m_state;
    };

    // Held by a local generation for its whole run: `generating` is true while one is held.
    class GeneratingScope
    {
    public:
        GeneratingScope(GeneratingScope&& other) noexcept;
        GeneratingScope& operator=(GeneratingScope&&) = delete;
        ~GeneratingScope();

    private:
        friend class LocalQwen;
        explicit GeneratingScope(LocalQwen* owner);
        QPointer<LocalQwen> m_owner;
    };

    // The application's controller, over the default folder and the compiled-in manifest,
    // made on first use and owned by the application object.
    static LocalQwen& shared();

    // The default folder is $XDG_DATA_HOME/Pictoquill/LocalModels/Qwen3-VL-8B-Instruct-4bit; a
    // manifest given here replaces the compiled-in one everywhere. Creates nothing on disk.
    explicit LocalQwen(std::optional<QString> directory = std::nullopt,
        std::optional<LocalModelManifest> manifest = std::nullopt, LocalQwenOptions options = {},
        QObject* parent = nullptr);
    ~LocalQwen() override;

    bool ready() const { return m_ready; }
    bool downloading() const { return m_downloading; }
    bool generating() const { return m_generating; }
    double progress() const { return m_progress; }
    const std::optional<QString>& notice() const { return m_notice; }
    const std::optional<DownloadTask>& downloadTask() const { return m_downloadTask; }
    QwenEngine& engine() { return m_engine; }
    const std::optional<LocalModelManifest>& benchmarkManifest() const { return m_benchmarkManifest; }
    const QString& directory() const { return m_directory; }

    // The requirement test of the download, of local generation and of the settings: an x86-64
    // processor with AVX2 and a machine of 16 GB. Linux reports a 16 GiB machine as 15.3 to
    // 15.7 GiB, after firmware and kernel reservations, so 15 GiB of usable memory pass.
    static constexpr quint64 minimumUsableMemory = quint64(15) << 30;
    static bool meetsRequirements(quint64 usableMemory, bool processorHasAVX2)
    {
        return processorHasAVX2 && usableMemory >= minimumUsableMemory;
    }
    bool meetsRequirements() const;
    static quint64 systemPhysicalMemory();
    static bool systemProcessorHasAVX2();

    // Recomputes `ready` from the revision file and the file sizes alone; reads no content. First
    // removes the temporaries a download that crashed or was killed left in the folder.
    void refresh();

    // Starts the download unless one runs or a generation runs; returns at once. The outcome
    // arrives as `notice`.
    void download();
    void cancelDownload();

    // Unloads the model and deletes the model folder, unless a download or a generation runs.
    QCoro::Task<> remove();

    // Asks the engine to drop the loaded model.
    QCoro::Task<> unload();

    // One description of a prepared image's PNG by the on-device model: at once for the
    // decorative purpose; otherwise after any running local generation has ended, and only when
    // the model is ready and the machine meets the requirements. Throws PictoquillError with a
    // user sentence, the manifest's and the runtime's errors, and CancellationError when `stop`
    // is requested while it waits or between the engine's steps.
    QCoro::Task<ImageDescription> generateDescription(
        QByteArray image, QString context, DescriptionGuidance guidance, std::stop_token stop = {});

    [[nodiscard]] GeneratingScope beginGenerating();

Q_SIGNALS:
    void readyChanged(bool ready);
    void downloadingChanged(bool downloading);
    void generatingChanged(bool generating);
    void progressChanged(double progress);
    void noticeChanged(const std::optional<QString>& notice);

private:
    void setReady(bool ready);
    void setDownloading(bool downloading);
    void setGenerating(bool generating);
    void setProgress(double progress);
    void setNotice(std::optional<QString> notice);
    bool computeReady() const;
    // The manifest every operation uses: the given one, else the bundle's, else, for the bundle's
    // placeholder, the release pinned in the folder. None when there is none of these.
    std::optional<LocalModelManifest> currentManifest() const;
    // Stops the download and removes its temporary at once, without the event loop.
    void abandonDownload();

    // The download runs detached from the controller: it reaches it only through the state,
    // whose owner the controller clears when it goes away.
    static QCoro::Task<> runDownload(std::shared_ptr<DownloadState> state);
    // Nested coroutines take references: the awaiting frame owns their arguments throughout.
    static QCoro::Task<> install(DownloadState& state);
    // Whether the file at `path` has the manifest size and digest, hashed on a worker thread.
    static QCoro::Task<bool> verify(
        const QString& path, const LocalModelManifest::File& file, const std::stop_token& stop);

    bool m_ready = false;
    bool m_downloading = false;
    bool m_generating = false;
    double m_progress = 0;
    std::optional<QString> m_notice;
    std::optional<DownloadTask> m_downloadTask;
    QwenEngine m_engine;
    std::optional<LocalModelManifest> m_benchmarkManifest;
    QString m_directory;
    LocalQwenOptions m_options;
};

// Resident memory over many consecutive loads and generations, as the application runs them: each
// image is prepared on a thread of a pool (so libvips' and the pool's threads, and their malloc
// arenas, are the application's), then its PNG is sent to a cloud provider over loopback and the
// answer read. Prints the resident memory and the live heap after the 100th and the last cycle.
// The sample files are written by a child process, so that making them leaves nothing behind in
// the process measured.
//
//   MeasureRepeatedPreparation [cycles]   (default 1000)

#include "AltTextService.h"
#include "ImagePreparation.h"
#include "NetworkSession.h"
#include "Support/LoopbackServer.h"
#include "Support/SampleImages.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using vips::VImage;

namespace {

// Answers a request with one description once its whole body has arrived.
void answerDescription(QTcpSocket* socket)
{
    // The socket deletes itself once the client has disconnected, and the shared buffer lives as
    // long as the lambda, collecting a request that may arrive over several reads.
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    auto received = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, received] {
        received->append(socket->readAll());
        // Nothing is parsed until the blank line that ends the headers has arrived; end is the
        // index of that blank line.
        const qsizetype end = received->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // Lowercasing matches the header name in any case, and 15 is the length of
        // "content-length:", so the number starts just after it.
        const qsizetype at = received->toLower().indexOf("content-length:");
        const qsizetype lineEnd = received->indexOf("\r\n", at);
        const qint64 length = received->mid(at + 15, lineEnd - at - 15).trimmed().toLongLong();
        // The bytes after end + 4 are the body: with the headers ending at 200 and a length of
        // 5000, the answer goes out once 5204 bytes have arrived.
        if (received->size() - (end + 4) < length)
            return;
        const QByteArray answer = R"({"choices":[{"message":{"content":"\"A test pattern.\""}}]})";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
            + QByteArray::number(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
        // The answer promises Connection: close, so the server closes its side; clearing the
        // buffer leaves nothing from this request for a later one.
        socket->disconnectFromHost();
        received->clear();
    });
}

// Two figures in megabytes: what the kernel counts as resident, and what malloc counts as in use.
struct Memory
{
    double residentMegabytes = 0;
    double heapMegabytes = 0;
};

Memory memoryNow()
{
    Memory memory;
    QFile status(QStringLiteral("/proc/self/status"));
    // VmRSS is given in kB, so a line "VmRSS: 204800 kB" gives 200 MB.
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                memory.residentMegabytes = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    const struct mallinfo2 heap = mallinfo2();
    // uordblks counts the bytes allocated from the arenas and hblkhd the bytes in blocks mapped on
    // their own, so the sum is the live heap, whichever arena holds it.
    memory.heapMegabytes = double(heap.uordblks + heap.hblkhd) / (1 << 20);
    return memory;
}

// Runs only in the child process that main starts with --write-samples, so libvips' caches and
// threads from writing the samples never appear in the measured process; a nonzero result makes
// main give up.
int writeSamples(const char* self, const char* folder)
{
    if (VIPS_INIT(self) != 0)
        return 1;
    const auto path = [folder](const char* name) {
        std::string result(folder);
        result += '/';
        result += name;
        return result;
    };
    // The five samples cover JPEG, PNG, HEIF and WebP, each with its own size and a different
    // third argument to bench::photo.
    bench::photo(3000, 2000, 1).jpegsave(path("photo.jpg").c_str(), VImage::option()->set("Q", 90));
    bench::photo(1800, 1200, 2).pngsave(path("photo.png").c_str());
    bench::photo(2000, 1500, 3).heifsave(path("photo.heic").c_str(), VImage::option()->set("Q", 60));
    bench::photo(1600, 1600, 4).webpsave(path("photo.webp").c_str());
    // The extra band of 255 and the sRGB interpretation give a PNG with a fully opaque alpha
    // channel.
    bench::photo(1600, 1000, 5)
        .bandjoin(255)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .pngsave(path("alpha.png").c_str());
    vips_shutdown();
    return 0;
}

// Where the resident memory is: file mappings (code and data of the libraries), the main
// heap, and anonymous mappings (the other malloc arenas, large blocks, thread stacks).
struct Breakdown
{
    double fileMegabytes = 0;
    double heapMegabytes = 0;
    double anonymousMegabytes = 0;
    int threads = 0;
    int arenas = 0;
};

Breakdown breakdownNow()
{
    Breakdown breakdown;
    QFile maps(QStringLiteral("/proc/self/smaps"));
    if (maps.open(QIODevice::ReadOnly)) {
        double* current = nullptr;
        for (const QByteArray& line : maps.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            // A mapping's header line starts with its address range and has at least five fields;
            // every Rss line after it adds to the class chosen here, until the next header.
            if (fields.size() >= 5 && fields[0].contains('-') && !line.endsWith(':')) {
                const QByteArray name = fields.size() >= 6 ? fields[5] : QByteArray();
                // A path names a mapped file and "[heap]" the main heap; every other mapping,
                // stacks included, counts as anonymous.
                current = name.startsWith('/') ? &breakdown.fileMegabytes
                    : name == "[heap]"         ? &breakdown.heapMegabytes
                                               : &breakdown.anonymousMegabytes;
            } else if (current && fields.value(0) == "Rss:") {
                *current += fields.value(1).toDouble() / 1024;
            }
        }
    }
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("Threads:"))
                breakdown.threads = line.mid(8).trimmed().toInt();
    // malloc_info writes XML describing each arena into a buffer in memory, and counting its
    // "<heap nr=" elements gives the number of arenas.
    char* text = nullptr;
    size_t length = 0;
    if (FILE* stream = open_memstream(&text, &length)) {
        malloc_info(0, stream);
        std::fclose(stream);
        breakdown.arenas = int(QByteArray(text, qsizetype(length)).count("<heap nr="));
        std::free(text);
    }
    return breakdown;
}

void printBreakdown(int cycle)
{
    const Breakdown b = breakdownNow();
    std::printf("  after %d: files %.1f MB, main heap %.1f MB, anonymous %.1f MB; %d threads, %d arenas\n", cycle,
        b.fileMegabytes, b.heapMegabytes, b.anonymousMegabytes, b.threads, b.arenas);
}

// Sets done and quits the loop whether the request succeeds or throws, so main's wait always ends;
// if it finishes before main checks done, main never enters the loop.
QCoro::Task<> describe(const AltTextService& service, QByteArray png, bool* done, QEventLoop* loop)
{
    try {
        const ImageDescription description = co_await service.generateDescription(std::move(png), QString(),
            Provider::openAI, QStringLiteral("gpt-4o-mini"), QStringLiteral("benchmark-key"),
            DescriptionGuidance(ImagePurpose::automatic, false));
        if (description.altText != QStringLiteral("A test pattern."))
            std::fprintf(stderr, "unexpected description\n");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "generation failed: %s\n", error.what());
    }
    *done = true;
    loop->quit();
}

} // namespace

int main(int argc, char** argv)
{
    // The child mode that writeSamples serves; it returns before the Qt application exists.
    if (argc == 3 && std::string(argv[1]) == "--write-samples")
        return writeSamples(argv[0], argv[2]);
    QCoreApplication application(argc, argv);
    // At least 100 cycles, so the figure after cycle 100 always exists: an argument of 50 still
    // runs 100.
    const int cycles = argc > 1 ? std::max(100, std::atoi(argv[1])) : 1000;
    // Line buffering shows each progress line at once, even when the output goes to a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QTemporaryDir directory;
    const auto path = [&](const char* name) { return QFile::encodeName(directory.filePath(QLatin1String(name))); };
    std::printf("Writing the sample files…\n");
    // Runs this same program again as the child that writes the samples into the temporary folder.
    if (QProcess::execute(
            QCoreApplication::applicationFilePath(), {QStringLiteral("--write-samples"), directory.path()})
        != 0)
        return 1;
    const std::vector<QUrl> files = {QUrl::fromLocalFile(QFile::decodeName(path("photo.jpg"))),
        QUrl::fromLocalFile(QFile::decodeName(path("photo.png"))),
        QUrl::fromLocalFile(QFile::decodeName(path("photo.heic"))),
        QUrl::fromLocalFile(QFile::decodeName(path("photo.webp"))),
        QUrl::fromLocalFile(QFile::decodeName(path("alpha.png")))};

    const bench::LoopbackServer provider(answerDescription);
    const std::unique_ptr<QNetworkAccessManager> session = makeEphemeralSession();
    // All three provider endpoints point at the loopback server, so every request is answered by
    // answerDescription.
    const AltTextService service(*session,
        {provider.url("/v1/chat/completions"), provider.url("/api/v1/chat/completions"), provider.url("/v1/messages")});
    // The application's preparation pool: Qt's defaults.
    QThreadPool preparations;

    std::optional<Memory> atHundred;
    Memory atEnd;
    std::vector<Memory> window;
    const auto started = std::chrono::steady_clock::now();
    std::printf("%8s %14s %12s %12s\n", "cycle", "resident (MB)", "heap (MB)", "cycle (ms)");
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        // The files take turns: cycle 1 uses photo.png, cycle 4 alpha.png, and cycle 5 photo.jpg.
        const QUrl url = files[size_t(cycle) % files.size()];
        QFutureWatcher<QByteArray> watcher;
        QEventLoop loop;
        QObject::connect(&watcher, &QFutureWatcher<QByteArray>::finished, &loop, &QEventLoop::quit);
        // The image is prepared on the pool's thread; the event loop runs only while that work is
        // unfinished, and the watcher's finished signal ends it.
        watcher.setFuture(QtConcurrent::run(&preparations, [url] { return PreparedImage::load(url).png(); }));
        if (!watcher.isFinished())
            loop.exec();
        bool done = false;
        // The task is kept in a variable until the end of the cycle, while the loop waits for
        // describe to set done.
        auto generation = describe(service, watcher.result(), &done, &loop);
        if (!done)
            loop.exec();

        // What the finished request left for the event loop to delete goes first, as it would
        // between two of the user's images.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        const Memory memory = memoryNow();
        // Each figure is the mean of the ten cycles up to it: one sample moves by a few
        // megabytes with what the last file happened to be.
        window.push_back(memory);
        // At most the last ten samples are kept, so the early cycles average over fewer.
        if (window.size() > 10)
            window.erase(window.begin());
        Memory mean;
        for (const Memory& sample : window) {
            // Each sample is divided by the window size as it is added, so the sum is the mean.
            mean.residentMegabytes += sample.residentMegabytes / double(window.size());
            mean.heapMegabytes += sample.heapMegabytes / double(window.size());
        }
        if (cycle == 100)
            atHundred = mean;
        if (cycle == 100 || cycle == cycles)
            printBreakdown(cycle);
        atEnd = mean;
        // The last column is the mean time per cycle since the start, which includes every cycle
        // before it.
        if (cycle % 100 == 0 || cycle == 1)
            std::printf("%8d %14.1f %12.1f %12.0f\n", cycle, mean.residentMegabytes, mean.heapMegabytes,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count() / cycle);
    }

    // With 200 MB after cycle 100 and 208 MB at the end, the growth is 4 %; it stays 0 if the
    // figure after cycle 100 is missing or zero.
    const double growth = atHundred && atHundred->residentMegabytes > 0
        ? (atEnd.residentMegabytes / atHundred->residentMegabytes - 1) * 100
        : 0;
    std::printf("\nresident memory after 100 cycles: %.1f MB, after %d: %.1f MB, growth %+.1f %% (goal under 5 %%)\n",
        atHundred ? atHundred->residentMegabytes : 0.0, cycles, atEnd.residentMegabytes, growth);
    std::printf("live heap after 100 cycles: %.1f MB, after %d: %.1f MB\n", atHundred ? atHundred->heapMegabytes : 0.0,
        cycles, atEnd.heapMegabytes);
    return 0;
}

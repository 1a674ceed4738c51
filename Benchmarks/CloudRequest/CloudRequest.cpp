// Cost of building and sending one generation request for a 1,600 × 1,200 PNG of about 4 MB:
// the time to build the body as a ratio of a plain base64 encoding of the same bytes, and the
// number of full copies of the image held at once (the base64 text counts as one).
//
// Copies are counted by watching large heap blocks: malloc, calloc, realloc and free are
// interposed, and while a phase is measured every block of at least a quarter of the PNG's
// size is recorded. The PNG itself is copied inside the phase, so it counts as the first copy.

#include "AltTextService.h"
#include "ImagePreparation.h"
#include "NetworkSession.h"
#include "Support/LoopbackServer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <random>
#include <string>

extern "C" {
// The C library's own allocator entry points; the interposed functions below call them so that
// they reach the real allocator instead of calling themselves.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}

namespace LargeBlocks {

// A recorded live block; a null pointer marks a free slot in the table.
struct Entry
{
    void* pointer;
    size_t size;
};

// Tracking runs only between start and stop; outside them the hooks return at once and leave the
// table and counters as they were.
std::atomic<bool> enabled {false};
// A spin lock, taken inside malloc, realloc and free, so taking it must not allocate.
std::atomic_flag busy = ATOMIC_FLAG_INIT;
// Both start at SIZE_MAX, so no block counts until start sets them from the PNG's size.
size_t threshold = SIZE_MAX;
size_t copySize = SIZE_MAX;
// Fixed storage of 256 slots, so recording a block never allocates.
Entry table[256];
size_t liveBytes = 0;
// liveBytes sums every recorded block, liveCopies counts only those at least as large as the PNG;
// the peaks are the most of each held at once since start.
size_t liveCopies = 0;
size_t peakBytes = 0;
size_t peakCopies = 0;
// The loopback server's thread: its socket buffers are not the client's copies.
thread_local bool ignored = false;

struct Lock
{
    Lock()
    {
        while (busy.test_and_set(std::memory_order_acquire)) { }
    }
    ~Lock() { busy.clear(std::memory_order_release); }
};

// Skips null results, blocks made while tracking is off, on an ignored thread or under a quarter
// of the PNG; when all 256 slots are taken the block goes unrecorded. Example with a
// 4,000,000-byte PNG: a 1,500,000-byte block adds to liveBytes only, a 5,400,000-byte base64 text
// adds to both and counts as one copy.
void added(void* pointer, size_t size)
{
    if (!pointer || !enabled.load(std::memory_order_relaxed) || ignored || size < threshold)
        return;
    Lock lock;
    for (Entry& entry : table) {
        if (!entry.pointer) {
            entry = {pointer, size};
            liveBytes += size;
            liveCopies += size >= copySize;
            peakBytes = std::max(peakBytes, liveBytes);
            peakCopies = std::max(peakCopies, liveCopies);
            return;
        }
    }
}

// Only pointers found in the table change the counts, so frees of small blocks or of blocks made
// before start do nothing; a block freed after stop stays in the table until the next start clears
// it.
void removed(void* pointer)
{
    if (!pointer || !enabled.load(std::memory_order_relaxed))
        return;
    Lock lock;
    for (Entry& entry : table) {
        if (entry.pointer == pointer) {
            liveBytes -= entry.size;
            liveCopies -= entry.size >= copySize;
            entry = {nullptr, 0};
            return;
        }
    }
}

// The table and counters are cleared under the lock before tracking is enabled, so a phase sees
// only blocks made inside it; copySize is the PNG's size, threshold a quarter of it.
void start(size_t imageBytes)
{
    Lock lock;
    threshold = imageBytes / 4;
    copySize = imageBytes;
    std::memset(table, 0, sizeof table);
    liveBytes = liveCopies = peakBytes = peakCopies = 0;
    enabled = true;
}

void stop()
{
    // The peaks stay readable after stop.
    enabled = false;
}

} // namespace LargeBlocks

// Interposed for the whole process, so allocations made by Qt and the libraries pass through here
// too; the block is recorded after the real call, once its address is known.
extern "C" void* malloc(size_t size) noexcept
{
    void* pointer = __libc_malloc(size);
    LargeBlocks::added(pointer, size);
    return pointer;
}

extern "C" void* calloc(size_t count, size_t size) noexcept
{
    void* pointer = __libc_calloc(count, size);
    // The block is recorded at count · size bytes.
    LargeBlocks::added(pointer, count * size);
    return pointer;
}

extern "C" void* realloc(void* old, size_t size) noexcept
{
    // The old block is forgotten before the call and the result recorded after, so a block grown
    // in place or moved is counted once, at its new size; with a null old pointer this acts as
    // malloc.
    LargeBlocks::removed(old);
    void* pointer = __libc_realloc(old, size);
    LargeBlocks::added(pointer, size);
    return pointer;
}

extern "C" void free(void* pointer) noexcept
{
    // Forgotten before the real free, so another thread cannot be given the same address while its
    // old entry is still in the table.
    LargeBlocks::removed(pointer);
    __libc_free(pointer);
}

namespace {

// A 1,600 × 1,200 image of bounded noise (fixed seed): incompressible enough that its PNG is
// about 4 MB, as a detailed photo's would be.
QByteArray photoSizedPng()
{
    constexpr unsigned seed = 20261215;
    std::mt19937 random(seed);
    // Each byte is 96 plus a value under 40, so 96 to 135 with no pattern, which keeps the
    // compressed PNG large.
    QImage image(1600, 1200, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); ++y) {
        uchar* line = image.scanLine(y);
        for (int x = 0; x < image.width() * 3; ++x)
            line[x] = uchar(96 + random() % 40);
    }
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The PNG goes through PreparedImage::prepare, so the benchmarks use the bytes that
    // preparation returns, and its size is printed before any measurement.
    const PreparedImage prepared = PreparedImage::prepare(encoded);
    std::printf("seed %u, PNG %d × %d, %lld bytes\n", seed, prepared.width(), prepared.height(),
        qlonglong(prepared.png().size()));
    return prepared.png();
}

// Reads and discards a request, then answers with one description.
void discardAndAnswer(QTcpSocket* socket)
{
    // The state lives in shared pointers captured by the handler, so it survives between readyRead
    // signals: head gathers bytes until the header ends, remaining is -1 until Content-Length is
    // known, messages chooses the answer's format.
    socket->setReadBufferSize(64 * 1024);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    auto head = std::make_shared<QByteArray>();
    auto remaining = std::make_shared<qint64>(-1);
    auto messages = std::make_shared<bool>(false);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, head, remaining, messages] {
        // The body is read in 64 KiB chunks into a stack buffer and dropped, as the read buffer is
        // capped at the same size, so the server holds no copy of the image.
        char chunk[64 * 1024];
        while (socket->bytesAvailable() > 0) {
            const qint64 got = socket->read(chunk, sizeof chunk);
            if (got <= 0)
                break;
            qint64 body = got;
            if (*remaining < 0) {
                head->append(chunk, got);
                // Until the blank line that ends the header has arrived, chunks are appended and
                // reading goes on.
                const qsizetype end = head->indexOf("\r\n\r\n");
                if (end < 0)
                    continue;
                // The header is searched in lower case; the value starts 15 characters after the
                // name, the length of "content-length:", and ends at the line break:
                // "Content-Length: 5600000\r\n" gives 5,600,000.
                const qsizetype at = head->toLower().indexOf("content-length:");
                const qsizetype lineEnd = head->indexOf("\r\n", at);
                *remaining = head->mid(at + 15, lineEnd - at - 15).trimmed().toLongLong();
                *messages = head->startsWith("POST /v1/messages ");
                // head holds every chunk read so far, so the bytes after the blank line's four
                // characters are the body received up to now, whichever chunk they came in.
                body = head->size() - (end + 4);
                head->clear();
            }
            *remaining -= body;
        }
        // Once the whole body is in, the answer in the format for the path is written; Connection:
        // close and disconnectFromHost end the exchange, the socket is deleted when disconnected,
        // and remaining returns to -1 for a next request.
        if (*remaining == 0) {
            const QByteArray answer = *messages
                ? R"({"content":[{"type":"text","text":"A test pattern."}],"stop_reason":"end_turn"})"
                : R"({"choices":[{"message":{"content":"A test pattern."}}]})";
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                + QByteArray::number(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
            socket->disconnectFromHost();
            *remaining = -1;
        }
    });
}

// Runs a task to its end in a nested event loop; its exception, if any, is rethrown here.
QCoro::Task<> drive(QCoro::Task<ImageDescription> task, ImageDescription* result, std::exception_ptr* error, bool* done,
    QEventLoop* loop)
{
    // Any exception is stored and rethrown by finish on the caller's stack; done is set before
    // quit so finish can tell whether the loop is needed.
    try {
        *result = co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

ImageDescription finish(QCoro::Task<ImageDescription> task)
{
    QEventLoop loop;
    ImageDescription result;
    std::exception_ptr error;
    bool done = false;
    // The task can complete before drive returns; done is then true and exec is skipped, since a
    // loop entered after quit would not end. The driver task must stay alive while the loop runs.
    auto driver = drive(std::move(task), &result, &error, &done, &loop);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return result;
}

struct Setup
{
    // Members are built in order: the PNG first, then the loopback server, whose thread marks
    // itself ignored, then the session and the service, whose three endpoints all point at that
    // server.
    QByteArray png = photoSizedPng();
    bench::LoopbackServer server {discardAndAnswer, [] { LargeBlocks::ignored = true; }};
    std::unique_ptr<QNetworkAccessManager> session = makeEphemeralSession();
    AltTextService service {*session,
        {server.url("/v1/chat/completions"), server.url("/api/v1/chat/completions"), server.url("/v1/messages")}};
    DescriptionGuidance guidance {ImagePurpose::automatic, false};
};

// Set by main while the benchmarks run, since the benchmark functions take no argument to carry
// it.
Setup* setup = nullptr;

// makeRequest only builds a request, so this URL is never contacted.
const QUrl nowhere(QStringLiteral("https://example.invalid/"));

void plainBase64(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(setup->png.toBase64());
    // All three benchmarks report the PNG's bytes as processed, so their throughputs compare
    // directly.
    state.SetBytesProcessed(state.iterations() * setup->png.size());
}

void buildRequest(benchmark::State& state, Provider provider)
{
    for (auto _ : state) {
        auto request = AltTextService::makeRequest(nowhere, provider, QStringLiteral("gpt-6-luna"),
            QStringLiteral("benchmark-key"), setup->guidance, u"Product photo", setup->png);
        benchmark::DoNotOptimize(request.body);
    }
    state.SetBytesProcessed(state.iterations() * setup->png.size());
}

void buildAndSend(benchmark::State& state)
{
    // Each iteration sends over the loopback and waits in finish for the answer, so the server's
    // reading is part of the time; the registration uses real time for this one.
    for (auto _ : state) {
        const ImageDescription description
            = finish(setup->service.generateDescription(setup->png, QStringLiteral("Product photo"), Provider::openAI,
                QStringLiteral("gpt-6-luna"), QStringLiteral("benchmark-key"), setup->guidance));
        benchmark::DoNotOptimize(description);
    }
    state.SetBytesProcessed(state.iterations() * setup->png.size());
}

class Collector : public benchmark::ConsoleReporter
{
public:
    // Only plain runs are kept, keyed by the full benchmark name; aggregates are skipped.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration)
                // Processor time: the machine may be shared, and building runs on one thread.
                seconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The reported times, in the milliseconds each registration asks for; only their ratios are
    // used, so the unit cancels.
    std::map<std::string, double> seconds;
};

// copies is the peak count of blocks at least the PNG's size; peakImageSizes is the peak sum of
// large blocks over that size, so 2.5 means two and a half PNGs' worth at once.
struct Copies
{
    double copies;
    double peakImageSizes;
};

// Copies of the image held at once while `work` runs on a fresh copy of the PNG.
template<typename Work> Copies measureCopies(Work work)
{
    // Tracking starts before the image is copied, so the fresh copy counts as the first; it is
    // freed when its block ends, before stop, and setup's own PNG, made earlier, is never counted.
    const qsizetype size = setup->png.size();
    LargeBlocks::start(size_t(size));
    {
        const QByteArray image(setup->png.constData(), size);
        work(image);
    }
    LargeBlocks::stop();
    return {double(LargeBlocks::peakCopies), double(LargeBlocks::peakBytes) / double(size)};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    Setup shared;
    setup = &shared;

    benchmark::RegisterBenchmark("PlainBase64", plainBase64)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BuildRequest/OpenAI", buildRequest, Provider(Provider::openAI))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BuildRequest/Anthropic", buildRequest, Provider(Provider::anthropic))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BuildAndSendOverLoopback", buildAndSend)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    // 0 when either benchmark is missing from the run, for example when filtered out.
    const auto ratio = [&](const char* name) {
        const auto found = collector.seconds.find(name);
        const auto base = collector.seconds.find("PlainBase64");
        return found == collector.seconds.end() || base == collector.seconds.end() ? 0.0 : found->second / base->second;
    };
    std::printf("\nbuild body / plain base64 (processor time): OpenAI %.2f×, Anthropic %.2f× (goal ≤ 1.5×)\n",
        ratio("BuildRequest/OpenAI"), ratio("BuildRequest/Anthropic"));

    // Building alone: the body is made from the fresh copy and dropped.
    const Copies built = measureCopies([](const QByteArray& image) {
        auto request = AltTextService::makeRequest(nowhere, Provider::openAI, QStringLiteral("gpt-6-luna"),
            QStringLiteral("benchmark-key"), setup->guidance, u"Product photo", image);
        benchmark::DoNotOptimize(request.body);
    });
    // The whole path on the fresh copy with the second provider, whose requests go to the
    // /v1/messages endpoint and are answered in that format by discardAndAnswer.
    const Copies sent = measureCopies([](const QByteArray& image) {
        benchmark::DoNotOptimize(
            finish(setup->service.generateDescription(image, QStringLiteral("Product photo"), Provider::anthropic,
                QStringLiteral("claude-haiku-5-5"), QStringLiteral("benchmark-key"), setup->guidance)));
    });
    std::printf("full copies of the image held at once (PNG included, base64 counted): building %.0f, "
                "building and sending %.0f (goal ≤ 3)\n",
        built.copies, sent.copies);
    std::printf("peak of large blocks, in PNG sizes: building %.2f, building and sending %.2f\n", built.peakImageSizes,
        sent.peakImageSizes);
    // Cleared before shared is destroyed at the end of main.
    setup = nullptr;
    return 0;
}

// Image preparation against the command-line tools that do the same job, measured in one run:
// libvips' own vipsthumbnail (the same library, so the limit) and ImageMagick's convert. Both
// tools are timed as whole processes, start-up included. Prints our time as a ratio of each,
// and the peak resident memory of a process that prepares each file once. Then large images:
// a 1,440 × 60,000 screenshot, a 9,000 × 8,000 RGBA PNG, a 3,000 × 3,000 GIF, the largest size
// accepted and a 30,000 × 30,000 bomb, with the time and peak memory of each.
//
//   BenchmarkImagePreparation [--benchmark_repetitions=N ...]

#include "ImagePreparation.h"
#include "Support/SampleImages.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <benchmark/benchmark.h>
#include <vips/vips8>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The process's environment, passed to every spawned child.
extern char** environ;

using vips::VImage;

namespace {

// name keys the benchmarks and the tables, path is the file written in the temporary directory.
struct Sample
{
    std::string name;
    std::string path;
};

// The defaults, status -1 and peak 0, stand for a program that could not be started or waited for.
struct Outcome
{
    int status = -1;
    long peakKilobytes = 0;
};

// Runs a program to completion with its output discarded; its peak memory comes from wait4.
Outcome run(const std::vector<std::string>& arguments)
{
    // The pointers point into arguments' strings, so they are valid only while arguments lives;
    // posix_spawn needs the array to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output and errors go to /dev/null so they do not mix with the report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    Outcome outcome;
    // posix_spawn does not search PATH, so argv[0] must be a path: callers pass findProgram's
    // results or this program's own path.
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage {};
        // ru_maxrss from wait4 is the child's peak resident size, in kilobytes on Linux; a child
        // that did not exit normally, e.g. one killed by a signal, gets status -1.
        if (wait4(child, &status, 0, &usage) == child) {
            outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            outcome.peakKilobytes = usage.ru_maxrss;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return outcome;
}

// A candidate starting with '/' is checked as it stands; others are tried in each PATH directory
// in order, or in /usr/bin when PATH is unset. The first executable found wins; an empty string
// means none, which main treats as the tool being absent.
std::string findProgram(const std::vector<std::string>& candidates)
{
    const char* path = std::getenv("PATH");
    for (const std::string& candidate : candidates) {
        if (candidate.front() == '/') {
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
            continue;
        }
        std::string directories = path ? path : "/usr/bin";
        size_t start = 0;
        // The test is <= so the entry after the last colon is tried too: find gives npos there,
        // clamped to the size. "/a:/b" tries "/a/x" then "/b/x"; an empty entry gives "/x".
        while (start <= directories.size()) {
            const size_t end = std::min(directories.find(':', start), directories.size());
            const std::string full = directories.substr(start, end - start) + "/" + candidate;
            if (access(full.c_str(), X_OK) == 0)
                return full;
            start = end + 1;
        }
    }
    return {};
}

// Frames are stacked vertically into one tall image and page-height marks where each ends, so 12
// frames of 800 × 600 make 800 × 7,200.
VImage animation(int width, int height, int frames)
{
    VImage stacked;
    for (int frame = 0; frame < frames; ++frame) {
        const VImage background = VImage::black(width, height).new_from_image(std::vector<double> {240, 236, 220});
        const VImage square = VImage::black(width / 4, height / 4).new_from_image(std::vector<double> {200, 40, 40});
        // The square moves right by width / (frames + 3) per frame, so it stays inside: frame 11
        // of 12 at width 800 starts at 586 and ends at 786.
        const VImage page = background.insert(square, frame * width / (frames + 3), height / 3);
        stacked = frame == 0 ? page : stacked.join(page, VIPS_DIRECTION_VERTICAL);
    }
    stacked = stacked.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    stacked.set("page-height", height);
    // Every frame gets a delay of 80, and loop 0 is stored with them.
    std::vector<int> delays(size_t(frames), 80);
    stacked.set("delay", delays.data(), frames);
    stacked.set("loop", 0);
    return stacked;
}

// A long screenshot: light background with rows of dark marks like lines of text, opaque alpha.
VImage screenshot(int width, int height)
{
    const VImage xy = VImage::xyz(width, height);
    // A pixel is ink where all three tests hold: the first 12 of every 40 rows, the first 6 of
    // every 9 columns, and a block index ((row / 40) + (column / 300)) not a multiple of 3, which
    // leaves gaps in the marks.
    const VImage ink = ((xy[1] % 40) < 12) & ((xy[0] % 9) < 6) & ((xy[1] / 40 + xy[0] / 300) % 3 != 0);
    // Comparisons give 255 for true, so ink / 255 is 0 or 1, and an ink pixel falls from 246 to
    // 66.
    const VImage grey = VImage::black(width, height).new_from_image(std::vector<double> {246}) - (ink / 255) * 180;
    // Three colour bands, the third 2% darker, and a constant alpha of 255, cast to bytes.
    return grey.bandjoin(grey)
        .bandjoin(grey * 0.98)
        .bandjoin(VImage::black(width, height).new_from_image(std::vector<double> {255}))
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Smooth colour without noise, so that a large PNG stays under the 40 MB limit, with an alpha
// that fades across the image.
VImage smoothWithAlpha(int width, int height)
{
    const VImage xy = VImage::xyz(width, height);
    // Red ramps from 30 at the left to about 230, green from 40 at the top to about 220, blue
    // varies smoothly between 60 and 180, and alpha rises from 0 at the left to nearly 255 at the
    // right.
    const VImage red = xy[0] * (200.0 / width) + 30;
    const VImage green = xy[1] * (180.0 / height) + 40;
    const VImage blue = ((xy[0] * 0.004).sin() * (xy[1] * 0.003).cos()) * 60 + 120;
    const VImage alpha = xy[0] * (255.0 / width);
    return red.bandjoin(green)
        .bandjoin(blue)
        .bandjoin(alpha)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Flat blocks of a few colours, as a large GIF poster would have.
VImage blocks(int width, int height)
{
    const VImage xy = VImage::xyz(width, height);
    // 250-pixel tiles, each given index (column / 250 + row / 250) mod 4, so only four colours
    // occur: index 0 gives 40, 90, 220 and index 3 gives 190, 180, 100.
    const VImage block = (xy[0] / 250 + xy[1] / 250) % 4;
    return (block * 50 + 40)
        .bandjoin(block * 30 + 90)
        .bandjoin(220 - block * 40)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Bitwise CRC-32 as PNG chunks carry: 0u - (crc & 1) is all ones when the low bit is set and zero
// otherwise, so the constant is XORed in only then, without a branch.
quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray bigEndian32(quint32 value)
{
    // Most significant byte first, the order PNG uses for chunk lengths, CRCs and the header's
    // sizes.
    const char bytes[] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(bytes, 4);
}

QByteArray pngChunk(const char* type, const QByteArray& data)
{
    // The length counts only the data; the CRC covers the type and the data.
    const QByteArray typed = QByteArray(type) + data;
    return bigEndian32(quint32(data.size())) + typed + bigEndian32(crc32(typed));
}

// A decompression bomb: a PNG header declaring 30,000 × 30,000 RGB pixels and a few rows of data.
void writePngBomb(const std::string& path)
{
    // Width and height of 30,000 each, then the header's remaining five bytes.
    const QByteArray header = bigEndian32(30000) + bigEndian32(30000) + QByteArray::fromHex("0802000000");
    // Eight rows of 90,001 zero bytes, 3 bytes per pixel times 30,000 plus one filter byte per
    // row; qCompress puts a 4-byte length before its zlib stream, which mid(4) drops so that IDAT
    // holds the stream alone.
    const QByteArray rows = qCompress(QByteArray(3 * 30000 + 1, '\0').repeated(8)).mid(4);
    QFile file(QString::fromStdString(path));
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", rows)
            + pngChunk("IEND", {}));
}

// -1 when the file cannot be examined, printed as a negative size.
long fileSize(const std::string& path)
{
    struct stat status
    {
    };
    return stat(path.c_str(), &status) == 0 ? long(status.st_size) : -1;
}

// One prepare in a fresh process, for its peak memory: "--peak FILE".
int peakMode(const char* path)
{
    // Exit status 0 when the image loads with a positive width, 1 when it loads without one, 2
    // when loading throws; measured reads this status.
    try {
        const PreparedImage image = PreparedImage::load(QUrl::fromLocalFile(QString::fromLocal8Bit(path)));
        return image.width() > 0 ? 0 : 1;
    } catch (...) {
        return 2;
    }
}

// "--measure REPORT PROGRAM ARGUMENTS...": runs the program and writes its peak memory in
// kilobytes to REPORT. Linux charges a process that calls exec with the peak of the memory it
// replaces, so a program started straight from this big process would inherit its peak; started
// from this small, fresh one it carries only its own.
int measureMode(int argc, char** argv)
{
    // The words after "--measure REPORT" form the command, its first word the program's path.
    const Outcome outcome = run(std::vector<std::string>(argv + 3, argv + argc));
    FILE* report = std::fopen(argv[2], "w");
    if (!report)
        return 1;
    std::fprintf(report, "%ld\n", outcome.peakKilobytes);
    std::fclose(report);
    // The program's own status is passed on, so the parent sees whether it succeeded; 1 when the
    // report cannot be opened.
    return outcome.status;
}

// Both are set in main before any measurement; the same report file serves every measurement.
std::string g_self;
std::string g_report;

// A program's exit status and peak memory, measured from a small, fresh process.
Outcome measured(std::vector<std::string> command)
{
    // Prepends this program in measure mode, so the chain is this large process, a fresh copy of
    // itself, then the program.
    command.insert(command.begin(), {g_self, "--measure", g_report});
    Outcome outcome = run(command);
    long kilobytes = 0;
    if (FILE* report = std::fopen(g_report.c_str(), "r")) {
        if (std::fscanf(report, "%ld", &kilobytes) != 1)
            kilobytes = 0;
        std::fclose(report);
    }
    // run's own figure is that of the intermediate measuring process, so the program's peak comes
    // from the report; 0 when the report cannot be read.
    outcome.peakKilobytes = kilobytes;
    return outcome;
}

// Peak memory, in megabytes, of a program's run; negative when it failed.
double peakMegabytes(std::vector<std::string> command)
{
    const Outcome outcome = measured(std::move(command));
    // -1 when the program failed, printed as a negative size.
    return outcome.status == 0 ? outcome.peakKilobytes / 1024.0 : -1.0;
}

struct Collector : benchmark::ConsoleReporter
{
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& reports) override
    {
        // Prints first, then records; runs with an error, such as a tool that failed, are left out
        // so their lookups give 0. The key is the function name, e.g. "ours/jpeg-24mp": a plain
        // run, or the median when repeated.
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports)
            if (!run.error_occurred
                && ((run.run_type == Run::RT_Iteration && run.repetitions <= 1) || run.aggregate_name == "median"))
                seconds[run.run_name.function_name] = run.GetAdjustedRealTime() / 1e3; // milliseconds → seconds
    }
};

} // namespace

int main(int argc, char** argv)
{
    // The child modes are checked before QCoreApplication and VIPS_INIT, so these processes skip
    // that start-up; --measure needs a report and at least a program.
    if (argc == 3 && std::string(argv[1]) == "--peak")
        return peakMode(argv[2]);
    if (argc > 3 && std::string(argv[1]) == "--measure")
        return measureMode(argc, argv);

    QCoreApplication application(argc, argv);
    if (VIPS_INIT(argv[0]) != 0)
        return 1;
    // Removed with every file in it when main returns.
    QTemporaryDir directory;
    const std::string base = QFile::encodeName(directory.path()).toStdString();
    const std::string self = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    g_self = self;
    g_report = base + "/peak.txt";
    const std::string vipsthumbnail = findProgram({"vipsthumbnail"});
    // Debian's ImageMagick itself rather than any wrapper earlier on the search path.
    const std::string convert = findProgram({"/usr/bin/convert-im6.q16", "/usr/bin/convert", "convert"});
    std::printf("vipsthumbnail: %s\nImageMagick:   %s\n", vipsthumbnail.c_str(), convert.c_str());

    std::printf("Writing the sample files…\n");
    // Four samples; each is written once, before any timing.
    const std::vector<Sample> samples = {
        {"jpeg-24mp", base + "/photo-6000x4000.jpg"},
        {"heic-12mp", base + "/photo-4032x3024.heic"},
        {"png-4000x3000", base + "/photo-4000x3000.png"},
        {"gif-animated", base + "/animation-800x600x12.gif"},
    };
    bench::photo(6000, 4000, 1).jpegsave(samples[0].path.c_str(), VImage::option()->set("Q", 90));
    bench::photo(4032, 3024, 2).heifsave(samples[1].path.c_str(), VImage::option()->set("Q", 60));
    bench::photo(4000, 3000, 3).pngsave(samples[2].path.c_str());
    animation(800, 600, 12).gifsave(samples[3].path.c_str());
    // Large but valid images, shrunk while they are decoded, the largest accepted, and a bomb
    // refused from its header. Only ours is timed: the tools are no reference for refusing.
    const std::vector<Sample> large = {
        {"png-1440x60000", base + "/screenshot-1440x60000.png"},
        {"png-9000x8000", base + "/picture-9000x8000.png"},
        {"gif-3000x3000", base + "/poster-3000x3000.gif"},
        {"png-16384x16384", base + "/largest-16384x16384.png"},
        {"png-bomb-30000", base + "/bomb-30000x30000.png"},
    };
    screenshot(1440, 60000).pngsave(large[0].path.c_str());
    smoothWithAlpha(9000, 8000).pngsave(large[1].path.c_str());
    blocks(3000, 3000).gifsave(large[2].path.c_str());
    screenshot(16384, 16384).pngsave(large[3].path.c_str());
    writePngBomb(large[4].path);
    for (const std::vector<Sample>* list : {&samples, &large})
        for (const Sample& sample : *list)
            std::printf(
                "  %-16s %6.2f MB  %s\n", sample.name.c_str(), fileSize(sample.path) / 1e6, sample.path.c_str());

    // Exceptions are caught so that the bomb's refusal is what is timed; the 16,384 × 16,384 image
    // runs once, the others three times.
    for (const Sample& sample : large) {
        benchmark::RegisterBenchmark(("ours/" + sample.name).c_str(),
            [sample](benchmark::State& state) {
                const QUrl url = QUrl::fromLocalFile(QString::fromStdString(sample.path));
                for (auto _ : state) {
                    try {
                        benchmark::DoNotOptimize(PreparedImage::load(url).png().data());
                    } catch (const std::exception&) {
                        // The bomb is refused; its refusal is what is timed.
                    }
                }
            })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(sample.name == "png-16384x16384" ? 1 : 3);
    }

    // Ours and vipsthumbnail run eight times each, convert three times; a tool not found gets no
    // benchmark.
    for (const Sample& sample : samples) {
        benchmark::RegisterBenchmark(("ours/" + sample.name).c_str(),
            [sample](benchmark::State& state) {
                const QUrl url = QUrl::fromLocalFile(QString::fromStdString(sample.path));
                for (auto _ : state) {
                    const PreparedImage image = PreparedImage::load(url);
                    benchmark::DoNotOptimize(image.png().data());
                }
            })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(8);
        if (!vipsthumbnail.empty())
            benchmark::RegisterBenchmark(("vipsthumbnail/" + sample.name).c_str(),
                [&, sample](benchmark::State& state) {
                    const std::vector<std::string> command
                        = {vipsthumbnail, sample.path, "--size", "1600x1600>", "-o", base + "/vt-out.png[strip]"};
                    for (auto _ : state)
                        if (run(command).status != 0)
                            state.SkipWithError("vipsthumbnail failed");
                })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(8);
        if (!convert.empty())
            benchmark::RegisterBenchmark(("convert/" + sample.name).c_str(),
                [&, sample](benchmark::State& state) {
                    // "[0]" reads only the first frame of an animation; the options orient the
                    // image, shrink it to at most 1,600 on each side and drop metadata.
                    const std::vector<std::string> command = {convert, sample.path + "[0]", "-auto-orient",
                        "-thumbnail", "1600x1600>", "-strip", base + "/im-out.png"};
                    for (auto _ : state)
                        if (run(command).status != 0)
                            state.SkipWithError("convert failed");
                })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->Iterations(3);
    }

    // Parses the benchmark flags, such as repetitions, before the run.
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    std::printf("\n%-14s %10s %14s %10s %12s %10s\n", "file", "ours (s)", "vipsthumbnail", "ratio", "convert", "ratio");
    for (const Sample& sample : samples) {
        // operator[] gives 0 for a missing key, so an absent tool prints 0 time and 0 ratio.
        const double ours = collector.seconds["ours/" + sample.name];
        const double vt = collector.seconds["vipsthumbnail/" + sample.name];
        const double im = collector.seconds["convert/" + sample.name];
        std::printf("%-14s %10.3f %14.3f %9.2fx %12.3f %9.2fx\n", sample.name.c_str(), ours, vt,
            vt > 0 ? ours / vt : 0.0, im, im > 0 ? ours / im : 0.0);
    }

    std::printf("\nPeak resident memory of one preparation, whole process (MB):\n");
    std::printf("%-14s %10s %14s %12s\n", "file", "ours", "vipsthumbnail", "convert");
    std::map<std::string, double> ourPeaks;
    for (const Sample& sample : samples) {
        // Our peaks are kept for the goal line on the JPEG below.
        const double ours = ourPeaks[sample.name] = peakMegabytes({self, "--peak", sample.path});
        const double vt = vipsthumbnail.empty()
            ? 0.0
            : peakMegabytes({vipsthumbnail, sample.path, "--size", "1600x1600>", "-o", base + "/vt-out.png[strip]"});
        const double im = convert.empty() ? 0.0
                                          : peakMegabytes({convert, sample.path + "[0]", "-auto-orient", "-thumbnail",
                                              "1600x1600>", "-strip", base + "/im-out.png"});
        std::printf("%-14s %10.1f %14.1f %12.1f\n", sample.name.c_str(), ours, vt, im);
    }

    std::printf("\nLarge images, one preparation each: time in this process, peak resident memory of a\n"
                "fresh process that prepares the file once (its start-up included), and the outcome:\n");
    std::printf("%-16s %10s %10s  %s\n", "file", "time (s)", "peak (MB)", "outcome");
    for (const Sample& sample : large) {
        // The peak comes from a fresh process; the file is prepared again here only for the
        // outcome text, and the time comes from the benchmark run.
        const Outcome outcome = measured({self, "--peak", sample.path});
        std::string result;
        try {
            const PreparedImage image = PreparedImage::load(QUrl::fromLocalFile(QString::fromStdString(sample.path)));
            result = "prepared, " + std::to_string(image.width()) + " × " + std::to_string(image.height());
        } catch (const std::exception& error) {
            result = std::string("refused: ") + error.what();
        }
        std::printf("%-16s %10.3f %10.1f  %s\n", sample.name.c_str(), collector.seconds["ours/" + sample.name],
            outcome.peakKilobytes / 1024.0, result.c_str());
    }
    std::printf("Goals: the first three prepared, the bomb refused at once; peak memory bounded by the output\n"
                "(about the same for every prepared file, whatever its size).\n");

    // These print 0 when a run is missing, such as a tool that was not found.
    const double jpeg = collector.seconds["ours/jpeg-24mp"];
    const double jpegVt = collector.seconds["vipsthumbnail/jpeg-24mp"];
    const double jpegIm = collector.seconds["convert/jpeg-24mp"];
    std::printf("\nGoals on the 24-megapixel JPEG:\n");
    std::printf("  ours / vipsthumbnail = %.2f (goal at most 1.15)\n", jpegVt > 0 ? jpeg / jpegVt : 0.0);
    std::printf("  convert / ours       = %.1f (goal at least 4)\n", jpeg > 0 ? jpegIm / jpeg : 0.0);
    std::printf("  peak memory          = %.1f MB (goal under 150 MB)\n", ourPeaks["jpeg-24mp"]);
    benchmark::Shutdown();
    return 0;
}

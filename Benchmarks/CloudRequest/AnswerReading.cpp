// Reading a provider's answer: the quotation-mark cleaner on degenerate texts, and the whole read
// (JSON decoding, cleaning, parsing) of a chat answer that holds one. The cleaner must be linear
// in the text's length, so its time is shown against a single segmentation of the same text into
// characters, and 16,000 marks against 1,600.
//
//   BenchAnswerReading [--benchmark_repetitions=N ...]

#include "AltTextService.h"
#include "NetworkSession.h"
#include "Text.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>

namespace {

struct Shape
{
    const char* name;
    QString (*make)(qsizetype marks);
};

// Degenerate answers of `marks` quotation marks in all.
const Shape shapes[] = {
    {"straight", [](qsizetype marks) -> QString { return QStringLiteral("\"").repeated(marks); }},
    {"curly",
        [](qsizetype marks) -> QString {
            // Each half is marks / 2, rounded down: 1,600 gives 800 opening and 800 closing marks,
            // 1,600 in all.
            return QStringLiteral("\u201C").repeated(marks / 2) + QStringLiteral("\u201D").repeated(marks / 2);
        }},
    {"nested-spaced",
        [](qsizetype marks) -> QString {
            // Each repeat on either side holds four marks, so marks / 8 repeats per side give
            // marks in all: 16,000 gives 2,000 repeats on each side, 16,000 marks, around a single
            // "x".
            return QStringLiteral("\" \u201C ' \u2018 ").repeated(marks / 8) + QStringLiteral("x")
                + QStringLiteral(" \u2019 ' \u201D \"").repeated(marks / 8);
        }},
};

// The text is built once, outside the timed loop, so only the cleaner is timed; items processed
// are the marks, so the report shows marks per second and the 1,600 and 16,000 runs compare
// directly.
void normalize(benchmark::State& state, const Shape& shape)
{
    const QString text = shape.make(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(AltTextService::normalize(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One pass over the same text, the least any character-aware cleaner must do.
void segment(benchmark::State& state, const Shape& shape)
{
    // Same text and same argument as normalize's 16,000 run, so main can divide one time by the
    // other.
    const QString text = shape.make(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(Text::characterCount(text));
}

void readAnswer(benchmark::State& state)
{
    // Two runs of straight marks around a short description: with the argument 8,000 each run
    // holds 8,000 marks, 16,000 in the answer.
    const QString text
        = shapes[0].make(state.range(0)) + QStringLiteral("A lighthouse at dusk.") + shapes[0].make(state.range(0));
    HttpResponse response;
    response.status = 200;
    // The body nests the text as choices, then message, then content, and is built before the
    // loop, so each iteration times JSON decoding, cleaning and parsing of the same bytes.
    response.body = QByteArray::fromStdString(
        nlohmann::json {{"choices", {{{"message", {{"content", text.toStdString()}}}}}}}.dump());
    const DescriptionGuidance guidance(ImagePurpose::automatic, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(AltTextService::readAnswer(Provider::openAI, guidance, response));
}

class Collector : public benchmark::ConsoleReporter
{
public:
    // Keeps one time per benchmark and argument: a run's own when not repeated, or with
    // repetitions only the median aggregate, so main reads the same key either way, e.g.
    // "normalize/straight/16000".
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if ((run.run_type == Run::RT_Iteration && run.repetitions <= 1) || run.aggregate_name == "median")
                milliseconds[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Times in milliseconds, the unit every registration asks for.
    std::map<std::string, double> milliseconds;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    for (const Shape& shape : shapes) {
        benchmark::RegisterBenchmark((std::string("normalize/") + shape.name).c_str(), normalize, shape)
            ->Arg(1600)
            ->Arg(16000)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("segment/") + shape.name).c_str(), segment, shape)
            ->Arg(16000)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("readAnswer/straight", readAnswer)->Arg(8000)->Unit(benchmark::kMillisecond);

    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();

    // A benchmark left out of the run, for example by a filter flag, reads as 0, and the ratios
    // below then print 0 instead of dividing by zero.
    const auto time = [&](const std::string& name) {
        const auto found = collector.milliseconds.find(name);
        return found == collector.milliseconds.end() ? 0.0 : found->second;
    };
    std::printf("\n%-14s %16s %15s %20s\n", "answer", "16,000 marks", "ratio to 1,600", "ratio to segmenting");
    for (const Shape& shape : shapes) {
        const std::string name = std::string("normalize/") + shape.name;
        const double large = time(name + "/16000");
        const double small = time(name + "/1600");
        const double pass = time(std::string("segment/") + shape.name + "/16000");
        std::printf("%-14s %13.3f ms %14.1f× %19.1f×\n", shape.name, large, small > 0 ? large / small : 0.0,
            pass > 0 ? large / pass : 0.0);
    }
    // The key ends in 8000, the argument given, which puts 16,000 marks in the answer.
    std::printf("\nwhole read of a chat answer with 16,000 marks: %.3f ms\n", time("readAnswer/straight/8000"));
    std::printf("goal: cleaning 16,000 quotation marks takes under 20 ms (straight: %.3f ms), about ten times "
                "1,600 marks\n",
        time("normalize/straight/16000"));
    return 0;
}

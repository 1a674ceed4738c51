// Loading the Qwen tokenizer.json, against parsing the same text with nlohmann-json alone, and
// encoding a 10,000-character text. Prints the load ratio (goal: at most 2) and the encoding
// throughput after the benchmark table.

#include "Tokenizer/Tokenizer.h"
#include "Tokenizer/Utf8.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Every benchmark reads both tokenizer files from the qwen-tokenizer folder under the fixtures
// path given at build time.
const std::filesystem::path kFolder = std::filesystem::path(PICTOQUILL_FIXTURES) / "qwen-tokenizer";

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string rather
// than an error, which is why each benchmark calls fixturesPresent first.
std::string readText(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

const std::string& tokenizerJson()
{
    // Read once on first use and kept for the process, so file reading stays outside every timed
    // loop.
    static const std::string text = readText(kFolder / "tokenizer.json");
    return text;
}

const std::string& tokenizerConfig()
{
    static const std::string text = readText(kFolder / "tokenizer_config.json");
    return text;
}

// 10,000 characters of mixed prose: words, punctuation, numbers, runs of white space, a little
// code, accented Latin, CJK and emoji, in fixed order.
const std::string& sampleText()
{
    // Built once. Whole parts are appended in turn until the text holds at least 10,000
    // characters, then the last character is cut off one at a time until exactly 10,000 remain.
    static const std::string text = [] {
        const std::string parts[] = {
            "A screenshot of a settings window shows three sections: Provider, Vision model and API key. ",
            "The chart's y-axis runs from 0 to 1,250 (units: ms); the x-axis lists 12 months.\n\n",
            "  Indented line with\ttabs   and  spaces.\n",
            "if (value >= 42) { return compute(value, \"label\"); }\n",
            "Café crème, naïve façade — “quoted” text… ",
            "東京の夜景と富士山。 ",
            "Photo 📷 of a dog 🐕‍🦺 on a beach 🏖️ at sunset. ",
        };
        std::string out;
        std::size_t i = 0;
        while (vr::utf8::length(out) < 10000)
            out += parts[i++ % std::size(parts)];
        // Appending overshoots by at most one part, so this loop runs at most that part's
        // character count times.
        while (vr::utf8::length(out) > 10000) {
            std::size_t end = out.size() - 1;
            // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last
            // character, so erase never splits a sequence. For a trailing four-byte emoji, end
            // moves back three bytes and all four bytes are erased.
            while ((static_cast<unsigned char>(out[end]) & 0xC0) == 0x80)
                --end;
            out.erase(end);
        }
        return out;
    }();
    return text;
}

bool fixturesPresent(benchmark::State& state)
{
    if (std::filesystem::exists(kFolder / "tokenizer.json"))
        return true;
    // A skipped run is marked with error_occurred, so the reporter leaves it out of the summary.
    state.SkipWithError("The Qwen tokenizer.json is not in the shared fixtures.");
    return false;
}

// Baseline for the summary: the time of the JSON parse alone, which the tokenizer load time is
// divided by.
void parseJsonOnly(benchmark::State& state)
{
    if (!fixturesPresent(state))
        return;
    for (auto _ : state) {
        auto json = nlohmann::json::parse(tokenizerJson());
        benchmark::DoNotOptimize(json);
    }
    // Bytes are counted as tokenizer.json's size per iteration in both load benchmarks, so their
    // rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tokenizerJson().size()));
}
BENCHMARK(parseJsonOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void loadTokenizer(benchmark::State& state)
{
    if (!fixturesPresent(state))
        return;
    for (auto _ : state) {
        // tokenizer_config.json is parsed inside the timed loop too, but only tokenizer.json's
        // bytes are counted.
        auto tokenizer = vr::Tokenizer::fromContents(tokenizerJson(), tokenizerConfig());
        benchmark::DoNotOptimize(tokenizer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tokenizerJson().size()));
}
BENCHMARK(loadTokenizer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void encode10000Characters(benchmark::State& state)
{
    if (!fixturesPresent(state))
        return;
    // The tokenizer is built before the timed loop, so only encode is measured.
    const auto tokenizer = vr::Tokenizer::fromContents(tokenizerJson(), tokenizerConfig());
    const std::string& text = sampleText();
    std::size_t tokens = 0;
    for (auto _ : state) {
        auto ids = tokenizer.encode(text);
        // Keeps the count from the last iteration for the tokens counter.
        tokens = ids.size();
        benchmark::DoNotOptimize(ids);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(encode10000Characters)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Keeps each run's processor time per iteration (steadier than wall time on a shared machine)
// and bytes per second for the summary.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    // Stores CPU time per iteration in seconds, keyed by function name. GetAdjustedCPUTime is
    // expressed in the run's time unit, so dividing by that unit's multiplier converts it: 45 in
    // milliseconds divided by 1e3 gives 0.045 s.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred)
                continue;
            m_seconds[run.run_name.function_name]
                = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            // SetBytesProcessed is what produces the bytes_per_second counter read here.
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end())
                m_bytesPerSecond[run.run_name.function_name] = rate->second;
        }
    }

    void printSummary() const
    {
        const auto parse = m_seconds.find("parseJsonOnly");
        const auto load = m_seconds.find("loadTokenizer");
        // Each line prints only when every run it needs finished without error. For example, a 30
        // ms load against a 20 ms parse prints 1.50.
        if (parse != m_seconds.end() && load != m_seconds.end())
            std::printf("\nload / nlohmann-json parse: %.2f (goal <= 2.00; %.1f ms against %.1f ms)\n",
                load->second / parse->second, load->second * 1e3, parse->second * 1e3);
        const auto encode = m_bytesPerSecond.find("encode10000Characters");
        if (encode != m_bytesPerSecond.end())
            std::printf("encoding throughput: %.2f MB/s (10,000 characters, %zu bytes)\n", encode->second / 1e6,
                sampleText().size());
    }

private:
    std::map<std::string, double> m_seconds;
    std::map<std::string, double> m_bytesPerSecond;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    // The custom reporter prints the usual table first and collects figures for the summary that
    // follows it.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    return 0;
}

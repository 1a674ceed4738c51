// Speed and memory of the Qwen3-VL runtime at the real 8B shapes, in one run: a random-weight model
// in the mlx-community 4-bit layout is written to a temporary folder (the tensor list and config of
// the real checkpoint), mapped, and measured with 2 threads and with every core:
//   memory bandwidth; the vision tower on a 768 × 768 image (its second run); prefill of a
//   650-token prompt with that image (the decoder's weights read through once before); decoding;
//   the two-pass description (the app's texts; 16 classification tokens, then 160) on a model
//   that has described before, so with its system turn kept; the same picture described again for
//   another page context; another picture 5 s later with the app's 64 MiB buffer-cache limit; and
//   the first description right after loading (a fresh container: mapping, vision tower and both
//   passes);
//   peak resident memory; and the share of the weights the system maps in 2 MiB pages.
// Decoding is compared with its bound: weight bytes read per token ÷ the measured bandwidth. The
// bandwidth is measured right before and right after the decoding it bounds, on the processors
// the model's threads are on, and the higher is taken: on a shared machine it changes from minute
// to minute, and from one pair of processors to another. Decoding runs three rounds (the
// reply, then two follow-ups); the table gives the round with the median ratio, and the lowest.
// The goal's ratio is the whole reply's mean rate ÷ the bound, as a user waits for every token.
// The round's median token is reported beside it, with the share of the round's time in tokens
// over twice the median: on some virtual machines every process that reads much memory stalls
// for 0.03–0.2 s about twice a second (a second process reading its own buffer stalls at the same
// moments), which the mean over 160 tokens counts and a short pass over a buffer mostly misses.
// Beside each round, the share of time each thread spends off its core (taken by the system or a
// hypervisor) is measured too: decoding makes hundreds of calls per token, and a thread taken off
// its core inside one holds up every other thread of that call, where the bandwidth's one long
// call only loses that thread's share.
// During each round, between tokens, the model's own threads also read the weights a token reads
// where they are mapped, the same way (those reads are not counted in decoding's time): the
// bandwidth a few threads get on a shared host can halve and recover within seconds, and the bound
// by reads made at the same moments as decoding, of the same pages, tells how much of the gap is
// decoding's own.
//
// Usage: BenchmarkQwenModel [--keep] [--folder PATH] [--threads N]...
//   --keep leaves the generated model folder in place and reuses it next time;
//   --threads (repeatable) chooses the thread counts (default: 2 and every core).

#include "BufferCache.h"
#include "DescriptionGuidance.h"
#include "ModelTokenizer.h"
#include "Qwen3VL/Conversation.h"
#include "QwenEngine.h"
#include "ThreadPool.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const fs::path kFixtures = PICTOQUILL_FIXTURES;
constexpr std::uint64_t kSeed = 20261215;

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Random
{
    std::uint64_t state;
    std::uint64_t next()
    {
        // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
};

std::uint16_t bf16(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return std::uint16_t((bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16);
}

std::string readText(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

// Fills one tensor's bytes. Quantized weights: uniform random 4-bit codes with scale 0.004 and
// bias −0.03 (values in ±0.03, σ ≈ 0.018); norm weights 1; biases 0; other BF16 tensors uniform in
// ±0.03.
void fillTensor(
    const std::string& name, const std::string& dtype, bool quantizedPart, std::vector<char>& bytes, Random& random)
{
    const auto ends = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    if (dtype == "U32") {
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t word = random.next();
            std::memcpy(&bytes[i], &word, 8);
        }
        return;
    }
    auto* values = reinterpret_cast<std::uint16_t*>(bytes.data());
    const std::size_t count = bytes.size() / 2;
    if (quantizedPart && ends(".scales")) {
        std::fill(values, values + count, bf16(0.004f));
    } else if (quantizedPart && ends(".biases")) {
        std::fill(values, values + count, bf16(-0.03f));
    } else if (name.find("norm") != std::string::npos && ends(".weight")) {
        std::fill(values, values + count, bf16(1.0f));
    } else if (ends(".bias")) {
        std::fill(values, values + count, std::uint16_t(0));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const float unit = float(random.next() >> 40) / float(1 << 24); // [0, 1)
            values[i] = bf16((unit - 0.5f) * 0.06f);
        }
    }
}

// Writes the random model into `folder` as one safetensors file; returns its size in bytes.
std::uint64_t writeModel(const fs::path& folder)
{
    const fs::path source = kFixtures / "qwen3-vl-8b-config";
    const nlohmann::json list = nlohmann::json::parse(readText(source / "tensors.json"));
    fs::create_directories(folder);

    nlohmann::json header = nlohmann::json::object();
    header["__metadata__"] = {{"format", "mlx"}};
    std::uint64_t offset = 0;
    for (const auto& tensor : list["tensors"]) {
        const std::uint64_t size = tensor["bytes"].get<std::uint64_t>();
        header[tensor["name"].get<std::string>()]
            = {{"dtype", tensor["dtype"]}, {"shape", tensor["shape"]}, {"data_offsets", {offset, offset + size}}};
        offset += size;
    }
    const std::string headerText = header.dump();
    std::ofstream out(folder / "model.safetensors", std::ios::binary);
    const std::uint64_t headerLength = headerText.size();
    out.write(reinterpret_cast<const char*>(&headerLength), 8);
    out.write(headerText.data(), std::streamsize(headerText.size()));
    Random random {kSeed};
    std::vector<char> bytes;
    for (const auto& tensor : list["tensors"]) {
        bytes.assign(tensor["bytes"].get<std::size_t>(), 0);
        fillTensor(tensor["name"].get<std::string>(), tensor["dtype"].get<std::string>(),
            tensor["quantized_part"].get<bool>(), bytes, random);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    out.close();
    if (!out)
        throw std::runtime_error("cannot write the model into " + folder.string());

    for (const char* name : {"config.json", "preprocessor_config.json", "chat_template.jinja"})
        fs::copy_file(source / name, folder / name, fs::copy_options::overwrite_existing);
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(kFixtures / "qwen3-vl-tiny" / name, folder / name, fs::copy_options::overwrite_existing);
    // Random weights could emit an end-of-sequence token at any step; an unused vocabulary slot
    // lets every pass run to its token limit, so that the counts are comparable.
    std::ofstream(folder / "generation_config.json") << R"({"eos_token_id": [151935]})";
    std::ofstream(folder / "complete") << offset;
    return offset;
}

// Reads `size` bytes with four independent sums, so that the loads, not the additions, set the pace.
std::uint64_t sumWords(const std::byte* p, std::size_t size)
{
    std::uint64_t a = 0, b = 0, c = 0, d = 0;
    std::size_t i = 0;
    const auto word = [p](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, p + at, sizeof w);
        return w;
    };
    for (; i + 32 <= size; i += 32) {
        a += word(i);
        b += word(i + 8);
        c += word(i + 16);
        d += word(i + 24);
    }
    for (; i < size; ++i)
        a += std::uint64_t(p[i]);
    return a + b + c + d;
}

// Bytes per second reading `buffer` with `threads` threads (best of five passes), in chunks of
// 4 MiB from a shared counter as the kernels split their work. With one processor per thread,
// each thread keeps to its own.
double measureBandwidth(unsigned threads, const std::vector<std::uint64_t>& buffer, const std::vector<int>& processors)
{
    vr::ThreadPool pool(threads);
    if (processors.size() == pool.size()) {
        pool.run([&](unsigned thread, unsigned) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(processors[thread], &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        });
    }
    constexpr std::int64_t kChunkWords = std::int64_t(1) << 19;
    double best = 0;
    std::atomic<std::uint64_t> sink {0};
    for (int pass = 0; pass < 5; ++pass) {
        const auto start = Clock::now();
        pool.parallelFor(std::int64_t(buffer.size()), kChunkWords, [&](std::int64_t begin, std::int64_t end) {
            sink += sumWords(reinterpret_cast<const std::byte*>(buffer.data() + begin), std::size_t(end - begin) * 8);
        });
        best = std::max(best, double(buffer.size() * 8) / seconds(start));
    }
    return best;
}

constexpr std::size_t kBandwidthWords = std::size_t(1) << 27; // 1 GiB, far beyond the caches

// "3,5"; empty for none.
std::string processorList(const std::vector<int>& processors)
{
    std::string list;
    // Appended in two steps: g++ 12 at -O3 warns falsely on a literal joined to a temporary string.
    for (const int processor : processors) {
        if (!list.empty())
            list += ',';
        list += std::to_string(processor);
    }
    return list;
}

// measureBandwidth in a child process (this program with --measure-bandwidth), so that its buffer
// never counts in this process's peak memory, however late it is measured; on `processors`, the
// ones the model's threads are on, when there are any.
double measureBandwidthApart(unsigned threads, const std::vector<int>& processors)
{
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const std::string count = std::to_string(threads);
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("The bandwidth could not be measured: no pipe.");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> words {program, "--measure-bandwidth", count, processorList(processors)};
    std::vector<char*> args;
    for (std::string& word : words)
        args.push_back(word.data());
    args.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string output;
    char chunk[256];
    for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;)
        output.append(chunk, std::size_t(got));
    close(fds[0]);
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("The bandwidth could not be measured: its process failed.");
    return std::stod(output);
}

// The processors the model's threads are on, one each, or none when two share one. On a shared
// host two processors can draw much less from memory together than two others (35–42 GB/s
// against 48–59 on one test machine), so the bandwidth that bounds decoding is measured on the
// same ones. Decoding threads spin between calls and stay put; between rounds they can move, so
// the processors are read again before each measurement.
std::vector<int> processorsOf(const vr::ModelContainer& model)
{
    std::vector<int> processors(model.context().pool->size(), -1);
    model.context().pool->run([&](unsigned thread, unsigned) { processors[thread] = sched_getcpu(); });
    std::vector<int> sorted = processors;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.front() < 0 || std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return {};
    return processors;
}

// Reads every weight a decoded token reads, where the model maps them, with the model's own
// threads as measureBandwidth reads its buffer: one call, in chunks of 4 MiB from a shared counter.
// The rounds read them between tokens, as plain loads at the same moments as decoding reads them:
// on a shared host the bandwidth a few threads get can halve and recover from one second to the
// next, and a figure taken before or after the round is of other moments.
class WeightReader
{
public:
    explicit WeightReader(const vr::ModelContainer& model)
        : m_model(model)
        , m_ranges(model.textDecoder().weightRangesPerToken())
    {
        m_firstChunk.push_back(0);
        for (const std::span<const std::byte>& range : m_ranges) {
            m_firstChunk.push_back(m_firstChunk.back() + std::int64_t((range.size() + kChunkBytes - 1) / kChunkBytes));
            m_bytes += double(range.size());
        }
    }

    double bytes() const { return m_bytes; }

    // One pass; returns the seconds it took.
    double readOnce()
    {
        const auto start = Clock::now();
        m_model.context().pool->parallelFor(m_firstChunk.back(), 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t chunk = begin; chunk < end; ++chunk) {
                const auto after = std::upper_bound(m_firstChunk.begin(), m_firstChunk.end(), chunk);
                const auto r = std::size_t(after - m_firstChunk.begin() - 1);
                const std::size_t offset = std::size_t(chunk - m_firstChunk[r]) * kChunkBytes;
                m_sink += sumWords(m_ranges[r].data() + offset, std::min(kChunkBytes, m_ranges[r].size() - offset));
            }
        });
        return seconds(start);
    }

private:
    static constexpr std::size_t kChunkBytes = std::size_t(4) << 20;
    const vr::ModelContainer& m_model;
    std::vector<std::span<const std::byte>> m_ranges;
    std::vector<std::int64_t> m_firstChunk; // of each range, and the total at the end
    double m_bytes = 0;
    std::atomic<std::uint64_t> m_sink {0};
};

// The share of wall time that each of `threads` threads spends off its core: they read the clock
// in a loop for half a second, and any pause longer than 5 µs between two reads counts as time
// taken from them. The mean over the threads.
double measureTimeOffCore(unsigned threads)
{
    constexpr auto kSpan = std::chrono::milliseconds(500);
    constexpr auto kPause = std::chrono::microseconds(5);
    std::vector<double> lost(threads);
    std::vector<std::thread> spinners;
    for (unsigned t = 0; t < threads; ++t) {
        spinners.emplace_back([&lost, t, kSpan, kPause] {
            const Clock::time_point start = Clock::now();
            Clock::time_point last = start;
            Clock::duration away {};
            while (last - start < kSpan) {
                const Clock::time_point now = Clock::now();
                if (now - last > kPause)
                    away += now - last;
                last = now;
            }
            lost[t] = std::chrono::duration<double>(away).count() / std::chrono::duration<double>(last - start).count();
        });
    }
    for (std::thread& spinner : spinners)
        spinner.join();
    double total = 0;
    for (const double share : lost)
        total += share;
    return total / double(threads);
}

long peakResidentKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long currentResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

// The share of the resident pages of the folder's mapped weight files that the system maps in
// 2 MiB pages (FilePmdMapped of /proc/self/smaps). It depends on how the page cache holds the
// files: read in through a mapping that asks for huge pages, they come in 2 MiB blocks; written,
// as this benchmark makes them, in 4 KiB pages until the system drops them. Prefill's packing
// and decoding then differ by a tenth or more, so every figure depends on it.
double hugePageShare(const fs::path& folder)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inFile = false;
    double resident = 0, huge = 0;
    const std::string prefix = folder.string();
    while (std::getline(smaps, line)) {
        // A mapping's first line starts with its address range; its fields start with a name.
        const std::size_t space = line.find(' ');
        if (space != std::string::npos && line.find('-') < space) {
            inFile = line.find(prefix) != std::string::npos && line.find(".safetensors") != std::string::npos;
            continue;
        }
        if (!inFile)
            continue;
        if (line.rfind("Rss:", 0) == 0)
            resident += std::stod(line.substr(4));
        else if (line.rfind("FilePmdMapped:", 0) == 0)
            huge += std::stod(line.substr(14));
    }
    return resident > 0 ? huge / resident : 0.0;
}

vr::RgbaImage randomImage(std::int64_t width, std::int64_t height, std::uint64_t seed)
{
    vr::RgbaImage image {width, height, std::vector<std::uint8_t>(std::size_t(width * height * 4))};
    Random random {seed};
    // Smooth gradients with noise, opaque.
    for (std::int64_t y = 0; y < height; ++y) {
        for (std::int64_t x = 0; x < width; ++x) {
            std::uint8_t* p = &image.pixels[std::size_t((y * width + x) * 4)];
            const std::uint64_t noise = random.next();
            p[0] = std::uint8_t((x * 255 / width + (noise & 31)) & 255);
            p[1] = std::uint8_t((y * 255 / height + ((noise >> 8) & 31)) & 255);
            p[2] = std::uint8_t(((x + y) * 127 / (width + height) + ((noise >> 16) & 63)) & 255);
            p[3] = 255;
        }
    }
    return image;
}

vr::GenerationParameters engineParameters(std::int64_t maxTokens)
{
    vr::GenerationParameters parameters;
    parameters.maxTokens = maxTokens;
    parameters.temperature = 0;
    parameters.topP = 1;
    parameters.topK = 0;
    parameters.minP = 0;
    parameters.prefillStepSize = 512;
    return parameters;
}

struct Figures
{
    unsigned threads = 0;
    double bandwidth = 0;
    double visionSeconds = 0;
    double visionTflops = 0;
    std::int64_t prefillTokens = 0;
    double prefillTokensPerSecond = 0;
    double prefillTflops = 0;
    double decodeTokensPerSecond = 0;
    double decodeBound = 0;
    double medianTokensPerSecond = 0; // of the median round: the rate of its median token
    double lowestRatio = 0; // of the decoding rounds' means to their bounds
    double stalledShare = 0; // of the median round: its time in tokens over twice its median
    double timeOffCore = 0; // of the median round, per thread
    double weightReads = 0; // of the median round
    double decodeToReads = 0; // of the median round: decoding ÷ the bound by weightReads
    double twoPassSeconds = 0;
    std::int64_t classificationTokens = 0;
    std::int64_t descriptionTokens = 0;
    std::int64_t descriptionPrompt = 0;
    std::int64_t descriptionPrefilled = 0;
    bool secondPassReused = false;
    double secondPassVisionSeconds = 0;
    // Where the two passes' time went: the vision tower (in the first), both prefills, both decodings.
    double twoPassVisionSeconds = 0;
    double twoPassPrefillSeconds = 0;
    double twoPassDecodeSeconds = 0;
    double againSeconds = 0; // the same picture described again, for another page context
    double appLimitSeconds = 0; // another picture, with the app's buffer-cache limit, after a pause
    std::int64_t againPrefilled = 0; // of the description's prompt tokens
    double firstTwoPassSeconds = 0; // right after loading: mapping, vision tower, both passes
    double firstLoadSeconds = 0; // of those, the mapping
    std::int64_t firstPrefilled = 0; // of its description's prompt tokens
    double hugePages = 0; // share of the weights' resident pages mapped in 2 MiB pages, at the end
};

// A round's token times: the median, and the share of the round's time spent in tokens that took
// over twice as long.
struct TokenTimes
{
    double median = 0;
    double stalledShare = 0;
};

TokenTimes tokenTimes(std::vector<double> seconds)
{
    TokenTimes times;
    if (seconds.empty())
        return times;
    std::sort(seconds.begin(), seconds.end());
    const std::size_t middle = seconds.size() / 2;
    times.median = seconds.size() % 2 ? seconds[middle] : (seconds[middle - 1] + seconds[middle]) / 2;
    double total = 0, stalled = 0;
    for (const double t : seconds) {
        total += t;
        if (t > 2 * times.median)
            stalled += t;
    }
    times.stalledShare = total > 0 ? stalled / total : 0;
    return times;
}

// One round of decoding and the bandwidth that bounds it.
struct DecodeRound
{
    double bandwidth = 0;
    double tokensPerSecond = 0;
    double bound = 0;
    double timeOffCore = 0;
    double weightReads = 0; // bytes per second, between tokens (0: not measured)
    double readBound = 0; // tokens per second, by weightReads
    double medianTokensPerSecond = 0;
    double stalledShare = 0;

    double ratio() const { return tokensPerSecond / bound; }
    double medianRatio() const { return medianTokensPerSecond / bound; }
    double ratioToReads() const { return readBound > 0 ? tokensPerSecond / readBound : 0; }
};

struct TwoPasses
{
    std::int64_t classificationTokens = 0;
    std::int64_t descriptionTokens = 0;
    std::int64_t descriptionPrompt = 0;
    std::int64_t descriptionPrefilled = 0; // after the system turn the model kept
    bool secondPassReused = false;
    double secondPassVisionSeconds = 0;
    double visionSeconds = 0; // both passes'
    double classificationPrefillSeconds = 0;
    double classificationDecodeSeconds = 0;
    double descriptionPrefillSeconds = 0;
    double descriptionDecodeSeconds = 0;
};

// The engine's two passes on `image`, with its own texts for the general purpose: the
// classification (no system turn, 16 tokens), then the description (the instructions, a
// photograph's hint, 160 tokens), each in a conversation of its own.
TwoPasses describe(const std::shared_ptr<vr::ModelContainer>& model, const vr::RgbaImage& image,
    const vr::ImageSize& target, const DescriptionGuidance& guidance, const QString& context = {})
{
    TwoPasses passes;
    vr::ConversationOptions options;
    options.parameters = engineParameters(16);
    options.imageTargetSize = target;
    vr::Conversation classification(model, options);
    classification.reply(QwenEngine::classificationPrompt.toStdString(), &image);
    passes.classificationTokens = classification.lastStatistics().generatedTokens;
    passes.visionSeconds = classification.lastStatistics().visionSeconds;
    passes.classificationPrefillSeconds = classification.lastStatistics().prefillSeconds;
    passes.classificationDecodeSeconds = classification.lastStatistics().decodeSeconds;
    classification.clear();

    options.instructions = guidance.instructions().toStdString();
    options.parameters = engineParameters(160);
    options.templateVariables = {{"enable_thinking", false}};
    vr::Conversation description(model, options);
    const QString prompt = QwenEngine::hint(guidance, QStringLiteral("photograph")) + u'\n' + guidance.prompt(context);
    description.reply(prompt.toStdString(), &image);
    passes.descriptionTokens = description.lastStatistics().generatedTokens;
    passes.descriptionPrompt = description.lastStatistics().promptTokens;
    passes.descriptionPrefilled = description.lastStatistics().prefilledTokens;
    passes.secondPassReused = description.lastStatistics().imageReused;
    passes.secondPassVisionSeconds = description.lastStatistics().visionSeconds;
    passes.visionSeconds += passes.secondPassVisionSeconds;
    passes.descriptionPrefillSeconds = description.lastStatistics().prefillSeconds;
    passes.descriptionDecodeSeconds = description.lastStatistics().decodeSeconds;
    return passes;
}

// Where two passes' `total` seconds went.
void printBreakdown(unsigned threads, const TwoPasses& passes, double total)
{
    const double accounted = passes.visionSeconds + passes.classificationPrefillSeconds
        + passes.classificationDecodeSeconds + passes.descriptionPrefillSeconds + passes.descriptionDecodeSeconds;
    std::printf("[%u threads]   vision tower %.2f s; classification: prefill %.2f s, decode %.2f s; description: "
                "prefill %.2f s (%" PRId64 " tokens), decode %.2f s; the rest %.2f s\n",
        threads, passes.visionSeconds, passes.classificationPrefillSeconds, passes.classificationDecodeSeconds,
        passes.descriptionPrefillSeconds, passes.descriptionPrefilled, passes.descriptionDecodeSeconds,
        total - accounted);
}

Figures measure(const fs::path& folder, unsigned threads)
{
    Figures figures;
    figures.threads = threads;
    vr::LibraryTokenizerLoader loader;
    const auto loadStart = Clock::now();
    auto model = vr::ModelContainer::load(folder, loader, {threads, vr::Precision::Fast});
    std::printf("[%u threads] model mapped in %.2f s\n", threads, seconds(loadStart));

    const vr::RgbaImage image = randomImage(768, 768, kSeed + threads);
    const vr::ImageSize target {768, 768};
    // The app's system turn throughout: the decoding rounds leave it kept in the model, as an
    // earlier description does for the two passes measured after them.
    const DescriptionGuidance guidance(ImagePurpose::automatic, false);
    const std::string instructions = guidance.instructions().toStdString();

    // The second run is measured: the first also takes the tower's weights from the mapping,
    // which the first description after loading measures.
    model->encodeImage(image, target, {});
    model->dropImageCache();
    const auto visionStart = Clock::now();
    auto features = model->encodeImage(image, target, {});
    figures.visionSeconds = seconds(visionStart);
    figures.visionTflops = model->visionEncoder().flops(features->gridT, features->gridH, features->gridW)
        / figures.visionSeconds / 1e12;
    std::printf(
        "[%u threads] vision tower %.2f s (%.3f TFLOP/s)\n", threads, figures.visionSeconds, figures.visionTflops);

    // Prefill of a 650-token prompt with the image (its features cached), then 160 decoded tokens.
    std::string prompt = "Describe this image for its alt text.";
    while (true) {
        vr::jinja::ValueList messages {vr::jinja::ValueMap {{"role", "system"}, {"content", instructions}},
            vr::jinja::ValueMap {{"role", "user"},
                {"content",
                    vr::jinja::ValueList {vr::jinja::ValueMap {{"type", "image"}},
                        vr::jinja::ValueMap {{"type", "text"}, {"text", prompt}}}}}};
        const auto rendered = model->tokenizer().applyChatTemplate(messages, std::nullopt, {});
        if (std::int64_t(rendered.size()) - 1 + features->tokens >= 650)
            break;
        prompt += " Mention the setting.";
    }
    {
        vr::ConversationOptions options;
        options.instructions = instructions;
        options.parameters = engineParameters(160);
        options.imageTargetSize = target;
        vr::Conversation conversation(model, options);
        WeightReader reader(*model);
        // The decoder's weights are read through once first, so that prefill is measured on mapped
        // pages in memory, as llama-bench's warm-up run has them; their first reads from the mapping
        // are part of the first description after loading, measured on its own below.
        reader.readOnce();
        // Three rounds of decoding, each bounded by the bandwidth measured right beside it: the
        // first after the prompt, the others after follow-ups that extend the same conversation.
        // The round with the median ratio gives the figures, so one noisy minute decides nothing.
        const char* const prompts[] = {prompt.c_str(), "Say more about it.", "And what else?"};
        std::vector<DecodeRound> rounds;
        for (const char* text : prompts) {
            const bool first = rounds.empty();
            DecodeRound round;
            const double before = measureBandwidthApart(threads, processorsOf(*model));
            round.timeOffCore = measureTimeOffCore(threads);
            // After every fourth piece of text, up to piece 120, the weights are read once, and those
            // reads are taken out of decoding's time. Only the last piece can come after decoding's
            // clock has stopped (the rest of the text once decoding ends): with more than 120 pieces,
            // no read followed it.
            std::int64_t pieces = 0;
            int reads = 0;
            double readSeconds = 0;
            conversation.reply(text, first ? &image : nullptr, {}, [&](std::string_view) {
                if (++pieces % 4 != 0 || pieces > 120)
                    return;
                readSeconds += reader.readOnce();
                ++reads;
            });
            const std::vector<int> processors = processorsOf(*model);
            const double after = measureBandwidthApart(threads, processors);
            const vr::ReplyStatistics& s = conversation.lastStatistics();
            if (pieces <= 120 && reads > 0) {
                // The last read may have come after the clock stopped: the reads stay in decoding's
                // time, which can only make decoding look slower.
                std::printf("[%u threads] the reply came in %" PRId64 " pieces: its reads are left in its time\n",
                    threads, pieces);
                reads = 0;
                readSeconds = 0;
            }
            if (first) {
                figures.prefillTokens = s.prefilledTokens;
                figures.prefillTokensPerSecond = double(s.prefilledTokens) / s.prefillSeconds;
                figures.prefillTflops = model->textDecoder().matmulFlops(s.prefilledTokens) / s.prefillSeconds / 1e12;
                std::printf("[%u threads] prompt %" PRId64 " tokens: prefill %.1f tokens/s (%.3f TFLOP/s)\n", threads,
                    s.promptTokens, figures.prefillTokensPerSecond, figures.prefillTflops);
            }
            round.bandwidth = std::max(before, after);
            round.tokensPerSecond
                = double(std::max<std::int64_t>(s.generatedTokens - 1, 1)) / (s.decodeSeconds - readSeconds);
            round.weightReads = reads ? reader.bytes() * reads / readSeconds : 0;
            round.bound = round.bandwidth / model->textDecoder().weightBytesPerToken();
            round.readBound = round.weightReads / model->textDecoder().weightBytesPerToken();
            const TokenTimes times = tokenTimes(s.tokenSeconds);
            round.medianTokensPerSecond = times.median > 0 ? 1 / times.median : 0;
            round.stalledShare = times.stalledShare;
            std::printf("[%u threads] decode round %zu: %" PRId64 " tokens after a prompt of %" PRId64
                        ", %.2f tokens/s; bandwidth %.1f GB/s before, %.1f after; bound %.2f (ratio %.2f); "
                        "median token %.2f tokens/s (ratio %.2f), %.1f%% of the time in tokens over twice the median; "
                        "time off the core %.1f%%; weights read between tokens %.1f GB/s (ratio to its bound %.2f); "
                        "on processors %s\n",
                threads, rounds.size() + 1, s.generatedTokens, s.promptTokens, round.tokensPerSecond, before / 1e9,
                after / 1e9, round.bound, round.ratio(), round.medianTokensPerSecond, round.medianRatio(),
                round.stalledShare * 100, round.timeOffCore * 100, round.weightReads / 1e9, round.ratioToReads(),
                processors.empty() ? "shared" : processorList(processors).c_str());
            rounds.push_back(round);
        }
        std::sort(rounds.begin(), rounds.end(),
            [](const DecodeRound& a, const DecodeRound& b) { return a.ratio() < b.ratio(); });
        const DecodeRound& median = rounds[rounds.size() / 2];
        figures.bandwidth = median.bandwidth;
        figures.decodeTokensPerSecond = median.tokensPerSecond;
        figures.decodeBound = median.bound;
        figures.medianTokensPerSecond = median.medianTokensPerSecond;
        figures.lowestRatio = rounds.front().ratio();
        figures.stalledShare = median.stalledShare;
        figures.timeOffCore = median.timeOffCore;
        figures.weightReads = median.weightReads;
        figures.decodeToReads = median.ratioToReads();
    }

    // The engine's two passes on a picture the tower has not seen, on the loaded model.
    const vr::RgbaImage fresh = randomImage(768, 768, kSeed + 100 + threads);
    model->dropImageCache();
    const auto twoPassStart = Clock::now();
    const TwoPasses warm = describe(model, fresh, target, guidance);
    figures.twoPassSeconds = seconds(twoPassStart);
    figures.classificationTokens = warm.classificationTokens;
    figures.descriptionTokens = warm.descriptionTokens;
    figures.descriptionPrompt = warm.descriptionPrompt;
    figures.descriptionPrefilled = warm.descriptionPrefilled;
    figures.secondPassReused = warm.secondPassReused;
    figures.secondPassVisionSeconds = warm.secondPassVisionSeconds;
    figures.twoPassVisionSeconds = warm.visionSeconds;
    figures.twoPassPrefillSeconds = warm.classificationPrefillSeconds + warm.descriptionPrefillSeconds;
    figures.twoPassDecodeSeconds = warm.classificationDecodeSeconds + warm.descriptionDecodeSeconds;
    std::printf("[%u threads] two passes %.2f s (%" PRId64 " + %" PRId64 " tokens, second pass reused vision: %s, "
                "prefilled %" PRId64 " of its %" PRId64 " prompt tokens)\n",
        threads, figures.twoPassSeconds, figures.classificationTokens, figures.descriptionTokens,
        figures.secondPassReused ? "yes" : "no", figures.descriptionPrefilled, figures.descriptionPrompt);
    printBreakdown(threads, warm, figures.twoPassSeconds);

    // The same picture again with a page context, as when the user adds one and regenerates.
    const auto againStart = Clock::now();
    const TwoPasses again
        = describe(model, fresh, target, guidance, QStringLiteral("A product page for a hand-thrown stoneware mug."));
    figures.againSeconds = seconds(againStart);
    figures.againPrefilled = again.descriptionPrefilled;
    std::printf("[%u threads] the same picture again, another page context: %.2f s (prefilled %" PRId64
                " of its %" PRId64 " prompt tokens)\n",
        threads, figures.againSeconds, again.descriptionPrefilled, again.descriptionPrompt);

    // Another picture a few seconds later, with the buffer cache the app limits: the buffers past
    // the limit went back to the system after the last description and are taken again, which
    // on some virtual machines costs the host's faults too. The default limit comes back after.
    {
        constexpr std::chrono::seconds kPause {5};
        vr::setCacheLimit(QwenEngine::bufferCacheLimit);
        std::this_thread::sleep_for(kPause);
        const vr::RgbaImage next = randomImage(768, 768, kSeed + 200 + threads);
        const auto limitedStart = Clock::now();
        describe(model, next, target, guidance);
        figures.appLimitSeconds = seconds(limitedStart);
        vr::setCacheLimit(vr::BufferCache::kDefaultLimit);
        std::printf("[%u threads] another picture %lld s later, with the app's %zu MiB buffer cache: %.2f s\n", threads,
            static_cast<long long>(kPause.count()), QwenEngine::bufferCacheLimit >> 20, figures.appLimitSeconds);
    }

    // The first description after loading: a fresh container, as when the app starts. The loaded
    // one goes first, so that only one model is in memory at a time; the weights' pages stay in
    // the page cache, as they do between two runs of the app.
    model.reset();
    const auto firstStart = Clock::now();
    model = vr::ModelContainer::load(folder, loader, {threads, vr::Precision::Fast});
    figures.firstLoadSeconds = seconds(firstStart);
    const TwoPasses first = describe(model, fresh, target, guidance);
    figures.firstTwoPassSeconds = seconds(firstStart);
    std::printf("[%u threads] first two passes after loading %.2f s (mapping %.2f s, %" PRId64 " + %" PRId64
                " tokens)\n",
        threads, figures.firstTwoPassSeconds, figures.firstLoadSeconds, first.classificationTokens,
        first.descriptionTokens);
    // Besides the mapping: the first reads of the weights, and the system turn, which no earlier
    // description has left in the model.
    printBreakdown(threads, first, figures.firstTwoPassSeconds - figures.firstLoadSeconds);
    figures.firstPrefilled = first.descriptionPrefilled;
    figures.hugePages = hugePageShare(fs::weakly_canonical(folder));
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool keep = false;
    std::vector<unsigned> threadCounts;
    fs::path folder = fs::temp_directory_path() / "pictoquill-qwen3vl-8b-random";
    if (argc == 4 && std::strcmp(argv[1], "--measure-bandwidth") == 0) {
        std::vector<int> processors;
        std::istringstream list(argv[3]);
        for (std::string processor; std::getline(list, processor, ',');)
            processors.push_back(std::stoi(processor));
        const std::vector<std::uint64_t> buffer(kBandwidthWords, 1);
        std::printf("%.17g\n", measureBandwidth(unsigned(std::stoul(argv[2])), buffer, processors));
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--keep") == 0)
            keep = true;
        else if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc)
            folder = argv[++i];
        else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
            threadCounts.push_back(unsigned(std::stoul(argv[++i])));
        else {
            std::fprintf(stderr, "usage: %s [--folder DIR] [--keep] [--threads N]...\n", argv[0]);
            return 2;
        }
    }
    if (!fs::exists(kFixtures / "qwen3-vl-8b-config" / "tensors.json")) {
        std::printf("The 8B configuration fixture was not found at %s; nothing to measure.\n", kFixtures.c_str());
        return 0;
    }
    try {
        std::printf("seed %" PRIu64 ", model folder %s\n", kSeed, folder.c_str());
        if (!fs::exists(folder / "complete")) {
            const auto start = Clock::now();
            const std::uint64_t bytes = writeModel(folder);
            std::printf("wrote %.2f GB of random weights in %.1f s\n", double(bytes) / 1e9, seconds(start));
        }
        if (threadCounts.empty())
            threadCounts = {2u, vr::availableCores()};
        std::vector<Figures> all;
        for (const unsigned threads : threadCounts) {
            all.push_back(measure(folder, threads));
            std::printf("[%u threads] resident now %.2f GB\n", threads, double(currentResidentKiB()) / 1048576.0);
        }
        std::printf("\n%-44s", "threads");
        for (const Figures& f : all)
            std::printf("%14u", f.threads);
        const auto row = [&](const char* label, auto value, const char* format) {
            std::printf("\n%-44s", label);
            for (const Figures& f : all)
                std::printf(format, value(f));
        };
        row(
            "memory bandwidth (GB/s)", [](const Figures& f) { return f.bandwidth / 1e9; }, "%14.1f");
        row(
            "vision tower 768x768 (s)", [](const Figures& f) { return f.visionSeconds; }, "%14.2f");
        row(
            "vision tower effective TFLOP/s", [](const Figures& f) { return f.visionTflops; }, "%14.3f");
        row(
            "prefill tokens", [](const Figures& f) { return double(f.prefillTokens); }, "%14.0f");
        row(
            "prefill (tokens/s)", [](const Figures& f) { return f.prefillTokensPerSecond; }, "%14.1f");
        row(
            "prefill effective TFLOP/s", [](const Figures& f) { return f.prefillTflops; }, "%14.3f");
        row(
            "decode (tokens/s)", [](const Figures& f) { return f.decodeTokensPerSecond; }, "%14.2f");
        row(
            "decode bandwidth bound (tokens/s)", [](const Figures& f) { return f.decodeBound; }, "%14.2f");
        row(
            "decode / bound (goal >= 0.75)", [](const Figures& f) { return f.decodeTokensPerSecond / f.decodeBound; },
            "%14.2f");
        row(
            "  lowest of the three rounds", [](const Figures& f) { return f.lowestRatio; }, "%14.2f");
        row(
            "  decode, the median token (tokens/s)", [](const Figures& f) { return f.medianTokensPerSecond; },
            "%14.2f");
        row(
            "  the median token / bound", [](const Figures& f) { return f.medianTokensPerSecond / f.decodeBound; },
            "%14.2f");
        row(
            "  time in tokens over twice the median (%)", [](const Figures& f) { return f.stalledShare * 100; },
            "%14.1f");
        row(
            "  time off the core, per thread (%)", [](const Figures& f) { return f.timeOffCore * 100; }, "%14.1f");
        row(
            "  the weights read between tokens (GB/s)", [](const Figures& f) { return f.weightReads / 1e9; }, "%14.1f");
        row(
            "  decode / the bound by that read", [](const Figures& f) { return f.decodeToReads; }, "%14.2f");
        row(
            "two-pass description (s)", [](const Figures& f) { return f.twoPassSeconds; }, "%14.2f");
        row(
            "  of which the vision tower (s)", [](const Figures& f) { return f.twoPassVisionSeconds; }, "%14.2f");
        row(
            "  of which both prefills (s)", [](const Figures& f) { return f.twoPassPrefillSeconds; }, "%14.2f");
        row(
            "  of which both decodings (s)", [](const Figures& f) { return f.twoPassDecodeSeconds; }, "%14.2f");
        row(
            "  classification tokens", [](const Figures& f) { return double(f.classificationTokens); }, "%14.0f");
        row(
            "  description tokens", [](const Figures& f) { return double(f.descriptionTokens); }, "%14.0f");
        row(
            "  second pass reused vision (1 = yes)", [](const Figures& f) { return f.secondPassReused ? 1.0 : 0.0; },
            "%14.0f");
        row(
            "  description prompt tokens", [](const Figures& f) { return double(f.descriptionPrompt); }, "%14.0f");
        row(
            "  of which prefilled", [](const Figures& f) { return double(f.descriptionPrefilled); }, "%14.0f");
        row(
            "the same picture again, another context (s)", [](const Figures& f) { return f.againSeconds; }, "%14.2f");
        row(
            "  its description's prefilled tokens", [](const Figures& f) { return double(f.againPrefilled); },
            "%14.0f");
        row(
            "another picture, the app's cache limit (s)", [](const Figures& f) { return f.appLimitSeconds; }, "%14.2f");
        row(
            "first description after loading (s)", [](const Figures& f) { return f.firstTwoPassSeconds; }, "%14.2f");
        row(
            "  of which mapping the model (s)", [](const Figures& f) { return f.firstLoadSeconds; }, "%14.2f");
        row(
            "  the tokens its description prefilled", [](const Figures& f) { return double(f.firstPrefilled); },
            "%14.0f");
        row(
            "weights mapped in 2 MiB pages (%)", [](const Figures& f) { return f.hugePages * 100; }, "%14.0f");
        std::printf(
            "\n\npeak resident memory %.2f GB (goal <= 7 GB, weights mapped)\n", double(peakResidentKiB()) / 1048576.0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        if (!keep)
            fs::remove_all(folder);
        return 1;
    }
    if (!keep)
        fs::remove_all(folder);
    return 0;
}

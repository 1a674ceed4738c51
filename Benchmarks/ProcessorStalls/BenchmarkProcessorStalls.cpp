// How often one thread that streams memory is held up for milliseconds, and whether the others are
// held up at the same moments. Each thread reads its own part of a 2 GiB buffer over and over, in
// 16 MiB chunks, and times every chunk; a chunk over five times the median is a stall.
//
// It tells apart two kinds of machine. Where stalls come to every thread at once (the memory
// system stops), a program loses the stalled time whatever it does. Where each processor stalls on
// its own (a virtual processor taken off its core by the host), threads that never wait for each
// other lose only the stalled thread's share, while a program whose calls wait for their slowest
// thread, as decoding does hundreds of times per token, loses the whole stall whenever any one of
// its threads has one: with n threads, about n times as often.
//
// Usage: BenchmarkProcessorStalls [--seconds S] [threads…]   (default: 10 s; 2 and every core)
#include "ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferBytes = std::size_t(2) << 30;
constexpr std::size_t kChunkBytes = std::size_t(16) << 20;
constexpr double kStallFactor = 5;

struct Chunk
{
    double start; // seconds from the run's start
    double length; // seconds
};

// Sums the chunk's 64-bit words, so that every line is read; the result only keeps the loop.
std::uint64_t readChunk(const std::uint64_t* words, std::size_t count)
{
    std::uint64_t partial[8] = {};
    for (std::size_t i = 0; i + 8 <= count; i += 8) {
        for (int j = 0; j < 8; ++j)
            partial[j] += words[i + j];
    }
    std::uint64_t sum = 0;
    for (const std::uint64_t value : partial)
        sum += value;
    return sum;
}

void measure(unsigned threads, double seconds)
{
    void* mapping = mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        std::printf("%u threads: no memory for the buffer\n", threads);
        return;
    }
    madvise(mapping, kBufferBytes, MADV_HUGEPAGE);
    std::memset(mapping, 1, kBufferBytes);
    const auto* buffer = static_cast<const std::uint64_t*>(mapping);
    const std::size_t slice = kBufferBytes / threads / kChunkBytes * kChunkBytes;

    std::vector<std::vector<Chunk>> chunks(threads);
    std::atomic<std::uint64_t> sink {0}; // the sums, so that the reads are kept
    std::vector<std::thread> workers;
    const Clock::time_point start = Clock::now();
    const auto since = [start](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::uint64_t* own = buffer + t * (slice / sizeof(std::uint64_t));
            std::uint64_t sum = 0;
            while (since(Clock::now()) < seconds) {
                for (std::size_t offset = 0; offset + kChunkBytes <= slice; offset += kChunkBytes) {
                    const Clock::time_point begin = Clock::now();
                    sum += readChunk(own + offset / sizeof(std::uint64_t), kChunkBytes / sizeof(std::uint64_t));
                    const Clock::time_point end = Clock::now();
                    chunks[t].push_back({since(begin), since(end) - since(begin)});
                }
            }
            sink += sum;
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    munmap(mapping, kBufferBytes);

    std::vector<double> lengths;
    double total = 0;
    for (const auto& own : chunks) {
        for (const Chunk& chunk : own) {
            lengths.push_back(chunk.length);
            total += chunk.length;
        }
    }
    if (lengths.empty()) {
        std::printf("%u threads: too many for a buffer of %zu chunks\n", threads, kBufferBytes / kChunkBytes);
        return;
    }
    std::sort(lengths.begin(), lengths.end());
    const double median = lengths[lengths.size() / 2];
    const double stall = kStallFactor * median;
    // For each stall, how many of the other threads had one overlapping it.
    std::size_t stalls = 0;
    double stalledTime = 0, othersAtOnce = 0, end = 0;
    std::vector<Chunk> stalled;
    for (unsigned t = 0; t < threads; ++t) {
        for (const Chunk& chunk : chunks[t]) {
            end = std::max(end, chunk.start + chunk.length);
            if (chunk.length < stall)
                continue;
            ++stalls;
            stalledTime += chunk.length;
            stalled.push_back(chunk);
            for (unsigned u = 0; u < threads; ++u) {
                if (u == t)
                    continue;
                othersAtOnce += std::any_of(chunks[u].begin(), chunks[u].end(), [&](const Chunk& other) {
                    return other.length >= stall && other.start < chunk.start + chunk.length
                        && other.start + other.length > chunk.start;
                });
            }
        }
    }
    // The time at least one thread was in a stall: what a program loses whose every step waits for
    // all of its threads.
    std::sort(stalled.begin(), stalled.end(), [](const Chunk& a, const Chunk& b) { return a.start < b.start; });
    double anyStalled = 0, coveredUntil = 0;
    for (const Chunk& chunk : stalled) {
        const double from = std::max(chunk.start, coveredUntil);
        const double until = chunk.start + chunk.length;
        if (until > from)
            anyStalled += until - from;
        coveredUntil = std::max(coveredUntil, until);
    }
    std::printf("%u thread%s: %zu chunks of 16 MiB, median %.2f ms (%.1f GB/s per thread), longest %.1f ms\n", threads,
        threads == 1 ? "" : "s", lengths.size(), median * 1e3, double(kChunkBytes) / median / 1e9,
        lengths.back() * 1e3);
    std::printf("  stalls (chunks over %.0fx the median): %zu, %.2f per second per thread, %.1f%% of the time\n",
        kStallFactor, stalls, double(stalls) / seconds / threads, 100 * stalledTime / total);
    if (threads > 1)
        std::printf("  other threads stalled at the same moment, per stall: %.2f of %u; some thread stalled "
                    "%.1f%% of the time\n",
            stalls ? othersAtOnce / double(stalls) : 0.0, threads - 1, end > 0 ? 100 * anyStalled / end : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 10;
    std::vector<unsigned> threadCounts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::stod(argv[++i]);
        else
            threadCounts.push_back(unsigned(std::stoul(argv[i])));
    }
    if (threadCounts.empty())
        threadCounts = {2, vr::availableCores()};
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (const unsigned threads : threadCounts)
        measure(std::max(1u, threads), seconds);
    return 0;
}

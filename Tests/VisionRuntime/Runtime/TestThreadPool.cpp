/*
 * Exercises ThreadPool's three ways to run work: parallelFor over index chunks, run once per
 * thread, and runShared, whose job is split among whichever threads join it. The tests also cover
 * exceptions, concurrent and nested callers, narrowing the thread count, and the /proc/stat
 * parsing used to count idle processors. Bodies record what they saw in atomic counters, which are
 * checked once the call returns. A call that has returned must therefore have finished every chunk
 * or per-thread body.
 */
#include "ThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace vr;

TEST(TestThreadPool, testParallelForCoversEveryIndexOnce)
{
    // The pools have one thread, an odd count, and more threads than most counts need.
    for (unsigned threads : {1u, 3u, 8u}) {
        ThreadPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        for (std::int64_t count : {0, 1, 7, 1000}) {
            for (std::int64_t grain : {1, 3, 64, 5000}) {
                // The spare element keeps the vector non-empty for count 0. The check below reads
                // only indices 0 to count-1.
                std::vector<std::atomic<int>> hits(std::size_t(count + 1));
                pool.parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
                    // Only the chunk width is bounded. For example, count 1000 with grain 3 needs
                    // at least 334 chunks, and the last may be shorter.
                    EXPECT_LE(end - begin, grain);
                    for (std::int64_t i = begin; i < end; ++i)
                        hits[std::size_t(i)].fetch_add(1);
                });
                // An index covered twice reads 2 and a skipped one reads 0, so this catches both
                // overlapping and missing chunks.
                for (std::int64_t i = 0; i < count; ++i)
                    ASSERT_EQ(hits[std::size_t(i)].load(), 1)
                        << "threads " << threads << " count " << count << " grain " << grain;
            }
        }
    }
}

TEST(TestThreadPool, testRunGivesEachThreadItsIndex)
{
    ThreadPool pool(4);
    std::vector<std::atomic<int>> seen(4);
    // With no thread count, run calls the body once on each of the 4 threads, passing that
    // thread's index and the total.
    pool.run([&](unsigned thread, unsigned threads) {
        EXPECT_EQ(threads, 4u);
        seen[thread].fetch_add(1);
    });
    for (auto& count : seen)
        EXPECT_EQ(count.load(), 1);
    std::atomic<int> calls {0};
    // The second argument asks for 2 threads, so the body sees threads == 2 and runs exactly
    // twice.
    pool.run(
        [&](unsigned, unsigned threads) {
            EXPECT_EQ(threads, 2u);
            calls.fetch_add(1);
        },
        2);
    EXPECT_EQ(calls.load(), 2);
}

TEST(TestThreadPool, testExceptionsReachTheCallerAndThePoolStaysUsable)
{
    ThreadPool pool(4);
    // With grain 1, each chunk is one index, so only the chunk starting at 57 throws. parallelFor
    // must rethrow that exception on the calling thread.
    EXPECT_THROW(pool.parallelFor(100, 1,
                     [](std::int64_t begin, std::int64_t) {
                         if (begin == 57)
                             throw std::runtime_error("chunk failed");
                     }),
        std::runtime_error);
    // A later call on the same pool still covers all 100 indices in chunks of 10.
    std::atomic<std::int64_t> total {0};
    pool.parallelFor(100, 10, [&](std::int64_t begin, std::int64_t end) { total += end - begin; });
    EXPECT_EQ(total.load(), 100);
}

TEST(TestThreadPool, testCallsFromSeveralThreadsAreSerialised)
{
    ThreadPool pool(3);
    std::atomic<std::int64_t> total {0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int repeat = 0; repeat < 50; ++repeat)
                pool.parallelFor(30, 2, [&](std::int64_t begin, std::int64_t end) { total += end - begin; });
        });
    }
    for (std::thread& caller : callers)
        caller.join();
    // The expected total is 4 callers × 50 calls × 30 indices = 6000. A chunk lost or run twice
    // under contention changes it.
    EXPECT_EQ(total.load(), 4 * 50 * 30);
}

TEST(TestThreadPool, testNestedCallsRunInlineInsteadOfDeadlocking)
{
    ThreadPool pool(4);
    std::atomic<std::int64_t> total {0};
    // Each of the eight outer chunks calls back into the same pool from inside a pool body.
    pool.parallelFor(8, 1, [&](std::int64_t, std::int64_t) {
        pool.parallelFor(10, 3, [&](std::int64_t begin, std::int64_t end) { total += end - begin; });
        // A nested run reports thread 0 of 1, so it runs only on the thread that made it.
        pool.run([&](unsigned thread, unsigned threads) {
            EXPECT_EQ(thread, 0u);
            EXPECT_EQ(threads, 1u);
            total += 1;
        });
    });
    // Each outer chunk adds 10 from the inner parallelFor and 1 from the nested run, giving 8 × 11
    // = 88.
    EXPECT_EQ(total.load(), 8 * 11);
}

TEST(TestThreadPool, testSharedJobsDoAllTheirWorkOnceWhoeverJoins)
{
    ThreadPool pool(4);
    for (int repeat = 0; repeat < 200; ++repeat) {
        std::vector<std::atomic<int>> hits(1000);
        std::atomic<int> next {0};
        // Every joining thread drains the same counter, so the 1000 indices split among however
        // many threads take part. threads still reports the pool size of 4.
        pool.runShared([&](unsigned, unsigned threads) {
            EXPECT_EQ(threads, 4u);
            for (int i = next.fetch_add(1); i < 1000; i = next.fetch_add(1))
                hits[std::size_t(i)].fetch_add(1);
        });
        // Any count other than 1 means an index was handled by two bodies or by none. The 200
        // repeats give timing races a chance to show.
        for (const auto& count : hits)
            ASSERT_EQ(count.load(), 1) << "repeat " << repeat;
    }
    // The part with thread index 0 throws, and the exception reaches the caller of runShared.
    EXPECT_THROW(pool.runShared([](unsigned thread, unsigned) {
        if (thread == 0)
            throw std::runtime_error("caller's part failed");
    }),
        std::runtime_error);
    std::atomic<int> calls {0};
    // After shared jobs, including a failed one, a plain run still calls the body on all 4
    // threads.
    pool.run([&](unsigned, unsigned) { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 4) << "a plain job after shared ones still runs on every thread";
}

TEST(TestThreadPool, testSleepingWorkersAndASleepingCallerAreWoken)
{
    // Pauses longer than the workers spin put them to sleep before each call; a body that takes
    // longer than the caller spins puts the caller to sleep. No call may then be lost or hang.
    ThreadPool pool(4);
    for (int round = 0; round < 40; ++round) {
        std::this_thread::sleep_for(std::chrono::microseconds(round % 2 ? 50 : 400));
        std::vector<std::atomic<int>> seen(4);
        pool.run([&](unsigned thread, unsigned) {
            // In every third round (0, 3, 6, …), threads other than 0 sleep 1 ms inside the body,
            // so the call must wait for them.
            if (thread != 0 && round % 3 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            seen[thread].fetch_add(1);
        });
        // Each of the 4 threads must have run exactly once. A lost wake-up would hang here or
        // leave a zero.
        for (auto& count : seen)
            ASSERT_EQ(count.load(), 1) << "round " << round;
    }
}

TEST(TestThreadPool, testNarrowedCallsRunOnTheirThreadsAndThePoolKeepsItsWorkers)
{
    ThreadPool pool(4);
    struct Case
    {
        unsigned requested; // setThreads
        unsigned expected; // size() and the threads a call runs on
    };
    // Requests of 9 (above the pool's 4) and of 0 both give all 4 threads. The last case leaves
    // the count at 2 for the scoped check below.
    for (const Case& c : {Case {2, 2}, Case {1, 1}, Case {3, 3}, Case {9, 4}, Case {0, 4}, Case {2, 2}}) {
        pool.setThreads(c.requested);
        EXPECT_EQ(pool.size(), c.expected) << "requested " << c.requested;
        // capacity stays 4 throughout, because narrowing changes how many threads a call uses, not
        // how many the pool holds.
        EXPECT_EQ(pool.capacity(), 4u);
        std::vector<std::atomic<int>> seen(4);
        pool.run([&](unsigned thread, unsigned threads) {
            EXPECT_EQ(threads, c.expected);
            seen[thread].fetch_add(1);
        });
        // Threads at index c.expected and above must not be called. For example, after
        // setThreads(3) thread 3 stays at 0.
        for (unsigned t = 0; t < 4; ++t)
            EXPECT_EQ(seen[t].load(), t < c.expected ? 1 : 0) << "requested " << c.requested << " thread " << t;
        std::atomic<unsigned> widest {0};
        // Asking run for 4 threads while the pool is narrowed still gives only the narrowed count.
        pool.run([&](unsigned, unsigned threads) { widest = std::max(widest.load(), threads); }, 4);
        EXPECT_EQ(widest.load(), c.expected) << "a call asking for more threads gets the narrowed count";

        // Every index once, on no more distinct threads than the narrowed count.
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::vector<std::atomic<int>> hits(500);
        pool.parallelFor(500, 1, [&](std::int64_t begin, std::int64_t end) {
            {
                const std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            for (std::int64_t i = begin; i < end; ++i)
                hits[std::size_t(i)].fetch_add(1);
            // The short sleep keeps each chunk busy, so other threads have time to take chunks and
            // the distinct-thread bound is a real check.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        });
        for (const auto& count : hits)
            ASSERT_EQ(count.load(), 1) << "requested " << c.requested;
        EXPECT_LE(threads.size(), c.expected) << "requested " << c.requested;
        // With one thread, all 500 chunks run on the test's own thread.
        if (c.expected == 1) {
            EXPECT_EQ(*threads.begin(), std::this_thread::get_id()) << "one thread is the caller";
        }
    }
    {
        // ScopedPoolThreads narrows the pool to 1 for its scope. When the scope ends, the count
        // returns to 2, the value the last case set.
        const ScopedPoolThreads narrowed(pool, 1);
        EXPECT_EQ(pool.size(), 1u);
    }
    EXPECT_EQ(pool.size(), 2u) << "the earlier count comes back";
}

namespace {

// A /proc/stat text: the summary line, then one line per processor of ticks in the order user
// nice system idle iowait irq softirq steal guest guest_nice (fewer when the line has fewer), then
// the lines that follow the processors.
std::string procStat(const std::vector<std::pair<int, std::vector<std::uint64_t>>>& processors)
{
    // The summary line has no processor number and must be skipped. The intr, ctxt, btime and
    // softirq lines after the processors must be ignored too.
    std::string text = "cpu  900 0 300 9000 10 0 5 0 0 0\n";
    for (const auto& [processor, ticks] : processors) {
        text += "cpu" + std::to_string(processor);
        for (const std::uint64_t t : ticks)
            text += ' ' + std::to_string(t);
        text += '\n';
    }
    return text
        + "intr 123456 0 9 0\nctxt 987654\nbtime 1765950000\nprocesses 4242\nprocs_running 3\n"
          "procs_blocked 0\nsoftirq 5555 1 2 3 4 5 6 7 8 9 10\n";
}

} // namespace

TEST(TestThreadPool, testProcessorTimesAreReadFromProcStat)
{
    // Idle is idle plus iowait, and total sums the first eight fields, leaving out guest and
    // guest_nice. For processor 0, idle is 5000 + 40 = 5040 and total is 100+2+30+5000+40+1+2+7 =
    // 5182.
    const std::vector<ProcessorTime> times = parseProcessorTimes(procStat({
        {0, {100, 2, 30, 5000, 40, 1, 2, 7, 50, 3}}, // guest time is part of user time already
        {2, {10, 0, 5, 800, 0, 0, 0, 0}}, // processor 1 offline; no guest fields
        {3, {1, 1, 1, 1}}, // an old kernel: four fields
        {11, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    }));
    struct Expected
    {
        int processor;
        std::uint64_t idle;
        std::uint64_t total;
    };
    // Processor 2 totals 10+0+5+800 = 815 with idle 800, and processor 3's four fields give total
    // 4 with idle 1. Numbering gaps are kept as they are.
    const Expected expected[] = {{0, 5040, 5182}, {2, 800, 815}, {3, 1, 4}, {11, 0, 0}};
    ASSERT_EQ(times.size(), std::size(expected));
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(times[i].processor, expected[i].processor) << i;
        EXPECT_EQ(times[i].idle, expected[i].idle) << "processor " << expected[i].processor;
        EXPECT_EQ(times[i].total, expected[i].total) << "processor " << expected[i].processor;
    }
    EXPECT_TRUE(parseProcessorTimes("").empty());
    // A text holding only the summary line yields no processors.
    EXPECT_TRUE(parseProcessorTimes("cpu  1 2 3 4 5 6 7 8 0 0\nintr 5\n").empty());
    // "cpux" has no processor number, and "cpu5 1 2" stops before the fourth (idle) field, so
    // neither line yields an entry.
    EXPECT_TRUE(parseProcessorTimes("cpux 1 2 3 4\ncpu5 1 2\n").empty()) << "no processor or no idle field";
    // A last line with no trailing newline still parses. Its total is 1+2+…+8 = 36, since fields 9
    // and 10 are guest time.
    const auto unterminated = parseProcessorTimes("cpu7 1 2 3 4 5 6 7 8 9 10");
    ASSERT_EQ(unterminated.size(), 1u);
    EXPECT_EQ(unterminated[0].total, 36u);
}

TEST(TestThreadPool, testIdleProcessorsAreThoseIdleAtLeastHalfTheTime)
{
    // Four processors over 30 ticks each: 0 idle, 1 running another program, 2 idle or waiting for
    // I/O exactly half of the time, 3 taken by the hypervisor (steal) most of the time; 5 idle but
    // missing from the second reading.
    const std::string before = procStat({{0, {100, 0, 10, 1000, 0, 0, 0, 0, 0, 0}},
        {1, {100, 0, 10, 1000, 0, 0, 0, 0, 0, 0}}, {2, {100, 0, 10, 1000, 0, 0, 0, 0, 0, 0}},
        {3, {100, 0, 10, 1000, 0, 0, 0, 0, 0, 0}}, {5, {0, 0, 0, 1000, 0, 0, 0, 0, 0, 0}}});
    // Against the first reading: processor 0 gains 30 idle; 1 gains 28 user and 2 system; 2 gains
    // 12 user, 3 system, 5 idle and 10 iowait, so 15 of its 30 ticks are idle; 3 gains 4 idle and
    // 24 steal.
    const std::string after
        = procStat({{0, {100, 0, 10, 1030, 0, 0, 0, 0, 0, 0}}, {1, {128, 0, 12, 1000, 0, 0, 0, 0, 0, 0}},
            {2, {112, 0, 13, 1005, 10, 0, 0, 0, 0, 0}}, {3, {102, 0, 10, 1004, 0, 0, 0, 24, 0, 0}}});
    const std::vector<ProcessorTime> first = parseProcessorTimes(before);
    const std::vector<ProcessorTime> second = parseProcessorTimes(after);
    struct Case
    {
        std::vector<int> processors; // the affinity mask
        unsigned idle;
    };
    // Processor 2, idle exactly half the time, counts as idle, so the full mask gives 2
    // (processors 0 and 2). Processor 5, missing from the second reading, and processors 4 and 6,
    // missing from both, count as not idle.
    const Case cases[] = {
        {{0, 1, 2, 3}, 2},
        {{0}, 1},
        {{1}, 0},
        {{2}, 1},
        {{3}, 0},
        {{1, 3}, 0},
        {{0, 2, 5}, 2},
        {{4, 6}, 0},
        {{}, 0},
    };
    for (const Case& c : cases) {
        std::string mask;
        for (const int p : c.processors)
            mask += std::to_string(p) + ' ';
        EXPECT_EQ(countIdleProcessors(first, second, c.processors), c.idle) << "processors " << mask;
    }
    // With the readings swapped, every difference runs backwards and no processor counts as idle.
    EXPECT_EQ(countIdleProcessors(second, first, std::vector<int> {0, 1, 2}), 0u) << "readings out of order";

    // This machine's own reading: some count of this process's processors, or none where there is
    // no /proc/stat.
    if (const std::optional<unsigned> idle = idleProcessors(std::chrono::milliseconds(20))) {
        // idleProcessors samples for 20 ms and gives no value where /proc/stat is missing. Any
        // count it does give cannot exceed availableCores().
        EXPECT_LE(*idle, availableCores());
    }
}

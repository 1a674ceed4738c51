#include "ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace vr;

TEST(TestThreadPool, testParallelForCoversEveryIndexOnce)
{
    for (unsigned threads : {1u, 3u, 8u}) {
        ThreadPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        for (std::int64_t count : {0, 1, 7, 1000}) {
            for (std::int64_t grain : {1, 3, 64, 5000}) {
                std::vector<std::atomic<int>> hits(std::size_t(count + 1));
                pool.parallelFor(count, grain, [&](std::int64_t begin, std::int64_t end) {
                    EXPECT_LE(end - begin, grain);
                    for (std::int64_t i = begin; i < end; ++i)
                        hits[std::size_t(i)].fetch_add(1);
                });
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
    pool.run([&](unsigned thread, unsigned threads) {
        EXPECT_EQ(threads, 4u);
        seen[thread].fetch_add(1);
    });
    for (auto& count : seen)
        EXPECT_EQ(count.load(), 1);
    std::atomic<int> calls {0};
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
    EXPECT_THROW(pool.parallelFor(100, 1,
                     [](std::int64_t begin, std::int64_t) {
                         if (begin == 57)
                             throw std::runtime_error("chunk failed");
                     }),
        std::runtime_error);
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
    EXPECT_EQ(total.load(), 4 * 50 * 30);
}

TEST(TestThreadPool, testNestedCallsRunInlineInsteadOfDeadlocking)
{
    ThreadPool pool(4);
    std::atomic<std::int64_t> total {0};
    pool.parallelFor(8, 1, [&](std::int64_t, std::int64_t) {
        pool.parallelFor(10, 3, [&](std::int64_t begin, std::int64_t end) { total += end - begin; });
        pool.run([&](unsigned thread, unsigned threads) {
            EXPECT_EQ(thread, 0u);
            EXPECT_EQ(threads, 1u);
            total += 1;
        });
    });
    EXPECT_EQ(total.load(), 8 * 11);
}

TEST(TestThreadPool, testSharedJobsDoAllTheirWorkOnceWhoeverJoins)
{
    ThreadPool pool(4);
    for (int repeat = 0; repeat < 200; ++repeat) {
        std::vector<std::atomic<int>> hits(1000);
        std::atomic<int> next {0};
        pool.runShared([&](unsigned, unsigned threads) {
            EXPECT_EQ(threads, 4u);
            for (int i = next.fetch_add(1); i < 1000; i = next.fetch_add(1))
                hits[std::size_t(i)].fetch_add(1);
        });
        for (const auto& count : hits)
            ASSERT_EQ(count.load(), 1) << "repeat " << repeat;
    }
    EXPECT_THROW(pool.runShared([](unsigned thread, unsigned) {
        if (thread == 0)
            throw std::runtime_error("caller's part failed");
    }),
        std::runtime_error);
    std::atomic<int> calls {0};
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
            if (thread != 0 && round % 3 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            seen[thread].fetch_add(1);
        });
        for (auto& count : seen)
            ASSERT_EQ(count.load(), 1) << "round " << round;
    }
}

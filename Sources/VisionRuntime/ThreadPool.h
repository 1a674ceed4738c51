#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace vr {

// The number of processors this process may run on.
unsigned availableCores();

// One processor's time since boot as /proc/stat counts it, in its clock ticks.
struct ProcessorTime
{
    int processor = 0;
    std::uint64_t idle = 0; // idle or waiting for I/O
    std::uint64_t total = 0; // every state, time taken by the hypervisor included
};

// The processor lines ("cpu0 …") of a /proc/stat text; the summary line and the rest are skipped.
std::vector<ProcessorTime> parseProcessorTimes(std::string_view text);

// How many of `processors` were idle at least half the time between the readings `before` and
// `after`. A processor missing from either reading counts as busy.
unsigned countIdleProcessors(
    std::span<const ProcessorTime> before, std::span<const ProcessorTime> after, std::span<const int> processors);

// How many processors of this process's affinity mask are idle over `span` (two readings of
// /proc/stat); none when /proc/stat cannot be read. Meant for a moment when this process's own
// threads are idle, since their work counts as busy too.
std::optional<unsigned> idleProcessors(std::chrono::milliseconds span);

// A fixed set of worker threads for data-parallel kernels. The calling thread takes part, so a
// pool of size 1 runs everything on the caller. One parallel job at a time: calls from several
// threads are serialised, and a call made from inside a job runs serially on the calling thread.
// The first exception thrown by a body is rethrown to the caller.
//
// The calls can be narrowed to fewer threads than the pool keeps (setThreads): a thread whose
// processor is busy with other work is taken off its core now and then, and every call waits for
// it, so on a busy machine fewer threads finish sooner.
//
// Decoding makes hundreds of short calls per token, so waking the workers must cost far less than
// a futex round trip: idle workers spin on the job counter for a short while before they sleep,
// and the caller spins likewise for the last worker to finish.
class ThreadPool
{
public:
    // 0 threads: one per available core.
    explicit ThreadPool(unsigned threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The threads the calls run on now; capacity() is how many the pool keeps.
    unsigned size() const { return m_threads.load(std::memory_order_relaxed); }
    unsigned capacity() const { return m_size; }

    // Runs the calls that start from now on `threads` threads (clamped to 1…capacity(); 0: all).
    void setThreads(unsigned threads);

    // Calls body(begin, end) for consecutive chunks of [0, count) of at most `grain` items;
    // threads take chunks from an atomic counter (a shared job).
    void parallelFor(
        std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body);

    // Calls task(thread, threads) once on each of `threads` threads (at most size(); 0: size()).
    void run(const std::function<void(unsigned, unsigned)>& task, unsigned threads = 0);

    // For a task whose threads share its work through a counter, so that any one of them can do
    // all of it: task(0, threads) runs on the caller, and on each other thread that starts before
    // the caller's part returns; the call then waits only for those. On a busy machine no call
    // waits for a worker that is off its core.
    void runShared(const std::function<void(unsigned, unsigned)>& task, unsigned threads = 0);

private:
    void workerLoop(unsigned index);
    void runJob(const std::function<void(unsigned, unsigned)>& task, unsigned threads, bool shared);
    void recordError(std::exception_ptr error);

    unsigned m_size;
    std::atomic<unsigned> m_threads; // of the calls, at most m_size
    std::vector<std::thread> m_workers;
    std::mutex m_callMutex; // one job at a time
    std::mutex m_mutex; // sleeping and waking (only when someone sleeps), and m_error
    std::condition_variable m_wake;
    std::condition_variable m_done;
    const std::function<void(unsigned, unsigned)>* m_task = nullptr; // written before m_job
    // The job word: generation, whether the job is shared, the number of threads taking part; one
    // atomic word, so a worker never pairs one job's generation with another's settings.
    std::atomic<std::uint64_t> m_job {0};
    std::atomic<unsigned> m_pending {0}; // workers yet to finish a job of run()
    std::atomic<std::uint64_t> m_claims {0}; // of a shared job: see ThreadPool.cpp
    std::atomic<bool> m_stopping {false};
    std::atomic<unsigned> m_sleepingWorkers {0}; // workers waiting on m_wake
    std::atomic<bool> m_callerSleeping {false}; // the caller waits on m_done
    std::exception_ptr m_error;
};

// pool->parallelFor(count, grain, body) when there is a pool; without one, body(0, count) in a
// single call on the caller, for callers whose chunks never split an item's work.
inline void parallelForOrInline(ThreadPool* pool, std::int64_t count, std::int64_t grain,
    const std::function<void(std::int64_t, std::int64_t)>& body)
{
    if (pool)
        pool->parallelFor(count, grain, body);
    else if (count > 0)
        body(0, count);
}

// Narrows a pool's calls to `threads` threads for its lifetime, then restores the earlier count.
class ScopedPoolThreads
{
public:
    ScopedPoolThreads(ThreadPool& pool, unsigned threads)
        : m_pool(pool)
        , m_previous(pool.size())
    {
        pool.setThreads(threads);
    }
    ~ScopedPoolThreads() { m_pool.setThreads(m_previous); }
    ScopedPoolThreads(const ScopedPoolThreads&) = delete;
    ScopedPoolThreads& operator=(const ScopedPoolThreads&) = delete;

private:
    ThreadPool& m_pool;
    unsigned m_previous;
};

} // namespace vr

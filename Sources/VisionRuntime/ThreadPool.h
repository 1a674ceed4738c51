#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vr {

// The number of processors this process may run on.
unsigned availableCores();

// A fixed set of worker threads for data-parallel kernels. The calling thread takes part, so a
// pool of size 1 runs everything on the caller. One parallel job at a time: calls from several
// threads are serialised, and a call made from inside a job runs serially on the calling thread.
// The first exception thrown by a body is rethrown to the caller.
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

    unsigned size() const { return m_size; }

    // Calls body(begin, end) for consecutive chunks of [0, count) of at most `grain` items;
    // threads take chunks from an atomic counter (a shared job).
    void parallelFor(
        std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body);

    // Calls task(thread, threads) once on each of `threads` threads (at most size(); 0: all).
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

} // namespace vr

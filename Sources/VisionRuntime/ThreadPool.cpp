#include "ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sched.h>

namespace vr {

namespace {

// Set on pool threads and on a caller while it runs a job: a kernel called from inside a job
// runs on its own thread instead of waiting for the pool it is part of.
thread_local bool t_insideJob = false;

constexpr unsigned kThreadBits = 16;
constexpr std::uint64_t kThreadMask = (std::uint64_t(1) << kThreadBits) - 1;
constexpr unsigned kMaxThreads = unsigned(kThreadMask);

// Spins until done() holds or about 100 µs have passed (then the caller sleeps on a condition
// variable); returns whether done() held. Yields now and then, so that on a busy machine a
// spinning thread does not keep the one it waits for off its core.
template<typename Done> bool spinUntil(const Done& done)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::microseconds(100);
    for (unsigned round = 0;; ++round) {
        for (int i = 0; i < 64; ++i) {
            if (done())
                return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (Clock::now() >= deadline)
            return false;
        if (round % 16 == 15)
            sched_yield();
    }
}

} // namespace

unsigned availableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return unsigned(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

ThreadPool::ThreadPool(unsigned threads)
    : m_size(std::min(threads ? threads : availableCores(), kMaxThreads))
{
    m_workers.reserve(m_size - 1);
    for (unsigned i = 1; i < m_size; ++i)
        m_workers.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping.store(true);
    }
    m_wake.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
}

void ThreadPool::recordError(std::exception_ptr error)
{
    const std::lock_guard lock(m_mutex);
    if (!m_error)
        m_error = std::move(error);
}

void ThreadPool::workerLoop(unsigned index)
{
    t_insideJob = true;
    std::uint64_t seen = 0;
    for (;;) {
        std::uint64_t job = m_job.load(std::memory_order_acquire);
        if (job == seen && !m_stopping.load(std::memory_order_relaxed)) {
            spinUntil([&] {
                job = m_job.load(std::memory_order_acquire);
                return job != seen || m_stopping.load(std::memory_order_relaxed);
            });
        }
        if (job == seen && !m_stopping.load(std::memory_order_relaxed)) {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] {
                job = m_job.load(std::memory_order_acquire);
                return job != seen || m_stopping.load(std::memory_order_relaxed);
            });
        }
        if (m_stopping.load(std::memory_order_relaxed))
            return;
        seen = job;
        const unsigned threads = unsigned(job & kThreadMask);
        if (index >= threads)
            continue;
        try {
            (*m_task)(index, threads);
        } catch (...) {
            recordError(std::current_exception());
        }
        if (m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // The caller may be asleep; the lock orders this wake-up after its check.
            const std::lock_guard lock(m_mutex);
            m_done.notify_one();
        }
    }
}

void ThreadPool::run(const std::function<void(unsigned, unsigned)>& task, unsigned threads)
{
    threads = threads ? std::min(threads, m_size) : m_size;
    if (threads <= 1 || t_insideJob) {
        task(0, 1);
        return;
    }
    const std::lock_guard callLock(m_callMutex);
    m_task = &task;
    m_error = nullptr;
    m_pending.store(threads - 1, std::memory_order_relaxed);
    {
        // Under the lock, so that a worker deciding to sleep either sees the new job or is
        // already waiting when the notification comes.
        const std::lock_guard lock(m_mutex);
        const std::uint64_t generation = (m_job.load(std::memory_order_relaxed) >> kThreadBits) + 1;
        m_job.store(generation << kThreadBits | threads, std::memory_order_release);
    }
    m_wake.notify_all();
    std::exception_ptr ownError;
    t_insideJob = true;
    try {
        task(0, threads);
    } catch (...) {
        ownError = std::current_exception();
    }
    t_insideJob = false;
    if (m_pending.load(std::memory_order_acquire) != 0)
        spinUntil([&] { return m_pending.load(std::memory_order_acquire) == 0; });
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return m_pending.load(std::memory_order_acquire) == 0; });
    m_task = nullptr;
    std::exception_ptr error = ownError ? ownError : m_error;
    m_error = nullptr;
    lock.unlock();
    if (error)
        std::rethrow_exception(error);
}

void ThreadPool::parallelFor(
    std::int64_t count, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& body)
{
    if (count <= 0)
        return;
    grain = std::max<std::int64_t>(1, grain);
    const std::int64_t chunks = (count + grain - 1) / grain;
    if (chunks == 1 || m_size == 1 || t_insideJob) {
        // Chunks keep their size even here: callers size scratch buffers by them.
        for (std::int64_t begin = 0; begin < count; begin += grain)
            body(begin, std::min(count, begin + grain));
        return;
    }
    std::atomic<std::int64_t> next {0};
    const std::function<void(unsigned, unsigned)> task = [&](unsigned, unsigned) {
        for (;;) {
            const std::int64_t chunk = next.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= chunks)
                return;
            const std::int64_t begin = chunk * grain;
            body(begin, std::min(count, begin + grain));
        }
    };
    run(task, unsigned(std::min<std::int64_t>(chunks, m_size)));
}

} // namespace vr

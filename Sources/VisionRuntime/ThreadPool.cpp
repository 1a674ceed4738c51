#include "ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <sched.h>

namespace vr {

namespace {

// Set on pool threads and on a caller while it runs a job: a kernel called from inside a job
// runs on its own thread instead of waiting for the pool it is part of.
thread_local bool t_insideJob = false;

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
    : m_size(threads ? threads : availableCores())
{
    m_workers.reserve(m_size - 1);
    for (unsigned i = 1; i < m_size; ++i)
        m_workers.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
}

void ThreadPool::workerLoop(unsigned index)
{
    t_insideJob = true;
    std::uint64_t seen = 0;
    for (;;) {
        const std::function<void(unsigned, unsigned)>* task = nullptr;
        unsigned threads = 0;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || m_generation != seen; });
            if (m_stopping)
                return;
            seen = m_generation;
            if (index >= m_taskThreads)
                continue;
            task = m_task;
            threads = m_taskThreads;
        }
        try {
            (*task)(index, threads);
        } catch (...) {
            const std::lock_guard lock(m_mutex);
            if (!m_error)
                m_error = std::current_exception();
        }
        {
            const std::lock_guard lock(m_mutex);
            if (--m_pending == 0)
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
    {
        const std::lock_guard lock(m_mutex);
        m_task = &task;
        m_taskThreads = threads;
        m_pending = threads - 1;
        m_error = nullptr;
        ++m_generation;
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
    std::unique_lock lock(m_mutex);
    m_done.wait(lock, [&] { return m_pending == 0; });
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

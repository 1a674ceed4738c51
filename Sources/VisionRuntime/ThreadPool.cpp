#include "ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <string>

namespace vr {

namespace {

// Set on pool threads and on a caller while it runs a job: a kernel called from inside a job
// runs on its own thread instead of waiting for the pool it is part of.
thread_local bool t_insideJob = false;

// The job word: generation << 17 | shared << 16 | threads taking part.
constexpr unsigned kThreadBits = 17;
constexpr std::uint64_t kThreadMask = 0xffffu;
constexpr std::uint64_t kSharedBit = std::uint64_t(1) << 16;
constexpr unsigned kMaxThreads = unsigned(kThreadMask);
// The claim word of a shared job: low generation bits << 32 | open << 31 | threads inside.
constexpr unsigned kClaimGenerationShift = 32;
constexpr std::uint64_t kClaimGenerationMask = 0xffffffffu;
constexpr std::uint64_t kClaimOpen = std::uint64_t(1) << 31;
constexpr std::uint64_t kClaimActiveMask = kClaimOpen - 1;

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

std::vector<ProcessorTime> parseProcessorTimes(std::string_view text)
{
    std::vector<ProcessorTime> times;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9')
            continue;
        ProcessorTime time;
        const char* p = line.data() + 3;
        const char* const last = line.data() + line.size();
        if (std::from_chars(p, last, time.processor).ec != std::errc())
            continue;
        p = std::find(p, last, ' ');
        // user nice system idle iowait irq softirq steal; guest time is counted in user already.
        int field = 0;
        for (; field < 8; ++field) {
            while (p < last && *p == ' ')
                ++p;
            std::uint64_t ticks = 0;
            const auto [next, error] = std::from_chars(p, last, ticks);
            if (error != std::errc())
                break;
            p = next;
            time.total += ticks;
            if (field == 3 || field == 4)
                time.idle += ticks;
        }
        if (field >= 4) // the idle field at least
            times.push_back(time);
    }
    return times;
}

unsigned countIdleProcessors(
    std::span<const ProcessorTime> before, std::span<const ProcessorTime> after, std::span<const int> processors)
{
    const auto find = [](std::span<const ProcessorTime> times, int processor) -> const ProcessorTime* {
        for (const ProcessorTime& time : times) {
            if (time.processor == processor)
                return &time;
        }
        return nullptr;
    };
    unsigned idle = 0;
    for (const int processor : processors) {
        const ProcessorTime* first = find(before, processor);
        const ProcessorTime* second = find(after, processor);
        if (!first || !second || second->total < first->total || second->idle < first->idle)
            continue;
        // Busy at most half the time: another thread would take a pool thread off it about as
        // often as not. No ticks at all means nothing else was counted there either.
        const std::uint64_t total = second->total - first->total;
        const std::uint64_t idleTicks = second->idle - first->idle;
        if (2 * idleTicks >= total)
            ++idle;
    }
    return idle;
}

std::optional<unsigned> idleProcessors(std::chrono::milliseconds span)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return std::nullopt;
    std::vector<int> processors;
    for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
        if (CPU_ISSET(processor, &set))
            processors.push_back(processor);
    }
    const auto read = [] {
        std::ifstream file("/proc/stat");
        return parseProcessorTimes(std::string(std::istreambuf_iterator<char>(file), {}));
    };
    const std::vector<ProcessorTime> before = read();
    if (before.empty())
        return std::nullopt;
    std::this_thread::sleep_for(span);
    return countIdleProcessors(before, read(), processors);
}

ThreadPool::ThreadPool(unsigned threads)
    : m_size(std::min(threads ? threads : availableCores(), kMaxThreads))
    , m_threads(m_size)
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

void ThreadPool::setThreads(unsigned threads)
{
    m_threads.store(threads ? std::clamp(threads, 1u, m_size) : m_size, std::memory_order_relaxed);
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
            // Counted as asleep before the last look at the job word: a caller that publishes a
            // job then either sees the count and wakes us, or we see its job (both sequentially
            // consistent), so the caller needs no lock when nobody sleeps.
            std::unique_lock lock(m_mutex);
            m_sleepingWorkers.fetch_add(1, std::memory_order_seq_cst);
            m_wake.wait(lock, [&] {
                job = m_job.load(std::memory_order_seq_cst);
                return job != seen || m_stopping.load(std::memory_order_relaxed);
            });
            m_sleepingWorkers.fetch_sub(1, std::memory_order_relaxed);
        }
        if (m_stopping.load(std::memory_order_relaxed))
            return;
        seen = job;
        const unsigned threads = unsigned(job & kThreadMask);
        if (index >= threads)
            continue;
        const std::uint64_t generation = job >> kThreadBits;
        const bool shared = (job & kSharedBit) != 0;
        if (shared) {
            // Join only while the caller has not closed the job.
            std::uint64_t claims = m_claims.load(std::memory_order_acquire);
            do {
                if ((claims >> kClaimGenerationShift) != (generation & kClaimGenerationMask) || !(claims & kClaimOpen))
                    break;
            } while (!m_claims.compare_exchange_weak(claims, claims + 1, std::memory_order_acq_rel));
            if ((claims >> kClaimGenerationShift) != (generation & kClaimGenerationMask) || !(claims & kClaimOpen))
                continue;
        }
        try {
            (*m_task)(index, threads);
        } catch (...) {
            recordError(std::current_exception());
        }
        const bool last = shared ? ((m_claims.fetch_sub(1, std::memory_order_seq_cst) - 1) & kClaimActiveMask) == 0
                                 : m_pending.fetch_sub(1, std::memory_order_seq_cst) == 1;
        if (last && m_callerSleeping.load(std::memory_order_seq_cst)) {
            // The lock orders this wake-up after the caller's last look at the counters.
            const std::lock_guard lock(m_mutex);
            m_done.notify_one();
        }
    }
}

void ThreadPool::run(const std::function<void(unsigned, unsigned)>& task, unsigned threads)
{
    runJob(task, threads, false);
}

void ThreadPool::runShared(const std::function<void(unsigned, unsigned)>& task, unsigned threads)
{
    runJob(task, threads, true);
}

void ThreadPool::runJob(const std::function<void(unsigned, unsigned)>& task, unsigned threads, bool shared)
{
    const unsigned available = size();
    threads = threads ? std::min(threads, available) : available;
    if (threads <= 1 || t_insideJob) {
        task(0, 1);
        return;
    }
    const std::lock_guard callLock(m_callMutex);
    m_task = &task;
    m_error = nullptr;
    m_pending.store(threads - 1, std::memory_order_relaxed);
    const std::uint64_t generation = (m_job.load(std::memory_order_relaxed) >> kThreadBits) + 1;
    m_claims.store(
        (generation & kClaimGenerationMask) << kClaimGenerationShift | kClaimOpen, std::memory_order_relaxed);
    m_job.store(generation << kThreadBits | (shared ? kSharedBit : 0) | threads, std::memory_order_seq_cst);
    if (m_sleepingWorkers.load(std::memory_order_seq_cst) > 0) {
        // Taking the lock once orders the notification after a sleeper's last look at the job.
        {
            const std::lock_guard lock(m_mutex);
        }
        m_wake.notify_all();
    }
    std::exception_ptr ownError;
    t_insideJob = true;
    try {
        task(0, threads);
    } catch (...) {
        ownError = std::current_exception();
    }
    t_insideJob = false;
    // A shared job is done when the caller's part is: close it to late workers and wait only for
    // those already inside. Otherwise every worker must run its part.
    const auto finished = [&] {
        return shared ? (m_claims.load(std::memory_order_seq_cst) & kClaimActiveMask) == 0
                      : m_pending.load(std::memory_order_seq_cst) == 0;
    };
    if (shared)
        m_claims.fetch_and(~kClaimOpen, std::memory_order_acq_rel);
    if (!finished() && !spinUntil(finished)) {
        std::unique_lock lock(m_mutex);
        m_callerSleeping.store(true, std::memory_order_seq_cst);
        m_done.wait(lock, finished);
        m_callerSleeping.store(false, std::memory_order_relaxed);
    }
    m_task = nullptr;
    // Every worker that ran the task recorded its error before its count (acquired above).
    std::exception_ptr error = ownError ? ownError : m_error;
    m_error = nullptr;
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
    const unsigned threads = size();
    if (chunks == 1 || threads == 1 || t_insideJob) {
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
    runShared(task, unsigned(std::min<std::int64_t>(chunks, threads)));
}

} // namespace vr

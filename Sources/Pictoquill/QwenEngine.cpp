#include "QwenEngine.h"

#include <QFuture>
#include <QPromise>

#include <QCoro/QCoroFuture>

QwenEngine::QwenEngine(Runtime runtime)
    : m_executor(std::make_unique<QObject>())
    , m_runtime(std::move(runtime))
{
    m_thread.setObjectName(QStringLiteral("QwenEngine"));
    m_executor->moveToThread(&m_thread);
    m_thread.start();
}

QwenEngine::~QwenEngine()
{
    // Work not yet started is dropped with the executor; its callers see a cancelled future.
    m_thread.quit();
    m_thread.wait();
    m_executor.reset();
}

template<typename Result, typename Work> QCoro::Task<Result> QwenEngine::onEngine(Work work)
{
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    QMetaObject::invokeMethod(m_executor.get(), [promise, work = std::move(work)]() mutable {
        if constexpr (std::is_void_v<Result>) {
            work();
        } else {
            promise->addResult(work());
        }
        promise->finish();
    });
    co_return co_await future;
}

QCoro::Task<> QwenEngine::unload()
{
    co_await onEngine<void>([this] {
        m_unloadRequested = true;
        if (!m_container)
            return;
        m_container.reset();
        if (m_runtime.emptyBufferCache)
            m_runtime.emptyBufferCache();
    });
}

QCoro::Task<QwenEngine::Snapshot> QwenEngine::snapshot()
{
    co_return co_await onEngine<Snapshot>(
        [this] { return Snapshot {.holdsModel = m_container != nullptr, .unloadRequested = m_unloadRequested}; });
}

#pragma once

#include <QObject>
#include <QThread>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

// Owns the on-device model once it is loaded, and keeps it between generations. Its state lives
// on a worker thread of its own and is touched only there, one operation at a time; callers on
// the main thread await each operation, which resumes them on their own thread.
class QwenEngine
{
public:
    // A model as loaded from the model folder by the runtime.
    class LoadedModel
    {
    public:
        virtual ~LoadedModel() = default;
    };

    // What the engine asks of the runtime beyond the model itself.
    struct Runtime
    {
        // Empties the runtime's buffer cache; called only after a model was dropped.
        std::function<void()> emptyBufferCache;
    };

    // A copy of the engine's state, for diagnostics and tests.
    struct Snapshot
    {
        bool holdsModel = false;
        bool unloadRequested = false;
    };

    explicit QwenEngine(Runtime runtime = {});
    ~QwenEngine();
    QwenEngine(const QwenEngine&) = delete;
    QwenEngine& operator=(const QwenEngine&) = delete;

    // Asks for the model to be dropped: a generation running now keeps its own reference and
    // drops the model again when it ends. The buffer cache is emptied only when a model was held.
    QCoro::Task<> unload();

    QCoro::Task<Snapshot> snapshot();

    // The engine's worker thread, where every operation runs.
    QThread* thread() { return &m_thread; }

private:
    // Runs `work` on the worker thread; the caller resumes on its own thread when it is done.
    template<typename Result, typename Work> QCoro::Task<Result> onEngine(Work work);

    QThread m_thread;
    std::unique_ptr<QObject> m_executor;
    Runtime m_runtime;

    // Touched on the worker thread only.
    std::shared_ptr<LoadedModel> m_container;
    bool m_unloadRequested = false;
};

#pragma once

#include "DescriptionGuidance.h"
#include "LocalConversation.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

// Owns the on-device model once it is loaded, and keeps it between generations.
//
// The engine's state (the loaded model and the unload flag) lives on a state thread of its own
// and is touched only there, one short step at a time. The slow work (decoding, loading, the
// model's replies) runs on a second, runtime thread, so that an unload asked for while a
// generation is in the runtime is carried out at once: the generation keeps its own reference to
// the model and drops it again when it ends. Callers await each operation, which resumes them on
// their own thread. The threads live as long as any operation still runs, also past the engine.
class QwenEngine
{
public:
    // A model as loaded from the model folder by the runtime.
    class LoadedModel
    {
    public:
        virtual ~LoadedModel() = default;
    };

    // What the engine asks of the runtime. Functions left empty do nothing (the cache controls)
    // or fail (loading, opening a conversation).
    struct Runtime
    {
        // Empties the runtime's buffer cache; called only after a model was dropped.
        std::function<void()> emptyBufferCache;
        // Limits what the buffer cache keeps while unused; called before every load.
        std::function<void(std::size_t bytes)> setBufferCacheLimit;
        // Loads the model folder; blocking, throws the runtime's loading errors.
        std::function<std::shared_ptr<LoadedModel>(const QString& directory)> loadModel;
        std::function<std::unique_ptr<LocalConversation>(
            const std::shared_ptr<LoadedModel>& model, const LocalConversationOptions& options)>
            openConversation;
    };

    // A copy of the engine's state, for diagnostics and tests.
    struct Snapshot
    {
        bool holdsModel = false;
        bool unloadRequested = false;
    };

    // The buffer-cache limit set before every load: 64 MiB.
    static constexpr std::size_t bufferCacheLimit = 67'108'864;

    explicit QwenEngine(Runtime runtime = {});
    ~QwenEngine();
    QwenEngine(const QwenEngine&) = delete;
    QwenEngine& operator=(const QwenEngine&) = delete;

    // Turns one PNG into the cleaned answer of the model: a blank white image without the model,
    // otherwise the pipeline that `modelID` selects (one pass for "SmolVLM2" models, else the
    // classification and the description). Loads the model from `directory` when none is held.
    // A stop request ends it with CancellationError, also inside a reply of the runtime.
    QCoro::Task<QString> generate(QString directory, QString modelID, QByteArray image, QString context,
        DescriptionGuidance guidance, std::stop_token stop = {});

    // Asks for the model to be dropped: a generation running now keeps its own reference and
    // drops the model again when it ends. The buffer cache is emptied only when a model was held.
    QCoro::Task<> unload();

    QCoro::Task<Snapshot> snapshot();

    // The thread where the engine's state is touched, and the one where the runtime works.
    QThread* thread();
    QThread* runtimeThread();

    // The image as the model sees it, or none for a blank white one. Throws the decoding
    // sentence for data that is no image. Public for tests.
    struct PreparedInput
    {
        bool blank = false;
        QImage image; // Format_RGBA8888, straight alpha
    };
    static PreparedInput prepareInput(const QByteArray& png);

    // The two passes, or the single one, on a loaded model. Runs on the runtime thread.
    static QString describe(const Runtime& runtime, const std::shared_ptr<LoadedModel>& model, const QString& modelID,
        const QImage& image, const QString& context, const DescriptionGuidance& guidance, std::stop_token stop);

    // The hint for a lower-cased classification answer.
    static QString hint(const DescriptionGuidance& guidance, const QString& category);

    static const QString classificationPrompt;
    static const QString blankAnswer;

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

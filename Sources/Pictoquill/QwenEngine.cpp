/*
 * Runs on-device image description through a model kept loaded between calls. Each operation posts
 * short steps to the shared `Core` state thread and slow work to its runtime thread, awaiting each
 * step through `runOn`. A generation clears the unload flag, then decodes the PNG. It looks up or
 * loads the model and runs one or two conversation passes. Its last step is on the state thread,
 * which drops the model if an unload was asked for meanwhile. The engine's destructor only signals
 * stop; `Core` lives on until every running coroutine releases it.
 */
#include "QwenEngine.h"

#include "LocalQwenOutput.h"
#include "PictoquillError.h"

#include <QFuture>
#include <QPromise>
#include <QThread>

#include <QCoro/QCoroFuture>

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

namespace {

const QString undecodableSentence = QStringLiteral("Couldn\u2019t prepare the image for Qwen.");
const QString noRuntimeSentence = QStringLiteral("The on-device model can\u2019t run in this build of Pictoquill.");

constexpr QSize twoPassTargetSize(768, 768);
constexpr QSize singlePassTargetSize(512, 512);
constexpr qint64 classificationTokens = 16;

qint64 descriptionTokens(const DescriptionGuidance& guidance)
{
    // With an explanation requested, the reply may run to 600 tokens instead of 160.
    return guidance.includeExplanation ? 600 : 160;
}

// Runs `work` on the thread of `executor` and resumes the caller on its own thread with the
// result, or with what `work` threw.
template<typename Result, typename Work> QCoro::Task<Result> runOn(QObject* executor, Work work)
{
    using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
    // `Stored` is std::monostate for void work, so an engaged `value` still records that the work
    // returned.
    struct Outcome
    {
        std::optional<Stored> value;
        std::exception_ptr error;
    };
    // Shared by the posted lambda and this coroutine, since either may be destroyed first.
    auto outcome = std::make_shared<Outcome>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    // Started before posting, so the future cannot be seen as not yet begun.
    promise->start();
    QMetaObject::invokeMethod(executor, [outcome, promise, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                outcome->value.emplace();
            } else {
                outcome->value.emplace(work());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
        // Finished only after `outcome` is written, so the reads after the await see the result.
        promise->finish();
    });
    // Dropping the promise unfinished (the executor went away first) also finishes the future.
    promise.reset();
    co_await future;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    // Neither value nor error means the lambda was destroyed unrun, which is turned into
    // CancellationError.
    if (!outcome->value)
        throw CancellationError();
    if constexpr (!std::is_void_v<Result>)
        co_return std::move(*outcome->value);
}

void throwIfStopped(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw CancellationError();
}

} // namespace

struct QwenEngine::Core
{
    explicit Core(Runtime runtime)
        : runtime(std::move(runtime))
    {
        stateThread.setObjectName(QStringLiteral("QwenEngine"));
        runtimeThread.setObjectName(QStringLiteral("QwenRuntime"));
        stateExecutor->moveToThread(&stateThread);
        runtimeExecutor->moveToThread(&runtimeThread);
        stateThread.start();
        runtimeThread.start();
    }

    // The executors are destroyed only after both threads have stopped, so neither is deleted
    // while its thread can still deliver to it.
    ~Core()
    {
        // Nothing is queued any more: every operation holds the core until it has ended.
        stateThread.quit();
        runtimeThread.quit();
        stateThread.wait();
        runtimeThread.wait();
        stateExecutor.reset();
        runtimeExecutor.reset();
    }

    void emptyBufferCache() const
    {
        if (runtime.emptyBufferCache)
            runtime.emptyBufferCache();
    }

    // Never changes after construction, so both threads read it without locking.
    const Runtime runtime;
    QThread stateThread;
    QThread runtimeThread;
    std::unique_ptr<QObject> stateExecutor = std::make_unique<QObject>();
    std::unique_ptr<QObject> runtimeExecutor = std::make_unique<QObject>();
    // Stops the work of running operations when the engine goes away.
    std::stop_source shutdown;

    // Touched on the state thread only.
    std::shared_ptr<LoadedModel> container;
    // Set by `unload`, cleared when a generation starts and read by its final step.
    bool unloadRequested = false;
};

const QString QwenEngine::classificationPrompt = QStringLiteral(
    "Classify the complete image: software screenshot, chart, photograph, or illustration. Reply with just one "
    "category.");
const QString QwenEngine::blankAnswer = QStringLiteral("A blank white image.");

QwenEngine::QwenEngine(Runtime runtime)
    : m_core(std::make_shared<Core>(std::move(runtime)))
{ }

QwenEngine::~QwenEngine()
{
    // Fires the `onShutdown` callbacks of running generations; `Core` itself outlives this while
    // they hold it.
    m_core->shutdown.request_stop();
}

QThread* QwenEngine::thread()
{
    return &m_core->stateThread;
}

QThread* QwenEngine::runtimeThread()
{
    return &m_core->runtimeThread;
}

namespace {

// Everything of a generation between resetting the unload flag and its last step. `model` is
// the generation's own reference to the loaded model, which the caller drops on the state thread.
QCoro::Task<QString> runGeneration(QwenEngine::Core& core, const QString& directory, const QString& modelID,
    const QByteArray& png, const QString& context, const DescriptionGuidance& guidance, const std::stop_token& stop,
    std::shared_ptr<QwenEngine::LoadedModel>& model)
{
    QwenEngine::Core* const c = &core;
    // The PNG is copied into the lambda, so decoding does not depend on the caller's buffer.
    const QwenEngine::PreparedInput input = co_await runOn<QwenEngine::PreparedInput>(
        c->runtimeExecutor.get(), [png] { return QwenEngine::prepareInput(png); });
    // A blank image returns before the model is looked up, so `model` stays null and nothing is
    // loaded.
    if (input.blank)
        co_return QwenEngine::blankAnswer;

    // The cache limit is applied only when no model is held, that is just before the load that
    // follows.
    model = co_await runOn<std::shared_ptr<QwenEngine::LoadedModel>>(c->stateExecutor.get(), [c] {
        if (!c->container && c->runtime.setBufferCacheLimit)
            c->runtime.setBufferCacheLimit(QwenEngine::bufferCacheLimit);
        return c->container;
    });
    if (!model) {
        // Loading blocks the runtime thread; an empty runtime function or a null result both
        // become the no-runtime error.
        model = co_await runOn<std::shared_ptr<QwenEngine::LoadedModel>>(c->runtimeExecutor.get(), [c, directory] {
            if (!c->runtime.loadModel)
                throw PictoquillError::message(noRuntimeSentence);
            std::shared_ptr<QwenEngine::LoadedModel> loaded = c->runtime.loadModel(directory);
            if (!loaded)
                throw PictoquillError::message(noRuntimeSentence);
            return loaded;
        });
        auto store = [c, loaded = model] { c->container = loaded; };
        // Stored so that later generations reuse it; `model` keeps this run's own reference.
        co_await runOn<void>(c->stateExecutor.get(), std::move(store));
    }
    // Checked after a possibly long load, so a stop during loading skips both passes.
    throwIfStopped(stop);

    // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
    auto passes = [c, own = model, modelID, image = input.image, context, guidance, stop]() mutable {
        // Released here, before the caller resumes, so the runtime thread never keeps it.
        const std::shared_ptr<QwenEngine::LoadedModel> held = std::move(own);
        return QwenEngine::describe(c->runtime, held, modelID, image, context, guidance, stop);
    };
    QString answer = co_await runOn<QString>(c->runtimeExecutor.get(), std::move(passes));
    co_return answer;
}

} // namespace

QCoro::Task<QString> QwenEngine::generate(QString directory, QString modelID, QByteArray image, QString context,
    DescriptionGuidance guidance, std::stop_token stop)
{
    // This copy keeps `Core` and its threads alive across every await, even after the engine is
    // destroyed.
    const std::shared_ptr<Core> core = m_core;
    Core* const c = core.get();

    // The caller's stop and the engine's end both stop the work, inside the runtime too.
    std::stop_source cancel;
    // Declared after `cancel` so they are deregistered before it is destroyed. A stop already
    // requested runs its callback at once.
    const std::stop_callback onCallerStop(stop, [&cancel] { cancel.request_stop(); });
    const std::stop_callback onShutdown(c->shutdown.get_token(), [&cancel] { cancel.request_stop(); });

    // Clearing the flag here means only an unload requested during this run drops the model at its
    // end.
    co_await runOn<void>(c->stateExecutor.get(), [c] { c->unloadRequested = false; });

    QString answer;
    std::exception_ptr failure;
    // Filled by `runGeneration` through the reference as soon as a model is found or loaded, so a
    // later failure still leaves it for `finish` to drop.
    std::shared_ptr<LoadedModel> model;
    try {
        answer = co_await runGeneration(*c, directory, modelID, image, context, guidance, cancel.get_token(), model);
    } catch (...) {
        failure = std::current_exception();
    }

    // On every way out: an unload asked for meanwhile drops the model now.
    auto finish = [c, held = std::move(model)]() mutable {
        held.reset();
        // Without an unload request the model stays in `container` for the next generation; only
        // this run's reference is released.
        if (c->unloadRequested) {
            c->container.reset();
            c->emptyBufferCache();
        }
    };
    co_await runOn<void>(c->stateExecutor.get(), std::move(finish));

    // Rethrown only after the final state step, so that step runs on success, failure and
    // cancellation alike.
    if (failure)
        std::rethrow_exception(failure);
    co_return answer;
}

QCoro::Task<> QwenEngine::unload()
{
    const std::shared_ptr<Core> core = m_core;
    co_await runOn<void>(core->stateExecutor.get(), [c = core.get()] {
        // Set even when no model is held. A generation that is still loading will store its model
        // and then drop it in its final step.
        c->unloadRequested = true;
        if (!c->container)
            return;
        c->container.reset();
        c->emptyBufferCache();
    });
}

QCoro::Task<QwenEngine::Snapshot> QwenEngine::snapshot()
{
    const std::shared_ptr<Core> core = m_core;
    co_return co_await runOn<Snapshot>(core->stateExecutor.get(), [c = core.get()] {
        return Snapshot {.holdsModel = c->container != nullptr, .unloadRequested = c->unloadRequested};
    });
}

// Opaque white (255,255,255,255) passes the blank test. A pixel at 253 fails it, and
// half-transparent white premultiplies to about 128 per byte and fails too.
QwenEngine::PreparedInput QwenEngine::prepareInput(const QByteArray& png)
{
    QImage decoded;
    if (!decoded.loadFromData(png) || decoded.isNull())
        throw PictoquillError::message(undecodableSentence);

    // Blank test: drawn premultiplied, every byte of every pixel, alpha included, at 254 or more.
    // A transparent pixel is all zeros, so a transparent image is never blank. When the copy
    // cannot be made the test is skipped.
    const QImage drawn = decoded.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    if (!drawn.isNull()) {
        // Only width times four bytes are scanned, leaving out any padding at the end of a scan
        // line.
        const qsizetype rowBytes = qsizetype(drawn.width()) * 4;
        bool blank = true;
        for (int y = 0; y < drawn.height() && blank; ++y) {
            const uchar* row = drawn.constScanLine(y);
            for (qsizetype i = 0; i < rowBytes; ++i) {
                if (row[i] < 254) {
                    blank = false;
                    break;
                }
            }
        }
        if (blank)
            return {.blank = true, .image = {}};
    }

    // The model receives straight alpha, unlike the premultiplied copy used only for the blank
    // test.
    QImage straight = decoded.convertToFormat(QImage::Format_RGBA8888);
    if (straight.isNull())
        throw PictoquillError::message(undecodableSentence);
    return {.blank = false, .image = std::move(straight)};
}

QString QwenEngine::hint(const DescriptionGuidance& guidance, const QString& category)
{
    // A functional purpose overrides whatever the classifier answered. Otherwise the first
    // matching substring wins, so "software screenshot." picks the screenshot hint.
    if (guidance.purpose == ImagePurpose::functional)
        return QStringLiteral("The image is functional. Its action or destination takes priority over appearance or "
                              "visual classification.");
    if (category.contains(u"screenshot") || category.contains(u"interface"))
        return QStringLiteral("This is a software screenshot. Describe its interface as a whole, including the main "
                              "app or webpage and its function, rather than a photo or caption displayed inside it.");
    if (category.contains(u"chart"))
        return QStringLiteral(
            "This is a chart. Summarize its meaning and preserve the important visible labels and values.");
    if (category.contains(u"illustration"))
        return QStringLiteral("This is an illustration. Name the overall illustrated subject, its main color, and the "
                              "background. Keep it simple instead of listing individual parts.");
    return QStringLiteral(
        "Describe the main visible subject, meaningful action, and setting. Keep it concise and omit uncertain details.");
}

QString QwenEngine::describe(const Runtime& runtime, const std::shared_ptr<LoadedModel>& model, const QString& modelID,
    const QImage& image, const QString& context, const DescriptionGuidance& guidance, std::stop_token stop)
{
    const auto open = [&](const LocalConversationOptions& options) {
        if (!runtime.openConversation)
            throw PictoquillError::message(noRuntimeSentence);
        std::unique_ptr<LocalConversation> conversation = runtime.openConversation(model, options);
        if (!conversation)
            throw PictoquillError::message(noRuntimeSentence);
        return conversation;
    };

    // A substring match: any model id containing "SmolVLM2" takes the single 512×512 pass without
    // classification.
    if (modelID.contains(u"SmolVLM2")) {
        LocalConversationOptions options;
        options.instructions = guidance.instructions();
        options.parameters.maxTokens = descriptionTokens(guidance);
        options.imageTargetSize = singlePassTargetSize;
        const std::unique_ptr<LocalConversation> conversation = open(options);
        return LocalQwenOutput::description(conversation->reply(guidance.prompt(context), image, stop));
    }

    // The classification runs also when the purpose alone decides the hint.
    LocalConversationOptions classification;
    classification.parameters.maxTokens = classificationTokens;
    classification.imageTargetSize = twoPassTargetSize;
    std::unique_ptr<LocalConversation> classifier = open(classification);
    const QString category = classifier->reply(classificationPrompt, image, stop).toLower();
    // The classifier is cleared and destroyed before the describer opens, so the two conversations
    // never exist at once.
    classifier->clear();
    classifier.reset();
    throwIfStopped(stop);

    LocalConversationOptions description;
    description.instructions = guidance.instructions();
    description.parameters.maxTokens = descriptionTokens(guidance);
    description.imageTargetSize = twoPassTargetSize;
    // Passed to the chat template; the classification pass does not set it.
    description.templateVariables.insert(QStringLiteral("enable_thinking"), false);
    const std::unique_ptr<LocalConversation> describer = open(description);
    const QString reply = describer->reply(hint(guidance, category) + u'\n' + guidance.prompt(context), image, stop);
    // Checked after the reply, so a stop during generation ends in CancellationError rather than a
    // partial description.
    throwIfStopped(stop);
    return LocalQwenOutput::description(reply);
}

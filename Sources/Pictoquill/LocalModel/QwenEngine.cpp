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
    return guidance.includeExplanation ? 600 : 160;
}

// Work handed to an executor's thread: its future finishes when the work has run, or when the
// executor went away without running it.
template<typename Result> struct Pending
{
    using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
    struct Outcome
    {
        std::optional<Stored> value;
        std::exception_ptr error;
    };

    QFuture<void> future;
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();

    // After the future finished: the result, or what the work threw; CancellationError when
    // the work never ran.
    Result take()
    {
        if (outcome->error)
            std::rethrow_exception(outcome->error);
        if (!outcome->value)
            throw CancellationError();
        if constexpr (!std::is_void_v<Result>)
            return std::move(*outcome->value);
    }
};

// Starts `work` on the thread of `executor`. A plain function, so that the lambdas handed to it
// are never temporaries of a co_await expression, which GCC 12 may destroy twice: callers name
// the lambda, start it here, and await the future of the named result.
template<typename Result, typename Work> Pending<Result> startOn(QObject* executor, Work work)
{
    Pending<Result> pending;
    auto promise = std::make_shared<QPromise<void>>();
    pending.future = promise->future();
    promise->start();
    QMetaObject::invokeMethod(executor, [outcome = pending.outcome, promise, work = std::move(work)]() mutable {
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
        promise->finish();
    });
    // Dropping the promise unfinished (the executor went away first) also finishes the future.
    return pending;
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

    const Runtime runtime;
    QThread stateThread;
    QThread runtimeThread;
    std::unique_ptr<QObject> stateExecutor = std::make_unique<QObject>();
    std::unique_ptr<QObject> runtimeExecutor = std::make_unique<QObject>();
    // Stops the work of running operations when the engine goes away.
    std::stop_source shutdown;

    // Touched on the state thread only.
    std::shared_ptr<LoadedModel> container;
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

QCoro::Task<QString> QwenEngine::generate(QString directory, QString modelID, QByteArray image, QString context,
    DescriptionGuidance guidance, std::stop_token stop)
{
    // Every step below names its work and its pending result: no lambda and no temporary with a
    // destructor is part of a co_await expression.
    const std::shared_ptr<Core> core = m_core;
    Core* const c = core.get();

    // The caller's stop and the engine's end both stop the work, inside the runtime too.
    std::stop_source cancel;
    const std::stop_callback onCallerStop(stop, [&cancel] { cancel.request_stop(); });
    const std::stop_callback onShutdown(c->shutdown.get_token(), [&cancel] { cancel.request_stop(); });
    const std::stop_token cancelled = cancel.get_token();

    auto clearFlag = [c] { c->unloadRequested = false; };
    Pending<void> cleared = startOn<void>(c->stateExecutor.get(), std::move(clearFlag));
    co_await cleared.future;
    cleared.take();

    QString answer;
    std::exception_ptr failure;
    // The generation's own reference to the model: an unload meanwhile leaves it to this run.
    std::shared_ptr<LoadedModel> model;
    try {
        auto decode = [png = std::move(image)] { return QwenEngine::prepareInput(png); };
        Pending<PreparedInput> decoding = startOn<PreparedInput>(c->runtimeExecutor.get(), std::move(decode));
        co_await decoding.future;
        const PreparedInput input = decoding.take();

        if (input.blank) {
            answer = blankAnswer;
        } else {
            auto lookUp = [c] {
                if (!c->container && c->runtime.setBufferCacheLimit)
                    c->runtime.setBufferCacheLimit(bufferCacheLimit);
                return c->container;
            };
            Pending<std::shared_ptr<LoadedModel>> held
                = startOn<std::shared_ptr<LoadedModel>>(c->stateExecutor.get(), std::move(lookUp));
            co_await held.future;
            model = held.take();

            if (!model) {
                auto load = [c, folder = std::move(directory)] {
                    if (!c->runtime.loadModel)
                        throw PictoquillError::message(noRuntimeSentence);
                    std::shared_ptr<LoadedModel> loaded = c->runtime.loadModel(folder);
                    if (!loaded)
                        throw PictoquillError::message(noRuntimeSentence);
                    return loaded;
                };
                Pending<std::shared_ptr<LoadedModel>> loading
                    = startOn<std::shared_ptr<LoadedModel>>(c->runtimeExecutor.get(), std::move(load));
                co_await loading.future;
                model = loading.take();

                auto store = [c, loaded = model] { c->container = loaded; };
                Pending<void> stored = startOn<void>(c->stateExecutor.get(), std::move(store));
                co_await stored.future;
                stored.take();
            }
            throwIfStopped(cancelled);

            auto passes = [c, own = model, id = std::move(modelID), picture = input.image, text = std::move(context),
                              guidance, cancelled]() mutable {
                // Released here, so the runtime thread never keeps the model past its work.
                const std::shared_ptr<LoadedModel> used = std::move(own);
                return QwenEngine::describe(c->runtime, used, id, picture, text, guidance, cancelled);
            };
            Pending<QString> describing = startOn<QString>(c->runtimeExecutor.get(), std::move(passes));
            co_await describing.future;
            answer = describing.take();
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // On every way out: an unload asked for meanwhile drops the model now.
    auto finish = [c, used = std::move(model)]() mutable {
        used.reset();
        if (c->unloadRequested) {
            c->container.reset();
            c->emptyBufferCache();
        }
    };
    Pending<void> finished = startOn<void>(c->stateExecutor.get(), std::move(finish));
    co_await finished.future;
    finished.take();

    if (failure)
        std::rethrow_exception(failure);
    co_return answer;
}

QCoro::Task<> QwenEngine::unload()
{
    const std::shared_ptr<Core> core = m_core;
    auto drop = [c = core.get()] {
        c->unloadRequested = true;
        if (!c->container)
            return;
        c->container.reset();
        c->emptyBufferCache();
    };
    Pending<void> dropped = startOn<void>(core->stateExecutor.get(), std::move(drop));
    co_await dropped.future;
    dropped.take();
}

QCoro::Task<QwenEngine::Snapshot> QwenEngine::snapshot()
{
    const std::shared_ptr<Core> core = m_core;
    auto read = [c = core.get()] {
        return Snapshot {.holdsModel = c->container != nullptr, .unloadRequested = c->unloadRequested};
    };
    Pending<Snapshot> reading = startOn<Snapshot>(core->stateExecutor.get(), std::move(read));
    co_await reading.future;
    const Snapshot snapshot = reading.take();
    co_return snapshot;
}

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

    QImage straight = decoded.convertToFormat(QImage::Format_RGBA8888);
    if (straight.isNull())
        throw PictoquillError::message(undecodableSentence);
    return {.blank = false, .image = std::move(straight)};
}

QString QwenEngine::hint(const DescriptionGuidance& guidance, const QString& category)
{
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
    return QStringLiteral("Describe the main visible subject, meaningful action, and setting. Keep it concise and omit "
                          "uncertain details.");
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
    classifier->clear();
    classifier.reset();
    throwIfStopped(stop);

    LocalConversationOptions description;
    description.instructions = guidance.instructions();
    description.parameters.maxTokens = descriptionTokens(guidance);
    description.imageTargetSize = twoPassTargetSize;
    description.templateVariables.insert(QStringLiteral("enable_thinking"), false);
    const std::unique_ptr<LocalConversation> describer = open(description);
    const QString reply = describer->reply(hint(guidance, category) + u'\n' + guidance.prompt(context), image, stop);
    throwIfStopped(stop);
    return LocalQwenOutput::description(reply);
}

/*
 * Adapts the project's vision-language runtime to QwenEngine's Runtime seam. standard() fills the
 * Runtime's callbacks with lambdas that clear or cap the runtime's buffer cache, load a model
 * folder into a RuntimeModel, and open a RuntimeConversation on such a model. The helper functions
 * translate the app's Qt-typed options, template variables and pictures into the runtime's plain
 * C++ types. A conversation can only be opened on a model this loadModel produced. Each reply
 * converts the picture, runs the runtime's conversation and turns the runtime's cancellation into
 * CancellationError.
 */
#include "LocalRuntime.h"

#include "BufferCache.h"
#include "LocalTokenizer.h"
#include "PictoquillError.h"
#include "Qwen3VL/Conversation.h"
#include "Qwen3VL/Generation.h"

#include <QFile>

#include <cstring>

namespace {

// Wraps a loaded container so the engine can hold it as an opaque LoadedModel; openConversation
// casts back to this type to reach the container.
class RuntimeModel : public QwenEngine::LoadedModel
{
public:
    explicit RuntimeModel(std::shared_ptr<vr::ModelContainer> container)
        : m_container(std::move(container))
    { }

    const std::shared_ptr<vr::ModelContainer>& container() const { return m_container; }

private:
    std::shared_ptr<vr::ModelContainer> m_container;
};

// Copies the generation settings field by field into the runtime's struct. Any field not assigned
// here keeps whatever a default-constructed vr::GenerationParameters holds.
vr::GenerationParameters runtimeParameters(const LocalGenerationParameters& parameters)
{
    vr::GenerationParameters converted;
    converted.maxTokens = parameters.maxTokens;
    converted.temperature = parameters.temperature;
    converted.topP = parameters.topP;
    converted.topK = parameters.topK;
    converted.minP = parameters.minP;
    converted.repetitionPenalty = parameters.repetitionPenalty;
    converted.repetitionContextSize = parameters.repetitionContextSize;
    converted.presencePenalty = parameters.presencePenalty;
    converted.presenceContextSize = parameters.presenceContextSize;
    converted.frequencyPenalty = parameters.frequencyPenalty;
    converted.frequencyContextSize = parameters.frequencyContextSize;
    converted.maxKVSize = parameters.maxKVSize;
    converted.kvBits = parameters.kvBits;
    converted.kvGroupSize = parameters.kvGroupSize;
    converted.quantizedKVStart = parameters.quantizedKVStart;
    converted.prefillStepSize = parameters.prefillStepSize;
    return converted;
}

// Chooses the template value by the variant's type id. Bool stays boolean, and Int, LongLong and
// UInt widen to a 64-bit integer, which holds every UInt without loss. Double stays a double.
// Every other type goes through toString(), so a QVariant holding a float or a ULongLong reaches
// the template as text.
vr::jinja::Value templateValue(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return vr::jinja::Value(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        return vr::jinja::Value(std::int64_t(value.toLongLong()));
    case QMetaType::Double:
        return vr::jinja::Value(value.toDouble());
    default:
        return vr::jinja::Value(value.toString().toStdString());
    }
}

// Optional fields are copied only when set. With no instructions, or an invalid imageTargetSize
// such as a default QSize of -1 x -1, the converted field stays as default-constructed.
vr::ConversationOptions runtimeOptions(const LocalConversationOptions& options)
{
    vr::ConversationOptions converted;
    if (options.instructions)
        converted.instructions = options.instructions->toStdString();
    converted.parameters = runtimeParameters(options.parameters);
    if (options.imageTargetSize.isValid())
        converted.imageTargetSize = vr::ImageSize {options.imageTargetSize.width(), options.imageTargetSize.height()};
    for (auto it = options.templateVariables.cbegin(); it != options.templateVariables.cend(); ++it)
        converted.templateVariables.emplace_back(it.key().toStdString(), templateValue(it.value()));
    return converted;
}

// The picture's bytes as the runtime takes them: R, G, B, A with straight alpha, no row padding.
vr::RgbaImage runtimeImage(const QImage& image)
{
    // Converts only when the format differs, so a picture already in RGBA8888 is used as it is. A
    // null result, for example from a null input image, stops the reply with a PictoquillError.
    const QImage rgba
        = image.format() == QImage::Format_RGBA8888 ? image : image.convertToFormat(QImage::Format_RGBA8888);
    if (rgba.isNull())
        throw PictoquillError::message(QStringLiteral("Couldn\u2019t prepare the image for Qwen."));
    vr::RgbaImage converted;
    converted.width = rgba.width();
    converted.height = rgba.height();
    // Each scanline is copied separately, so the pixel buffer stays tightly packed even when the
    // QImage's bytesPerLine exceeds width * 4. For example, a 3 x 2 image gives rowBytes 12 and a
    // 24-byte buffer.
    const std::size_t rowBytes = std::size_t(rgba.width()) * 4;
    converted.pixels.resize(rowBytes * std::size_t(rgba.height()));
    for (int y = 0; y < rgba.height(); ++y)
        std::memcpy(converted.pixels.data() + rowBytes * std::size_t(y), rgba.constScanLine(y), rowBytes);
    return converted;
}

// Holds one runtime conversation built from the converted options; reply() and clear() forward to
// it.
class RuntimeConversation : public LocalConversation
{
public:
    RuntimeConversation(std::shared_ptr<vr::ModelContainer> model, const LocalConversationOptions& options)
        : m_conversation(std::move(model), runtimeOptions(options))
    { }

    QString reply(const QString& prompt, const QImage& image, std::stop_token stop) override
    {
        // The pixels live in this frame because the runtime receives a pointer to them. They stay
        // valid for the whole reply call.
        const vr::RgbaImage pixels = runtimeImage(image);
        try {
            return QString::fromStdString(m_conversation.reply(prompt.toStdString(), &pixels, std::move(stop)));
        } catch (const vr::GenerationCancelled&) {
            throw CancellationError();
        }
    }

    void clear() override { m_conversation.clear(); }

private:
    vr::Conversation m_conversation;
};

} // namespace

QwenEngine::Runtime LocalRuntime::standard()
{
    return standard(Options {});
}

QwenEngine::Runtime LocalRuntime::standard(Options options)
{
    QwenEngine::Runtime runtime;
    // Both cache callbacks forward straight to free functions of the runtime and are not tied to
    // any loaded model.
    runtime.emptyBufferCache = [] { vr::clearCache(); };
    runtime.setBufferCacheLimit = [](std::size_t bytes) { vr::setCacheLimit(bytes); };
    // options is captured by value, so every later load uses the thread count given here. The
    // tokenizer loader exists only for the duration of one load.
    runtime.loadModel = [options](const QString& directory) -> std::shared_ptr<QwenEngine::LoadedModel> {
        LocalTokenizerLoader tokenizers;
        vr::ModelOptions modelOptions;
        modelOptions.threads = options.threads;
        // QFile::encodeName turns the Qt path into the file system's local 8-bit encoding, so a
        // non-ASCII folder name reaches std::filesystem as the same bytes.
        const std::filesystem::path folder(QFile::encodeName(directory).toStdString());
        return std::make_shared<RuntimeModel>(vr::ModelContainer::load(folder, tokenizers, modelOptions));
    };
    runtime.openConversation = [](const std::shared_ptr<QwenEngine::LoadedModel>& model,
                                   const LocalConversationOptions& options) -> std::unique_ptr<LocalConversation> {
        // A null model, or one not made by this loadModel, gives nullptr here and is refused with
        // a message rather than dereferenced.
        const auto* loaded = dynamic_cast<const RuntimeModel*>(model.get());
        if (!loaded)
            throw PictoquillError::message(
                QStringLiteral("The on-device model can\u2019t run in this build of Pictoquill."));
        return std::make_unique<RuntimeConversation>(loaded->container(), options);
    };
    return runtime;
}

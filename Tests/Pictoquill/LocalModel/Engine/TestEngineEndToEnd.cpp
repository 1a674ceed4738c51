/*
 * Runs the local engine end to end over the real runtime and a tiny fixture model, linked into a
 * temporary model folder under a manifest built from the fixture's own files. The runtime is
 * wrapped so that each load is counted, and each reply is counted, logged as a prompt/reply pair
 * and preceded by a test hook that can block or cancel on the runtime thread. Tests check the
 * two-pass description against the runtime called directly with the same options, the queuing and
 * cancelling of concurrent calls, cancellation inside each pass, and unloading during and after a
 * generation. Every test skips when the fixture is absent.
 */
#include "EngineTestSupport.h"

#include "CoroutineTest.h"
#include "ImagePreparation.h"
#include "LocalQwen.h"
#include "LocalQwenOutput.h"
#include "LocalRuntime.h"
#include "LocalTokenizer.h"
#include "PictoquillError.h"
#include "Qwen3VL/Conversation.h"
#include "TestData.h"

#include <QDirIterator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace EngineTest;

// The engine over the real runtime and the tiny Qwen3-VL fixture (random weights, the real
// tokenizer and chat template), installed as a model folder with a test manifest.

namespace {

// Page context given to every generation. The description prompt is built from it, so the direct
// replay in the first test uses the same text.
const QString context = QStringLiteral("A page about the weather.");

// Empty when no fixture path is configured; SetUp and the skip macro both check for that.
QString fixtureFolder()
{
    return TestData::fixturePath(QStringLiteral("qwen3-vl-tiny"));
}

// A macro rather than a function because GTEST_SKIP returns from the calling test body. It also
// requires the weights file, so a fixture folder without weights skips too.
#define SKIP_WITHOUT_FIXTURE()                                                                                         \
    do {                                                                                                               \
        if (fixtureFolder().isEmpty() || !QFileInfo::exists(fixtureFolder() + QStringLiteral("/model.safetensors")))   \
            GTEST_SKIP() << "The qwen3-vl-tiny fixture is not in " PICTOQUILL_FIXTURES "; the engine's end-to-end "    \
                            "tests need it.";                                                                          \
    } while (false)

// The real runtime, with a hook that runs on the runtime thread before each reply.
struct Observer
{
    // Atomic because the wrappers raise these on the runtime thread while the test thread reads
    // them.
    std::atomic<int> loads = 0;
    std::atomic<int> replies = 0;
    // Called with the zero-based index of the reply, counted across all conversations, and with
    // that reply's stop token. In a fresh run, index 0 is the first generation's classification
    // pass and index 1 its description pass.
    std::function<void(int index, const std::stop_token& stop)> beforeReply;

    // Guards exchanges, which is appended on the runtime thread and copied by the test.
    std::mutex mutex;
    std::vector<std::pair<QString, QString>> exchanges; // prompt, reply
};

class ObservedConversation : public LocalConversation
{
public:
    ObservedConversation(std::unique_ptr<LocalConversation> inner, Observer& observer)
        : m_inner(std::move(inner))
        , m_observer(observer)
    { }

    QString reply(const QString& prompt, const QImage& image, std::stop_token stop) override
    {
        // Post-increment gives each reply its own index starting at 0. It is taken before the
        // hook, so a reply that blocks in the hook is already counted.
        const int index = m_observer.replies++;
        if (m_observer.beforeReply)
            m_observer.beforeReply(index, stop);
        // The same stop token goes to the inner reply, so a stop requested in the hook is seen by
        // the runtime's own check.
        QString text = m_inner->reply(prompt, image, stop);
        // Only replies that returned are logged; a reply that throws leaves no exchange.
        std::lock_guard lock(m_observer.mutex);
        m_observer.exchanges.emplace_back(prompt, text);
        return text;
    }

    void clear() override { m_inner->clear(); }

private:
    std::unique_ptr<LocalConversation> m_inner;
    Observer& m_observer;
};

// Starts from the standard runtime with two threads and wraps loadModel and openConversation. Each
// original is captured by value, so the wrapper calls the real function and not itself.
QwenEngine::Runtime observed(Observer& observer)
{
    QwenEngine::Runtime runtime = LocalRuntime::standard({.threads = 2});
    runtime.loadModel = [&observer, load = runtime.loadModel](const QString& directory) {
        ++observer.loads;
        return load(directory);
    };
    runtime.openConversation
        = [&observer, open = runtime.openConversation](const std::shared_ptr<QwenEngine::LoadedModel>& model,
              const LocalConversationOptions& options) -> std::unique_ptr<LocalConversation> {
        return std::make_unique<ObservedConversation>(open(model, options), observer);
    };
    return runtime;
}

class TestEngineEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without a fixture SetUp returns early, leaving m_qwen null, and each test skips before
        // using it.
        if (fixtureFolder().isEmpty())
            return;
        // The model's files as the download leaves them, with a manifest that names them.
        m_manifest.id = QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit");
        m_manifest.revision = QStringLiteral("tiny-test");
        // Every fixture file except the README becomes a manifest entry with its real size and a
        // fixed 64-character digest.
        QDirIterator files(fixtureFolder(), QDir::Files);
        while (files.hasNext()) {
            const QFileInfo file(files.next());
            if (file.fileName() != QStringLiteral("README.md"))
                m_manifest.files.append({file.fileName(), file.size(), QString(64, u'0')});
        }
        m_folder = m_root.filePath(QStringLiteral("Qwen3-VL-8B-Instruct-4bit"));
        // Links each file to the fixture rather than copying it, and writes the verified-revision
        // file, so the folder reads as a complete install.
        installModelFolder(
            m_folder, m_manifest, [](const QString& name) -> QString { return fixtureFolder() + u'/' + name; });

        LocalQwenOptions options;
        // A fixed, large memory figure, so the result doesn't depend on the test machine.
        options.physicalMemory = [] { return enoughMemory; };
        options.manifestSources = {};
        options.runtime = observed(m_observer);
        m_qwen = std::make_unique<LocalQwen>(m_folder, m_manifest, options);

        const QByteArray input = TestData::read(QStringLiteral("engine/photo.png"));
        ASSERT_FALSE(input.isEmpty());
        // The photo goes through the same preparation as app input, so m_photo is the PNG the
        // engine is handed.
        m_photo = PreparedImage::prepare(input).png();
    }

    QwenEngine::Snapshot snapshot()
    {
        const auto outcome = runTask(m_qwen->engine().snapshot());
        EXPECT_TRUE(outcome.succeeded());
        return outcome.value.value_or(QwenEngine::Snapshot {});
    }

    TaskOutcome<ImageDescription> generate(std::stop_token stop = {})
    {
        // Allows up to 120 seconds, since the real runtime runs both passes on two threads.
        return runTask(m_qwen->generateDescription(m_photo, context, {}, stop), std::chrono::seconds(120));
    }

    QTemporaryDir m_root;
    QString m_folder;
    LocalModelManifest m_manifest;
    Observer m_observer;
    std::unique_ptr<LocalQwen> m_qwen;
    QByteArray m_photo;
};

// The engine's choices as the runtime takes them, without the seam.
vr::ConversationOptions runtimeOptions(std::optional<QString> instructions, std::int64_t maxTokens, bool noThinking)
{
    // Temperature 0 makes decoding deterministic, which lets the first test replay the engine's
    // prompts and expect the same text. Each value here has to match what the engine passes for
    // the replay to agree.
    vr::ConversationOptions options;
    if (instructions)
        options.instructions = instructions->toStdString();
    options.parameters.maxTokens = maxTokens;
    options.parameters.temperature = 0;
    options.parameters.topP = 1;
    options.parameters.topK = 0;
    options.parameters.minP = 0;
    options.parameters.prefillStepSize = 512;
    options.imageTargetSize = vr::ImageSize {768, 768};
    // Thinking is switched off in the chat template only when asked, which the description replay
    // does.
    if (noThinking)
        options.templateVariables.emplace_back("enable_thinking", vr::jinja::Value(false));
    return options;
}

vr::RgbaImage rgba(const QByteArray& png)
{
    const QImage image = QImage::fromData(png).convertToFormat(QImage::Format_RGBA8888);
    vr::RgbaImage converted {image.width(), image.height(), {}};
    // Copies width × 4 bytes of each scanline, leaving out any row padding, so the pixels are
    // tightly packed RGBA. A 300×200 image gives 240000 bytes.
    for (int y = 0; y < image.height(); ++y)
        converted.pixels.insert(
            converted.pixels.end(), image.constScanLine(y), image.constScanLine(y) + image.width() * 4);
    return converted;
}

} // namespace

TEST_F(TestEngineEndToEnd, describesAPreparedPngWithBothPasses)
{
    SKIP_WITHOUT_FIXTURE();
    const auto outcome = generate();
    ASSERT_TRUE(outcome.succeeded()) << (outcome.errorAs<std::exception>() ? outcome.errorAs<std::exception>()->what()
                                                                           : "no error");
    EXPECT_FALSE(outcome.value->altText.isEmpty());
    EXPECT_FALSE(outcome.value->isDecorative);
    // One load and two replies: the classification pass, then the description pass.
    EXPECT_EQ(m_observer.loads.load(), 1);
    EXPECT_EQ(m_observer.replies.load(), 2);
    EXPECT_TRUE(snapshot().holdsModel);
    EXPECT_FALSE(m_qwen->generating());

    // The runtime, asked directly with the engine's settings, gives the same two replies.
    std::vector<std::pair<QString, QString>> exchanges;
    {
        std::lock_guard lock(m_observer.mutex);
        exchanges = m_observer.exchanges;
    }
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].first, QwenEngine::classificationPrompt);
    LocalTokenizerLoader tokenizers;
    // Loads a separate copy of the model straight from the folder to replay both prompts outside
    // the engine.
    const auto model = vr::ModelContainer::load(
        std::filesystem::path(QFile::encodeName(m_folder).toStdString()), tokenizers, {.threads = 2});
    const vr::RgbaImage image = rgba(m_photo);
    // The classification replay uses no instructions, a 16-token limit and thinking left on.
    vr::Conversation classifier(model, runtimeOptions(std::nullopt, 16, false));
    EXPECT_EQ(QString::fromStdString(classifier.reply(exchanges[0].first.toStdString(), &image)), exchanges[0].second);
    const DescriptionGuidance guidance;
    // The description prompt is the hint derived from the lowercased classification answer, a
    // newline, then the guidance prompt for the page context.
    EXPECT_EQ(exchanges[1].first,
        QwenEngine::hint(guidance, exchanges[0].second.toLower()) + u'\n' + guidance.prompt(context));
    // The description replay uses the guidance instructions, a 160-token limit and thinking off.
    vr::Conversation describer(model, runtimeOptions(guidance.instructions(), 160, true));
    const QString description = QString::fromStdString(describer.reply(exchanges[1].first.toStdString(), &image));
    EXPECT_EQ(description, exchanges[1].second);
    // The engine's result must equal the guidance parse of the extracted description text.
    EXPECT_EQ(*outcome.value, guidance.parse(LocalQwenOutput::description(description)));
}

TEST_F(TestEngineEndToEnd, aBlankWhiteImageNeverLoadsTheModel)
{
    SKIP_WITHOUT_FIXTURE();
    const QByteArray white = PreparedImage::prepare(png(QSize(300, 200), Qt::white)).png();
    const auto outcome = runTask(m_qwen->generateDescription(white, context, {}, {}));
    ASSERT_TRUE(outcome.succeeded());
    // A plain white image is answered without the model: nothing loads and the engine holds no
    // model afterwards.
    EXPECT_EQ(outcome.value->altText, QStringLiteral("A blank white image."));
    EXPECT_EQ(m_observer.loads.load(), 0);
    EXPECT_FALSE(snapshot().holdsModel);
}

TEST_F(TestEngineEndToEnd, aSecondCallWaitsForTheFirstAndAWaitingCallCanBeCancelled)
{
    SKIP_WITHOUT_FIXTURE();
    Gate gate;
    // Blocks the reply at index 1, the first generation's description pass, until the gate opens,
    // so the first generation keeps the engine busy.
    m_observer.beforeReply = [&gate](int index, const std::stop_token& stop) {
        if (index == 1)
            gate.pass(stop);
    };
    std::optional<TaskOutcome<ImageDescription>> first, second, cancelled;
    auto firstTask = record(m_qwen->generateDescription(m_photo, context, {}, {}), first);
    // Waits until the runtime thread is inside the gate, so both later calls start while the first
    // is still running.
    ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 1; }, std::chrono::seconds(60)));

    std::stop_source stopWaiting;
    auto cancelledTask = record(m_qwen->generateDescription(m_photo, context, {}, stopWaiting.get_token()), cancelled);
    auto secondTask = record(m_qwen->generateDescription(m_photo, context, {}, {}), second);
    // Stopping the waiting call must end it with CancellationError while the first is still
    // blocked. Replies staying at 2 shows it never reached the runtime.
    stopWaiting.request_stop();
    ASSERT_TRUE(waitUntil([&] { return cancelled.has_value(); }));
    EXPECT_TRUE(cancelled->errorAs<CancellationError>().has_value());
    EXPECT_EQ(m_observer.replies.load(), 2);
    EXPECT_FALSE(second.has_value());

    gate.open();
    ASSERT_TRUE(waitUntil([&] { return first.has_value() && second.has_value(); }, std::chrono::seconds(120)));
    EXPECT_TRUE(first->succeeded());
    EXPECT_TRUE(second->succeeded());
    // Both generations use the same photo and context with deterministic decoding, so their
    // results match. Four replies and one load show that the second call reused the loaded model.
    EXPECT_EQ(*first->value, *second->value);
    EXPECT_EQ(m_observer.replies.load(), 4);
    EXPECT_EQ(m_observer.loads.load(), 1);
}

TEST_F(TestEngineEndToEnd, cancellingTheCallerStopsTheRuntimeInEitherPass)
{
    SKIP_WITHOUT_FIXTURE();
    // Pass 0 cancels at the classification reply and pass 1 at the description reply. Replies is
    // reset for each pass, so pass + 1 replies are expected.
    for (const int pass : {0, 1}) {
        SCOPED_TRACE(pass == 0 ? "classification" : "description");
        std::stop_source stop;
        m_observer.replies = 0;
        // The caller is cancelled as the runtime starts the pass; the runtime's own check ends it.
        m_observer.beforeReply = [&stop, pass](int index, const std::stop_token& token) {
            if (index == pass) {
                // The caller's stop must already show on the token the runtime was given, which is
                // what ends the pass.
                stop.request_stop();
                EXPECT_TRUE(token.stop_requested());
            }
        };
        const auto outcome = generate(stop.get_token());
        EXPECT_TRUE(outcome.errorAs<CancellationError>().has_value());
        EXPECT_EQ(m_observer.replies.load(), pass + 1);
        EXPECT_FALSE(m_qwen->generating());
    }
    // The model stays loaded and answers the next call.
    m_observer.beforeReply = nullptr;
    EXPECT_TRUE(generate().succeeded());
    // Cancelling left the model loaded: still one load after three generations.
    EXPECT_EQ(m_observer.loads.load(), 1);
}

TEST_F(TestEngineEndToEnd, unloadDuringAndAfterAGenerationAndTheNextOneLoadsAgain)
{
    SKIP_WITHOUT_FIXTURE();
    Gate gate;
    m_observer.beforeReply = [&gate](int index, const std::stop_token& stop) {
        if (index == 1)
            gate.pass(stop);
    };
    std::optional<TaskOutcome<ImageDescription>> running;
    auto task = record(m_qwen->generateDescription(m_photo, context, {}, {}), running);
    ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 1; }, std::chrono::seconds(60)));

    // Unloads while a reply is blocked. The snapshot already reports no model held and an unload
    // requested, while the running generation carries on.
    ASSERT_TRUE(runTask(m_qwen->unload()).succeeded());
    const QwenEngine::Snapshot during = snapshot();
    EXPECT_FALSE(during.holdsModel);
    EXPECT_TRUE(during.unloadRequested);

    gate.open();
    ASSERT_TRUE(waitUntil([&] { return running.has_value(); }, std::chrono::seconds(120)));
    // The generation in flight still finishes normally, and no model is held afterwards.
    EXPECT_TRUE(running->succeeded());
    EXPECT_FALSE(snapshot().holdsModel);

    m_observer.beforeReply = nullptr;
    EXPECT_TRUE(generate().succeeded());
    // The next generation loads the model again, which clears the unload request.
    EXPECT_EQ(m_observer.loads.load(), 2);
    EXPECT_TRUE(snapshot().holdsModel);
    EXPECT_FALSE(snapshot().unloadRequested);

    // With nothing running, the unload frees the model at once.
    ASSERT_TRUE(runTask(m_qwen->unload()).succeeded());
    EXPECT_FALSE(snapshot().holdsModel);
}

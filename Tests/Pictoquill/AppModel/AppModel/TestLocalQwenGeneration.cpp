/*
 * Drives the local alt-text controller against a fake runtime, using a temporary model folder and
 * a memory figure the fixture controls. Each test builds a controller with make(), which first
 * replaces the manifest, and may install the model folder. It then either runs generateDescription
 * to completion with runTask, or keeps it pending with record while the fake answer blocks on a
 * Gate. Assertions read the outcome, the generatingChanged emissions, and the events and replies
 * the fake runtime recorded ("load", "open", "empty"). Whether install() comes before or after
 * make() matters only where a test checks readiness before and after the folder exists.
 */
#include "EngineTestSupport.h"

#include "AppModel.h"
#include "CoroutineTest.h"
#include "LocalQwen.h"
#include "LocalQwenBinding.h"
#include "PictoquillError.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

using namespace EngineTest;

namespace {

// Compared verbatim with PictoquillError::description() whenever the model folder is absent or has
// lost its verification marker.
const QString notReady = QStringLiteral("Download Qwen once in Settings to use local alt text.");
// Expected only once the folder is installed, because readiness is reported before the memory
// test.
const QString memory = QStringLiteral(
    "Local Qwen requires a processor with AVX2 and at least 16 GB RAM. Choose an API provider in Settings.");
// Passed as the context of every generation; the binding test checks that the description prompt
// ends with the guidance prompt built from it.
const QString context = QStringLiteral("A blog post about cycling.");
// A solid-colour, non-blank image, so it takes the model path; a blank white image is answered
// without the engine.
const QByteArray photo = png(QSize(24, 24), QColor(30, 90, 200));

// Each test gets a fresh temporary root, so folders, manifests and the fake's records never carry
// over between tests.
class TestLocalQwenGeneration : public ::testing::Test
{
protected:
    // m_root is declared before m_folder, so it exists when filePath is called here; reordering
    // the members would break this.
    TestLocalQwenGeneration()
        : m_folder(m_root.filePath(QStringLiteral("LocalModels/Qwen")))
        , m_manifest(smallManifest(QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit")))
    { }

    // The memory lambda reads m_memory each time it is called, so a value the test assigns before
    // generating is the one that is seen.
    LocalQwenOptions options()
    {
        LocalQwenOptions options;
        options.physicalMemory = [this] { return m_memory; };
        // Names a file that is never written, so the controller depends on the manifest handed to
        // it.
        options.manifestSources = {m_root.filePath(QStringLiteral("no-manifest.json"))};
        options.runtime = m_fake.runtime();
        return options;
    }

    // Rebuilds m_manifest for modelID so that a later install() writes a folder matching this
    // controller's manifest; for a non-default id, call make before install.
    std::unique_ptr<LocalQwen> make(const QString& modelID = QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit"))
    {
        m_manifest = smallManifest(modelID);
        // Each call builds a new controller from the fake's runtime, while m_fake keeps counting
        // across controllers.
        return std::make_unique<LocalQwen>(m_folder, m_manifest, options());
    }

    // Writes the folder described by m_manifest; nothing in the fixture removes it again.
    void install() { installModelFolder(m_folder, m_manifest); }

    // Blocks until the task finishes; the defaults are neutral guidance, the photo, and a stop
    // token that never fires.
    static TaskOutcome<ImageDescription> generate(
        LocalQwen& qwen, DescriptionGuidance guidance = {}, const QByteArray& image = photo, std::stop_token stop = {})
    {
        return runTask(qwen.generateDescription(image, context, guidance, stop));
    }

    QTemporaryDir m_root;
    const QString m_folder;
    LocalModelManifest m_manifest;
    // Fed to options().physicalMemory; tests lower it to trigger the memory sentence.
    quint64 m_memory = enoughMemory;
    // Records runtime events and replies; its answer callable decides what each prompt returns and
    // can be replaced mid-test.
    FakeRuntime m_fake;
};

// Gives the user-facing sentence of a PictoquillError, and nullopt for success or any other error,
// such as a cancellation.
std::optional<QString> sentence(const TaskOutcome<ImageDescription>& outcome)
{
    if (const auto error = outcome.errorAs<PictoquillError>())
        return error->description();
    return std::nullopt;
}

} // namespace

// The first generation loads the model once and emits generatingChanged exactly twice, true then
// false; the default fake answer yields "A red bicycle.".
TEST_F(TestLocalQwenGeneration, describesAnImageWithTheModelAndParsesTheAnswer)
{
    const auto qwen = make();
    install();
    QSignalSpy generating(qwen.get(), &LocalQwen::generatingChanged);
    const auto outcome = generate(*qwen);
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(*outcome.value, (ImageDescription {QStringLiteral("A red bicycle."), QString(), false}));
    ASSERT_EQ(generating.size(), 2);
    EXPECT_TRUE(generating[0][0].toBool());
    EXPECT_FALSE(generating[1][0].toBool());
    EXPECT_FALSE(qwen->generating());
    EXPECT_EQ(m_fake.count("load " + m_folder.toStdString()), 1);

    // A chart with its explanation is parsed as the cloud answers are.
    m_fake.answer = [](const FakeReply& reply, const std::stop_token&) {
        // The classification prompt gets "chart"; every other prompt gets a fenced JSON object,
        // whose fence is stripped and whose altText and explanation fill the description.
        return reply.prompt == QwenEngine::classificationPrompt
            ? QStringLiteral("chart")
            : QStringLiteral("```json\n{\"altText\": \"Sales doubled.\", \"explanation\": \"Q1 to Q4.\"}\n```");
    };
    // Reuses the already loaded controller, so this second call adds no load event.
    const auto chart = generate(*qwen, DescriptionGuidance(ImagePurpose::chart, true));
    ASSERT_TRUE(chart.succeeded());
    EXPECT_EQ(*chart.value, (ImageDescription {QStringLiteral("Sales doubled."), QStringLiteral("Q1 to Q4."), false}));
}

// A decorative purpose skips readiness, the memory test and the busy wait: it returns
// ImageDescription::decorative() with no runtime event.
TEST_F(TestLocalQwenGeneration, theDecorativePurposeAnswersAtOnce)
{
    // No model folder, too little memory, and another generation running.
    m_memory = 1024;
    const auto qwen = make();
    // Holding this scope marks the controller busy for the rest of the test, so any call that
    // waited for it would never finish.
    const LocalQwen::GeneratingScope other = qwen->beginGenerating();
    const auto outcome = generate(*qwen, DescriptionGuidance(ImagePurpose::decorative, false));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(*outcome.value, ImageDescription::decorative());
    EXPECT_TRUE(m_fake.events().empty());
}

// The four combinations show that "not downloaded" wins over low memory, and that only the
// installed case with enough memory succeeds.
TEST_F(TestLocalQwenGeneration, readinessIsCheckedBeforeTheMemoryTest)
{
    struct Case
    {
        const char* what;
        bool installed;
        quint64 memory;
        std::optional<QString> sentence;
    };
    // (15 << 30) - 1 = 16106127359 bytes, one byte under 15 GiB, which this controller treats as
    // too little.
    const Case cases[] = {
        {"not downloaded, little memory", false, (quint64(15) << 30) - 1, notReady},
        {"not downloaded", false, enoughMemory, notReady},
        {"downloaded, little memory", true, (quint64(15) << 30) - 1, memory},
        {"downloaded", true, enoughMemory, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An install is never undone, so the two uninstalled cases come first.
        if (c.installed)
            install();
        m_memory = c.memory;
        // A new controller per case, built after the memory figure is set; the failure paths must
        // still leave generating() false.
        const auto qwen = make();
        const auto outcome = generate(*qwen);
        EXPECT_EQ(outcome.succeeded(), !c.sentence.has_value());
        EXPECT_EQ(sentence(outcome), c.sentence);
        EXPECT_FALSE(qwen->generating());
    }
    // Only the last case reached the engine.
    EXPECT_EQ(m_fake.count("load"), 1);
}

// Readiness is recomputed at each generation: deleting the verification marker after one success
// makes the next call fail as not downloaded.
TEST_F(TestLocalQwenGeneration, readinessIsComputedAfreshBeforeEachGeneration)
{
    const auto qwen = make();
    // ready() is false before any install; it is not checked again until after the marker is
    // removed.
    EXPECT_FALSE(qwen->ready());
    install();
    EXPECT_TRUE(generate(*qwen).succeeded());
    // Removing this one file is enough to make an installed folder count as not downloaded.
    QFile::remove(m_folder + QStringLiteral("/verified-revision.txt"));
    EXPECT_EQ(sentence(generate(*qwen)), notReady);
    EXPECT_FALSE(qwen->ready());
}

// Whatever way a generation ends (a thrown error, a blank answer, undecodable bytes or a blank
// image), generatingChanged ends on false and generating() is false.
TEST_F(TestLocalQwenGeneration, generatingIsResetOnEveryWayOut)
{
    const auto qwen = make();
    install();
    struct Case
    {
        const char* what;
        std::function<QString(const FakeReply&, const std::stop_token&)> answer;
        QByteArray image;
    };
    // The array is built once before the loop, so the last two cases hold copies of the default
    // answer taken before any replacement.
    const Case cases[] = {
        {"a runtime error",
            [](const FakeReply&, const std::stop_token&) -> QString {
                // Throwing from the fake answer stands for a failure inside the runtime.
                throw std::runtime_error("The model ran out of memory.");
            },
            photo},
        {"an empty answer", [](const FakeReply&, const std::stop_token&) { return QStringLiteral("  "); }, photo},
        {"an image that does not decode", m_fake.answer, QByteArray("nope")},
        {"a blank image", m_fake.answer, png(QSize(8, 8), Qt::white)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first two cases replace the live answer; the later ones restore the copied default.
        m_fake.answer = c.answer;
        // A fresh spy per case, so each generation must account for exactly two emissions.
        QSignalSpy generating(qwen.get(), &LocalQwen::generatingChanged);
        // The outcome is ignored on purpose, since some cases fail; only the busy signal matters
        // here.
        generate(*qwen, {}, c.image);
        ASSERT_EQ(generating.size(), 2);
        EXPECT_FALSE(generating[1][0].toBool());
        EXPECT_FALSE(qwen->generating());
    }
}

// An all-white image gets a fixed answer without the runtime: no load and no prompt.
TEST_F(TestLocalQwenGeneration, aBlankImageIsParsedLikeAnyAnswer)
{
    const auto qwen = make();
    install();
    const auto outcome = generate(*qwen, {}, png(QSize(8, 8), Qt::white));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.value->altText, QStringLiteral("A blank white image."));
    EXPECT_TRUE(m_fake.events().empty());
}

// Calls run one at a time. A later call waits for the running one, can be cancelled while waiting,
// and its waiting never reaches the engine.
TEST_F(TestLocalQwenGeneration, aSecondCallWaitsForTheFirstAndCanBeCancelledWhileItWaits)
{
    const auto qwen = make();
    install();
    Gate gate;
    std::atomic<int> descriptions = 0;
    // descriptions is atomic because it is incremented inside the fake answer, which the runtime
    // calls; only the first description parks at the gate.
    m_fake.answer = [&gate, &descriptions](const FakeReply& reply, const std::stop_token& stop) {
        if (reply.prompt == QwenEngine::classificationPrompt)
            return QStringLiteral("photograph");
        if (descriptions++ > 0)
            return QStringLiteral("The second.");
        gate.pass(stop);
        return QStringLiteral("The first.");
    };
    std::optional<TaskOutcome<ImageDescription>> first, second, cancelled;
    // record keeps the task alive and fills first when it finishes, so the test can act while it
    // runs.
    auto firstTask = record(qwen->generateDescription(photo, context, {}, {}), first);
    // By now the first call has had its classification and its description prompt, which gives two
    // replies.
    ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 1; }));

    std::stop_source stopWaiting;
    // Queued behind the running call, with a token the test controls; secondTask queues behind it.
    auto cancelledTask = record(qwen->generateDescription(photo, context, {}, stopWaiting.get_token()), cancelled);
    auto secondTask = record(qwen->generateDescription(photo, context, {}, {}), second);
    EXPECT_FALSE(cancelled.has_value());
    // Stopping a call that is still waiting must end it with CancellationError before the first
    // call finishes.
    stopWaiting.request_stop();
    ASSERT_TRUE(waitUntil([&] { return cancelled.has_value(); }));
    EXPECT_TRUE(cancelled->errorAs<CancellationError>().has_value());

    // Neither waiting call reached the engine while the first one runs.
    EXPECT_EQ(m_fake.replies().size(), 2u);
    // The running call and the queued second one are both still pending, so the controller stays
    // busy.
    EXPECT_FALSE(first.has_value());
    EXPECT_FALSE(second.has_value());
    EXPECT_TRUE(qwen->generating());

    // Opening the gate finishes the first call. The second then runs its own classification and
    // description, which adds two replies: 2 + 2 = 4. The cancelled call adds none.
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return first.has_value() && second.has_value(); }));
    ASSERT_TRUE(first->succeeded());
    ASSERT_TRUE(second->succeeded());
    EXPECT_EQ(first->value->altText, QStringLiteral("The first."));
    EXPECT_EQ(second->value->altText, QStringLiteral("The second."));
    EXPECT_EQ(m_fake.replies().size(), 4u);
    EXPECT_FALSE(qwen->generating());
}

// Here every prompt parks at the gate, including classification, so the stop lands inside the
// classification step.
TEST_F(TestLocalQwenGeneration, aCancelledCallerStopsTheRunningGeneration)
{
    const auto qwen = make();
    install();
    Gate gate;
    m_fake.answer = [&gate](const FakeReply&, const std::stop_token& stop) -> QString {
        gate.pass(stop);
        return QStringLiteral("photograph");
    };
    std::stop_source stop;
    std::optional<TaskOutcome<ImageDescription>> running;
    auto task = record(qwen->generateDescription(photo, context, {}, stop.get_token()), running);
    ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 1; }));
    // The caller's stop token reaches the runtime's stop_token, which releases gate.pass and ends
    // the task as cancelled.
    stop.request_stop();
    ASSERT_TRUE(waitUntil([&] { return running.has_value(); }));
    EXPECT_TRUE(running->errorAs<CancellationError>().has_value());
    EXPECT_FALSE(qwen->generating());
    // Stopped inside the classification: the description never opened.
    EXPECT_EQ(m_fake.count("open"), 1);
}

// The manifest's model id picks the pipeline. The second id is answered with one reply and no
// classification step; the default id needs two, classification then description.
TEST_F(TestLocalQwenGeneration, theManifestChoosesThePipeline)
{
    const auto qwen = make(QStringLiteral("HuggingFaceTB/SmolVLM2-2.2B-Instruct"));
    install();
    ASSERT_TRUE(generate(*qwen).succeeded());
    EXPECT_EQ(m_fake.replies().size(), 1u);

    // Without a given manifest the compiled-in one (here: a file) is read for each generation.
    const QString source = m_root.filePath(QStringLiteral("manifest.json"));
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(smallManifest(QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit")).encode());
    file.close();
    LocalQwenOptions fromFile = options();
    fromFile.manifestSources = {source};
    // With no manifest given, the controller reads manifestSources at each generation, here the
    // file just written.
    LocalQwen bundled(m_folder, std::nullopt, fromFile);
    // Clears the first controller's records so the reply count covers only this generation.
    m_fake.clearRecords();
    ASSERT_TRUE(runTask(bundled.generateDescription(photo, context, {}, {})).succeeded());
    EXPECT_EQ(m_fake.replies().size(), 2u);
}

// unload empties the runtime once, the engine then holds no model, and the next generation loads
// it again, bringing the load count to 2.
TEST_F(TestLocalQwenGeneration, unloadThroughTheControllerDropsTheModel)
{
    const auto qwen = make();
    install();
    ASSERT_TRUE(generate(*qwen).succeeded());
    ASSERT_TRUE(runTask(qwen->unload()).succeeded());
    // The snapshot is taken through the engine, so it reflects the runtime's state rather than a
    // cached flag.
    const auto snapshot = runTask(qwen->engine().snapshot());
    ASSERT_TRUE(snapshot.succeeded());
    EXPECT_FALSE(snapshot.value->holdsModel);
    EXPECT_EQ(m_fake.count("empty"), 1);
    ASSERT_TRUE(generate(*qwen).succeeded());
    EXPECT_EQ(m_fake.count("load"), 2);
}

// The app-model view forwards to the controller, but it caches readiness until refresh(); once the
// controller is destroyed, its calls end cancelled or do nothing.
TEST_F(TestLocalQwenGeneration, theApplicationModelsViewForwardsToTheController)
{
    auto qwen = make();
    const AppModel::LocalModel model = bindLocalQwen(*qwen);
    EXPECT_FALSE(model.ready());
    install();
    // Installing alone changes nothing for the view until refresh() reads readiness again.
    EXPECT_FALSE(model.ready());
    model.refresh();
    EXPECT_TRUE(model.ready());

    const auto outcome = runTask(model.generateDescription(photo, context, {}, {}));
    ASSERT_TRUE(outcome.succeeded());
    EXPECT_EQ(outcome.value->altText, QStringLiteral("A red bicycle."));
    // Reply 0 is the classification and reply 1 is the description, whose prompt ends with the
    // default guidance's prompt for this context.
    EXPECT_EQ(m_fake.replies().at(1).prompt.endsWith(DescriptionGuidance().prompt(context)), true);

    std::stop_source stop;
    // A stop requested before the call starts still comes back as CancellationError, not as
    // success.
    stop.request_stop();
    EXPECT_TRUE(runTask(model.generateDescription(photo, context, {}, stop.get_token()))
                    .errorAs<CancellationError>()
                    .has_value());

    ASSERT_TRUE(runTask(model.unload()).succeeded());
    // This is the first unload in this test, so exactly one "empty" event is recorded.
    EXPECT_EQ(m_fake.count("empty"), 1);

    // Once the controller is gone nothing reaches it.
    qwen.reset();
    // After the controller is destroyed, refresh reports not ready, generation is cancelled, and
    // unload succeeds without reaching anything.
    model.refresh();
    EXPECT_FALSE(model.ready());
    EXPECT_TRUE(runTask(model.generateDescription(photo, context, {}, {})).errorAs<CancellationError>().has_value());
    EXPECT_TRUE(runTask(model.unload()).succeeded());
}

// Destroying the controller while its runtime call is parked ends the pending task with
// CancellationError.
TEST_F(TestLocalQwenGeneration, aControllerDestroyedDuringAGenerationEndsItCancelled)
{
    auto qwen = make();
    install();
    Gate gate;
    m_fake.answer = [&gate](const FakeReply&, const std::stop_token& stop) -> QString {
        gate.pass(stop);
        return QStringLiteral("photograph");
    };
    std::optional<TaskOutcome<ImageDescription>> running;
    auto task = record(qwen->generateDescription(photo, context, {}, {}), running);
    ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 1; }));
    // Destroyed with no stop requested by the caller; the cancellation must come from the teardown
    // itself.
    qwen.reset();
    ASSERT_TRUE(waitUntil([&] { return running.has_value(); }));
    EXPECT_TRUE(running->errorAs<CancellationError>().has_value());
}

/*
 * Checks QwenEngine's description pipeline against a FakeRuntime. The fake's `answer` and
 * `failLoad` hooks script the model, and its recorded events and replies show what the engine
 * asked of the runtime. A generation first decodes the image and answers a blank white picture
 * itself. Otherwise it logs a limit, loads the model once, runs a classification pass, clears, and
 * runs a description pass whose prompt starts with a hint picked from the purpose and the reported
 * category. Other tests cover unloading, passing on load and cleaning errors, cancellation at each
 * step, the runtime's thread and destroying the engine mid-run.
 */
#include "EngineTestSupport.h"

#include "CoroutineTest.h"
#include "DescriptionGuidance.h"
#include "PictoquillError.h"
#include "QwenEngine.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

using namespace EngineTest;

namespace {

// The default model ID contains no "SmolVLM2", so generations with it take the two-pass path.
const QString qwenID = QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit");
const QString folder = QStringLiteral("/models/qwen");
const QString context = QStringLiteral("A shop page selling bicycles.");

// The expected hints are compared for exact equality with the engine's text, so any rewording in
// QwenEngine must be copied here.
const QString functionalHint = QStringLiteral(
    "The image is functional. Its action or destination takes priority over appearance or visual classification.");
const QString screenshotHint = QStringLiteral(
    "This is a software screenshot. Describe its interface as a whole, including the main app or webpage and its "
    "function, rather than a photo or caption displayed inside it.");
const QString chartHint
    = QStringLiteral("This is a chart. Summarize its meaning and preserve the important visible labels and values.");
const QString illustrationHint
    = QStringLiteral("This is an illustration. Name the overall illustrated subject, its main color, and the "
                     "background. Keep it simple instead of listing individual parts.");
const QString subjectHint = QStringLiteral(
    "Describe the main visible subject, meaningful action, and setting. Keep it concise and omit uncertain details.");

// The generation parameters of every pass but for the token limit.
LocalGenerationParameters greedy(qint64 maxTokens)
{
    // Pass options are compared with == against this, so every field is checked and a changed
    // engine default fails both pass tests.
    LocalGenerationParameters parameters;
    parameters.maxTokens = maxTokens;
    parameters.temperature = 0;
    parameters.topP = 1.0f;
    parameters.topK = 0;
    parameters.minP = 0;
    parameters.repetitionPenalty = std::nullopt;
    parameters.repetitionContextSize = 20;
    parameters.presencePenalty = std::nullopt;
    parameters.presenceContextSize = 20;
    parameters.frequencyPenalty = std::nullopt;
    parameters.frequencyContextSize = 20;
    parameters.maxKVSize = std::nullopt;
    parameters.kvBits = std::nullopt;
    parameters.kvGroupSize = 64;
    parameters.quantizedKVStart = 0;
    parameters.prefillStepSize = 512;
    return parameters;
}

// A 40×30 solid red PNG used as the default image: not white, so it never takes the blank
// shortcut, and its colour is checked at pixel (3, 3) after decoding.
const QByteArray photo = png(QSize(40, 30), QColor(200, 40, 40));

class TestEnginePipeline : public ::testing::Test
{
protected:
    // Waits for the engine's task to finish and returns its outcome; defaults give the Qwen model,
    // the red photo, default guidance and a stop token that is never requested.
    TaskOutcome<QString> generate(QwenEngine& engine, const QByteArray& image = photo,
        DescriptionGuidance guidance = {}, const QString& modelID = qwenID, std::stop_token stop = {})
    {
        return runTask(engine.generate(folder, modelID, image, context, guidance, stop));
    }

    QwenEngine::Snapshot snapshot(QwenEngine& engine)
    {
        // A failed snapshot records a test failure and yields a default-constructed Snapshot
        // rather than aborting the test.
        const auto outcome = runTask(engine.snapshot());
        EXPECT_TRUE(outcome.succeeded());
        return outcome.value.value_or(QwenEngine::Snapshot {});
    }

    // Shared by the tests that build a single engine; tests that loop build a fresh FakeRuntime
    // per case so events and counts don't carry over between cases.
    FakeRuntime m_fake;
};

} // namespace

// Covers the choice of hint both by calling QwenEngine::hint directly and through a full
// generation. For example, "screenshot of a chart" gives the screenshot hint, so screenshot is
// matched before chart, and the chart purpose with an illustration category still gives the
// illustration hint.
TEST_F(TestEnginePipeline, theHintFollowsThePurposeThenTheClassification)
{
    struct Case
    {
        ImagePurpose purpose;
        QString category;
        QString hint;
    };
    const Case cases[] = {
        {ImagePurpose::automatic, QStringLiteral("Photograph"), subjectHint},
        {ImagePurpose::automatic, QStringLiteral("Software Screenshot"), screenshotHint},
        {ImagePurpose::informative, QStringLiteral("USER INTERFACE"), screenshotHint},
        {ImagePurpose::automatic, QStringLiteral("screenshot of a chart"), screenshotHint},
        {ImagePurpose::automatic, QStringLiteral("Bar chart."), chartHint},
        {ImagePurpose::chart, QStringLiteral("an Illustration"), illustrationHint},
        {ImagePurpose::informative, QStringLiteral("a painting"), subjectHint},
        {ImagePurpose::automatic, QString(), subjectHint},
        {ImagePurpose::functional, QStringLiteral("chart"), functionalHint},
        {ImagePurpose::functional, QStringLiteral("screenshot"), functionalHint},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.category.toStdString() + " for purpose " + ImagePurpose(c.purpose).rawValue().toStdString());
        // The direct call gets the lowered category while the pipeline below gets the fake's raw
        // reply, so both must pick the same hint whatever the case, e.g. "USER INTERFACE".
        EXPECT_EQ(QwenEngine::hint(DescriptionGuidance(c.purpose, false), c.category.toLower()), c.hint);

        FakeRuntime fake;
        fake.answer = [&c](const FakeReply& reply, const std::stop_token&) {
            return reply.prompt == QwenEngine::classificationPrompt ? c.category : QStringLiteral("A red bicycle.");
        };
        QwenEngine engine(fake.runtime());
        const DescriptionGuidance guidance(c.purpose, false);
        const auto outcome = generate(engine, photo, guidance);
        ASSERT_TRUE(outcome.succeeded()) << errorText(outcome);
        const std::vector<FakeReply> replies = fake.replies();
        // The classification runs also when the purpose alone decides.
        ASSERT_EQ(replies.size(), 2u);
        // The description prompt is the hint, one newline, then the guidance's own prompt for the
        // page context.
        EXPECT_EQ(replies[1].prompt, c.hint + u'\n' + guidance.prompt(context));
    }
}

// Pins both passes exactly: the order of runtime events, each prompt, instructions, parameters,
// image size and template variables, and that both passes share one decoded image.
TEST_F(TestEnginePipeline, twoPassesWithTheirPromptsLimitsSizesAndVariables)
{
    struct Case
    {
        DescriptionGuidance guidance;
        qint64 descriptionTokens;
        QString answer;
        QString expected;
    };
    const Case cases[] = {
        {DescriptionGuidance(ImagePurpose::automatic, false), 160, QStringLiteral("A red bicycle."),
            QStringLiteral("A red bicycle.")},
        {DescriptionGuidance(ImagePurpose::chart, true), 600,
            QStringLiteral(R"({"altText":"Sales rose.","explanation":"Monthly sales."})"),
            QStringLiteral(R"({"altText":"Sales rose.","explanation":"Monthly sales."})")},
        // Without the chart purpose the explanation is off, so the short limit applies.
        {DescriptionGuidance(ImagePurpose::informative, true), 160, QStringLiteral("A red bicycle."),
            QStringLiteral("A red bicycle.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guidance.purpose.rawValue().toStdString());
        FakeRuntime fake;
        fake.answer = [&c](const FakeReply& reply, const std::stop_token&) {
            return reply.prompt == QwenEngine::classificationPrompt ? QStringLiteral("photograph") : c.answer;
        };
        QwenEngine engine(fake.runtime());
        const auto outcome = generate(engine, photo, c.guidance);
        ASSERT_TRUE(outcome.succeeded()) << errorText(outcome);
        EXPECT_EQ(*outcome.value, c.expected);

        // One load per generation; "clear" sits between the two passes, so the description
        // conversation starts without the classification's exchange.
        EXPECT_EQ(fake.events(),
            (std::vector<std::string> {
                "limit 67108864", "load " + folder.toStdString(), "open", "reply", "clear", "open", "reply"}));
        const std::vector<FakeReply> replies = fake.replies();
        ASSERT_EQ(replies.size(), 2u);

        const LocalConversationOptions& classification = replies[0].options;
        EXPECT_EQ(replies[0].prompt,
            QStringLiteral("Classify the complete image: software screenshot, chart, photograph, or illustration. "
                           "Reply with just one category."));
        EXPECT_FALSE(classification.instructions.has_value());
        // Classification gets only 16 tokens, no instructions and no template variables.
        EXPECT_EQ(classification.parameters, greedy(16));
        EXPECT_EQ(classification.imageTargetSize, QSize(768, 768));
        EXPECT_TRUE(classification.templateVariables.isEmpty());

        const LocalConversationOptions& description = replies[1].options;
        EXPECT_EQ(replies[1].prompt, subjectHint + u'\n' + c.guidance.prompt(context));
        EXPECT_EQ(description.instructions, c.guidance.instructions());
        EXPECT_EQ(description.parameters, greedy(c.descriptionTokens));
        EXPECT_EQ(description.imageTargetSize, QSize(768, 768));
        // enable_thinking must reach the template as a real bool, not a string or int, which the
        // next line checks through typeId.
        EXPECT_EQ(description.templateVariables, (QVariantMap {{QStringLiteral("enable_thinking"), false}}));
        EXPECT_EQ(description.templateVariables.value(QStringLiteral("enable_thinking")).typeId(), QMetaType::Bool);

        // Both passes see the same decoded picture, straight RGBA at its own size.
        for (const FakeReply& reply : replies) {
            EXPECT_EQ(reply.image.format(), QImage::Format_RGBA8888);
            EXPECT_EQ(reply.image.size(), QSize(40, 30));
            EXPECT_EQ(reply.image.pixelColor(3, 3), QColor(200, 40, 40));
        }
        // Equal cache keys mean both passes got the same decoded QImage data, not two separate
        // decodes.
        EXPECT_EQ(replies[0].image.cacheKey(), replies[1].image.cacheKey());
    }
}

// A model ID containing "SmolVLM2" skips classification and the hint. The one pass uses the
// guidance prompt as is, a 512×512 image target, no template variables and no "clear".
TEST_F(TestEnginePipeline, aSmolVLM2ManifestRunsOnePassWithoutHint)
{
    struct Case
    {
        QString modelID;
        bool singlePass;
    };
    const Case cases[] = {
        {QStringLiteral("HuggingFaceTB/SmolVLM2-2.2B-Instruct"), true},
        {QStringLiteral("mlx-community/SmolVLM2-500M-Video-Instruct-mlx"), true},
        // The test is case-sensitive.
        {QStringLiteral("someone/smolvlm2-tiny"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modelID.toStdString());
        FakeRuntime fake;
        QwenEngine engine(fake.runtime());
        const DescriptionGuidance guidance(ImagePurpose::chart, true);
        fake.answer = [](const FakeReply& reply, const std::stop_token&) {
            return reply.prompt == QwenEngine::classificationPrompt
                ? QStringLiteral("chart")
                : QStringLiteral(R"({"altText":"Sales rose.","explanation":"Monthly."})");
        };
        const auto outcome = generate(engine, photo, guidance, c.modelID);
        ASSERT_TRUE(outcome.succeeded()) << errorText(outcome);
        const std::vector<FakeReply> replies = fake.replies();
        if (!c.singlePass) {
            EXPECT_EQ(replies.size(), 2u);
            continue;
        }
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].prompt, guidance.prompt(context));
        EXPECT_EQ(replies[0].options.instructions, guidance.instructions());
        // Chart purpose with the explanation flag here, hence the 600-token limit.
        EXPECT_EQ(replies[0].options.parameters, greedy(600));
        EXPECT_EQ(replies[0].options.imageTargetSize, QSize(512, 512));
        EXPECT_TRUE(replies[0].options.templateVariables.isEmpty());
        EXPECT_EQ(fake.count("clear"), 0);
    }
}

// Only a fully opaque image whose every channel is at least 254 counts as blank. Example: one
// pixel at 254 stays blank, one channel at 253 does not, and any transparency, even with white
// colour, sends the image to the model.
TEST_F(TestEnginePipeline, aBlankWhiteImageIsAnsweredWithoutTheModel)
{
    struct Case
    {
        const char* what;
        QByteArray image;
        bool blank;
    };
    const Case cases[] = {
        {"opaque white", png(QSize(16, 9), Qt::white), true},
        {"one pixel at 254 is still white", png(QSize(16, 9), Qt::white, {{QPoint(4, 4), QColor(254, 255, 254)}}),
            true},
        {"one channel of one pixel at 253", png(QSize(16, 9), Qt::white, {{QPoint(15, 8), QColor(255, 253, 255)}}),
            false},
        {"fully transparent", png(QSize(16, 9), QColor(255, 255, 255, 0)), false},
        {"half transparent white", png(QSize(16, 9), QColor(255, 255, 255, 128)), false},
        {"black", png(QSize(16, 9), Qt::black), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRuntime fake;
        QwenEngine engine(fake.runtime());
        const auto outcome = generate(engine, c.image);
        ASSERT_TRUE(outcome.succeeded()) << errorText(outcome);
        if (c.blank) {
            EXPECT_EQ(*outcome.value, QStringLiteral("A blank white image."));
            // A blank image returns the fixed sentence without any runtime event, so no limit or
            // load happens and no model is held afterwards.
            EXPECT_TRUE(fake.events().empty());
            EXPECT_FALSE(snapshot(engine).holdsModel);
        } else {
            EXPECT_EQ(*outcome.value, QStringLiteral("A red bicycle."));
            EXPECT_EQ(fake.count("load"), 1);
        }
    }
}

TEST_F(TestEnginePipeline, dataThatIsNoImageFailsBeforeTheModel)
{
    QwenEngine engine(m_fake.runtime());
    // Empty data, non-image bytes and a PNG cut to its first 40 bytes all fail with the same
    // preparation error.
    for (const QByteArray& data : {QByteArray(), QByteArray("not an image"), photo.left(40)}) {
        const auto outcome = generate(engine, data);
        const auto error = outcome.errorAs<PictoquillError>();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->description(), QStringLiteral("Couldn’t prepare the image for Qwen."));
    }
    // Checked after all three attempts: bad data never reaches the runtime, not even the limit or
    // load step.
    EXPECT_TRUE(m_fake.events().empty());
}

// Two generations in a row log "limit" once, then "load", and neither empties the cache, so the
// loaded model is reused between generations.
TEST_F(TestEnginePipeline, theModelIsLoadedOnceAfterTheCacheLimitAndKept)
{
    QwenEngine engine(m_fake.runtime());
    ASSERT_TRUE(generate(engine).succeeded());
    ASSERT_TRUE(generate(engine).succeeded());
    const std::vector<std::string> events = m_fake.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "limit 67108864");
    EXPECT_EQ(events[1], "load " + folder.toStdString());
    EXPECT_EQ(m_fake.count("load"), 1);
    EXPECT_EQ(m_fake.count("limit"), 1);
    EXPECT_EQ(m_fake.count("empty"), 0);
    EXPECT_TRUE(snapshot(engine).holdsModel);
}

TEST_F(TestEnginePipeline, aFailedLoadPassesItsErrorAndTheNextGenerationLoadsAgain)
{
    // The runtime's own exception is passed out unchanged, type and message alike, rather than
    // wrapped in a PictoquillError.
    m_fake.failLoad = [] { throw std::runtime_error("The model file model.safetensors is damaged."); };
    QwenEngine engine(m_fake.runtime());
    const auto failed = generate(engine);
    const auto error = failed.errorAs<std::runtime_error>();
    ASSERT_TRUE(error.has_value());
    EXPECT_STREQ(error->what(), "The model file model.safetensors is damaged.");
    EXPECT_FALSE(snapshot(engine).holdsModel);

    m_fake.failLoad = nullptr;
    ASSERT_TRUE(generate(engine).succeeded());
    // A failed load leaves no model, so the next generation repeats both the limit and the load.
    EXPECT_EQ(m_fake.count("limit"), 2);
    EXPECT_EQ(m_fake.count("load"), 2);
}

TEST_F(TestEnginePipeline, cleaningAndParsingErrorsReachTheCaller)
{
    m_fake.answer = [](const FakeReply& reply, const std::stop_token&) {
        // The description opens a think block it never closes, which the output cleaning rejects
        // as unfinished.
        return reply.prompt == QwenEngine::classificationPrompt ? QStringLiteral("photo")
                                                                : QStringLiteral("<think>Let me look");
    };
    QwenEngine engine(m_fake.runtime());
    const auto outcome = generate(engine);
    const auto error = outcome.errorAs<PictoquillError>();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->description(), QStringLiteral("Qwen couldn’t finish its description. Try regenerating."));
    // The model stays loaded for the next attempt.
    EXPECT_TRUE(snapshot(engine).holdsModel);
}

// Unloading an idle loaded engine drops the model, empties the cache once and leaves
// unloadRequested set until the next generation clears it.
TEST_F(TestEnginePipeline, unloadWithAModelDropsItAndEmptiesTheCache)
{
    QwenEngine engine(m_fake.runtime());
    ASSERT_TRUE(generate(engine).succeeded());
    ASSERT_TRUE(runTask(engine.unload()).succeeded());
    const QwenEngine::Snapshot after = snapshot(engine);
    EXPECT_FALSE(after.holdsModel);
    EXPECT_TRUE(after.unloadRequested);
    EXPECT_EQ(m_fake.count("empty"), 1);

    // The next generation clears the flag and loads again.
    ASSERT_TRUE(generate(engine).succeeded());
    EXPECT_EQ(m_fake.count("load"), 2);
    EXPECT_FALSE(snapshot(engine).unloadRequested);
    EXPECT_TRUE(snapshot(engine).holdsModel);
}

// Unloading while the description is blocked in the runtime still finishes at once. The running
// generation completes or fails on its own, and the cache is emptied again when it ends, giving
// two "empty" events in total.
TEST_F(TestEnginePipeline, unloadDuringAGenerationLetsItFinishAndDropsTheModelAtItsEnd)
{
    struct Case
    {
        const char* what;
        bool failAfterUnload;
    };
    for (const Case c : {Case {"the generation succeeds", false}, Case {"the generation fails", true}}) {
        SCOPED_TRACE(c.what);
        FakeRuntime fake;
        Gate gate;
        fake.answer = [&gate, &c](const FakeReply& reply, const std::stop_token& stop) {
            if (reply.prompt == QwenEngine::classificationPrompt)
                return QStringLiteral("photograph");
            gate.pass(stop);
            if (c.failAfterUnload)
                throw std::runtime_error("The model ran out of memory.");
            return QStringLiteral("A red bicycle.");
        };
        QwenEngine engine(fake.runtime());

        std::optional<TaskOutcome<QString>> running;
        // The outcome is recorded into `running` when the task ends; `task` keeps the generation
        // alive while the test goes on.
        auto task = record(engine.generate(folder, qwenID, photo, context, {}), running);
        // Waiting until the gate holds one caller means the classification is done and the
        // description pass is inside the runtime.
        ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 1; }));

        // The engine answers while the runtime is busy with the description.
        ASSERT_TRUE(runTask(engine.unload()).succeeded());
        const QwenEngine::Snapshot during = snapshot(engine);
        EXPECT_FALSE(during.holdsModel);
        EXPECT_TRUE(during.unloadRequested);
        EXPECT_EQ(fake.count("empty"), 1);

        gate.open();
        ASSERT_TRUE(waitUntil([&] { return running.has_value(); }));
        EXPECT_EQ(running->succeeded(), !c.failAfterUnload);
        EXPECT_FALSE(snapshot(engine).holdsModel);
        // The second "empty" comes from the end of the interrupted generation, in both the success
        // and the failure case.
        EXPECT_EQ(fake.count("empty"), 2);

        // Replaces the answer so the next generation runs without the gate and proves the model
        // loads again.
        fake.answer = [](const FakeReply&, const std::stop_token&) { return QStringLiteral("A cat."); };
        ASSERT_TRUE(generate(engine).succeeded());
        EXPECT_EQ(fake.count("load"), 2);
        EXPECT_TRUE(snapshot(engine).holdsModel);
    }
}

// Each case requests the stop at one point and checks that the outcome is a CancellationError and
// exactly which runtime events ran before the engine stopped.
TEST_F(TestEnginePipeline, cancellationEndsTheGenerationAtEachStep)
{
    struct Case
    {
        const char* what;
        // Requests the stop from inside the runtime at one point of the run.
        std::function<void(std::stop_source&, FakeRuntime&)> arrange;
        std::vector<std::string> events;
    };
    const std::vector<std::string> loaded {"limit 67108864", "load " + folder.toStdString()};
    // Builds the expected events as the limit and load prefix followed by the given pass events.
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = loaded;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const Case cases[] = {
        {"while loading",
            [](std::stop_source& source, FakeRuntime& fake) { fake.failLoad = [&source] { source.request_stop(); }; },
            loaded},
        {"inside the classification, which honours it",
            [](std::stop_source& source, FakeRuntime& fake) {
                // The runtime sees the same stop through its token and ends the pass by throwing
                // CancellationError itself.
                fake.answer = [&source](const FakeReply&, const std::stop_token& stop) -> QString {
                    source.request_stop();
                    EXPECT_TRUE(stop.stop_requested());
                    throw CancellationError();
                };
            },
            with({"open", "reply"})},
        {"after the classification",
            [](std::stop_source& source, FakeRuntime& fake) {
                // The classification returns normally; the "clear" still runs before the engine
                // checks the stop, so no second "open" follows.
                fake.answer = [&source](const FakeReply&, const std::stop_token&) {
                    source.request_stop();
                    return QStringLiteral("photograph");
                };
            },
            with({"open", "reply", "clear"})},
        {"after the description",
            [](std::stop_source& source, FakeRuntime& fake) {
                // Both passes run to the end, yet the engine checks once more after the
                // description and reports cancellation instead of the answer.
                fake.answer = [&source](const FakeReply& reply, const std::stop_token&) {
                    if (reply.prompt != QwenEngine::classificationPrompt)
                        source.request_stop();
                    return QStringLiteral("photograph");
                };
            },
            with({"open", "reply", "clear", "open", "reply"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRuntime fake;
        std::stop_source source;
        c.arrange(source, fake);
        QwenEngine engine(fake.runtime());
        const auto outcome = generate(engine, photo, {}, qwenID, source.get_token());
        EXPECT_TRUE(outcome.errorAs<CancellationError>().has_value());
        EXPECT_EQ(fake.events(), c.events);
    }

    // Already cancelled when it starts: the model is still loaded, and no pass runs.
    FakeRuntime fake;
    QwenEngine engine(fake.runtime());
    std::stop_source source;
    // Requested before the call: the load still happens, as the expected events show, but no pass
    // opens.
    source.request_stop();
    EXPECT_TRUE(generate(engine, photo, {}, qwenID, source.get_token()).errorAs<CancellationError>().has_value());
    EXPECT_EQ(fake.events(), loaded);
}

// The runtime's answer runs on the engine's runtime thread, which is neither the test's thread nor
// the thread reported by engine.thread().
TEST_F(TestEnginePipeline, theEnginesStepsRunOffTheCallersThread)
{
    std::atomic<QThread*> runtimeThread = nullptr;
    m_fake.answer = [&runtimeThread](const FakeReply&, const std::stop_token&) {
        runtimeThread = QThread::currentThread();
        return QStringLiteral("A red bicycle.");
    };
    QwenEngine engine(m_fake.runtime());
    ASSERT_TRUE(generate(engine).succeeded());
    EXPECT_EQ(runtimeThread.load(), engine.runtimeThread());
    EXPECT_NE(engine.runtimeThread(), QThread::currentThread());
    EXPECT_NE(engine.runtimeThread(), engine.thread());
}

// Destroying the engine while a pass is blocked at the gate ends the recorded generation with a
// CancellationError. The gate was given the pass's stop token, so the stop reaches the runtime.
TEST_F(TestEnginePipeline, anEngineDestroyedDuringAGenerationStopsIt)
{
    Gate gate;
    m_fake.answer = [&gate](const FakeReply&, const std::stop_token& stop) -> QString {
        gate.pass(stop);
        return QStringLiteral("photograph");
    };
    auto engine = std::make_unique<QwenEngine>(m_fake.runtime());
    std::optional<TaskOutcome<QString>> running;
    auto task = record(engine->generate(folder, qwenID, photo, context, {}), running);
    ASSERT_TRUE(waitUntil([&] { return gate.waiting() == 1; }));
    engine.reset();
    ASSERT_TRUE(waitUntil([&] { return running.has_value(); }));
    EXPECT_TRUE(running->errorAs<CancellationError>().has_value());
}

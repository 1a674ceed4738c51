#include "AppModelHarness.h"

#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

namespace {

ImageDescription plain(const char* text)
{
    return {QString::fromUtf8(text), {}, false};
}

} // namespace

TEST(TestAppModel, loadThenGenerateIsObservedAsBusyTrueFalseTrue)
{
    AppModelHarness h;
    QList<bool> busy;
    QObject::connect(h.model.get(), &AppModel::busyChanged, h.model.get(), [&] { busy.append(h.model->busy()); });
    h.loadAndAwaitCall();
    EXPECT_EQ(busy, (QList<bool> {true, false, true}));
    EXPECT_FALSE(h.model->image().isNull());
    EXPECT_EQ(h.model->filename(), QStringLiteral("photo.png"));
    EXPECT_EQ(h.cloud.calls[0].key, QStringLiteral("sk-test"));
    EXPECT_EQ(h.cloud.calls[0].model, QStringLiteral("gpt-6-luna"));

    h.cloud.succeed(0, plain("A blue square."));
    ASSERT_TRUE(waitUntil([&] { return !h.model->busy(); }));
    EXPECT_EQ(h.model->altText(), QStringLiteral("A blue square."));
    EXPECT_TRUE(h.model->hasDescription());
    EXPECT_FALSE(h.model->review().has_value());
    EXPECT_TRUE(h.clipboard.isEmpty()) << "a window load copies nothing";
}

TEST(TestAppModel, aFailedPreparationSaysWhy)
{
    AppModelHarness h;
    h.model->load(QByteArray("just some text"), QStringLiteral("notes.txt"));
    ASSERT_TRUE(waitUntil([&] { return !h.model->busy(); }));
    EXPECT_EQ(h.model->error(),
        QStringLiteral("Couldn\u2019t open this image. That file couldn\u2019t be read as an image. Try a JPEG, "
                       "PNG, HEIC, WebP, GIF, or TIFF."));
    EXPECT_EQ(h.model->filename(), QStringLiteral("notes.txt"));
    EXPECT_TRUE(h.model->image().isNull());
    EXPECT_FALSE(h.model->needsSettings());
    EXPECT_TRUE(h.cloud.calls.isEmpty());
}

TEST(TestAppModel, onlyTheCurrentOperationsResultIsApplied)
{
    AppModelHarness h;
    h.loadAndAwaitCall();
    h.model->generate(); // pressing Generate again cancels the first
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 2; }));
    h.cloud.succeed(1, plain("Second."));
    h.cloud.succeed(0, plain("First, late."));
    ASSERT_TRUE(waitUntil([&] { return !h.model->busy(); }));
    EXPECT_TRUE(waitUntil([&] { return h.cloud.calls[0].cancelled(); }));
    EXPECT_EQ(h.model->altText(), QStringLiteral("Second."));

    // After cancel(), neither a late result nor a late failure changes anything.
    h.model->generate();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 3; }));
    h.model->cancel();
    EXPECT_FALSE(h.model->busy());
    h.cloud.fail(2, PictoquillError(QStringLiteral("late failure")));
    QCoreApplication::processEvents();
    EXPECT_FALSE(h.model->error().has_value());
    EXPECT_EQ(h.model->altText(), QStringLiteral("Second."));
}

TEST(TestAppModel, generateWithoutAPreparedImageChangesNothing)
{
    AppModelHarness h;
    QSignalSpy errors(h.model.get(), &AppModel::errorChanged);
    h.model->generate();
    EXPECT_EQ(errors.count(), 0);
    EXPECT_TRUE(h.cloud.calls.isEmpty());

    // While a load is still preparing, generate() leaves it alone.
    h.model->load(makePng(), QStringLiteral("a.png"));
    h.model->generate();
    EXPECT_TRUE(h.model->busy());
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
}

TEST(TestAppModel, regenerationIsReviewedWhenSomethingIsShown)
{
    AppModelHarness h;
    h.showDescription(QStringLiteral("Old text."));
    h.model->generate();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 2; }));
    h.cloud.succeed(1, plain("New text."));
    ASSERT_TRUE(waitUntil([&] { return h.model->review().has_value(); }));
    EXPECT_EQ(h.model->altText(), QStringLiteral("Old text."));
    EXPECT_EQ(h.model->review()->current, plain("Old text."));
    EXPECT_EQ(h.model->review()->candidate, plain("New text."));

    h.model->applyCandidate();
    EXPECT_EQ(h.model->altText(), QStringLiteral("New text."));
    EXPECT_EQ(h.model->undoDescription(), plain("Old text."));
    EXPECT_FALSE(h.model->review().has_value());
    h.model->undoReplacement();
    EXPECT_EQ(h.model->altText(), QStringLiteral("Old text."));
    EXPECT_FALSE(h.model->undoDescription().has_value());

    // Typing after an apply takes the undo away.
    h.model->generate();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 3; }));
    h.cloud.succeed(2, plain("Old text."));
    ASSERT_TRUE(waitUntil([&] { return h.model->review().has_value(); }));
    h.model->applyCandidate();
    EXPECT_EQ(h.model->undoDescription(), plain("Old text.")) << "kept even when the texts are equal";
    h.model->setAltText(QStringLiteral("Old text.!"));
    EXPECT_FALSE(h.model->undoDescription().has_value());
}

TEST(TestAppModel, typedTextAloneAlsoLeadsToReview)
{
    AppModelHarness h;
    h.loadAndAwaitCall();
    h.model->setAltText(QStringLiteral("typed"));
    h.cloud.succeed(0, plain("Generated."));
    ASSERT_TRUE(waitUntil([&] { return !h.model->busy(); }));
    // The first generation had decided to replace before anything was typed.
    EXPECT_EQ(h.model->altText(), QStringLiteral("Generated."));

    h.model->setAltText(QStringLiteral("typed"));
    h.model->generate();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 2; }));
    h.cloud.succeed(1, plain("Again."));
    ASSERT_TRUE(waitUntil([&] { return h.model->review().has_value(); }));
    EXPECT_EQ(h.model->altText(), QStringLiteral("typed"));

    // Apply while busy does nothing and keeps the review open.
    h.model->generate();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 3; }));
    EXPECT_FALSE(h.model->review().has_value()) << "a new generation closes the review";
}

TEST(TestAppModel, failuresBecomeSentences)
{
    struct Case
    {
        const char* name;
        std::function<void(AppModelHarness&)> arrange;
        std::function<void(ScriptedCloud&)> answer; // empty: generation stops before asking
        QString error;
        bool needsSettings;
    };
    const Case cases[] = {
        {"no key", [](AppModelHarness& h) { h.keys.clear(); }, {},
            QStringLiteral("Add your OpenAI API key in Settings, or choose On this computer and download Qwen."), true},
        {"keychain fails",
            [](AppModelHarness& h) {
                h.keyFailure = QStringLiteral("Your keyring is locked. Unlock it and try again.");
            },
            {}, QStringLiteral("Your keyring is locked. Unlock it and try again."), true},
        {"local model missing",
            [](AppModelHarness& h) { h.settings.save(Provider::localQwen, QStringLiteral("x"), std::nullopt); }, {},
            QStringLiteral("Download Qwen once in Settings, then your image is ready to go."), true},
        {"timed out", {},
            [](ScriptedCloud& c) { c.fail(0, TransportError(TransportError::Kind::TimedOut, QStringLiteral("t"))); },
            QStringLiteral("Generation took too long. Try again."), false},
        {"unreachable", {},
            [](ScriptedCloud& c) { c.fail(0, TransportError(TransportError::Kind::Other, QStringLiteral("x"))); },
            QStringLiteral("Couldn\u2019t reach OpenAI. Check your connection and try again."), false},
        {"transfer cancelled elsewhere", {}, [](ScriptedCloud& c) { c.fail(0, CancellationError()); },
            QStringLiteral("Couldn\u2019t reach OpenAI. Check your connection and try again."), false},
        {"provider sentence", {},
            [](ScriptedCloud& c) { c.fail(0, PictoquillError(QStringLiteral("OpenAI rejected the API key."))); },
            QStringLiteral("OpenAI rejected the API key."), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppModelHarness h;
        if (c.arrange)
            c.arrange(h);
        h.model->load(makePng(), QStringLiteral("a.png"));
        if (c.answer) {
            ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 1; }));
            c.answer(h.cloud);
        }
        ASSERT_TRUE(waitUntil([&] { return h.model->error().has_value(); }));
        EXPECT_EQ(h.model->error(), c.error);
        EXPECT_EQ(h.model->needsSettings(), c.needsSettings);
        EXPECT_FALSE(h.model->busy());
    }
}

TEST(TestAppModel, onDeviceGenerationNeedsNoKey)
{
    AppModelHarness h(false);
    h.localReady = true;
    h.settings.save(Provider::localQwen, QStringLiteral("ignored"), std::nullopt);
    h.model->setContext(QStringLiteral("  Shop  "));
    h.model->load(makePng(), QStringLiteral("a.png"));
    ASSERT_TRUE(waitUntil([&] { return h.model->hasDescription(); }));
    EXPECT_EQ(h.model->altText(), QStringLiteral("Described on this computer."));
    EXPECT_EQ(h.localPrompts, QStringList {QStringLiteral("  Shop  ")}) << "the context goes as typed";
}

TEST(TestAppModel, savingSettingsCancelsAndRegeneratesOnlyWhenNothingIsShown)
{
    AppModelHarness h;
    h.loadAndAwaitCall();
    h.settings.save(Provider::anthropic, QStringLiteral("claude-haiku-5-5"), QStringLiteral("sk-ant-x"));
    // The running generation was cancelled; the image has no description, so it generates again.
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return h.cloud.calls[0].cancelled(); }));
    EXPECT_EQ(h.cloud.calls[1].provider, Provider(Provider::anthropic));
    EXPECT_EQ(h.cloud.calls[1].key, QStringLiteral("sk-ant-x"));
    EXPECT_EQ(h.unloads, 1);
    h.cloud.succeed(1, plain("Shown."));
    ASSERT_TRUE(waitUntil([&] { return h.model->hasDescription(); }));

    h.settings.save(Provider::openAI, QStringLiteral("gpt-4o-mini"), std::nullopt);
    QCoreApplication::processEvents();
    EXPECT_EQ(h.cloud.calls.size(), 2) << "a shown description is not regenerated";

    // A save while the image is still being prepared abandons the load.
    h.model->load(makePng(), QStringLiteral("abandoned.png"));
    h.settings.save(Provider::openAI, QStringLiteral("gpt-4o-mini"), std::nullopt);
    EXPECT_FALSE(h.model->busy());
    // Give the abandoned preparation time to finish; its result must be dropped.
    QTest::qWait(200);
    EXPECT_TRUE(h.model->image().isNull());
    EXPECT_EQ(h.model->filename(), QStringLiteral("abandoned.png"));
    EXPECT_EQ(h.cloud.calls.size(), 2);
}

TEST(TestAppModel, decorativeChoiceAndItsUndo)
{
    AppModelHarness h;
    // Before any description there is nothing to restore.
    h.loadAndAwaitCall();
    h.model->useDecorativeAltText();
    EXPECT_TRUE(h.model->isDecorative());
    EXPECT_EQ(h.model->purpose(), ImagePurpose(ImagePurpose::decorative));
    EXPECT_FALSE(h.model->undoDescription().has_value());
    EXPECT_TRUE(h.model->copyToClipboard());
    EXPECT_EQ(h.clipboard.last(), QStringLiteral("alt=\"\""));
    EXPECT_EQ(h.clipboard.last().size(), 6);

    // Typing ends the decorative state; erasing the text brings it back.
    h.model->setAltText(QStringLiteral("x"));
    EXPECT_FALSE(h.model->isDecorative());
    h.model->setAltText(QString());
    EXPECT_TRUE(h.model->isDecorative());

    AppModelHarness g;
    g.showDescription(QStringLiteral("A chart."));
    g.model->useDecorativeAltText();
    EXPECT_EQ(g.model->undoDescription(), plain("A chart."));
    g.model->undoReplacement();
    EXPECT_EQ(g.model->altText(), QStringLiteral("A chart."));
    EXPECT_EQ(g.model->purpose(), ImagePurpose(ImagePurpose::automatic));

    // A new load turns the decorative purpose back to automatic; other choices survive.
    g.model->setPurpose(ImagePurpose::decorative);
    g.model->setIncludeExplanation(true);
    g.model->load(makePng(), QStringLiteral("b.png"));
    EXPECT_EQ(g.model->purpose(), ImagePurpose(ImagePurpose::automatic));
    EXPECT_TRUE(g.model->includeExplanation());
}

TEST(TestAppModel, copying)
{
    AppModelHarness h;
    EXPECT_FALSE(h.model->copyToClipboard());
    h.showDescription(QStringLiteral("  spaced  "));
    EXPECT_TRUE(h.model->copyToClipboard());
    EXPECT_EQ(h.clipboard.last(), QStringLiteral("  spaced  "));
    EXPECT_TRUE(h.model->copied());

    h.model->setAltText(QStringLiteral("   "));
    EXPECT_FALSE(h.model->copied());
    EXPECT_FALSE(h.model->copyToClipboard());
    EXPECT_FALSE(h.model->error().has_value()) << "blank text is refused without a sentence";

    h.model->setAltText(QStringLiteral("text"));
    h.clipboardWorks = false;
    EXPECT_FALSE(h.model->copyToClipboard());
    EXPECT_EQ(h.model->error(), QStringLiteral("Couldn\u2019t copy alt text. Try Copy alt text again."));

    h.model->setExplanation(QStringLiteral("Details."));
    h.model->copyExplanation();
    EXPECT_EQ(h.model->error(), QStringLiteral("Couldn\u2019t copy the explanation. Try again."));
    h.clipboardWorks = true;
    h.model->copyExplanation();
    EXPECT_TRUE(h.model->explanationCopied());
    EXPECT_TRUE(h.model->copyToClipboard());
    EXPECT_FALSE(h.model->explanationCopied());

    // The copied mark clears itself.
    EXPECT_TRUE(h.model->copied());
    EXPECT_TRUE(waitUntil([&] { return !h.model->copied(); }, 5s));
}

TEST(TestAppModel, clearKeepsContextAndExplanationSwitch)
{
    AppModelHarness h;
    h.model->setContext(QStringLiteral("Product page"));
    h.model->setIncludeExplanation(true);
    h.model->setPurpose(ImagePurpose::chart);
    h.showDescription();
    h.model->clear();
    EXPECT_TRUE(h.model->altText().isEmpty());
    EXPECT_TRUE(h.model->image().isNull());
    EXPECT_TRUE(h.model->filename().isEmpty());
    EXPECT_FALSE(h.model->hasDescription());
    EXPECT_EQ(h.model->context(), QStringLiteral("Product page"));
    EXPECT_TRUE(h.model->includeExplanation());
    EXPECT_EQ(h.model->purpose(), ImagePurpose(ImagePurpose::chart));
    h.model->generate();
    EXPECT_EQ(h.cloud.calls.size(), 1) << "nothing is left to generate for";
}

TEST(TestAppModel, chartGuidanceOnlyWithTheChartPurpose)
{
    AppModelHarness h;
    h.model->setIncludeExplanation(true);
    h.loadAndAwaitCall();
    EXPECT_FALSE(h.cloud.calls[0].guidance.includeExplanation);
    h.model->setPurpose(ImagePurpose::chart);
    h.model->generate();
    ASSERT_TRUE(waitUntil([&] { return h.cloud.calls.size() == 2; }));
    EXPECT_TRUE(h.cloud.calls[1].guidance.includeExplanation);
    EXPECT_EQ(h.cloud.calls[1].guidance.purpose, ImagePurpose(ImagePurpose::chart));
}

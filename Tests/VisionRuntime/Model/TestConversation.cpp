#include "ModelTestSupport.h"

#include "Kernels/Attention.h"
#include "ModelTokenizer.h"
#include "Qwen3VL/Conversation.h"
#include "RuntimeError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace vr;

namespace {

std::vector<std::int32_t> ids(const char* name)
{
    const std::vector<std::int64_t> values = model_test::load(name).integers;
    return {values.begin(), values.end()};
}

// The engine's settings: greedy, no penalties, prefill in steps of 512.
GenerationParameters greedy(std::int64_t maxTokens)
{
    GenerationParameters parameters;
    parameters.maxTokens = maxTokens;
    parameters.temperature = 0;
    parameters.topP = 1;
    parameters.topK = 0;
    parameters.minP = 0;
    parameters.prefillStepSize = 512;
    return parameters;
}

ConversationOptions describer(std::int64_t maxTokens)
{
    ConversationOptions options;
    options.instructions = "You are a careful describer.";
    options.parameters = greedy(maxTokens);
    options.imageTargetSize = ImageSize {768, 768};
    return options;
}

class ConversationTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (!std::filesystem::exists(model_test::tinyModel() / "model.safetensors"))
            return;
        LibraryTokenizerLoader loader;
        s_model = ModelContainer::load(model_test::tinyModel(), loader, {4, Precision::Exact});
        s_image = model_test::decodePng(model_test::reference() / "input.png");
    }
    static void TearDownTestSuite() { s_model.reset(); }

    static std::shared_ptr<ModelContainer> s_model;
    static RgbaImage s_image;
};
std::shared_ptr<ModelContainer> ConversationTest::s_model;
RgbaImage ConversationTest::s_image;

} // namespace

TEST_F(ConversationTest, ImagePromptRepliesWithTheReferenceTokens)
{
    SKIP_WITHOUT_FIXTURES();
    Conversation conversation(s_model, describer(24));
    std::string streamed;
    const std::string reply
        = conversation.reply("Describe this image.", &s_image, {}, [&](std::string_view piece) { streamed += piece; });
    EXPECT_EQ(conversation.lastPromptTokens(), ids("input_ids"));
    EXPECT_EQ(conversation.lastGeneratedTokens(), ids("greedy_ids"));
    EXPECT_EQ(reply, s_model->tokenizer().decode(ids("greedy_ids"), false));
    EXPECT_EQ(streamed, reply);
    EXPECT_EQ(conversation.lastStatistics().generatedTokens, 24);
}

TEST_F(ConversationTest, TextPromptRepliesWithTheReferenceTokens)
{
    SKIP_WITHOUT_FIXTURES();
    ConversationOptions options = describer(16);
    options.parameters.prefillStepSize = 5; // several prefill steps
    Conversation conversation(s_model, options);
    conversation.reply("Write one short sentence about the sea.", nullptr);
    EXPECT_EQ(conversation.lastPromptTokens(), ids("text_input_ids"));
    EXPECT_EQ(conversation.lastGeneratedTokens(), ids("text_greedy_ids"));
}

TEST_F(ConversationTest, TokenTimesLeaveOutTheTextCallback)
{
    SKIP_WITHOUT_FIXTURES();
    Conversation conversation(s_model, describer(16));
    int pieces = 0;
    conversation.reply("Write one short sentence about the sea.", nullptr, {}, [&](std::string_view) {
        ++pieces;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    const ReplyStatistics& statistics = conversation.lastStatistics();
    // A forward pass for every token but the last, which reached the limit.
    ASSERT_EQ(statistics.tokenSeconds.size(), 15u);
    double total = 0;
    for (const double seconds : statistics.tokenSeconds) {
        EXPECT_GT(seconds, 0);
        total += seconds;
    }
    ASSERT_GT(pieces, 0);
    EXPECT_LE(total + pieces * 0.02, statistics.decodeSeconds);
}

TEST_F(ConversationTest, ASecondConversationReusesTheImageFeatures)
{
    SKIP_WITHOUT_FIXTURES();
    ConversationOptions options;
    options.parameters = greedy(4);
    options.imageTargetSize = ImageSize {768, 768};
    Conversation first(s_model, options);
    first.reply("Classify the image.", &s_image);
    first.clear();
    EXPECT_TRUE(first.state().tokens.empty());
    EXPECT_EQ(first.state().cache.length(0), 0);
    EXPECT_TRUE(first.state().history.empty());

    Conversation second(s_model, describer(24));
    second.reply("Describe this image.", &s_image);
    EXPECT_TRUE(second.lastStatistics().imageReused);
    EXPECT_EQ(second.lastGeneratedTokens(), ids("greedy_ids"));

    // Another target size is another input to the tower.
    ConversationOptions smaller = options;
    smaller.imageTargetSize = ImageSize {64, 64};
    Conversation third(s_model, smaller);
    third.reply("Classify the image.", &s_image);
    EXPECT_FALSE(third.lastStatistics().imageReused);
}

TEST_F(ConversationTest, AFollowUpReusesTheCachedPrefix)
{
    SKIP_WITHOUT_FIXTURES();
    Conversation conversation(s_model, describer(6));
    conversation.reply("Describe this image.", &s_image);
    const std::int64_t firstPrompt = conversation.lastStatistics().promptTokens;
    conversation.reply("Shorter, please.", nullptr);
    const ReplyStatistics& statistics = conversation.lastStatistics();
    EXPECT_GT(statistics.promptTokens, firstPrompt);
    EXPECT_LT(statistics.prefilledTokens, statistics.promptTokens - firstPrompt + 8);
    EXPECT_EQ(conversation.state().history.size(), 4u);
    EXPECT_EQ(conversation.state().images.size(), 1u);
}

TEST_F(ConversationTest, TemplateVariablesReachTheChatTemplate)
{
    SKIP_WITHOUT_FIXTURES();
    ConversationOptions options = describer(1);
    options.templateVariables = {{"add_vision_id", true}};
    Conversation conversation(s_model, options);
    conversation.reply("Describe this image.", &s_image);
    // "Picture 1: " comes before the image.
    const std::vector<std::int32_t> plain = ids("input_ids");
    EXPECT_GT(conversation.lastPromptTokens().size(), plain.size());
}

TEST_F(ConversationTest, CancellationEndsWithinOneToken)
{
    SKIP_WITHOUT_FIXTURES();
    {
        std::stop_source source;
        source.request_stop();
        Conversation conversation(s_model, describer(24));
        EXPECT_THROW(conversation.reply("Describe this image.", &s_image, source.get_token()), GenerationCancelled);
        EXPECT_TRUE(conversation.lastGeneratedTokens().empty());
    }
    {
        std::stop_source source;
        Conversation conversation(s_model, describer(24));
        int pieces = 0;
        EXPECT_THROW(conversation.reply("Describe this image.", &s_image, source.get_token(),
                         [&](std::string_view) {
                             if (++pieces == 3)
                                 source.request_stop();
                         }),
            GenerationCancelled);
        // The token that asked to stop is the last one produced.
        const std::size_t produced = conversation.lastGeneratedTokens().size();
        EXPECT_GE(produced, 3u);
        EXPECT_LE(produced, 4u);
        // The conversation stays usable.
        conversation.clear();
        std::stop_source fresh;
        conversation.reply("Describe this image.", &s_image, fresh.get_token());
        EXPECT_EQ(conversation.lastGeneratedTokens(), ids("greedy_ids"));
    }
}

TEST_F(ConversationTest, UnsupportedSettingsAreRefused)
{
    SKIP_WITHOUT_FIXTURES();
    ConversationOptions options = describer(4);
    options.parameters.kvBits = 4;
    EXPECT_THROW(Conversation(s_model, options), RuntimeError);
    options = describer(4);
    options.parameters.prefillStepSize = 0;
    EXPECT_THROW(Conversation(s_model, options), RuntimeError);
    options = describer(4);
    options.imageTargetSize = ImageSize {0, 768};
    EXPECT_THROW(Conversation(s_model, options), RuntimeError);
}

TEST(ModelContainer, AnotherArchitectureFailsWithItsModelType)
{
    const std::filesystem::path folder
        = std::filesystem::temp_directory_path() / ("qwen-other-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json") << R"({"model_type": "smolvlm", "text_config": {}})";
    LibraryTokenizerLoader loader;
    try {
        ModelContainer::load(folder, loader);
        ADD_FAILURE() << "a SmolVLM folder was loaded";
    } catch (const RuntimeError& error) {
        EXPECT_NE(std::string(error.what()).find("\u201csmolvlm\u201d"), std::string::npos) << error.what();
    }
    std::filesystem::remove_all(folder);
    EXPECT_THROW(ModelContainer::load(folder, loader), ModelFileError);
}

// A reply must not depend on how many threads compute it: the engine's pool follows the idle
// processors, and a long greedy reply turns the least rounding difference into other words.
TEST(ConversationThreads, ALongReplyIsTheSameOnAnyNumberOfThreads)
{
    SKIP_WITHOUT_FIXTURES();
    LibraryTokenizerLoader loader;
    const RgbaImage image = model_test::decodePng(model_test::reference() / "input.png");
    std::vector<std::int32_t> first;
    for (const unsigned threads : {2u, 5u}) {
        const auto model = ModelContainer::load(model_test::tinyModel(), loader, {threads, Precision::Fast});
        Conversation conversation(model, describer(160));
        conversation.reply("Describe this image.", &image);
        if (first.empty())
            first = conversation.lastGeneratedTokens();
        else
            EXPECT_EQ(conversation.lastGeneratedTokens(), first) << threads << " threads";
    }
}

// The engine opens a conversation for each pass: a later one continues the cache of an ended one
// that began the same way (the instructions; for the same picture, its image too), and replies
// exactly as it would have on a model of its own: its prefill steps end where a whole prompt's
// would, and a step that would be shorter than attention's fused tiles take starts earlier. Steps
// of 48 tokens put those edges inside the tiny model's prompts.
TEST(ConversationReuse, ANewConversationContinuesAKeptCache)
{
    SKIP_WITHOUT_FIXTURES();
    LibraryTokenizerLoader loader;
    const RgbaImage image = model_test::decodePng(model_test::reference() / "input.png");
    RgbaImage other = image;
    std::reverse(other.pixels.begin(), other.pixels.end());
    const std::string instructions = "You write alt text for images on web pages. Describe what matters to a reader "
                                     "who cannot see the image, in one or two plain sentences, and never guess names.";
    const auto options = [](std::optional<std::string> system) {
        ConversationOptions options;
        options.instructions = std::move(system);
        options.parameters = greedy(12);
        options.parameters.prefillStepSize = 48;
        options.imageTargetSize = ImageSize {768, 768};
        return options;
    };
    // Prefilled tokens when `shared` could be reused: fewer than a short step's more.
    const auto expectPrefilled = [](std::int64_t prefilled, std::int64_t prompt, std::int64_t shared) {
        EXPECT_GE(prefilled, prompt - shared);
        EXPECT_LT(prefilled, prompt - shared + kFusedAttentionQueries);
    };
    const auto shared = [](const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
        return std::int64_t(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    };
    for (const Precision precision : {Precision::Exact, Precision::Fast}) {
        SCOPED_TRACE(precision == Precision::Exact ? "exact" : "fast");
        const auto alone = [&](std::optional<std::string> system, const char* prompt, const RgbaImage& picture) {
            const auto model = ModelContainer::load(model_test::tinyModel(), loader, {4, precision});
            Conversation conversation(model, options(std::move(system)));
            conversation.reply(prompt, &picture);
            return conversation.lastGeneratedTokens();
        };
        const auto model = ModelContainer::load(model_test::tinyModel(), loader, {4, precision});
        struct Turn
        {
            std::vector<std::int32_t> prompt;
            std::vector<std::int32_t> generated;
            std::int64_t prefilled;
        };
        const auto turn = [&](std::optional<std::string> system, const char* prompt, const RgbaImage& picture) {
            Conversation conversation(model, options(std::move(system)));
            conversation.reply(prompt, &picture);
            return Turn {conversation.lastPromptTokens(), conversation.lastGeneratedTokens(),
                conversation.lastStatistics().prefilledTokens};
        };

        const Turn description = turn(instructions, "Describe this image.", image);
        EXPECT_EQ(description.prefilled, std::int64_t(description.prompt.size()));
        // The template's first few tokens alone are not taken: the description stays kept.
        const Turn classification = turn(std::nullopt, "Classify the image.", image);
        EXPECT_EQ(classification.prefilled, std::int64_t(classification.prompt.size()));

        // The picture again (the page context changed, say): its image is shared too.
        const Turn again = turn(instructions, "What is the setting?", image);
        const std::int64_t both = shared(again.prompt, description.prompt);
        expectPrefilled(again.prefilled, std::int64_t(again.prompt.size()), both);
        // The same classification again prefills its last tokens only.
        const Turn repeated = turn(std::nullopt, "Classify the image.", image);
        // (the last always runs, for its logits)
        expectPrefilled(
            repeated.prefilled, std::int64_t(repeated.prompt.size()), std::int64_t(repeated.prompt.size()) - 1);

        // Another picture: only the instructions are shared, though its placeholders are the
        // same ids.
        const Turn next = turn(instructions, "What is the setting?", other);
        const auto imageToken = std::int32_t(model->hyperparameters().model.imageTokenId);
        const auto text = std::find(next.prompt.begin(), next.prompt.end(), imageToken) - next.prompt.begin();
        ASSERT_GE(text, 32);
        EXPECT_GT(both, text + 64);
        expectPrefilled(next.prefilled, std::int64_t(next.prompt.size()), text);
        // A classification of the other picture continues nothing, and two caches are kept: it
        // takes the memory of the oldest, whose keeping would drop it, and replies as alone.
        const Turn fresh = turn(std::nullopt, "Classify the image.", other);
        EXPECT_EQ(fresh.prefilled, std::int64_t(fresh.prompt.size()));
        EXPECT_EQ(fresh.generated, alone(std::nullopt, "Classify the image.", other));
        // The most recent description is still kept whole.
        const Turn nextAgain = turn(instructions, "What is the setting?", other);
        expectPrefilled(
            nextAgain.prefilled, std::int64_t(nextAgain.prompt.size()), std::int64_t(nextAgain.prompt.size()) - 1);
        EXPECT_EQ(nextAgain.generated, next.generated);
        EXPECT_EQ(classification.generated, alone(std::nullopt, "Classify the image.", image));
        EXPECT_EQ(repeated.generated, classification.generated);
        EXPECT_EQ(again.generated, alone(instructions, "What is the setting?", image));
        EXPECT_EQ(next.generated, alone(instructions, "What is the setting?", other));
    }
}

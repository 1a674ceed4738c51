#include "PictoquillError.h"
#include "Provider.h"

#include <gtest/gtest.h>

TEST(TestProvider, rawValuesRoundTripAndNothingElseIsAProvider)
{
    for (Provider::Case value : Provider::allCases)
        EXPECT_EQ(Provider::fromRawValue(Provider(value).rawValue()), Provider(value));
    for (const char* other : {"OpenAI", "", "local", "openai", "localQwen "})
        EXPECT_FALSE(Provider::fromRawValue(QString::fromUtf8(other)).has_value()) << other;
}

TEST(TestProvider, table)
{
    struct Row
    {
        Provider provider;
        const char* rawValue;
        const char* name;
        bool isLocal;
        const char* placeholder;
        const char* endpointPath;
    };
    const Row rows[] = {
        {Provider::openAI, "openAI", "OpenAI", false, "sk-\u2026", "/v1/chat/completions"},
        {Provider::openRouter, "openRouter", "OpenRouter", false, "sk-or-\u2026", "/api/v1/chat/completions"},
        {Provider::anthropic, "anthropic", "Anthropic", false, "sk-ant-\u2026", "/v1/messages"},
        {Provider::localQwen, "localQwen", "On this computer", true, "No API key needed", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rawValue);
        EXPECT_EQ(row.provider.rawValue(), QString::fromUtf8(row.rawValue));
        EXPECT_EQ(row.provider.id(), row.provider.rawValue());
        EXPECT_EQ(row.provider.name(), QString::fromUtf8(row.name));
        EXPECT_EQ(row.provider.isLocal(), row.isLocal);
        EXPECT_EQ(row.provider.keyPlaceholder(), QString::fromUtf8(row.placeholder));
        if (row.endpointPath) {
            ASSERT_TRUE(row.provider.endpoint().has_value());
            EXPECT_EQ(row.provider.endpoint()->scheme(), QStringLiteral("https"));
            EXPECT_EQ(row.provider.endpoint()->path(), QString::fromUtf8(row.endpointPath));
        } else {
            EXPECT_FALSE(row.provider.endpoint().has_value());
        }
        EXPECT_TRUE(row.provider.apiKeyURL().isValid());
        EXPECT_EQ(row.provider.apiKeyURL().scheme(), QStringLiteral("https"));
    }
    EXPECT_EQ(Provider(Provider::localQwen).apiKeyURL().path(), QStringLiteral("/Qwen/Qwen3-VL-8B-Instruct"));
}

TEST(TestProvider, everyDefaultModelIsInItsOwnList)
{
    for (Provider::Case value : Provider::allCases) {
        const Provider provider(value);
        const auto models = provider.visionModels();
        EXPECT_TRUE(std::any_of(models.begin(), models.end(), [&](const VisionModel& model) {
            return model.id == provider.defaultModel();
        })) << provider.rawValue().toStdString();
    }
}

TEST(TestProvider, openRouterListIsDerived)
{
    const QList<VisionModel> expected = {
        {QStringLiteral("openai/gpt-6.1-sol"), QStringLiteral("OpenAI: GPT-6.1 Sol")},
        {QStringLiteral("openai/gpt-6-astra"), QStringLiteral("OpenAI: GPT-6 Astra")},
        {QStringLiteral("openai/gpt-6-luna"), QStringLiteral("OpenAI: GPT-6 Luna \u00B7 default")},
        {QStringLiteral("openai/gpt-4o-mini"), QStringLiteral("OpenAI: GPT-4o Mini")},
        {QStringLiteral("anthropic/claude-haiku-5.5"), QStringLiteral("Anthropic: Claude Haiku 5.5")},
        {QStringLiteral("anthropic/claude-sonnet-5.5"), QStringLiteral("Anthropic: Claude Sonnet 5.5")},
        {QStringLiteral("anthropic/claude-opus-5.5"), QStringLiteral("Anthropic: Claude Opus 5.5")},
        {QStringLiteral("anthropic/claude-fable-5.1"), QStringLiteral("Anthropic: Claude Fable 5.1")},
    };
    const Provider openRouter(Provider::openRouter);
    EXPECT_EQ(openRouter.visionModels(), expected);
    EXPECT_EQ(openRouter.visionModels(), openRouter.visionModels());
    EXPECT_EQ(Provider(Provider::localQwen).visionModels().value(0).name, QStringLiteral("Qwen3-VL 8B \u00B7 4-bit"));
}

TEST(TestProvider, errorDescriptionIsExactlyTheSentence)
{
    const PictoquillError error = PictoquillError::message(QStringLiteral("Choose a vision model in Settings."));
    EXPECT_EQ(error.description(), QStringLiteral("Choose a vision model in Settings."));
    EXPECT_STREQ(error.what(), "Choose a vision model in Settings.");
    EXPECT_EQ(FileError(ENOENT, QStringLiteral("/x")).description(), QStringLiteral("No such file or directory"));
}

#include "APIKeyDraft.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace std::string_view_literals;

namespace {

QString asterisks()
{
    return QString(12, QLatin1Char('*'));
}

} // namespace

TEST(TestAPIKeyDraft, keepsOnlyTheLastSixCharacters)
{
    struct Row
    {
        const char* savedKey;
        const char* suffix;
    };
    const Row rows[] = {
        {"", ""},
        {"abc", "abc"},
        {"abcdef", "abcdef"},
        {"sk-or-v1-0123456789", "456789"},
        // A thumbs-up with a skin-tone modifier and an e with a combining acute are one character each.
        {"key-1234\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
         "abcde\xCC\x81",
            "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
            "abcde\xCC\x81"},
        // A family emoji joined by zero-width joiners is one character.
        {"key-\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
         "12345",
            "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
            "12345"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.savedKey);
        const APIKeyDraft draft(QString::fromUtf8(row.savedKey));
        EXPECT_EQ(draft.savedSuffix(), QString::fromUtf8(row.suffix));
        EXPECT_EQ(draft.value(), QString());
        EXPECT_FALSE(draft.removed());
        EXPECT_EQ(draft.hasSavedKey(), row.suffix[0] != '\0');
    }
}

TEST(TestAPIKeyDraft, placeholderShowsTheSuffixOrTheProvidersHint)
{
    EXPECT_EQ(APIKeyDraft(u"sk-ant-secret-key-987654").placeholder(Provider::anthropic), asterisks() + u"987654");
    EXPECT_EQ(APIKeyDraft(u"sk-ant-secret-key-987654").placeholder(Provider::anthropic).size(), 18);
    EXPECT_EQ(APIKeyDraft(u"xyz").placeholder(Provider::openAI), asterisks() + u"xyz");
    for (Provider::Case value : Provider::allCases) {
        const Provider provider(value);
        SCOPED_TRACE(provider.rawValue().toStdString());
        EXPECT_EQ(APIKeyDraft().placeholder(provider), provider.keyPlaceholder());
        APIKeyDraft removed(u"stored-key");
        removed.remove();
        EXPECT_EQ(removed.placeholder(provider), provider.keyPlaceholder());
    }
}

TEST(TestAPIKeyDraft, updateTable)
{
    struct Row
    {
        const char* savedKey;
        const char* typed;
        bool removeFirst;
        std::optional<const char*> update;
    };
    const Row rows[] = {
        {"", "", false, std::nullopt},
        {"stored", "", false, std::nullopt},
        {"stored", " \t\n\r\n ", false, std::nullopt},
        {"stored", " \t\n ", true, ""},
        {"stored", "", true, ""},
        // No stored key: the deletion request simply finds no item.
        {"", "", true, ""},
        {"stored", "  sk-new key \n", false, "sk-new key"},
        {"stored", "\nsk-new\n", true, "sk-new"},
        {"", "\xE2\x80\x83sk-wide\xE2\x80\x83", false, "sk-wide"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.savedKey << " | " << row.typed << " | " << row.removeFirst);
        APIKeyDraft draft(QString::fromUtf8(row.savedKey));
        if (row.removeFirst)
            draft.remove();
        draft.setValue(QString::fromUtf8(row.typed));
        const std::optional<QString> update = draft.update();
        ASSERT_EQ(update.has_value(), row.update.has_value());
        if (update) {
            EXPECT_EQ(*update, QString::fromUtf8(*row.update));
        }
    }
}

TEST(TestAPIKeyDraft, removeClearsTheValueAndKeepsTheSuffix)
{
    APIKeyDraft draft(u"sk-stored-abcdef");
    draft.setValue(QStringLiteral("half-typed"));
    APIKeyDraft copy = draft;
    draft.remove();
    EXPECT_TRUE(draft.removed());
    EXPECT_EQ(draft.value(), QString());
    EXPECT_EQ(draft.savedSuffix(), QStringLiteral("abcdef"));
    EXPECT_FALSE(draft.hasSavedKey());
    // A copy is independent and carries all three fields.
    EXPECT_FALSE(copy.removed());
    EXPECT_EQ(copy.value(), QStringLiteral("half-typed"));
    EXPECT_TRUE(copy.hasSavedKey());
}

TEST(TestAPIKeyDraft, refusesAKeyWithALineBreakOrControlCharacter)
{
    const QString sentence = QStringLiteral("An API key can\u2019t contain line breaks or control characters.");
    const struct
    {
        std::u16string_view typed; // NUL included
        bool refused;
    } rows[] = {
        {u"sk-proj-first-line\nsecond-line", true}, // a two-line paste
        {u"sk-proj-abc\r\nX-Injected: yes", true},
        {u"sk-proj-abc\tdef", true},
        {u"sk-proj-abc\0def"sv, true},
        {u"sk-proj-abc\u007Fdef", true},
        {u"sk-proj-abc\u0085def", true},
        {u"sk-proj-abc\u2028def", true},
        {u"sk-proj-abc\u2029def", true},
        {u"  \n sk-proj-abc \r\n", false}, // white space around the key is trimmed away
        {u"sk-proj abc", false},
        {u"sk-proj-\u00E9\u00A0abc", false},
        {u"", false},
    };
    for (const auto& row : rows) {
        const QString typed = QStringView(row.typed).toString();
        SCOPED_TRACE(typed.toStdString());
        APIKeyDraft draft(u"saved-key-123456");
        draft.setValue(typed);
        EXPECT_EQ(draft.problem(), row.refused ? std::optional(sentence) : std::nullopt);
        // The key itself is kept as typed: the user corrects it rather than typing it again.
        EXPECT_EQ(draft.value(), typed);
    }
    EXPECT_EQ(APIKeyDraft::problemWith(u"a\nb"), sentence);
    EXPECT_EQ(APIKeyDraft::problemWith(u"ab"), std::nullopt);

    // Removing the stored key is never refused.
    APIKeyDraft removed(u"saved-key-123456");
    removed.remove();
    EXPECT_EQ(removed.update(), QString());
    EXPECT_EQ(removed.problem(), std::nullopt);
}

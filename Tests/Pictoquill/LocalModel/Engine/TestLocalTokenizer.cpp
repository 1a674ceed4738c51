/*
 * Checks that LocalTokenizerLoader returns a LocalTokenizer that behaves exactly like the
 * library's vr::Tokenizer loaded from the same folder. Each test writes a small model folder into
 * a temporary directory: a byte-level BPE tokenizer with one special token, plus a config with an
 * end token and an optional chat template. Encoding, decoding, token lookups, the special tokens
 * and template rendering are compared call by call. A missing template surfaces as
 * vr::MissingChatTemplate, while template and loading errors keep their library types.
 */
#include "LocalTokenizer.h"

#include "Tokenizer/Jinja/TemplateError.h"
#include "Tokenizer/TokenizerError.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using vr::jinja::Value;
using vr::jinja::ValueList;
using vr::jinja::ValueMap;

namespace {

// A byte-level BPE tokenizer with one token per byte, no merges, and one special token.
QByteArray tinyTokenizerJson()
{
    // Maps each byte to a one-character token whose ID is the byte itself. Printable bytes use
    // their own code point, and every other byte takes the next code point from 0x100. For
    // example, bytes 0 to 32 are not printable, so byte 32 gets U+0120.
    QJsonObject vocab;
    int next = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        vocab.insert(QString(QChar(printable ? b : next++)), b);
    }
    const QJsonObject root {
        {QStringLiteral("model"),
            QJsonObject {{QStringLiteral("type"), QStringLiteral("BPE")}, {QStringLiteral("vocab"), vocab},
                {QStringLiteral("merges"), QJsonArray()}}},
        {QStringLiteral("decoder"), QJsonObject {{QStringLiteral("type"), QStringLiteral("ByteLevel")}}},
        {QStringLiteral("pre_tokenizer"),
            QJsonObject {{QStringLiteral("type"), QStringLiteral("ByteLevel")},
                {QStringLiteral("add_prefix_space"), false}, {QStringLiteral("use_regex"), true}}},
        {QStringLiteral("added_tokens"),
            QJsonArray {QJsonObject {{QStringLiteral("id"), 256},
                {QStringLiteral("content"), QStringLiteral("<|end|>")}, {QStringLiteral("special"), true},
                {QStringLiteral("single_word"), false}, {QStringLiteral("lstrip"), false},
                {QStringLiteral("rstrip"), false}, {QStringLiteral("normalized"), false}}}},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

class TestLocalTokenizer : public ::testing::Test
{
protected:
    // A model folder whose tokenizer has `chatTemplate`, or none.
    std::filesystem::path folder(const std::optional<QString>& chatTemplate)
    {
        // The name depends only on whether a template is given, so two calls of the same kind
        // write into the same folder and overwrite its files.
        const QString path = m_root.filePath(chatTemplate ? QStringLiteral("with") : QStringLiteral("without"));
        QDir().mkpath(path);
        QJsonObject config {{QStringLiteral("eos_token"), QStringLiteral("<|end|>")}};
        if (chatTemplate)
            config.insert(QStringLiteral("chat_template"), *chatTemplate);
        write(path + QStringLiteral("/tokenizer.json"), tinyTokenizerJson());
        write(path + QStringLiteral("/tokenizer_config.json"), QJsonDocument(config).toJson());
        // The path is converted through the file system's encoding so the library opens the same
        // folder that QDir created.
        return std::filesystem::path(QFile::encodeName(path).toStdString());
    }

    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    QTemporaryDir m_root;
};

const ValueList oneMessage {Value(ValueMap {{"role", Value("user")}, {"content", Value("hi")}})};

} // namespace

TEST_F(TestLocalTokenizer, theLoaderWrapsTheLibrarysTokenizerAndEveryOperationForwards)
{
    // The template prints the first message's content, then the enable_thinking variable, so the
    // output shows whether variables reach the renderer.
    const std::filesystem::path path = folder(QStringLiteral("{{ messages[0].content }}|{{ enable_thinking }}"));
    LocalTokenizerLoader loader;
    const std::shared_ptr<const vr::ModelTokenizer> loaded = loader.load(path);
    const auto* local = dynamic_cast<const LocalTokenizer*>(loaded.get());
    ASSERT_NE(local, nullptr);
    const vr::Tokenizer upstream = vr::Tokenizer::loadPretrained(path);

    for (const bool special : {false, true}) {
        for (const std::string text : {"", "Hello, world", "caf\xc3\xa9 <|end|>"})
            EXPECT_EQ(local->encode(text, special), upstream.encode(text, special)) << text;
        // IDs equal byte values here; the list mixes single bytes, the special token 256 and the
        // two bytes that end the "caf\xc3\xa9" text.
        const std::vector<std::int32_t> ids {72, 105, 256, 0xC3, 0xA9};
        EXPECT_EQ(local->decode(ids, special), upstream.decode(ids, special));
    }
    EXPECT_EQ(local->tokenToId("<|end|>"), std::optional<std::int32_t>(256));
    EXPECT_EQ(local->tokenToId("nope"), std::nullopt);
    EXPECT_EQ(local->idToToken(65), upstream.idToToken(65));
    EXPECT_EQ(local->idToToken(99999), std::nullopt);
    EXPECT_EQ(local->bosToken(), upstream.bosToken());
    // The end token comes from tokenizer_config.json, not from tokenizer.json.
    EXPECT_EQ(local->eosToken(), std::optional<std::string>("<|end|>"));
    EXPECT_EQ(local->unknownToken(), upstream.unknownToken());

    const ValueMap variables {{"enable_thinking", Value(false)}};
    EXPECT_EQ(local->applyChatTemplate(oneMessage, std::nullopt, variables),
        upstream.applyChatTemplate(oneMessage, std::nullopt, variables));
    // Decoding the rendered IDs returns the text, and the bool variable is rendered as "False".
    EXPECT_EQ(local->decode(local->applyChatTemplate(oneMessage, std::nullopt, variables), false), "hi|False");
}

TEST_F(TestLocalTokenizer, aMissingChatTemplateBecomesTheRuntimesError)
{
    LocalTokenizerLoader loader;
    const auto tokenizer = loader.load(folder(std::nullopt));
    try {
        tokenizer->applyChatTemplate(oneMessage, std::nullopt, {});
        ADD_FAILURE() << "rendered";
    } catch (const vr::MissingChatTemplate& error) {
        // The message must equal that of a default-constructed MissingChatTemplate.
        EXPECT_EQ(std::string(error.what()), vr::MissingChatTemplate().what());
    } catch (const std::exception& other) {
        ADD_FAILURE() << "another error: " << other.what();
    }
}

TEST_F(TestLocalTokenizer, otherErrorsPassUnchanged)
{
    LocalTokenizerLoader loader;
    // The template raises its own error, which must arrive as a TemplateError with the raised
    // message.
    const auto tokenizer = loader.load(folder(QStringLiteral("{{ raise_exception('Only tools, please.') }}")));
    try {
        tokenizer->applyChatTemplate(oneMessage, std::nullopt, {});
        ADD_FAILURE() << "rendered";
    } catch (const vr::jinja::TemplateError& error) {
        EXPECT_EQ(error.message(), "Only tools, please.");
    }

    // A folder without a tokenizer fails with the library's own error.
    EXPECT_THROW(
        loader.load(std::filesystem::path(QFile::encodeName(m_root.filePath(QStringLiteral("empty"))).toStdString())),
        vr::TokenizerError);
}

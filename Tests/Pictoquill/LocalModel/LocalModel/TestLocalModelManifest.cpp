#include "LocalModelManifest.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QByteArray valid = R"({
  "id": "mlx-community/Qwen3-VL-8B-Instruct-4bit",
  "revision": "abc123",
  "comment": "ignored",
  "files": [
    {"name": "config.json", "size": 6961, "sha256": "aa", "extra": [1, 2]},
    {"name": "model.safetensors", "size": 9223372036854775807, "sha256": "bb"}
  ]
})";

void write(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

TEST(TestLocalModelManifest, decodesAllFieldsAndIgnoresUnknownKeys)
{
    const LocalModelManifest manifest = LocalModelManifest::decode(valid);
    EXPECT_EQ(manifest.id, QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit"));
    EXPECT_EQ(manifest.revision, QStringLiteral("abc123"));
    ASSERT_EQ(manifest.files.size(), 2);
    EXPECT_EQ(
        manifest.files[0], (LocalModelManifest::File {QStringLiteral("config.json"), 6961, QStringLiteral("aa")}));
    EXPECT_EQ(manifest.files[1].size, std::numeric_limits<qint64>::max());

    EXPECT_EQ(LocalModelManifest::decode(manifest.encode()), manifest);
    EXPECT_TRUE(LocalModelManifest::decode(R"({"id": "a", "revision": "b", "files": []})").files.isEmpty());
}

TEST(TestLocalModelManifest, strictDecodingNamesWhatIsWrong)
{
    using Kind = ManifestDecodingError::Kind;
    struct Case
    {
        const char* json;
        Kind kind;
        const char* path;
    };
    const Case cases[] = {
        {R"({"revision": "b", "files": []})", Kind::Missing, "id"},
        {R"({"id": "a", "files": []})", Kind::Missing, "revision"},
        {R"({"id": "a", "revision": "b"})", Kind::Missing, "files"},
        {R"({"id": "a", "revision": "b", "files": [{"size": 1, "sha256": "c"}]})", Kind::Missing, "files[0].name"},
        {R"({"id": "a", "revision": "b", "files": [{"name": "n", "sha256": "c"}]})", Kind::Missing, "files[0].size"},
        {R"({"id": "a", "revision": "b", "files": [{"name": "n", "size": 1}]})", Kind::Missing, "files[0].sha256"},
        {R"({"id": null, "revision": "b", "files": []})", Kind::Missing, "id"},
        {R"({"id": 1, "revision": "b", "files": []})", Kind::WrongFormat, "id"},
        {R"({"id": "a", "revision": ["b"], "files": []})", Kind::WrongFormat, "revision"},
        {R"({"id": "a", "revision": "b", "files": {}})", Kind::WrongFormat, "files"},
        {R"({"id": "a", "revision": "b", "files": ["n"]})", Kind::WrongFormat, "files[0]"},
        {R"({"id": "a", "revision": "b", "files": [{"name": 5, "size": 1, "sha256": "c"}]})", Kind::WrongFormat,
            "files[0].name"},
        {R"({"id": "a", "revision": "b", "files": [{"name": "n", "size": "1", "sha256": "c"}]})", Kind::WrongFormat,
            "files[0].size"},
        {R"({"id": "a", "revision": "b", "files": [{"name": "n", "size": 1.5, "sha256": "c"}]})", Kind::WrongFormat,
            "files[0].size"},
        {R"({"id": "a", "revision": "b", "files": [{"name": "n", "size": 9223372036854775808, "sha256": "c"}]})",
            Kind::WrongFormat, "files[0].size"},
        {R"({"id": "a", "revision": "b", "files": [{"name": "n", "size": 1, "sha256": false}]})", Kind::WrongFormat,
            "files[0].sha256"},
        {R"(["id", "revision", "files"])", Kind::WrongFormat, ""},
        {R"({"id": "a", "revision": "b", "files": [})", Kind::WrongFormat, ""},
        {"", Kind::WrongFormat, ""},
    };
    for (const Case& c : cases) {
        try {
            LocalModelManifest::decode(c.json);
            ADD_FAILURE() << "decoded: " << c.json;
        } catch (const ManifestDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json;
            EXPECT_EQ(error.codingPath(), QString::fromLatin1(c.path)) << c.json;
            EXPECT_EQ(error.description(),
                c.kind == Kind::Missing
                    ? QStringLiteral("The data couldn’t be read because it is missing.")
                    : QStringLiteral("The data couldn’t be read because it isn’t in the correct format."));
        }
    }
}

TEST(TestLocalModelManifest, readsTheFirstSourceThatExists)
{
    QTemporaryDir folder;
    const QString first = folder.filePath(QStringLiteral("first.json"));
    const QString second = folder.filePath(QStringLiteral("second.json"));
    write(second, valid);
    EXPECT_EQ(LocalModelManifest::read({first, second}).revision, QStringLiteral("abc123"));

    write(first, R"({"id": "a", "revision": "first", "files": []})");
    EXPECT_EQ(LocalModelManifest::read({first, second}).revision, QStringLiteral("first"));

    // The first source that exists is the source, even when it does not decode.
    write(first, "not json");
    EXPECT_THROW(LocalModelManifest::read({first, second}), ManifestDecodingError);

    try {
        LocalModelManifest::read({folder.filePath(QStringLiteral("absent.json"))});
        ADD_FAILURE() << "read a manifest that does not exist";
    } catch (const FileError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
        EXPECT_EQ(error.description(), QStringLiteral("No such file or directory"));
    }
}

TEST(TestLocalModelManifest, theCompiledInManifestNamesTheModelRepository)
{
    const QStringList sources = LocalModelManifest::standardSources();
    ASSERT_EQ(sources.size(), 2);
    EXPECT_EQ(sources[0], QStringLiteral(":/LocalModelManifest.json"));
    EXPECT_TRUE(sources[1].endsWith(QStringLiteral("/Resources/LocalModelManifest.json")));
    ASSERT_TRUE(QFile::exists(sources[0]));
    ASSERT_TRUE(QFile::exists(sources[1]));

    const LocalModelManifest shipped = LocalModelManifest::read();
    EXPECT_EQ(shipped.id, QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit"));
    EXPECT_FALSE(shipped.revision.isEmpty());
    EXPECT_FALSE(shipped.files.isEmpty());
    EXPECT_EQ(LocalModelManifest::read({sources[1]}), shipped);
}

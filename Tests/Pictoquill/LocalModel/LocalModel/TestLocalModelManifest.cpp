/*
 * Checks how LocalModelManifest turns JSON into a manifest and back, reads it from a list of
 * sources, tells a placeholder from a real release, and checks the pinned form more strictly than
 * the bundled one. The decoding and reading tests share the `valid` document, and the reading
 * tests write it to disk through `write`. The decoding tests catch ManifestDecodingError and
 * compare its kind, its coding path and its fixed description. The last test checks the bound on
 * JSON nesting, which is counted from the root object.
 */
#include "LocalModelManifest.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Holds the unknown keys "comment" and "extra" so the decoder can show that it skips them. The
// second size is the largest qint64, 9223372036854775807, so this document sits on the upper edge
// of what a size may be.
const QByteArray valid = R"({
  "id": "mlx-community/Qwen3-VL-8B-Instruct-4bit",
  "revision": "abc123",
  "comment": "ignored",
  "files": [
    {"name": "config.json", "size": 6961, "sha256": "aa", "extra": [1, 2]},
    {"name": "model.safetensors", "size": 9223372036854775807, "sha256": "bb"}
  ]
})";

// ASSERT_TRUE in a void helper returns from the helper only, so a failed open marks the test
// failed and the caller goes on. The QFile closes when it leaves scope, which flushes the content
// before any later read.
void write(const QString& path, const QByteArray& content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

TEST(TestLocalModelManifest, decodesAllFieldsAndIgnoresUnknownKeys)
{
    // The lenient default form is used here: "aa" and "bb" are accepted as digests because only
    // the shape of the JSON is checked.
    const LocalModelManifest manifest = LocalModelManifest::decode(valid);
    EXPECT_EQ(manifest.id, QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit"));
    EXPECT_EQ(manifest.revision, QStringLiteral("abc123"));
    ASSERT_EQ(manifest.files.size(), 2);
    EXPECT_EQ(
        manifest.files[0], (LocalModelManifest::File {QStringLiteral("config.json"), 6961, QStringLiteral("aa")}));
    // 2^63 − 1 must come back exactly. The strict-decoding cases below show that one more,
    // 9223372036854775808, is refused.
    EXPECT_EQ(manifest.files[1].size, std::numeric_limits<qint64>::max());

    // Round trip: encoding the decoded manifest and decoding it again must give an equal manifest.
    // This relies on LocalModelManifest's equality covering every field.
    EXPECT_EQ(LocalModelManifest::decode(manifest.encode()), manifest);
    // An empty file list is valid input, not a missing one.
    EXPECT_TRUE(LocalModelManifest::decode(R"({"id": "a", "revision": "b", "files": []})").files.isEmpty());
}

// Each case names the error kind and the coding path it should report. Nested fields are joined
// with dots and array items are written as "[index]", as in "files[0].size".
TEST(TestLocalModelManifest, strictDecodingNamesWhatIsWrong)
{
    using Kind = ManifestDecodingError::Kind;
    struct Case
    {
        const char* json;
        Kind kind;
        const char* path;
    };
    // A null value counts as Missing, not WrongFormat. A size given as a string, as 1.5 or as 2^63
    // is WrongFormat. A root that is not an object, truncated JSON and empty input are all
    // WrongFormat with an empty path, because no field has been reached yet.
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
    // If decode returns, ADD_FAILURE records the case and the loop goes on. An exception of any
    // other type is not caught here and fails the whole test.
    for (const Case& c : cases) {
        try {
            LocalModelManifest::decode(c.json);
            ADD_FAILURE() << "decoded: " << c.json;
        } catch (const ManifestDecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.json;
            EXPECT_EQ(error.codingPath(), QString::fromLatin1(c.path)) << c.json;
            // The description depends only on the kind. It must match to the character, including
            // the typographic apostrophes.
            EXPECT_EQ(error.description(),
                c.kind == Kind::Missing
                    ? QStringLiteral("The data couldn’t be read because it is missing.")
                    : QStringLiteral("The data couldn’t be read because it isn’t in the correct format."));
        }
    }
}

TEST(TestLocalModelManifest, readsTheFirstSourceThatExists)
{
    // QTemporaryDir removes the folder and both files when the test ends.
    QTemporaryDir folder;
    const QString first = folder.filePath(QStringLiteral("first.json"));
    const QString second = folder.filePath(QStringLiteral("second.json"));
    // Only the second source exists at first, so reading falls through the absent first path.
    write(second, valid);
    EXPECT_EQ(LocalModelManifest::read({first, second}).revision, QStringLiteral("abc123"));

    write(first, R"({"id": "a", "revision": "first", "files": []})");
    // Once the first source exists it wins, even though the second one is still valid.
    EXPECT_EQ(LocalModelManifest::read({first, second}).revision, QStringLiteral("first"));

    // The first source that exists is the source, even when it does not decode.
    write(first, "not json");
    // A source that exists but does not decode raises the decoding error. Reading does not fall
    // back to the next source.
    EXPECT_THROW(LocalModelManifest::read({first, second}), ManifestDecodingError);

    // When no source exists, the error is a FileError that carries errno ENOENT and the system's
    // text for it.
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
    // The first source is a Qt resource path (":/" prefix). The second is a file under a Resources
    // folder. Both must exist in the test build.
    const QStringList sources = LocalModelManifest::standardSources();
    ASSERT_EQ(sources.size(), 2);
    EXPECT_EQ(sources[0], QStringLiteral(":/LocalModelManifest.json"));
    EXPECT_TRUE(sources[1].endsWith(QStringLiteral("/Resources/LocalModelManifest.json")));
    ASSERT_TRUE(QFile::exists(sources[0]));
    ASSERT_TRUE(QFile::exists(sources[1]));

    // read() with no argument reads the standard sources. Its result must equal reading the
    // on-disk copy alone, so the resource and the file hold the same manifest.
    const LocalModelManifest shipped = LocalModelManifest::read();
    EXPECT_EQ(shipped.id, QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit"));
    EXPECT_FALSE(shipped.revision.isEmpty());
    EXPECT_FALSE(shipped.files.isEmpty());
    EXPECT_EQ(LocalModelManifest::read({sources[1]}), shipped);
}

// A manifest counts as a placeholder when its revision is not a full 40-digit lower-case commit,
// or when any file has a size of zero or a digest that is empty or all zeros. A manifest with no
// files is not a placeholder.
TEST(TestLocalModelManifest, aPlaceholderNamesTheFilesButNotTheRelease)
{
    const QString commit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    // Sixty-three 'a's and a 'b' give a 64-character digest that is neither empty nor all zeros,
    // so only the field each case changes can make it a placeholder.
    const QString digest = QString(63, u'a') + u'b';
    struct Case
    {
        const char* what;
        LocalModelManifest manifest;
        bool placeholder;
    };
    const Case cases[] = {
        {"a branch", {QStringLiteral("a/b"), QStringLiteral("main"), {{QStringLiteral("config.json"), 10, digest}}},
            true},
        {"a short commit", {QStringLiteral("a/b"), commit.left(12), {{QStringLiteral("config.json"), 10, digest}}},
            true},
        {"an upper-case commit",
            {QStringLiteral("a/b"), commit.toUpper(), {{QStringLiteral("config.json"), 10, digest}}}, true},
        {"a size of zero", {QStringLiteral("a/b"), commit, {{QStringLiteral("config.json"), 0, digest}}}, true},
        {"a digest of zeros", {QStringLiteral("a/b"), commit, {{QStringLiteral("config.json"), 10, QString(64, u'0')}}},
            true},
        {"an empty digest", {QStringLiteral("a/b"), commit, {{QStringLiteral("config.json"), 10, QString()}}}, true},
        {"a made release", {QStringLiteral("a/b"), commit, {{QStringLiteral("config.json"), 10, digest}}}, false},
        {"a made release without files", {QStringLiteral("a/b"), commit, {}}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.manifest.isPlaceholder(), c.placeholder) << c.what;
}

TEST(TestLocalModelManifest, thePinnedFormIsCheckedAsOutsideInput)
{
    const QByteArray commit = "0123456789abcdef0123456789abcdef01234567";
    // A null `revision` (the default argument) selects the full commit. Passing "main" gives a
    // non-null array, so that case keeps the branch name.
    const auto pinned = [&](const QByteArray& files, const QByteArray& revision = {}) -> QByteArray {
        return R"({"id": "a/b", "revision": ")" + (revision.isNull() ? commit : revision) + R"(", "files": [)" + files
            + "]}";
    };
    // A git blob entry has 40 hex digits and names its kind explicitly with "digest":
    // "git-blob-sha1".
    const QByteArray blob = R"({"name": "config.json", "size": 12, "sha256": ")" + QByteArray(40, 'a')
        + R"(", "digest": "git-blob-sha1"})";
    // 68719476736 is 2^36 bytes (64 GiB). The shard sits exactly on the bound, and the refused
    // case below is one byte more.
    const QByteArray shard
        = R"({"name": "model.safetensors", "size": 68719476736, "sha256": ")" + QByteArray(64, 'b') + R"("})";

    const LocalModelManifest decoded
        = LocalModelManifest::decode(pinned(blob + ", " + shard), LocalModelManifest::Form::pinned);
    ASSERT_EQ(decoded.files.size(), 2);
    EXPECT_EQ(decoded.files[0].digest, ModelFileDigest::Kind::gitBlobSHA1);
    EXPECT_EQ(decoded.files[1].digest, ModelFileDigest::Kind::sha256);
    EXPECT_EQ(LocalModelManifest::decode(decoded.encode(), LocalModelManifest::Form::pinned), decoded);

    // Each entry breaks one pinned rule. Revision: a branch is refused. Names: paths leaving the
    // folder, hidden names and the revision file's own name are refused. Sizes: zero, and more
    // than 2^36 for the shard or 1073741824 (1 GiB) for another file, are refused. Digests: a
    // length that does not fit the kind (64 digits for SHA-256, 40 for a blob id) and upper-case
    // hex are refused.
    const std::pair<const char*, QByteArray> refused[] = {
        {"a branch as the revision", pinned(blob, "main")},
        {"a name outside the folder",
            pinned(R"({"name": "../config.json", "size": 1, "sha256": ")" + QByteArray(64, 'a') + R"("})")},
        {"a hidden name", pinned(R"({"name": ".download-x", "size": 1, "sha256": ")" + QByteArray(64, 'a') + R"("})")},
        {"the revision file's name",
            pinned(R"({"name": "verified-revision.txt", "size": 1, "sha256": ")" + QByteArray(64, 'a') + R"("})")},
        {"an empty file", pinned(R"({"name": "config.json", "size": 0, "sha256": ")" + QByteArray(64, 'a') + R"("})")},
        {"a shard past the bound",
            pinned(
                R"({"name": "model.safetensors", "size": 68719476737, "sha256": ")" + QByteArray(64, 'a') + R"("})")},
        {"another file past the bound",
            pinned(R"({"name": "tokenizer.json", "size": 1073741825, "sha256": ")" + QByteArray(64, 'a') + R"("})")},
        {"a SHA-256 of a blob id's length",
            pinned(R"({"name": "config.json", "size": 1, "sha256": ")" + QByteArray(40, 'a') + R"("})")},
        {"a blob id of a SHA-256's length", pinned(QByteArray(blob).replace(QByteArray(40, 'a'), QByteArray(64, 'a')))},
        {"upper-case digits", pinned(QByteArray(blob).replace(QByteArray(40, 'a'), QByteArray(40, 'A')))},
    };
    // Every entry must fail in the pinned form. All but the branch case must still decode in the
    // default form, which the test makes no claim about for the branch case.
    for (const auto& [what, json] : refused) {
        EXPECT_THROW(LocalModelManifest::decode(json, LocalModelManifest::Form::pinned), ManifestDecodingError) << what;
        // The bundled form keeps its leniency: only the shape counts there.
        if (QByteArray(what) != "a branch as the revision") {
            EXPECT_NO_THROW(LocalModelManifest::decode(json)) << what;
        }
    }
}

// "digest" may be absent, "sha256" or "git-blob-sha1". Any other value, including a number or an
// array, is refused with the path "files[0].digest".
TEST(TestLocalModelManifest, theDigestKindIsNamedOrAbsent)
{
    const auto entry = [](const QByteArray& digest) -> QByteArray {
        return R"({"id": "a", "revision": "b", "files": [{"name": "n", "size": 1, "sha256": "c", "digest": )" + digest
            + "}]}";
    };
    EXPECT_EQ(LocalModelManifest::decode(entry(R"("sha256")")).files[0].digest, ModelFileDigest::Kind::sha256);
    EXPECT_EQ(
        LocalModelManifest::decode(entry(R"("git-blob-sha1")")).files[0].digest, ModelFileDigest::Kind::gitBlobSHA1);
    for (const QByteArray& wrong : {QByteArray(R"("md5")"), QByteArray("1"), QByteArray(R"(["sha256"])")}) {
        try {
            LocalModelManifest::decode(entry(wrong));
            ADD_FAILURE() << wrong.constData();
        } catch (const ManifestDecodingError& error) {
            EXPECT_EQ(error.codingPath(), QStringLiteral("files[0].digest"));
        }
    }
}

TEST(TestLocalModelManifest, nestingPastTheBoundIsRefusedUnparsed)
{
    // Wraps "1" in maximumJSONDepth arrays. Inside the root object that makes maximumJSONDepth + 1
    // levels, one past the bound.
    QByteArray deep = "1";
    for (int level = 0; level < LocalModelManifest::maximumJSONDepth; ++level)
        deep = "[" + deep + "]";
    const QByteArray manifest = R"({"id": "a", "revision": "b", "files": [], "note": )" + deep + "}";
    EXPECT_THROW(LocalModelManifest::decode(manifest), ManifestDecodingError);
    // One level less still decodes: the bound counts the root object.
    const QByteArray shallower
        = R"({"id": "a", "revision": "b", "files": [], "note": )" + deep.mid(1, deep.size() - 2) + "}";
    EXPECT_NO_THROW(LocalModelManifest::decode(shallower));
}

/*
 * Tests ModelHubRelease in three parts. decode turns the hub's revision answer into a commit plus
 * each file's size, digest and digest kind, and rejects any damaged or oversized answer with one
 * generic sentence. pin maps a decoded release onto the bundled placeholder manifest: it keeps the
 * placeholder's id, takes the commit as revision, picks the template and weight shards the release
 * really has, and names any required file that is missing. address builds the request URL. The
 * helpers write sibling JSON in the hub's shape, and each case joins smallFiles with its own
 * weights.
 */
#include "ModelHubRelease.h"

#include "FailureSentence.h"
#include "PictoquillError.h"
#include "Printers.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Kind = ModelFileDigest::Kind;

// A 40-character lower-case hex commit. The damaged-answer cases reject a branch name, an
// upper-case copy and a copy one character short.
const QString commit = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
// Decode failures, and pin failures caused by a bad chosen file, must all surface as this one
// sentence through failureOf.
const QString unexpected = QStringLiteral("The model host returned an unexpected response. Try again.");

// Repeats one character to the digest's length; for example, hex('a', 40) is forty 'a's, the shape
// of a git blob id.
QString hex(char digit, int length)
{
    return QString(length, QLatin1Char(digit));
}

// A sibling as the hub lists it with blobs=true: a small file by its git blob id, a large one
// also with its LFS digest.
QByteArray small(const QString& name, qint64 size, char digit = 'a')
{
    // The size goes in unquoted, so decode sees a JSON number, and the blob id is always 40
    // characters.
    return QStringLiteral(R"({"rfilename": "%1", "size": %2, "blobId": "%3"})")
        .arg(name)
        .arg(size)
        .arg(hex(digit, 40))
        .toUtf8();
}

QByteArray large(const QString& name, qint64 size, char digit = 'b')
{
    // The outer blobId is the pointer's, built from 'c'. The LFS sha256 is 64 of the given digit.
    // The LFS size repeats the file size so the two agree, and a mismatch is one of the rejected
    // cases.
    return QStringLiteral(R"({"rfilename": "%1", "size": %2, "blobId": "%3",
                              "lfs": {"sha256": "%4", "size": %2, "pointerSize": 134}})")
        .arg(name)
        .arg(size)
        .arg(hex('c', 40), hex(digit, 64))
        .toUtf8();
}

// Surrounds the siblings with unrelated fields such as cardData and spaces, which decode must
// tolerate. The sha defaults to the valid commit.
QByteArray answer(const QByteArrayList& siblings, const QString& sha = commit)
{
    return R"({"_id": "66a1", "id": "mlx-community/Qwen3-VL-8B-Instruct-4bit", "sha": ")" + sha.toUtf8()
        + R"(", "cardData": {"license": "apache-2.0", "tags": ["mlx"]}, "siblings": [)" + siblings.join(", ")
        + R"(], "spaces": []})";
}

// The bundle's placeholder, with the names the application lists.
LocalModelManifest placeholder()
{
    // Sizes and digests here are replaced by pin with the release's values. The id must survive
    // pinning, and "main" must become the commit.
    LocalModelManifest manifest;
    manifest.id = QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit");
    manifest.revision = QStringLiteral("main");
    for (const char* name : {"config.json", "generation_config.json", "chat_template.jinja", "preprocessor_config.json",
             "tokenizer_config.json", "tokenizer.json", "model.safetensors.index.json",
             "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"})
        manifest.files.append({QString::fromLatin1(name), 0, hex('0', 64)});
    return manifest;
}

// The release as it is split on the hub: the small files, then whatever weights layout a case
// gives.
QByteArrayList smallFiles(const QStringList& leaveOut = {})
{
    QByteArrayList files;
    // .gitattributes, README.md and added_tokens.json are on the hub but not in the placeholder,
    // so the expected pinned names show that pin drops files it does not list.
    const std::pair<const char*, qint64> names[] = {{".gitattributes", 1570}, {"README.md", 900}, {"config.json", 6942},
        {"generation_config.json", 269}, {"chat_template.jinja", 5292}, {"preprocessor_config.json", 390},
        {"tokenizer_config.json", 10868}, {"added_tokens.json", 707}};
    for (const auto& [name, size] : names) {
        if (!leaveOut.contains(QString::fromLatin1(name)))
            files.append(small(QString::fromLatin1(name), size));
    }
    // tokenizer.json is never left out and is an LFS file, so every release mixes both digest
    // kinds.
    files.append(large(QStringLiteral("tokenizer.json"), 11422654));
    return files;
}

// Keeps manifest order, so a case checks the order pin produced as well as which names are
// present.
QStringList namesOf(const LocalModelManifest& manifest)
{
    QStringList names;
    for (const LocalModelManifest::File& file : manifest.files)
        names.append(file.name);
    return names;
}

} // namespace

TEST(TestModelHubRelease, decodesTheCommitAndEachFilesSizeAndDigest)
{
    // The third sibling has only a name. decode keeps it with no size or digest, whereas the
    // damaged-answer cases reject a field that is present but malformed.
    const ModelHubRelease release = ModelHubRelease::decode(answer({small(QStringLiteral("config.json"), 6942),
        large(QStringLiteral("model.safetensors"), 5'368'709'120), R"({"rfilename": "notes/extra.txt"})"}));
    EXPECT_EQ(release.commit, commit);
    ASSERT_EQ(release.files.size(), 3);
    EXPECT_EQ(release.files[0].name, QStringLiteral("config.json"));
    EXPECT_EQ(release.files[0].size, 6942);
    EXPECT_EQ(release.files[0].digest, hex('a', 40));
    EXPECT_EQ(release.files[0].kind, Kind::gitBlobSHA1);
    // The blob id of a large file is its pointer's: only the LFS digest covers its content.
    EXPECT_EQ(release.files[1].size, 5'368'709'120);
    EXPECT_EQ(release.files[1].digest, hex('b', 64));
    EXPECT_EQ(release.files[1].kind, Kind::sha256);
    EXPECT_FALSE(release.files[2].size.has_value());
    EXPECT_FALSE(release.files[2].digest.has_value());
}

TEST(TestModelHubRelease, aHostileOrDamagedAnswerIsAnUnexpectedResponse)
{
    const QByteArray config = small(QStringLiteral("config.json"), 10);
    QByteArray deep = "[]";
    // Forty wraps around "[]" give 41 nested arrays, which under cardData go past the decoder's
    // nesting bound.
    for (int level = 0; level < 40; ++level)
        deep = "[" + deep + "]";
    QByteArrayList crowd;
    // The <= produces maximumFiles + 1 siblings, one past the bound.
    for (int index = 0; index <= ModelHubRelease::maximumFiles; ++index)
        crowd.append(small(QStringLiteral("f%1").arg(index), 1));
    // Each case damages one thing and leaves the rest of the answer valid, so the rejection comes
    // from that damage alone.
    const std::pair<const char*, QByteArray> cases[] = {
        {"not JSON", "<html>Bad gateway</html>"},
        {"empty", ""},
        {"an array", "[" + config + "]"},
        {"no commit", R"({"siblings": []})"},
        {"a branch name as the commit", answer({config}, QStringLiteral("main"))},
        {"an upper-case commit", answer({config}, commit.toUpper())},
        {"a short commit", answer({config}, commit.left(39))},
        {"a commit that is a number", R"({"sha": 1234, "siblings": []})"},
        {"no file list", answer({}).replace(QByteArray("\"siblings\""), QByteArray("\"files\""))},
        {"a file list that is an object", R"({"sha": ")" + commit.toUtf8() + R"(", "siblings": {}})"},
        {"a file that is a string", answer({R"("config.json")"})},
        {"a file without a name", answer({R"({"size": 10})"})},
        {"a file named by a number", answer({R"({"rfilename": 7})"})},
        {"a file with an empty name", answer({R"({"rfilename": ""})"})},
        {"a negative size", answer({R"({"rfilename": "a", "size": -1})"})},
        {"a size in a string", answer({R"({"rfilename": "a", "size": "10"})"})},
        {"a fractional size", answer({R"({"rfilename": "a", "size": 1.5})"})},
        {"a size past 64 bits", answer({R"({"rfilename": "a", "size": 18446744073709551615})"})},
        {"a short blob id", answer({R"({"rfilename": "a", "blobId": "abc"})"})},
        {"an LFS digest of the wrong length", answer({R"({"rfilename": "a", "lfs": {"sha256": "ab", "size": 1}})"})},
        {"an LFS entry without a digest", answer({R"({"rfilename": "a", "lfs": {"size": 1}})"})},
        {"an LFS entry that is a list", answer({R"({"rfilename": "a", "lfs": []})"})},
        {"an LFS size unlike the file's",
            answer({R"({"rfilename": "a", "size": 2, "lfs": {"sha256": ")" + hex('d', 64).toUtf8()
                + R"(", "size": 1}})"})},
        {"the same name twice", answer({config, config})},
        {"nesting past the bound",
            R"({"sha": ")" + commit.toUtf8() + R"(", "siblings": [], "cardData": )" + deep + "}"},
        {"more files than any release", answer(crowd)},
        {"an answer past the size bound",
            answer({config}).replace(QByteArray("\"spaces\": []"),
                QByteArray("\"spaces\": [\"" + QByteArray(ModelHubRelease::maximumAnswerBytes, 'x') + "\"]"))},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        // Whichever check rejects a case, the caller sees the same sentence.
        EXPECT_EQ(failureOf([&] { ModelHubRelease::decode(text); }), unexpected);
    }
}

TEST(TestModelHubRelease, pinsTheBundledFilesWithTheReleasesOwnShards)
{
    // weights follow the small files in the hub answer, and leaveOut removes names from those
    // small files. A non-empty sentence means pin must fail with it; otherwise names is the
    // expected pinned order.
    struct Case
    {
        const char* what;
        QByteArrayList weights;
        QStringList leaveOut;
        QStringList names; // of the pinned manifest, or empty when it fails
        QString sentence;
    };
    // The placeholder's non-weight files in its order; most expected lists start with them.
    const QStringList small = {QStringLiteral("config.json"), QStringLiteral("generation_config.json"),
        QStringLiteral("chat_template.jinja"), QStringLiteral("preprocessor_config.json"),
        QStringLiteral("tokenizer_config.json"), QStringLiteral("tokenizer.json")};
    // The local list named small shadows the file-scope helper, so :: reaches the helper.
    const QByteArray index = ::small(QStringLiteral("model.safetensors.index.json"), 60000);
    // Shards listed out of order come back in shard order. Three shards replace the placeholder's
    // two, and sub/model.safetensors in a subfolder is ignored. Without chat_template.jinja,
    // tokenizer_config.json is enough and no template file is pinned, while chat_template.json
    // takes the .jinja file's place. A missing index is named even when shards exist. A release
    // with only an index is reported missing the placeholder's first shard. A shard of exactly
    // maximumShardSize passes, so the bound is inclusive.
    const Case cases[] = {
        {"two shards and an index, as listed",
            {index, large(QStringLiteral("model-00002-of-00002.safetensors"), 900),
                large(QStringLiteral("model-00001-of-00002.safetensors"), 5000)},
            {},
            small
                + QStringList {QStringLiteral("model.safetensors.index.json"),
                    QStringLiteral("model-00001-of-00002.safetensors"),
                    QStringLiteral("model-00002-of-00002.safetensors")},
            {}},
        {"split in three instead",
            {index, large(QStringLiteral("model-00001-of-00003.safetensors"), 10),
                large(QStringLiteral("model-00003-of-00003.safetensors"), 10),
                large(QStringLiteral("model-00002-of-00003.safetensors"), 10),
                large(QStringLiteral("sub/model.safetensors"), 10)},
            {},
            small
                + QStringList {QStringLiteral("model.safetensors.index.json"),
                    QStringLiteral("model-00001-of-00003.safetensors"),
                    QStringLiteral("model-00002-of-00003.safetensors"),
                    QStringLiteral("model-00003-of-00003.safetensors")},
            {}},
        {"one shard without an index", {large(QStringLiteral("model.safetensors"), 10)}, {},
            small + QStringList {QStringLiteral("model.safetensors")}, {}},
        {"the template in tokenizer_config.json", {large(QStringLiteral("model.safetensors"), 10)},
            {QStringLiteral("chat_template.jinja")},
            QStringList {QStringLiteral("config.json"), QStringLiteral("generation_config.json"),
                QStringLiteral("preprocessor_config.json"), QStringLiteral("tokenizer_config.json"),
                QStringLiteral("tokenizer.json"), QStringLiteral("model.safetensors")},
            {}},
        {"the template wrapped in chat_template.json",
            {::small(QStringLiteral("chat_template.json"), 5497), large(QStringLiteral("model.safetensors"), 10)},
            {QStringLiteral("chat_template.jinja")},
            QStringList {QStringLiteral("config.json"), QStringLiteral("generation_config.json"),
                QStringLiteral("chat_template.json"), QStringLiteral("preprocessor_config.json"),
                QStringLiteral("tokenizer_config.json"), QStringLiteral("tokenizer.json"),
                QStringLiteral("model.safetensors")},
            {}},
        {"no template anywhere", {large(QStringLiteral("model.safetensors"), 10)},
            {QStringLiteral("chat_template.jinja"), QStringLiteral("tokenizer_config.json")}, {},
            QStringLiteral("The model release on the hub is missing chat_template.jinja.")},
        {"a missing preprocessor", {large(QStringLiteral("model.safetensors"), 10)},
            {QStringLiteral("preprocessor_config.json")}, {},
            QStringLiteral("The model release on the hub is missing preprocessor_config.json.")},
        {"shards without their index",
            {large(QStringLiteral("model-00001-of-00002.safetensors"), 10),
                large(QStringLiteral("model-00002-of-00002.safetensors"), 10)},
            {}, {}, QStringLiteral("The model release on the hub is missing model.safetensors.index.json.")},
        {"no weights", {index}, {}, {},
            QStringLiteral("The model release on the hub is missing model-00001-of-00002.safetensors.")},
        {"a chosen file without a digest", {R"({"rfilename": "model.safetensors", "size": 10})"}, {}, {}, unexpected},
        {"a chosen file without a size",
            {R"({"rfilename": "model.safetensors", "lfs": null, "blobId": ")" + hex('e', 40).toUtf8() + R"("})"}, {},
            {}, unexpected},
        {"a hidden shard", {large(QStringLiteral(".model.safetensors"), 10)}, {}, {}, unexpected},
        {"an empty shard", {large(QStringLiteral("model.safetensors"), 0)}, {}, {}, unexpected},
        {"a shard past 64 GiB", {large(QStringLiteral("model.safetensors"), LocalModelManifest::maximumShardSize + 1)},
            {}, {}, unexpected},
        {"a shard of 64 GiB", {large(QStringLiteral("model.safetensors"), LocalModelManifest::maximumShardSize)}, {},
            small + QStringList {QStringLiteral("model.safetensors")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The shared small files come first, then the case's weights.
        const ModelHubRelease release = ModelHubRelease::decode(answer(smallFiles(c.leaveOut) + c.weights));
        // A failing case checks only the sentence and skips the manifest checks.
        if (!c.sentence.isEmpty()) {
            EXPECT_EQ(failureOf([&] { release.pin(placeholder()); }), c.sentence);
            continue;
        }
        const LocalModelManifest pinned = release.pin(placeholder());
        EXPECT_EQ(namesOf(pinned), c.names);
        EXPECT_EQ(pinned.id, placeholder().id);
        // The placeholder's "main" must become the decoded commit.
        EXPECT_EQ(pinned.revision, commit);
        // Once pinned, the manifest must no longer count as the placeholder.
        EXPECT_FALSE(pinned.isPlaceholder());
        // Recorded in the folder and read back as outside input, it is the same manifest.
        EXPECT_EQ(LocalModelManifest::decode(pinned.encode(), LocalModelManifest::Form::pinned), pinned);
    }
}

TEST(TestModelHubRelease, aPinnedFileCarriesItsDigestKind)
{
    const ModelHubRelease release = ModelHubRelease::decode(
        answer(smallFiles() + QByteArrayList {large(QStringLiteral("model.safetensors"), 23499894, 'f')}));
    // This release has one shard and no index, so only the six small files and that shard remain.
    const LocalModelManifest pinned = release.pin(placeholder());
    ASSERT_EQ(pinned.files.size(), 7);
    // config.json came from small(), so it keeps its 40-character blob id and the gitBlobSHA1
    // kind.
    EXPECT_EQ(pinned.files[0],
        (LocalModelManifest::File {QStringLiteral("config.json"), 6942, hex('a', 40), Kind::gitBlobSHA1}));
    // The shard's digest is its LFS sha256 built from 'f', not the 'c' pointer blob id.
    EXPECT_EQ(pinned.files[6],
        (LocalModelManifest::File {QStringLiteral("model.safetensors"), 23499894, hex('f', 64), Kind::sha256}));
    // Five of the seven pinned files are git blobs. Counting five "digest" keys shows only those
    // files record a kind, while the SHA-256 files leave the key out.
    const QByteArray recorded = pinned.encode();
    EXPECT_TRUE(recorded.contains(R"("digest": "git-blob-sha1")"));
    // Files with a SHA-256 are recorded in exactly the bundled shape.
    EXPECT_EQ(recorded.count("\"digest\""), 5);
}

TEST(TestModelHubRelease, theAddressAsksForTheRevisionWithFileMetadata)
{
    const QUrl hub(QStringLiteral("https://huggingface.co"));
    // The id's slash stays a path separator, and blobs=true is the only query. The next check
    // shows a revision's slash, '?' and '#' percent-encoded, so the revision stays one segment.
    EXPECT_EQ(
        ModelHubRelease::address(hub, QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit"), QStringLiteral("main"))
            .toEncoded(),
        "https://huggingface.co/api/models/mlx-community/Qwen3-VL-8B-Instruct-4bit/revision/main?blobs=true");
    // A revision is one path segment; nothing in a name can become a query or a fragment.
    EXPECT_EQ(ModelHubRelease::address(hub, QStringLiteral("a b/c?d"), QStringLiteral("refs/pr/1#x")).toEncoded(),
        "https://huggingface.co/api/models/a%20b/c%3Fd/revision/refs%2Fpr%2F1%23x?blobs=true");
}

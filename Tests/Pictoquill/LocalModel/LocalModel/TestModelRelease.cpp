/*
 * Tests a local model controller's first download against a scripted in-process hub. The fixture
 * writes a placeholder manifest that names the bundled files with zero sizes and a branch for the
 * revision, serves a release through ModelHub, and builds a LocalQwen on a temporary folder with
 * fixed memory, processor and disk probes. Each test calls download(), waits with finish() until
 * downloading stops and the task finishes, then checks the exact notice, readiness, the pinned
 * record, which files the hub served, and that no ".download-*" temporaries remain. The tests
 * cover pinning from the model API, verification by blob id or SHA-256, cancel and retry, damaged
 * or malformed API answers, and sweeps after a quit or kill.
 */
#include "CoroutineTest.h"
#include "ImagePreparation.h"
#include "LocalQwen.h"
#include "LocalRuntime.h"
#include "ModelHub.h"
#include "ModelHubRelease.h"
#include "PictoquillError.h"
#include "Printers.h"
#include "TestData.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

// The on-device model obtained as a user obtains it: the bundle names the files but not the
// release, so the first download pins the release from the hub's model API, then fetches and
// verifies every file against that record.

namespace {

// The hub serves this repository at this commit, and test 245 expects the pinned record to carry
// exactly this commit in place of the placeholder's branch.
const QString repository = QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit");
const QString commit = QStringLiteral("5d3b1a7c9e2f4a6b8c0d1e3f5a7b9c1d3e5f7a9b");

// Notices are compared verbatim with LocalQwen::notice(), so any change of wording in the
// controller must be matched here. The typographic apostrophe in the texts below must also match;
// a plain ASCII quote would not.
const QString downloaded = QStringLiteral("Downloaded. Qwen is ready for offline use.");
const QString cancelled = QStringLiteral("Download canceled. Retry to reuse completed files.");
const QString removed = QStringLiteral("Local model removed. You can download it again anytime.");
// Expected for every refused, malformed or out-of-rule hub answer, including a listed file that
// the hub then fails to serve.
const QString unexpected
    = QStringLiteral("Couldn’t download Qwen. The model host returned an unexpected response. Try again.");
// Expected when a served file does not match the digest in the record, whether the record was
// pinned earlier or taken from a damaged answer.
const QString checksum
    = QStringLiteral("Couldn’t download Qwen. A model file failed its checksum check. Retry the download.");

// The names the application bundles, in its order.
const QStringList bundledNames
    = {QStringLiteral("config.json"), QStringLiteral("generation_config.json"), QStringLiteral("chat_template.jinja"),
        QStringLiteral("preprocessor_config.json"), QStringLiteral("tokenizer_config.json"),
        QStringLiteral("tokenizer.json"), QStringLiteral("model.safetensors.index.json"),
        QStringLiteral("model-00001-of-00002.safetensors"), QStringLiteral("model-00002-of-00002.safetensors")};
// What is pinned from a release split into one shard, as the tiny model is.
const QStringList pinnedNames = {QStringLiteral("config.json"), QStringLiteral("generation_config.json"),
    QStringLiteral("chat_template.jinja"), QStringLiteral("preprocessor_config.json"),
    QStringLiteral("tokenizer_config.json"), QStringLiteral("tokenizer.json"),
    QStringLiteral("model.safetensors.index.json"), QStringLiteral("model.safetensors")};

// What a 16 GiB machine shows on Linux.
constexpr quint64 sixteenGigabyteMachine = quint64(31) << 29;

// SKIP_WITHOUT_FIXTURE treats an empty path as an absent fixture, as well as a folder that lacks
// its weights file.
QString fixtureFolder()
{
    return TestData::fixturePath(QStringLiteral("qwen3-vl-tiny"));
}

// The do/while(false) wrapper makes the macro a single statement. GTEST_SKIP returns from the
// enclosing function, so the macro must be used in the test body itself and not inside a helper.
#define SKIP_WITHOUT_FIXTURE()                                                                                         \
    do {                                                                                                               \
        if (fixtureFolder().isEmpty() || !QFileInfo::exists(fixtureFolder() + QStringLiteral("/model.safetensors")))   \
            GTEST_SKIP() << "The qwen3-vl-tiny fixture is not in " PICTOQUILL_FIXTURES ".";                            \
    } while (false)

// Yields an empty array for an absent or unreadable file, so a comparison with expected bytes
// fails instead of throwing; test 336 uses that empty result to mean that no record was written.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Parent folders are created first, so nested paths such as the release copy at 294 work. A failed
// ASSERT here returns only from place(), not from the calling test.
void place(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

// A transfer's temporaries anywhere below the folder, with their sizes.
QMap<QString, qint64> leftovers(const QString& folder)
{
    QMap<QString, qint64> found;
    // Hidden files are included because the temporaries start with a dot, and recursion also
    // catches temporaries in subfolders. Being keyed by path, the map's first() is the only entry
    // when size() is 1.
    QDirIterator it(folder, {QStringLiteral(".download-*")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        found.insert(path, QFileInfo(path).size());
    }
    return found;
}

// The body goes out in chunks of `chunk` bytes with `delay` between them, so a transfer can be
// caught mid-file. For example, the 1 MiB weights at 4096 bytes per chunk make 256 chunks.
ScriptedResponse trickle(const QByteArray& content, qint64 chunk, std::chrono::milliseconds delay)
{
    ScriptedResponse response;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    response.body = content;
    response.chunkSize = chunk;
    response.chunkDelay = delay;
    return response;
}

// Each test gets its own temporary root, so a folder, manifest or record never carries over
// between tests.
class TestModelRelease : public ::testing::Test
{
protected:
    // m_folder and m_manifestPath are built from m_root, which works only because m_root is
    // declared before them and is therefore constructed first.
    TestModelRelease()
        : m_hub(repository, commit)
        , m_folder(m_root.filePath(QStringLiteral("LocalModels/Qwen3-VL-8B-Instruct-4bit")))
        , m_manifestPath(m_root.filePath(QStringLiteral("LocalModelManifest.json")))
    {
        // The bundle's placeholder: the names, no sizes or digests, a branch for the revision.
        LocalModelManifest placeholder {repository, QStringLiteral("main"), {}};
        // Zero sizes and a branch revision are what make this manifest a placeholder, so the first
        // download must pin it from the model API.
        for (const QString& name : bundledNames)
            placeholder.files.append({name, 0, QString(64, u'0')});
        place(m_manifestPath, placeholder.encode());
        // Only these two names get LFS records from the hub. Test 250 expects them, and any
        // .safetensors name, to be verified by SHA-256, and every other file by its git blob id.
        m_hub.setLFS({QStringLiteral("model.safetensors"), QStringLiteral("tokenizer.json")});
    }

    // The release in the real layout, with small stand-ins for the content.
    void serveSmallRelease()
    {
        // The seed gives each file its own size and bytes. For example, config.json is the fourth
        // name, so it gets seed 4 and 200 + 37·4 = 348 bytes.
        quint32 seed = 1;
        // The .gitattributes, README.md and added_tokens.json files are served but are not in the
        // bundle, so a correct pin must leave them out.
        for (const QString& name : {QStringLiteral(".gitattributes"), QStringLiteral("README.md"),
                 QStringLiteral("added_tokens.json"), QStringLiteral("config.json"),
                 QStringLiteral("generation_config.json"), QStringLiteral("chat_template.jinja"),
                 QStringLiteral("preprocessor_config.json"), QStringLiteral("tokenizer_config.json"),
                 QStringLiteral("tokenizer.json"), QStringLiteral("model.safetensors.index.json")}) {
            m_content[name] = m_hub.addFile(name, 200 + 37 * seed, seed);
            ++seed;
        }
        // A single 1 MiB shard with seed 11. It replaces the bundle's two-shard names in the pin,
        // as pinnedNames shows.
        m_content[QStringLiteral("model.safetensors")]
            = m_hub.addFile(QStringLiteral("model.safetensors"), 1 << 20, seed++);
    }

    // The tiny Qwen3-VL, every file of it, as the hub would hold it.
    void serveFixture()
    {
        // Every file in the fixture folder, without recursion, is served under its own name and
        // kept in m_content so test 1 can compare sizes, digests and bytes.
        m_hub.setContent(QStringLiteral(".gitattributes"), "*.safetensors filter=lfs diff=lfs merge=lfs -text\n");
        QDirIterator files(fixtureFolder(), QDir::Files);
        while (files.hasNext()) {
            const QFileInfo file(files.next());
            m_content[file.fileName()] = contentOf(file.filePath());
            m_hub.setContent(file.fileName(), m_content[file.fileName()]);
        }
    }

    // Every host probe is fixed so the result does not depend on the machine running the tests: 31
    // << 29 bytes is 15.5 GiB, and 1 << 40 is 1 TiB free on any path.
    LocalQwenOptions options()
    {
        LocalQwenOptions options;
        options.hubBaseURL = m_hub.baseURL();
        options.manifestSources = {m_manifestPath};
        options.physicalMemory = [] { return sixteenGigabyteMachine; };
        options.processorHasAVX2 = [] { return true; };
        options.availableSpace = [](const QString&) { return qint64(1) << 40; };
        options.fileTimeout = 10s;
        options.runtime = LocalRuntime::standard({.threads = 2});
        return options;
    }

    // Tests that shorten the timeout pass their own options; the others take options().
    std::unique_ptr<LocalQwen> make(std::optional<LocalQwenOptions> given = std::nullopt)
    {
        return std::make_unique<LocalQwen>(m_folder, std::nullopt, given ? *given : options());
    }

    // Returns false if downloading is still running after 60 s, or if no finished task exists.
    // Callers wrap it in ASSERT_TRUE, so a hang ends the test instead of the checks running
    // against a half-done folder.
    static bool finish(LocalQwen& qwen)
    {
        return waitUntil([&qwen] { return !qwen.downloading(); }, 60s) && qwen.downloadTask()
            && qwen.downloadTask()->isFinished();
    }

    QString pinnedPath() const { return m_folder + QStringLiteral("/pinned-manifest.json"); }

    // A decoding error becomes nullopt, so tests can check has_value() instead of catching.
    std::optional<LocalModelManifest> pinned() const
    {
        try {
            return LocalModelManifest::decode(contentOf(pinnedPath()), LocalModelManifest::Form::pinned);
        } catch (const ManifestDecodingError&) {
            return std::nullopt;
        }
    }

    // The model files now in the folder.
    QStringList modelFiles() const
    {
        QStringList names;
        for (const QString& name : pinnedNames) {
            if (QFileInfo::exists(m_folder + u'/' + name))
                names.append(name);
        }
        return names;
    }

    // Destroyed last, after the hub and the paths, so the temporary folder outlives everything
    // that uses it.
    QTemporaryDir m_root;
    ModelHub m_hub;
    const QString m_folder;
    const QString m_manifestPath;
    QMap<QString, QByteArray> m_content;
};

} // namespace

TEST_F(TestModelRelease, thePlaceholderIsPinnedDownloadedVerifiedAndThenUsedOffline)
{
    SKIP_WITHOUT_FIXTURE();
    serveFixture();
    // The first file is asked for only once the release is on record in the folder.
    std::atomic<int> pinnedBeforeFirstFile = -1;
    // config.json is the first pinned name, so its request is the earliest point at which to check
    // that the record already exists.
    m_hub.script(QStringLiteral("config.json"), [this, &pinnedBeforeFirstFile](const QByteArray& content) {
        pinnedBeforeFirstFile = QFileInfo::exists(pinnedPath()) ? 1 : 0;
        return ScriptedResponse::text(200, content);
    });
    // The weights come in pieces, so progress moves within the file.
    m_hub.script(
        QStringLiteral("model.safetensors"), [](const QByteArray& content) { return trickle(content, 1 << 20, 5ms); });

    auto qwen = make();
    EXPECT_FALSE(qwen->ready());
    QList<double> progress;
    bool offTheMainThread = false;
    // With qwen as the context object, the slot is delivered on qwen's thread, so offTheMainThread
    // stays false only if every update reaches it there.
    QObject::connect(qwen.get(), &LocalQwen::progressChanged, qwen.get(), [&](double value) {
        progress.append(value);
        offTheMainThread |= QThread::currentThread() != qwen->thread();
    });
    qwen->download();
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(), downloaded);
    EXPECT_TRUE(qwen->ready());
    EXPECT_EQ(pinnedBeforeFirstFile, 1);

    // Progress ran from 0 to 1 and never back, on the main thread alone.
    EXPECT_FALSE(offTheMainThread);
    ASSERT_GT(progress.size(), 20);
    EXPECT_EQ(progress.first(), 0);
    EXPECT_EQ(progress.last(), 1);
    // Each update must be no lower than the one before, so any step back in progress fails here.
    for (qsizetype i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i], progress[i - 1]);

    // The record: the bundle's files with the release's own shard, at its commit, small files by
    // their git blob id and large ones by SHA-256.
    const std::optional<LocalModelManifest> record = pinned();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->id, repository);
    EXPECT_EQ(record->revision, commit);
    QStringList names;
    for (const LocalModelManifest::File& file : record->files) {
        names.append(file.name);
        EXPECT_EQ(file.size, m_content[file.name].size()) << file.name.toStdString();
        // Mirrors the hub's LFS setting at 118: those files carry a SHA-256, and the rest carry
        // only a git blob id.
        const bool large = file.name == QStringLiteral("tokenizer.json") || file.name.endsWith(u".safetensors");
        EXPECT_EQ(file.digest, large ? ModelFileDigest::Kind::sha256 : ModelFileDigest::Kind::gitBlobSHA1);
        // The field named sha256 holds whichever digest the kind names: a hex SHA-256 for large
        // files, or the git blob id for small ones.
        EXPECT_EQ(file.sha256,
            large ? QString::fromLatin1(
                QCryptographicHash::hash(m_content[file.name], QCryptographicHash::Sha256).toHex())
                  : QString::fromLatin1(ModelHub::gitBlobID(m_content[file.name])));
        EXPECT_EQ(contentOf(m_folder + u'/' + file.name), m_content[file.name]) << file.name.toStdString();
    }
    EXPECT_EQ(names, pinnedNames);
    // The marker holds exactly the commit, with no newline.
    EXPECT_EQ(contentOf(m_folder + QStringLiteral("/verified-revision.txt")), commit.toUtf8());
    // One question to the model API, then each file once, by the commit.
    EXPECT_EQ(m_hub.apiRequests(), QStringList {QStringLiteral("main?blobs=true")});
    EXPECT_EQ(m_hub.fetched(), pinnedNames);
    EXPECT_TRUE(leftovers(m_folder).isEmpty());

    // A restart without a network: the record makes the folder ready, and the model describes an
    // image from it.
    qwen.reset();
    // An unchanged request count after generation shows that readiness and description came from
    // the folder alone.
    m_hub.goOffline();
    const qsizetype requests = m_hub.server().requestCount();
    auto restarted = make();
    EXPECT_TRUE(restarted->ready());
    const QByteArray photo = PreparedImage::prepare(TestData::read(QStringLiteral("engine/photo.png"))).png();
    const auto described
        = runTask(restarted->generateDescription(photo, QStringLiteral("A page about the weather."), {}, {}), 180s);
    ASSERT_TRUE(described.succeeded());
    EXPECT_FALSE(described.value->altText.isEmpty());
    EXPECT_EQ(m_hub.server().requestCount(), requests);

    // Removal deletes the whole folder, the record included, so the model is no longer ready.
    ASSERT_TRUE(runTask(restarted->remove()).succeeded());
    EXPECT_EQ(restarted->notice(), removed);
    EXPECT_FALSE(restarted->ready());
    EXPECT_FALSE(QFileInfo::exists(m_folder));
}

TEST_F(TestModelRelease, aManifestMadeFromTheReleaseIsNeverResolvedFromTheHub)
{
    serveSmallRelease();
    // make-model-manifest runs under python3, so the test skips when no interpreter is found.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        GTEST_SKIP() << "scripts/make-model-manifest needs python3";
    // A local copy of the release, as a maintainer has it after cloning it at the commit.
    const QString copy = m_root.filePath(QStringLiteral("release"));
    for (auto it = m_content.cbegin(); it != m_content.cend(); ++it)
        place(copy + u'/' + it.key(), it.value());
    // The script path is found relative to the folder of the last standard manifest source.
    const QString sources = QFileInfo(LocalModelManifest::standardSources().last()).absolutePath();
    const auto makeManifest = [&](const QString& revision) {
        QProcess script;
        script.start(python,
            {sources + QStringLiteral("/../scripts/make-model-manifest"), QStringLiteral("--repo"), repository,
                QStringLiteral("--revision"), revision, QStringLiteral("--output"), m_manifestPath, copy});
        script.waitForFinished(30'000);
        // A crash maps to -1, so only a normal exit with code 0 counts as success.
        return script.exitStatus() == QProcess::NormalExit ? script.exitCode() : -1;
    };
    // A branch would make it the placeholder, so the script refuses one.
    EXPECT_NE(makeManifest(QStringLiteral("main")), 0);
    // Given a commit, the script writes a complete manifest over the placeholder at
    // m_manifestPath.
    ASSERT_EQ(makeManifest(commit), 0);
    const LocalModelManifest made = LocalModelManifest::read({m_manifestPath});
    EXPECT_FALSE(made.isPlaceholder());
    EXPECT_EQ(made.revision, commit);

    auto qwen = make();
    qwen->download();
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(), downloaded);
    EXPECT_TRUE(qwen->ready());
    // A manifest that is already complete needs no API question and no record in the folder, and
    // every file it lists is fetched.
    EXPECT_TRUE(m_hub.apiRequests().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(pinnedPath()));
    EXPECT_EQ(m_hub.fetched().size(), made.files.size());
}

TEST_F(TestModelRelease, aChangeOnTheHubAfterPinningNeverReachesTheFolder)
{
    serveSmallRelease();
    // The weights never finish, which keeps the download mid-file until it is cancelled.
    m_hub.script(QStringLiteral("model.safetensors"), [](const QByteArray&) {
        ScriptedResponse response;
        response.stall = true;
        return response;
    });
    auto qwen = make();
    qwen->download();
    ASSERT_TRUE(waitUntil([&] { return m_hub.fetched().contains(QStringLiteral("model.safetensors")); }));
    qwen->cancelDownload();
    ASSERT_TRUE(finish(*qwen));
    ASSERT_EQ(qwen->notice(), cancelled);
    // The record written before the cancel is kept for comparison; test 352 requires the retry to
    // leave its bytes unchanged.
    const QByteArray record = contentOf(pinnedPath());
    ASSERT_FALSE(record.isEmpty());

    // The hub now serves other bytes of the same sizes, for a file already verified and for the
    // weights, and its model API says so.
    m_hub.unscript(QStringLiteral("model.safetensors"));
    QByteArray config = m_content[QStringLiteral("config.json")];
    // Complementing the first byte always changes it, while the size stays the same, so only a
    // digest check can catch the change.
    config[0] = char(~config[0]);
    m_hub.setContent(QStringLiteral("config.json"), config);
    // New weights of the same size from seed 99. The hub's API now lists new digests, but the
    // folder must keep to the pin.
    m_hub.addFile(QStringLiteral("model.safetensors"), m_content[QStringLiteral("model.safetensors")].size(), 99);
    m_hub.clearFetched();

    qwen->download();
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(), checksum);
    EXPECT_FALSE(qwen->ready());
    // apiRequests() is not reset by clearFetched(), so a count of one means only the first
    // download asked the API.
    EXPECT_EQ(m_hub.apiRequests().size(), 1);
    EXPECT_EQ(contentOf(pinnedPath()), record);
    // config.json, verified before the cancel, is reused rather than fetched again. Only the
    // weights are fetched, and they fail against the pinned digest.
    EXPECT_EQ(m_hub.fetched(), QStringList {QStringLiteral("model.safetensors")});
    EXPECT_EQ(contentOf(m_folder + QStringLiteral("/config.json")), m_content[QStringLiteral("config.json")]);
    EXPECT_FALSE(QFileInfo::exists(m_folder + QStringLiteral("/model.safetensors")));
    EXPECT_FALSE(QFileInfo::exists(m_folder + QStringLiteral("/verified-revision.txt")));
    EXPECT_TRUE(leftovers(m_folder).isEmpty());
}

TEST_F(TestModelRelease, aWrongDigestOfEitherKindKeepsTheFileOut)
{
    struct Case
    {
        const char* what;
        QString name;
        std::function<void(QJsonObject&)> damage;
    };
    // Each case damages one digest in the API answer, so the pin records a wrong digest and the
    // served bytes cannot match it.
    const Case cases[] = {
        {"a small file's blob id", QStringLiteral("generation_config.json"),
            [](QJsonObject& sibling) { sibling[QStringLiteral("blobId")] = QString(40, u'e'); }},
        {"a large file's LFS digest", QStringLiteral("tokenizer.json"),
            [](QJsonObject& sibling) {
                QJsonObject lfs = sibling[QStringLiteral("lfs")].toObject();
                lfs[QStringLiteral("sha256")] = QString(64, u'e');
                sibling[QStringLiteral("lfs")] = lfs;
            }},
    };
    serveSmallRelease();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is cleared per case, so each run pins afresh from that case's damaged answer.
        QDir(m_folder).removeRecursively();
        m_hub.scriptAPI([&c](const QByteArray& answer) {
            QJsonObject root = QJsonDocument::fromJson(answer).object();
            QJsonArray siblings = root[QStringLiteral("siblings")].toArray();
            // toObject() and toArray() return copies, so each sibling is edited and written back,
            // and the array is then put back at 391.
            for (QJsonValueRef entry : siblings) {
                QJsonObject sibling = entry.toObject();
                if (sibling[QStringLiteral("rfilename")].toString() == c.name)
                    c.damage(sibling);
                entry = sibling;
            }
            root[QStringLiteral("siblings")] = siblings;
            return ScriptedResponse::json(200, QJsonDocument(root).toJson());
        });
        auto qwen = make();
        qwen->download();
        ASSERT_TRUE(finish(*qwen));
        EXPECT_EQ(qwen->notice(), checksum);
        EXPECT_FALSE(qwen->ready());
        // config.json passing shows that files are verified and kept one at a time, and only the
        // damaged one is left out.
        EXPECT_TRUE(QFileInfo::exists(m_folder + QStringLiteral("/config.json")));
        EXPECT_FALSE(QFileInfo::exists(m_folder + u'/' + c.name));
        EXPECT_TRUE(leftovers(m_folder).isEmpty());
    }
}

TEST_F(TestModelRelease, aFileTheReleaseLacksEndsInASentenceNamingIt)
{
    serveSmallRelease();
    // The bundle names tokenizer.json, so pinning fails before any file is fetched, and no record
    // is written.
    m_hub.removeFile(QStringLiteral("tokenizer.json"));
    auto qwen = make();
    qwen->download();
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(),
        QStringLiteral("Couldn’t download Qwen. The model release on the hub is missing tokenizer.json."));
    EXPECT_TRUE(m_hub.fetched().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(pinnedPath()));
    EXPECT_TRUE(modelFiles().isEmpty());

    // Listed by the model API but not served: the host's answer is the fault.
    m_hub.setContent(QStringLiteral("tokenizer.json"), m_content[QStringLiteral("tokenizer.json")]);
    // preprocessor_config.json is fourth in fetch order, so the three files before it stay
    // verified, as test 425 checks.
    m_hub.script(QStringLiteral("preprocessor_config.json"),
        [](const QByteArray&) { return ScriptedResponse::text(404, "Entry not found"); });
    qwen->download();
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(), unexpected);
    EXPECT_EQ(modelFiles(),
        (QStringList {QStringLiteral("config.json"), QStringLiteral("generation_config.json"),
            QStringLiteral("chat_template.jinja")}));
    EXPECT_TRUE(leftovers(m_folder).isEmpty());
}

TEST_F(TestModelRelease, aHostileModelAnswerEndsInASentenceAndFetchesNothing)
{
    serveSmallRelease();
    struct Case
    {
        const char* what;
        std::function<ScriptedResponse(const QByteArray&)> answer;
        QString notice;
    };
    // Brackets nested 100000 deep, so the answer parser must refuse the depth instead of
    // descending into it.
    const QByteArray deep = QByteArray(100000, '[') + '0' + QByteArray(100000, ']');
    const Case cases[] = {
        {"not found",
            [](const QByteArray&) { return ScriptedResponse::json(404, R"({"error":"Repository not found"})"); },
            unexpected},
        {"not JSON", [](const QByteArray&) { return ScriptedResponse::text(200, "<html>gateway</html>"); }, unexpected},
        {"brackets nested a hundred thousand deep",
            [&deep](const QByteArray&) { return ScriptedResponse::json(200, R"({"sha": 1, "x": )" + deep + "}"); },
            unexpected},
        {"past the size bound",
            [](const QByteArray& answer) {
                // Needs the hub's answer to contain an empty spaces array written exactly as
                // "spaces":[]; the padding then pushes the answer past maximumAnswerBytes.
                return ScriptedResponse::json(200,
                    QByteArray(answer).replace(QByteArray("\"spaces\":[]"),
                        QByteArray("\"spaces\":[\"" + QByteArray(ModelHubRelease::maximumAnswerBytes, 's') + "\"]")));
            },
            unexpected},
        {"a branch where the commit goes",
            [](const QByteArray& answer) {
                // Every occurrence of the commit becomes the branch name, so the answer no longer
                // pins a revision.
                return ScriptedResponse::json(
                    200, QByteArray(answer).replace(commit.toUtf8(), QByteArrayLiteral("main")));
            },
            unexpected},
        {"a shard outside the folder's names",
            [](const QByteArray& answer) {
                // The dotted shard name is not one the folder allows, so the whole answer is
                // refused.
                return ScriptedResponse::json(200,
                    QByteArray(answer).replace(
                        QByteArray("\"model.safetensors\""), QByteArray("\".model.safetensors\"")));
            },
            unexpected},
        {"an answer that never comes",
            [](const QByteArray&) {
                ScriptedResponse response;
                response.stall = true;
                return response;
            },
            QStringLiteral("Couldn’t download Qwen. The request timed out.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_hub.scriptAPI(c.answer);
        LocalQwenOptions quick = options();
        // Long enough for a slow build to make the answers of the other cases.
        quick.fileTimeout = c.notice == unexpected ? 10s : 500ms;
        auto qwen = make(quick);
        qwen->download();
        ASSERT_TRUE(finish(*qwen));
        EXPECT_EQ(qwen->notice(), c.notice);
        EXPECT_FALSE(qwen->ready());
        EXPECT_FALSE(QFileInfo::exists(pinnedPath()));
        EXPECT_TRUE(modelFiles().isEmpty());
        EXPECT_TRUE(leftovers(m_folder).isEmpty());
    }
    // Across all seven cases, not one file was requested, so every failure happened at the API
    // answer.
    EXPECT_TRUE(m_hub.fetched().isEmpty());
}

TEST_F(TestModelRelease, aTemporaryNeverOutlivesItsController)
{
    serveSmallRelease();
    // At 20 ms per 4096 bytes, the 1 MiB weights take 256 chunks, which leaves time to act
    // mid-file.
    m_hub.script(
        QStringLiteral("model.safetensors"), [](const QByteArray& content) { return trickle(content, 4096, 20ms); });
    auto qwen = make();
    qwen->download();
    // Mid-file: the weights' temporary has some of their bytes.
    ASSERT_TRUE(waitUntil([&] {
        const auto found = leftovers(m_folder);
        return m_hub.fetched().contains(QStringLiteral("model.safetensors")) && found.size() == 1 && found.first() > 0;
    }));
    // Another controller on the folder leaves a running download's temporary alone.
    LocalQwen(m_folder, std::nullopt, options()).refresh();
    EXPECT_EQ(leftovers(m_folder).size(), 1);

    // Gone with the controller, before the event loop runs again.
    qwen.reset();
    // Checked right after reset(), with no event loop turn, so the temporary must be removed
    // during destruction itself.
    EXPECT_TRUE(leftovers(m_folder).isEmpty());
    // The loop runs for 300 ms to show that nothing queued recreates the temporary or finishes the
    // weights.
    waitUntil([] { return false; }, 300ms);
    EXPECT_TRUE(leftovers(m_folder).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(m_folder + QStringLiteral("/model.safetensors")));
}

TEST_F(TestModelRelease, refreshAndEveryDownloadFirstSweepWhatAnEarlierProcessLeft)
{
    serveSmallRelease();
    const QString stale = m_folder + QStringLiteral("/.download-Ab12Cd");
    // One stale temporary of 300000 bytes and one empty one; construction alone must remove both.
    place(stale, QByteArray(300000, 'p'));
    place(m_folder + QStringLiteral("/.download-empty"), QByteArray());
    auto qwen = make();
    EXPECT_TRUE(leftovers(m_folder).isEmpty());

    place(stale, "partial");
    qwen->refresh();
    EXPECT_TRUE(leftovers(m_folder).isEmpty());

    // The download sweeps before it asks for anything.
    place(stale, "partial");
    std::atomic<int> sweptFirst = -1;
    // The API answer is the download's first request, so finding the stale file gone at that point
    // shows the sweep came first.
    m_hub.scriptAPI([&](const QByteArray& answer) {
        sweptFirst = QFileInfo::exists(stale) ? 0 : 1;
        return ScriptedResponse::json(200, answer);
    });
    qwen->download();
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(), downloaded);
    EXPECT_EQ(sweptFirst, 1);
}

TEST_F(TestModelRelease, aQuitOrAKillMidFileLeavesNothingPartialAndTheNextStartFinishes)
{
    serveSmallRelease();
    // Each pass clears the folder and the fetch list, so the quit and the kill each start from
    // nothing.
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "kill -9" : "quit");
        QDir(m_folder).removeRecursively();
        m_hub.clearFetched();
        m_hub.script(QStringLiteral("model.safetensors"),
            [](const QByteArray& content) { return trickle(content, 16384, 15ms); });

        QProcess helper;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A quit ends with the download's frames still waiting; that is no leak to report.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
            environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
        helper.setProcessEnvironment(environment);
        // stderr is forwarded, while stdout stays readable for the QUIT check at 585.
        helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        helper.start(QStringLiteral(PICTOQUILL_DOWNLOAD_HELPER),
            {m_folder, m_manifestPath, QString::fromUtf8(m_hub.baseURL().toEncoded())});
        ASSERT_TRUE(helper.waitForStarted());
        // Mid-file: the weights' temporary has some of their bytes.
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto found = leftovers(m_folder);
                return m_hub.fetched().contains(QStringLiteral("model.safetensors")) && found.size() == 1
                    && found.first() > 0;
            },
            30s));

        if (killed) {
            // A kill gives the helper no chance to clean up, so the exit counts as a crash.
            helper.kill();
            ASSERT_TRUE(helper.waitForFinished(10'000));
            EXPECT_EQ(helper.exitStatus(), QProcess::CrashExit);
            // A kill leaves its temporary; the next start removes it.
            EXPECT_EQ(leftovers(m_folder).size(), 1);
        } else {
            // The helper reads "quit" on stdin. It must exit with code 0, print QUIT and remove
            // its temporary.
            helper.write("quit\n");
            ASSERT_TRUE(helper.waitForFinished(10'000));
            EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(helper.exitCode(), 0);
            EXPECT_TRUE(helper.readAllStandardOutput().contains("QUIT"));
            EXPECT_TRUE(leftovers(m_folder).isEmpty());
        }
        EXPECT_FALSE(QFileInfo::exists(m_folder + QStringLiteral("/model.safetensors")));
        EXPECT_FALSE(QFileInfo::exists(m_folder + QStringLiteral("/verified-revision.txt")));

        m_hub.unscript(QStringLiteral("model.safetensors"));
        m_hub.clearFetched();
        auto restarted = make();
        // The new controller's construction sweeps the killed helper's temporary.
        EXPECT_TRUE(leftovers(m_folder).isEmpty());
        EXPECT_FALSE(restarted->ready());
        restarted->download();
        ASSERT_TRUE(finish(*restarted));
        EXPECT_EQ(restarted->notice(), downloaded);
        EXPECT_TRUE(restarted->ready());
        // The files that were in place are reused, and the release is not asked for again.
        EXPECT_EQ(m_hub.fetched(), QStringList {QStringLiteral("model.safetensors")});
        EXPECT_TRUE(leftovers(m_folder).isEmpty());
    }
    // One API request per helper run; neither restart asked again.
    EXPECT_EQ(m_hub.apiRequests().size(), 2);
}

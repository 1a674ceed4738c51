/*
 * Drives the LocalQwen download controller against a ModelHub on loopback that serves three seeded
 * files. The fixture injects the memory, AVX2 and free-space probes through lambdas that read
 * member fields, and points the manifest source at a path that does not exist, so only the
 * manifest handed to the constructor counts. Each test starts download(), waits with finish(),
 * then checks the notice sentence, readiness, the folder's content, that no ".download-*"
 * temporary is left, and which names the hub was asked for. Readiness comes from
 * verified-revision.txt plus file sizes. A retry compares the files already in place with the
 * manifest and fetches only those that fail.
 */
#include "LocalQwen.h"
#include "ModelHub.h"
#include "PictoquillError.h"

#include "CoroutineTest.h"
#include "Printers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The exact sentences the controller shows the user. They are compared character for character,
// typographic apostrophes included.
const QString downloaded = QStringLiteral("Downloaded. Qwen is ready for offline use.");
const QString cancelled = QStringLiteral("Download canceled. Retry to reuse completed files.");
const QString removed = QStringLiteral("Local model removed. You can download it again anytime.");
const QString unexpected
    = QStringLiteral("Couldn’t download Qwen. The model host returned an unexpected response. Try again.");
const QString checksum
    = QStringLiteral("Couldn’t download Qwen. A model file failed its checksum check. Retry the download.");

// 2^34 bytes is 16 GiB, above the 15 GiB line the requirement test probes.
constexpr quint64 enoughMemory = quint64(1) << 34;

void place(const QString& folder, const QString& name, const QByteArray& content)
{
    // Parent folders are made first so that nested names such as "tokenizer/tokenizer.json" can be
    // placed. Truncate makes a shorter content replace a longer one fully.
    const QString path = folder + u'/' + name;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

QByteArray contentOf(const QString& path)
{
    // Gives an empty array for a missing file, so comparing it with the non-empty seeded content
    // fails when a file is absent.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Temporary files of a download, anywhere below the folder.
QStringList leftovers(const QString& folder)
{
    QStringList found;
    // QDir::Hidden is needed because the temporary names start with a dot. Subdirectories also
    // catches temporaries beside nested files.
    QDirIterator it(folder, {QStringLiteral(".download-*")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}

class TestLocalQwen : public ::testing::Test
{
protected:
    TestLocalQwen()
    {
        // The folder lies two levels below the temporary root and is not created here, so tests
        // can check that nothing made it.
        m_folder = m_root.filePath(QStringLiteral("LocalModels/Tiny"));
        // Sizes 300, 5000 and 200000 (205300 bytes in all). The hub's manifest lists files in the
        // order they were added, and the download tests expect requests in this order.
        m_first = m_hub.addFile(QStringLiteral("config.json"), 300, 1);
        m_second = m_hub.addFile(QStringLiteral("tokenizer/tokenizer.json"), 5000, 2);
        m_third = m_hub.addFile(QStringLiteral("model.safetensors"), 200000, 3);
    }

    LocalQwenOptions options()
    {
        LocalQwenOptions options;
        options.hubBaseURL = m_hub.baseURL();
        // Each lambda captures `this` and reads the field when called, so a test changes a probe
        // by setting m_memory, m_avx2 or m_space before calling make().
        options.physicalMemory = [this] { return m_memory; };
        options.processorHasAVX2 = [this] { return m_avx2; };
        options.availableSpace = [this](const QString&) { return m_space; };
        // This path never exists, so any manifest read from the sources fails with ENOENT.
        options.manifestSources = {m_root.filePath(QStringLiteral("no-manifest.json"))};
        options.fileTimeout = 10s;
        return options;
    }

    // Takes the hub's manifest as it is now; files added to the hub later are not in it.
    std::unique_ptr<LocalQwen> make() { return std::make_unique<LocalQwen>(m_folder, m_hub.manifest(), options()); }

    static bool finish(LocalQwen& qwen)
    {
        // Waits up to 20 s for downloading() to turn false. It is true only if a download task
        // exists and reports finished, so a timeout or a download that never started gives false.
        return waitUntil([&qwen] { return !qwen.downloading(); }, 20s) && qwen.downloadTask()
            && qwen.downloadTask()->isFinished();
    }

    void placeAll()
    {
        // Places the exact served content but no revision file, so these files alone do not make
        // the model ready.
        place(m_folder, QStringLiteral("config.json"), m_first);
        place(m_folder, QStringLiteral("tokenizer/tokenizer.json"), m_second);
        place(m_folder, QStringLiteral("model.safetensors"), m_third);
    }

    QTemporaryDir m_root;
    QString m_folder;
    ModelHub m_hub;
    QByteArray m_first, m_second, m_third;
    quint64 m_memory = enoughMemory;
    bool m_avx2 = true;
    qint64 m_space = qint64(1) << 40;
};

} // namespace

// Readiness -------------------------------------------------------------------------------------

TEST_F(TestLocalQwen, aFreshInstallationIsNotReadyAndCreatesNoFolder)
{
    // Construction alone must not create the model folder or its LocalModels parent.
    const auto qwen = make();
    EXPECT_FALSE(qwen->ready());
    EXPECT_FALSE(qwen->downloading());
    EXPECT_FALSE(qwen->generating());
    EXPECT_EQ(qwen->progress(), 0);
    EXPECT_FALSE(qwen->notice().has_value());
    EXPECT_FALSE(qwen->downloadTask().has_value());
    EXPECT_FALSE(QFileInfo::exists(m_folder));
    EXPECT_FALSE(QFileInfo::exists(m_root.filePath(QStringLiteral("LocalModels"))));
}

TEST_F(TestLocalQwen, theDefaultFolderIsUnderTheUsersDataFolder)
{
    // A nullopt folder selects the default path under the generic data location.
    const LocalQwen qwen(std::nullopt, m_hub.manifest(), options());
    EXPECT_EQ(qwen.directory(),
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
            + QStringLiteral("/Pictoquill/LocalModels/Qwen3-VL-8B-Instruct-4bit"));
    EXPECT_FALSE(QFileInfo::exists(qwen.directory()));
}

TEST_F(TestLocalQwen, readinessComesFromTheRevisionFileAndSizesAlone)
{
    const QString revision = m_hub.manifest().revision;
    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        bool ready;
    };
    const QString revisionPath = m_folder + QStringLiteral("/verified-revision.txt");
    // The cases run in order on one folder, and each builds on the state the one before left. Only
    // the exact revision bytes, with no line end, count. Damaged content of the same size and an
    // extra file keep the model ready because readiness checks sizes only. A size change or a
    // missing file ends readiness.
    const Case cases[] = {
        {"every file but no revision file", [&] { QFile::remove(revisionPath); }, false},
        {"the revision with a line end",
            [&] { place(m_folder, QStringLiteral("verified-revision.txt"), revision.toUtf8() + '\n'); }, false},
        {"an older revision", [&] { place(m_folder, QStringLiteral("verified-revision.txt"), "fedcba9876543210"); },
            false},
        {"a revision file that is not UTF-8",
            [&] { place(m_folder, QStringLiteral("verified-revision.txt"), "\xff\xfe" + revision.toUtf8()); }, false},
        {"the matching revision", [&] { place(m_folder, QStringLiteral("verified-revision.txt"), revision.toUtf8()); },
            true},
        {"damaged content of the same size",
            [&] {
                QByteArray damaged = m_third;
                damaged[100] = char(~damaged[100]);
                place(m_folder, QStringLiteral("model.safetensors"), damaged);
            },
            true},
        {"extra files", [&] { place(m_folder, QStringLiteral("notes.txt"), "x"); }, true},
        {"a file of another size", [&] { place(m_folder, QStringLiteral("config.json"), m_first + 'x'); }, false},
        {"a missing file", [&] { QFile::remove(m_folder + QStringLiteral("/config.json")); }, false},
    };
    placeAll();
    const auto qwen = make();
    QSignalSpy changes(qwen.get(), &LocalQwen::readyChanged);
    for (const Case& c : cases) {
        c.arrange();
        // refresh() re-evaluates readiness from disk; nothing here watches the folder.
        qwen->refresh();
        EXPECT_EQ(qwen->ready(), c.ready) << c.what;
    }
    // Every refresh announces the value, changed or not.
    EXPECT_EQ(changes.size(), std::size(cases));
}

TEST_F(TestLocalQwen, anEmptyFileListWithTheRevisionIsReady)
{
    LocalModelManifest empty = m_hub.manifest();
    empty.files.clear();
    // place() also creates the folder, which holds only the revision file.
    place(m_folder, QStringLiteral("verified-revision.txt"), empty.revision.toUtf8());
    EXPECT_TRUE(LocalQwen(m_folder, empty, options()).ready());
}

TEST_F(TestLocalQwen, aGivenManifestReplacesTheCompiledInOne)
{
    // The sources hold something that is not a manifest: only the given manifest can make it ready.
    place(m_root.path(), QStringLiteral("broken.json"), "not a manifest");
    LocalQwenOptions broken = options();
    broken.manifestSources = {m_root.filePath(QStringLiteral("broken.json"))};
    placeAll();
    place(m_folder, QStringLiteral("verified-revision.txt"), m_hub.manifest().revision.toUtf8());
    EXPECT_TRUE(LocalQwen(m_folder, m_hub.manifest(), broken).ready());
    EXPECT_FALSE(LocalQwen(m_folder, std::nullopt, broken).ready());
}

TEST_F(TestLocalQwen, withoutAnyManifestItIsNeverReadyAndTheDownloadFailsToReadIt)
{
    placeAll();
    place(m_folder, QStringLiteral("verified-revision.txt"), m_hub.manifest().revision.toUtf8());
    LocalQwen qwen(m_folder, std::nullopt, options());
    EXPECT_FALSE(qwen.ready());
    qwen.download();
    ASSERT_TRUE(finish(qwen));
    // The read error's system text is appended to the "Couldn’t download Qwen." prefix. No request
    // reaches the hub.
    EXPECT_EQ(qwen.notice(), QStringLiteral("Couldn’t download Qwen. No such file or directory."));
    EXPECT_FALSE(qwen.ready());
    EXPECT_TRUE(m_hub.fetched().isEmpty());
}

TEST_F(TestLocalQwen, theRequirementTestNeedsAVX2AndWhatLinuxShowsOfSixteenGigabytes)
{
    // The line is 15 GiB, 16106127360 bytes, because a 16 GiB machine reports less on Linux. 15.3
    // GiB passes, one byte under 15 GiB fails, and without AVX2 even 64 GiB fails.
    constexpr quint64 gib = quint64(1) << 30;
    struct Case
    {
        const char* what;
        quint64 memory;
        bool avx2;
        bool passes;
    };
    const Case cases[] = {
        {"a 16 GiB machine as Linux reports it", quint64(15.3 * double(gib)), true, true},
        {"15 GiB exactly", 15 * gib, true, true},
        {"a byte less than 15 GiB", 15 * gib - 1, true, false},
        {"14.9 GiB", quint64(14.9 * double(gib)), true, false},
        {"64 GiB without AVX2", 64 * gib, false, false},
        {"everything", std::numeric_limits<quint64>::max(), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The static check and the instance check that goes through the injected probes must agree
        // on every case.
        EXPECT_EQ(LocalQwen::meetsRequirements(c.memory, c.avx2), c.passes);
        m_memory = c.memory;
        m_avx2 = c.avx2;
        EXPECT_EQ(make()->meetsRequirements(), c.passes);
    }
    // The real probe must report some memory on the machine running the tests.
    EXPECT_GT(LocalQwen::systemPhysicalMemory(), quint64(0));

    // A download on a machine that fails it ends at once and creates nothing.
    for (const Case& c : {cases[3], cases[4]}) {
        SCOPED_TRACE(c.what);
        m_memory = c.memory;
        m_avx2 = c.avx2;
        const auto qwen = make();
        qwen->download();
        ASSERT_TRUE(finish(*qwen));
        EXPECT_EQ(qwen->notice(),
            QStringLiteral("Couldn’t download Qwen. Local Qwen requires a processor with AVX2 and at least 16 GB RAM. "
                           "You can still use an API provider."));
        // The requirement check runs before the folder is created.
        EXPECT_FALSE(QFileInfo::exists(m_folder));
    }
    EXPECT_TRUE(m_hub.fetched().isEmpty());

    // A ready model on such a machine describes nothing; the sentence points to the providers.
    placeAll();
    place(m_folder, QStringLiteral("verified-revision.txt"), m_hub.manifest().revision.toUtf8());
    for (const Case& c : {cases[3], cases[4]}) {
        SCOPED_TRACE(c.what);
        m_memory = c.memory;
        m_avx2 = c.avx2;
        const auto qwen = make();
        ASSERT_TRUE(qwen->ready());
        // The input is not an image, yet the expected error is the requirement sentence, so the
        // requirement check comes first. Its wording points to Settings, unlike the download's.
        const auto outcome = runTask(qwen->generateDescription("not an image", QString(), {}, {}));
        ASSERT_TRUE(outcome.errorAs<PictoquillError>().has_value());
        EXPECT_EQ(outcome.errorAs<PictoquillError>()->description(),
            QStringLiteral("Local Qwen requires a processor with AVX2 and at least 16 GB RAM. Choose an API provider "
                           "in Settings."));
    }
}

// Download --------------------------------------------------------------------------------------

TEST_F(TestLocalQwen, downloadsEveryFileThroughTheContentHostAndBecomesReady)
{
    // Every file is answered with a 302 to the hub's /content/ path, so the controller must follow
    // redirects.
    m_hub.setRedirecting(true);
    const auto qwen = make();
    QList<bool> downloading;
    QList<double> progress;
    QObject::connect(
        qwen.get(), &LocalQwen::downloadingChanged, qwen.get(), [&](bool value) { downloading.append(value); });
    QObject::connect(
        qwen.get(), &LocalQwen::progressChanged, qwen.get(), [&](double value) { progress.append(value); });

    qwen->download();
    EXPECT_TRUE(qwen->downloading());
    ASSERT_TRUE(qwen->downloadTask().has_value());
    ASSERT_TRUE(finish(*qwen));

    EXPECT_EQ(qwen->notice(), downloaded);
    EXPECT_TRUE(qwen->ready());
    EXPECT_EQ(qwen->progress(), 1);
    // downloadingChanged fires exactly twice, true then false, with no repeats.
    EXPECT_EQ(downloading, (QList<bool> {true, false}));
    ASSERT_FALSE(progress.isEmpty());
    // Progress starts at 0, never goes down and never passes 1.
    EXPECT_EQ(progress.first(), 0);
    for (qsizetype i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i], progress[i - 1]);
        EXPECT_LE(progress[i], 1);
    }

    EXPECT_EQ(contentOf(m_folder + QStringLiteral("/config.json")), m_first);
    EXPECT_EQ(contentOf(m_folder + QStringLiteral("/tokenizer/tokenizer.json")), m_second);
    EXPECT_EQ(contentOf(m_folder + QStringLiteral("/model.safetensors")), m_third);
    EXPECT_EQ(contentOf(m_folder + QStringLiteral("/verified-revision.txt")), m_hub.manifest().revision.toUtf8());
    EXPECT_TRUE(leftovers(m_folder).isEmpty());

    // One GET for each file under the hub's path shape, then one on the content host.
    const QList<RecordedRequest> requests = m_hub.server().requests();
    // Six requests: each of the three files gets one resolve request and one on the content host.
    // Indexes 1, 3 and 5 are the content-host hops.
    ASSERT_EQ(requests.size(), 6);
    const QByteArray prefix = "/test-org/Tiny-Model/resolve/0123456789abcdef0123456789abcdef01234567/";
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, prefix + "config.json");
    EXPECT_EQ(requests[1].target, "/content/config.json");
    EXPECT_EQ(requests[2].target, prefix + "tokenizer/tokenizer.json");
    EXPECT_EQ(requests[4].target, prefix + "model.safetensors");
    // The redirected fetch must not send a Cookie header.
    EXPECT_FALSE(requests[0].hasHeader("Cookie"));
}

TEST_F(TestLocalQwen, aSecondDownloadCallDoesNothing)
{
    const auto qwen = make();
    qwen->download();
    const auto task = qwen->downloadTask();
    QSignalSpy notices(qwen.get(), &LocalQwen::noticeChanged);
    // The second call starts nothing new and emits no notice. The first task runs on, and the hub
    // sees only three fetches.
    qwen->download();
    EXPECT_EQ(notices.size(), 0);
    ASSERT_TRUE(finish(*qwen));
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(m_hub.fetched().size(), 3);
    EXPECT_EQ(qwen->notice(), downloaded);
}

TEST_F(TestLocalQwen, downloadAndRemovalDoNothingWhileAGenerationRuns)
{
    placeAll();
    const auto qwen = make();
    // A plain removal first sets the notice to the removal sentence. The folder is then filled
    // again for the generating part.
    ASSERT_TRUE(runTask(qwen->remove()).succeeded());
    EXPECT_EQ(qwen->notice(), removed);
    placeAll();
    {
        // While the scope is alive, download() starts no task. remove() still succeeds but leaves
        // the files, and the notice stays the earlier removal sentence.
        const LocalQwen::GeneratingScope generation = qwen->beginGenerating();
        EXPECT_TRUE(qwen->generating());
        qwen->download();
        EXPECT_FALSE(qwen->downloading());
        EXPECT_FALSE(qwen->downloadTask().has_value());
        ASSERT_TRUE(runTask(qwen->remove()).succeeded());
        EXPECT_TRUE(QFileInfo::exists(m_folder + QStringLiteral("/config.json")));
        EXPECT_EQ(qwen->notice(), removed);
    }
    EXPECT_FALSE(qwen->generating());
    EXPECT_TRUE(m_hub.fetched().isEmpty());
}

TEST_F(TestLocalQwen, freeSpaceMustExceedTwiceTheTotal)
{
    // Twice the total is 410600 bytes, so 410600 fails and 410601 passes. A failed probe (−1) and
    // 0 also fail.
    const qint64 total = m_first.size() + m_second.size() + m_third.size();
    struct Case
    {
        qint64 space;
        bool passes;
    };
    // Each case gets a fresh folder. Only the passing case fetches, hence the three fetches
    // counted at the end.
    for (const Case c : {Case {2 * total, false}, Case {2 * total + 1, true}, Case {-1, false}, Case {0, false}}) {
        m_space = c.space;
        QTemporaryDir folder;
        LocalQwen qwen(folder.path(), m_hub.manifest(), options());
        qwen.download();
        ASSERT_TRUE(finish(qwen));
        EXPECT_EQ(qwen.notice(),
            c.passes ? downloaded
                     : QStringLiteral("Couldn’t download Qwen. Free at least 12 GB of disk space and try again."))
            << c.space;
    }
    EXPECT_EQ(m_hub.fetched().size(), 3);
}

TEST_F(TestLocalQwen, answersOtherThan200FailAndLeaveNoTemporaryFile)
{
    // The second file answers 206, 404 or 500 with part of its body. The first file stays, the
    // second never appears, no revision file is written, and no temporary is left.
    for (const int status : {206, 404, 500}) {
        QTemporaryDir folder;
        // script() replaces the answer for the same name on each pass, so each pass sees only its
        // own status.
        m_hub.script(QStringLiteral("tokenizer/tokenizer.json"), [status](const QByteArray& content) {
            ScriptedResponse response = ScriptedResponse::text(status, content.left(100));
            return response;
        });
        LocalQwen qwen(folder.path(), m_hub.manifest(), options());
        qwen.download();
        ASSERT_TRUE(finish(qwen));
        EXPECT_EQ(qwen.notice(), unexpected) << status;
        EXPECT_FALSE(qwen.ready());
        EXPECT_EQ(contentOf(folder.filePath(QStringLiteral("config.json"))), m_first);
        EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("tokenizer/tokenizer.json"))));
        EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("verified-revision.txt"))));
        EXPECT_TRUE(leftovers(folder.path()).isEmpty()) << status;
    }
}

TEST_F(TestLocalQwen, aWrongDigestNeverReachesTheFolder)
{
    // Flipping one byte keeps the size, so only the digest check can catch it. The third file is
    // expected to be absent too, so the download stops at the first failure.
    m_hub.script(QStringLiteral("tokenizer/tokenizer.json"), [](const QByteArray& content) {
        QByteArray damaged = content;
        damaged[7] = char(~damaged[7]);
        return ScriptedResponse::text(200, damaged);
    });
    const auto qwen = make();
    qwen->download();
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(), checksum);
    EXPECT_EQ(contentOf(m_folder + QStringLiteral("/config.json")), m_first);
    EXPECT_FALSE(QFileInfo::exists(m_folder + QStringLiteral("/tokenizer/tokenizer.json")));
    EXPECT_FALSE(QFileInfo::exists(m_folder + QStringLiteral("/model.safetensors")));
    EXPECT_TRUE(leftovers(m_folder).isEmpty());
    EXPECT_FALSE(qwen->ready());
}

TEST_F(TestLocalQwen, moreBytesThanTheManifestSaysNeverPushProgressPastOne)
{
    m_hub.script(QStringLiteral("model.safetensors"), [](const QByteArray& content) {
        // The body carries 300000 extra bytes, sent in 16384-byte chunks so progress updates
        // arrive during the transfer.
        ScriptedResponse response = ScriptedResponse::text(200, content + QByteArray(300000, 'x'));
        response.chunkSize = 16384;
        return response;
    });
    const auto qwen = make();
    double highest = 0;
    QObject::connect(qwen.get(), &LocalQwen::progressChanged, qwen.get(),
        [&highest](double value) { highest = std::max(highest, value); });
    qwen->download();
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(), checksum);
    EXPECT_LE(highest, 1);
    // The third file is 200000 of 205300 bytes, so a highest value above 0.5 shows progress was
    // reported while it streamed, and still capped at 1.
    EXPECT_GT(highest, 0.5);
    EXPECT_FALSE(QFileInfo::exists(m_folder + QStringLiteral("/model.safetensors")));
    EXPECT_TRUE(leftovers(m_folder).isEmpty());
}

TEST_F(TestLocalQwen, transportFailuresEndTheDownloadWithTheirSentence)
{
    struct Case
    {
        const char* what;
        std::function<ScriptedResponse(const QByteArray&)> answer;
        QString notice;
    };
    const Case cases[] = {
        {"cut half-way",
            [](const QByteArray& content) {
                ScriptedResponse response = ScriptedResponse::text(200, content);
                // The connection closes after half the body, which must give the "connection lost"
                // sentence.
                response.closeAfterBodyBytes = content.size() / 2;
                return response;
            },
            QStringLiteral("Couldn’t download Qwen. The network connection was lost.")},
        {"stalled",
            [](const QByteArray&) {
                ScriptedResponse response;
                // A stalled answer sends nothing. With a 300 ms file timeout it must end with the
                // timeout sentence.
                response.stall = true;
                return response;
            },
            QStringLiteral("Couldn’t download Qwen. The request timed out.")},
    };
    for (const Case& c : cases) {
        QTemporaryDir folder;
        m_hub.script(QStringLiteral("model.safetensors"), c.answer);
        LocalQwenOptions quick = options();
        quick.fileTimeout = 300ms;
        LocalQwen qwen(folder.path(), m_hub.manifest(), quick);
        qwen.download();
        ASSERT_TRUE(finish(qwen)) << c.what;
        EXPECT_EQ(qwen.notice(), c.notice) << c.what;
        // Files finished before the failure stay in place. The failed one leaves neither a file
        // nor a temporary.
        EXPECT_TRUE(QFileInfo::exists(folder.filePath(QStringLiteral("tokenizer/tokenizer.json")))) << c.what;
        EXPECT_FALSE(QFileInfo::exists(folder.filePath(QStringLiteral("model.safetensors")))) << c.what;
        EXPECT_TRUE(leftovers(folder.path()).isEmpty()) << c.what;
    }
}

TEST_F(TestLocalQwen, aRetryAfterCancellingFetchesOnlyWhatDoesNotVerify)
{
    // The last file trickles in, so the download is cancelled during its transfer.
    m_hub.script(QStringLiteral("model.safetensors"), [](const QByteArray& content) {
        // 1000-byte chunks every 20 ms spread the 200000-byte file over about 200 chunks, about 4
        // s, which leaves time to cancel mid-transfer.
        ScriptedResponse response = ScriptedResponse::text(200, content);
        response.chunkSize = 1000;
        response.chunkDelay = 20ms;
        return response;
    });
    const auto qwen = make();
    qwen->download();
    // The threshold is (300 + 5000 + 1) / 205300: the first two files are done and the third has
    // begun.
    ASSERT_TRUE(waitUntil([&] { return qwen->progress() > double(m_first.size() + m_second.size() + 1) / 205300; }));
    // Cancelling only asks. downloading() stays true until the task reaches its next cancellation
    // point.
    qwen->cancelDownload();
    // Nothing changes at once: the download stops at its next cancellation point.
    EXPECT_TRUE(qwen->downloading());
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(), cancelled);
    EXPECT_TRUE(qwen->downloadTask()->isCancelled());
    EXPECT_FALSE(qwen->ready());
    EXPECT_EQ(contentOf(m_folder + QStringLiteral("/config.json")), m_first);
    EXPECT_EQ(contentOf(m_folder + QStringLiteral("/tokenizer/tokenizer.json")), m_second);
    EXPECT_FALSE(QFileInfo::exists(m_folder + QStringLiteral("/model.safetensors")));
    EXPECT_TRUE(leftovers(m_folder).isEmpty());

    // Damaged in place, same size: only hashing can tell, so the retry must fetch it again.
    QByteArray damaged = m_first;
    damaged[0] = char(~damaged[0]);
    place(m_folder, QStringLiteral("config.json"), damaged);

    m_hub.unscript(QStringLiteral("model.safetensors"));
    m_hub.clearFetched();
    qwen->download();
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(), downloaded);
    EXPECT_TRUE(qwen->ready());
    // The retry hashes the files in place. config.json was damaged, so it is fetched again, as is
    // the missing shard. tokenizer.json verifies and is not requested.
    EXPECT_EQ(m_hub.fetched(), (QStringList {QStringLiteral("config.json"), QStringLiteral("model.safetensors")}));
    EXPECT_EQ(contentOf(m_folder + QStringLiteral("/config.json")), m_first);
}

TEST_F(TestLocalQwen, anExistingFileOfTheWrongSizeIsReplaced)
{
    // A file of the wrong size and a stale revision file sit in the folder. The download must
    // replace the file and still end ready.
    place(m_folder, QStringLiteral("model.safetensors"), "too short");
    place(m_folder, QStringLiteral("verified-revision.txt"), "an older revision");
    const auto qwen = make();
    qwen->download();
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(), downloaded);
    EXPECT_EQ(contentOf(m_folder + QStringLiteral("/model.safetensors")), m_third);
    // All three are fetched: the shard has the wrong size and the others are absent.
    EXPECT_EQ(m_hub.fetched().size(), 3);
}

TEST_F(TestLocalQwen, cancellingWhileAFileIsHashedStopsAtTheNextChunk)
{
    // The file in place is a pipe of the manifest's size (none), fed by the test one piece at a
    // time, so the cancellation lands while it is being hashed.
    LocalModelManifest manifest = m_hub.manifest();
    // The manifest lists one file of size 0, which the pipe also shows as its size, so the hasher
    // starts reading it.
    manifest.files = {{QStringLiteral("weights.bin"), 0,
        QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")}};
    QDir().mkpath(m_folder);
    const QByteArray pipe = QFile::encodeName(m_folder + QStringLiteral("/weights.bin"));
    ASSERT_EQ(::mkfifo(pipe.constData(), 0600), 0);
    // O_RDWR lets this open return at once. While this end stays open, the hasher sees no end of
    // file and blocks waiting for more.
    const int writer = ::open(pipe.constData(), O_RDWR);
    ASSERT_GE(writer, 0);
    const QByteArray piece(4096, 'p');
    ASSERT_EQ(::write(writer, piece.constData(), piece.size()), piece.size());

    LocalQwen qwen(m_folder, manifest, options());
    qwen.download();
    // The hasher has taken the first piece and waits for the next.
    ASSERT_TRUE(waitUntil([writer] {
        // FIONREAD reporting 0 pending bytes means the hasher has read the first 4096-byte piece.
        int pending = -1;
        return ::ioctl(writer, FIONREAD, &pending) == 0 && pending == 0;
    }));
    qwen.cancelDownload();
    // The second piece wakes the blocked read, so the hasher sees the cancellation at the next
    // chunk.
    ASSERT_EQ(::write(writer, piece.constData(), piece.size()), piece.size());
    ASSERT_TRUE(finish(qwen));
    ::close(writer);
    EXPECT_EQ(qwen.notice(), cancelled);
    EXPECT_TRUE(m_hub.fetched().isEmpty());
}

TEST_F(TestLocalQwen, unsafeNamesFailBeforeAnythingIsWritten)
{
    // Each name breaks one rule. Some are absolute or climb out of the folder. Some are dotted or
    // hidden. Others use a backslash or a NUL, are empty, have a doubled or trailing slash, or are
    // "." or "./". The rest are a download temporary or one of the two reserved file names.
    const QString names[] = {QStringLiteral("/etc/passwd"), QStringLiteral("../outside.json"),
        QStringLiteral("sub/../../outside.json"), QStringLiteral("..hidden"), QStringLiteral("sub\\file.json"),
        QStringLiteral("nul") + QChar(u'\0') + QStringLiteral("byte"), QString(), QStringLiteral("sub//file.json"),
        QStringLiteral("./file.json"), QStringLiteral("sub/"), QStringLiteral("."), QStringLiteral(".download-abc123"),
        QStringLiteral("sub/.hidden"), QStringLiteral("verified-revision.txt"), QStringLiteral("pinned-manifest.json")};
    for (const QString& name : names) {
        LocalModelManifest manifest = m_hub.manifest();
        // The bad name is appended to the three real files. The check must fail before anything is
        // fetched or any folder is created.
        manifest.files.append({name, 1, QString(64, u'0')});
        LocalQwen qwen(m_folder, manifest, options());
        qwen.download();
        ASSERT_TRUE(finish(qwen));
        EXPECT_EQ(qwen.notice(),
            QStringLiteral("Couldn’t download Qwen. The model manifest names a file that can’t be saved safely in "
                           "the model folder."))
            << name.toStdString();
        EXPECT_FALSE(QFileInfo::exists(m_root.filePath(QStringLiteral("LocalModels")))) << name.toStdString();
    }
    EXPECT_TRUE(m_hub.fetched().isEmpty());
}

TEST_F(TestLocalQwen, aNameWithCharactersOfAnAddressIsFetchedAsItsOwnPath)
{
    LocalModelManifest manifest;
    // Space, '#' and '?' must be percent-encoded in the request. The hub decodes the target before
    // matching, so the file must arrive under its own name.
    const QByteArray content = m_hub.addFile(QStringLiteral("odd name #1?.json"), 64, 4);
    manifest = m_hub.manifest();
    const auto qwen = std::make_unique<LocalQwen>(m_folder, manifest, options());
    qwen->download();
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(), downloaded);
    EXPECT_EQ(contentOf(m_folder + QStringLiteral("/odd name #1?.json")), content);
}

// Removal and unloading -------------------------------------------------------------------------

TEST_F(TestLocalQwen, removalDeletesTheFolderAndUnloads)
{
    const auto qwen = make();
    qwen->download();
    ASSERT_TRUE(finish(*qwen));
    ASSERT_TRUE(qwen->ready());
    ASSERT_EQ(qwen->progress(), 1);

    // Removal resets progress to 0, deletes the folder and asks the engine to unload.
    ASSERT_TRUE(runTask(qwen->remove()).succeeded());
    EXPECT_FALSE(qwen->ready());
    EXPECT_EQ(qwen->progress(), 0);
    EXPECT_EQ(qwen->notice(), removed);
    EXPECT_FALSE(QFileInfo::exists(m_folder));
    const auto engine = runTask(qwen->engine().snapshot());
    ASSERT_TRUE(engine.succeeded());
    EXPECT_TRUE(engine.value->unloadRequested);

    // Also when there is nothing to remove.
    const auto fresh = make();
    ASSERT_TRUE(runTask(fresh->remove()).succeeded());
    EXPECT_EQ(fresh->notice(), removed);
    EXPECT_EQ(fresh->progress(), 0);
}

TEST_F(TestLocalQwen, removalWhileDownloadingChangesNothing)
{
    // config.json stalls, so the download stays running until it is cancelled.
    m_hub.script(QStringLiteral("config.json"), [](const QByteArray&) {
        ScriptedResponse response;
        response.stall = true;
        return response;
    });
    place(m_folder, QStringLiteral("model.safetensors"), m_third);
    const auto qwen = make();
    qwen->download();
    ASSERT_TRUE(waitUntil([&] { return !m_hub.fetched().isEmpty(); }));
    QSignalSpy readiness(qwen.get(), &LocalQwen::readyChanged);
    // Removal during a download succeeds. It emits no readyChanged and keeps the shard already in
    // place.
    ASSERT_TRUE(runTask(qwen->remove()).succeeded());
    EXPECT_EQ(readiness.size(), 0);
    EXPECT_TRUE(QFileInfo::exists(m_folder + QStringLiteral("/model.safetensors")));
    EXPECT_TRUE(qwen->downloading());
    // Cancelling also ends the stalled request, which finish() needs in order to return true.
    qwen->cancelDownload();
    ASSERT_TRUE(finish(*qwen));
    EXPECT_EQ(qwen->notice(), cancelled);
}

TEST_F(TestLocalQwen, unloadAsksTheEngine)
{
    const auto qwen = make();
    // unload() leaves the engine with no model held and the unload flag set.
    ASSERT_TRUE(runTask(qwen->unload()).succeeded());
    const auto engine = runTask(qwen->engine().snapshot());
    ASSERT_TRUE(engine.succeeded());
    EXPECT_TRUE(engine.value->unloadRequested);
    EXPECT_FALSE(engine.value->holdsModel);
}

TEST_F(TestLocalQwen, theSharedControllerUsesTheDefaultFolder)
{
    // shared() returns the same instance on each call, uses the default folder and has no
    // benchmark manifest.
    LocalQwen& shared = LocalQwen::shared();
    EXPECT_EQ(&shared, &LocalQwen::shared());
    EXPECT_EQ(shared.directory(),
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
            + QStringLiteral("/Pictoquill/LocalModels/Qwen3-VL-8B-Instruct-4bit"));
    EXPECT_FALSE(shared.benchmarkManifest().has_value());
    EXPECT_FALSE(shared.ready());
}

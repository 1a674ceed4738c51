/*
 * Tests the settings store against a private INI file in a temporary folder. It covers defaults
 * when nothing is stored, exact reading of stored values, and saves that trim the model, pass the
 * key to a key saver, write to disk and raise a revision. It also covers the dock switch, which
 * writes at once without a revision. The fixture builds each store over one shared QSettings
 * object, which a test resets to act as a restart, and gives it a saver lambda that records calls
 * or throws a scripted failure. Emissions connects to the store's signals so tests can check what
 * was announced and in what order. The last two tests replace the recording saver with the real
 * keychain or the store's default saver, the last one inside a child session with no Secret
 * Service.
 */
#include "ChildSession.h"
#include "Keychain.h"
#include "PictoquillError.h"
#include "SecretServiceBus.h"
#include "SettingsStore.h"

#include "FailureSentence.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

using namespace SecretServiceBus;

namespace {

// One call the recording saver received: the key as the store passed it and the provider it was
// for.
struct KeySave
{
    QString key;
    Provider provider;
};

// A settings file of the test's own, never the user's, and a key saver that records its calls.
class TestSettingsStore : public testing::Test
{
protected:
    // Stops the test at once if the temporary folder could not be made, since every path below
    // lives in it.
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    QString settingsPath() const { return m_folder.filePath(QStringLiteral("Pictoquill.conf")); }

    // Each call opens a new QSettings on the same file, separate from the one the store was given.
    std::unique_ptr<QSettings> openSettings() const
    {
        return std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
    }

    // What another process would find on disk right now.
    QVariant onDisk(const QString& name) const { return openSettings()->value(name); }

    // The saver reads m_failure when it is called, not when it is made, so a test may set the
    // failure after building the store. On failure it throws before recording, so m_keySaves only
    // holds saves that succeeded.
    SettingsStore::SaveKey recordingSaver()
    {
        return [this](const QString& key, Provider provider) {
            if (m_failure)
                throw PictoquillError::message(*m_failure);
            m_keySaves.push_back({key, provider});
        };
    }

    // Reuses m_settings so successive stores share one QSettings object. Resetting m_settings
    // makes the next store use a newly opened object, which is how tests act out a restart.
    std::unique_ptr<SettingsStore> makeStore()
    {
        if (!m_settings)
            m_settings = openSettings();
        return std::make_unique<SettingsStore>(*m_settings, recordingSaver());
    }

    // QTemporaryDir removes itself and its contents when the fixture is destroyed, so no settings
    // file outlives a test.
    QTemporaryDir m_folder;
    std::unique_ptr<QSettings> m_settings;
    std::vector<KeySave> m_keySaves;
    // When set, every key save throws this message instead of recording.
    std::optional<QString> m_failure;
};

// Signal counts of one store.
struct Emissions
{
    // Each signal appends its argument, so the vectors keep every emission in order, repeats of
    // the same value included.
    explicit Emissions(SettingsStore& store)
    {
        QObject::connect(
            &store, &SettingsStore::providerChanged, &store, [this](Provider p) { providers.push_back(p); });
        QObject::connect(&store, &SettingsStore::revisionChanged, &store, [this](int r) { revisions.push_back(r); });
        QObject::connect(&store, &SettingsStore::hideDockIconChanged, &store, [this](bool h) { hidden.push_back(h); });
    }
    std::vector<Provider> providers;
    std::vector<int> revisions;
    std::vector<bool> hidden;
};

} // namespace

// A store over a file that doesn't exist yet reports the default provider, dock setting, revision
// zero and a default model for each provider.
TEST_F(TestSettingsStore, freshSettingsReadAsDefaults)
{
    const auto store = makeStore();
    EXPECT_EQ(store->provider(), Provider::openAI);
    EXPECT_FALSE(store->hideDockIcon());
    EXPECT_EQ(store->revision(), 0);
    EXPECT_EQ(store->model(Provider::openAI), QStringLiteral("gpt-6-luna"));
    EXPECT_EQ(store->model(Provider::openRouter), QStringLiteral("openai/gpt-6-luna"));
    EXPECT_EQ(store->model(Provider::anthropic), QStringLiteral("claude-haiku-5-5"));
    EXPECT_EQ(store->model(Provider::localQwen), QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit"));
    // Reading writes nothing.
    EXPECT_FALSE(QFile::exists(settingsPath()));
}

// Only exact enum spellings are recognised. Different case, an unknown name, an empty string or a
// leading space all fall back to the default provider, as the last four rows show.
TEST_F(TestSettingsStore, storedProviderIsReadByItsExactRawValue)
{
    const struct
    {
        const char* stored;
        Provider expected;
    } cases[] = {
        {"anthropic", Provider::anthropic},
        {"openRouter", Provider::openRouter},
        {"localQwen", Provider::localQwen},
        {"openAI", Provider::openAI},
        {"Anthropic", Provider::openAI},
        {"gemini", Provider::openAI},
        {"", Provider::openAI},
        {" anthropic", Provider::openAI},
    };
    for (const auto& row : cases) {
        // The temporary QSettings writes the raw value when it is destroyed at the end of this
        // statement.
        openSettings()->setValue(QStringLiteral("provider"), QString::fromUtf8(row.stored));
        // Drops the shared object so that the next store reads the file afresh.
        m_settings.reset();
        EXPECT_EQ(makeStore()->provider(), row.expected) << '"' << row.stored << '"';
    }
}

// The values are written through a scoped QSettings so they are in the file before the store
// opens. Models left unset still read as defaults.
TEST_F(TestSettingsStore, storedValuesAreReadBack)
{
    {
        const auto settings = openSettings();
        settings->setValue(QStringLiteral("hideDockIcon"), true);
        settings->setValue(QStringLiteral("model.openRouter"), QStringLiteral("  google/gemini-9 "));
        settings->setValue(QStringLiteral("model.localQwen"), QStringLiteral("someone/else"));
    }
    const auto store = makeStore();
    EXPECT_TRUE(store->hideDockIcon());
    // Exactly as stored; only a save trims.
    EXPECT_EQ(store->model(Provider::openRouter), QStringLiteral("  google/gemini-9 "));
    EXPECT_EQ(store->model(Provider::openAI), QStringLiteral("gpt-6-luna"));
    EXPECT_EQ(store->model(Provider::localQwen), QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit"));
}

TEST_F(TestSettingsStore, saveTrimsTheModelAndWritesThroughAtOnce)
{
    const auto store = makeStore();
    // Leading and trailing spaces, tabs and newlines are stripped before writing. std::nullopt
    // means no key was entered, so the saver is not called.
    store->save(Provider::anthropic, QStringLiteral(" \t claude-opus-9\n"), std::nullopt);
    EXPECT_EQ(onDisk(QStringLiteral("model.anthropic")).toString(), QStringLiteral("claude-opus-9"));
    EXPECT_EQ(onDisk(QStringLiteral("provider")).toString(), QStringLiteral("anthropic"));
    EXPECT_EQ(store->model(Provider::anthropic), QStringLiteral("claude-opus-9"));
    EXPECT_EQ(store->provider(), Provider::anthropic);
    EXPECT_EQ(store->revision(), 1);
    EXPECT_TRUE(m_keySaves.empty()) << "no key given leaves the keychain alone";

    // A new store over the same file, as after a restart.
    m_settings.reset();
    const auto reopened = makeStore();
    EXPECT_EQ(reopened->provider(), Provider::anthropic);
    EXPECT_EQ(reopened->model(Provider::anthropic), QStringLiteral("claude-opus-9"));
    // The revision counts saves made through one store object. A reopened store starts again at
    // zero, while the saved provider and model persist.
    EXPECT_EQ(reopened->revision(), 0);
}

TEST_F(TestSettingsStore, blankModelIsRefusedAndNothingChanges)
{
    const auto store = makeStore();
    const Emissions emissions(*store);
    // An empty string, spaces only, and a mix that ends in an ideographic space (U+3000) must each
    // be refused as blank, before the key, the file or any signal is touched.
    for (const QString& model : {QString(), QStringLiteral("   "), QStringLiteral("\n\t \u3000")}) {
        EXPECT_EQ(failureOf([&] { store->save(Provider::openRouter, model, QStringLiteral("sk-new")); }),
            QStringLiteral("Enter an image-capable model ID."));
    }
    EXPECT_TRUE(m_keySaves.empty()) << "the key is untouched";
    EXPECT_FALSE(QFile::exists(settingsPath()));
    EXPECT_EQ(store->provider(), Provider::openAI);
    EXPECT_EQ(store->revision(), 0);
    EXPECT_TRUE(emissions.providers.empty());
    EXPECT_TRUE(emissions.revisions.empty());
}

// Only std::nullopt skips the saver. An empty or whitespace-only key is still passed on, as an
// empty string, and the keychain test below shows that this clears the stored key.
TEST_F(TestSettingsStore, keyIsTrimmedAndPassedOnForCloudProviders)
{
    const struct
    {
        std::optional<QString> given;
        std::optional<QString> saved;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {QString(), QString()},
        {QStringLiteral("   \n"), QString()},
        {QStringLiteral("  sk-abc123 \n"), QStringLiteral("sk-abc123")},
        {QStringLiteral("sk-abc123"), QStringLiteral("sk-abc123")},
    };
    const auto store = makeStore();
    int row = 0;
    for (const auto& c : cases) {
        m_keySaves.clear();
        store->save(Provider::openRouter, QStringLiteral("openai/gpt-6-luna"), c.given);
        if (!c.saved) {
            EXPECT_TRUE(m_keySaves.empty()) << "row " << row;
        } else {
            ASSERT_EQ(m_keySaves.size(), 1u) << "row " << row;
            EXPECT_TRUE(sameKey(m_keySaves[0].key, *c.saved)) << "row " << row;
            EXPECT_EQ(m_keySaves[0].provider, Provider::openRouter) << "row " << row;
        }
        ++row;
    }
}

// For the local provider, a non-empty key is dropped, while the model is trimmed and saved like
// any other.
TEST_F(TestSettingsStore, localQwenIgnoresTheKeyButStoresItsModel)
{
    const auto store = makeStore();
    store->save(Provider::localQwen, QStringLiteral("  mlx-community/Qwen3-VL-8B-Instruct-4bit "),
        QStringLiteral("sk-ignored"));
    EXPECT_TRUE(m_keySaves.empty());
    EXPECT_EQ(onDisk(QStringLiteral("model.localQwen")).toString(),
        QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit"));
    EXPECT_EQ(onDisk(QStringLiteral("provider")).toString(), QStringLiteral("localQwen"));
    EXPECT_EQ(store->provider(), Provider::localQwen);
    EXPECT_EQ(store->revision(), 1);
}

TEST_F(TestSettingsStore, failingKeySaveWritesNothingAndPassesTheErrorOn)
{
    // The scripted failure is the keychain's own sentence for one error code, and the save must
    // pass that same text on.
    m_failure = Keychain::failureSentence(-25308);
    const auto store = makeStore();
    const Emissions emissions(*store);
    EXPECT_EQ(
        failureOf([&] { store->save(Provider::anthropic, QStringLiteral("claude-opus-9"), QStringLiteral("sk")); }),
        Keychain::failureSentence(-25308));
    // The key save comes before any write, so a failed save leaves no file, no provider or model
    // change, no revision and no signal.
    EXPECT_FALSE(QFile::exists(settingsPath()));
    EXPECT_EQ(store->provider(), Provider::openAI);
    EXPECT_EQ(store->model(Provider::anthropic), QStringLiteral("claude-haiku-5-5"));
    EXPECT_EQ(store->revision(), 0);
    EXPECT_TRUE(emissions.providers.empty());
    EXPECT_TRUE(emissions.revisions.empty());

    // Without a key the keychain is not asked, so the same save goes through.
    store->save(Provider::anthropic, QStringLiteral("claude-opus-9"), std::nullopt);
    // The failed save left no lasting state, so the first successful save brings the revision to
    // 1.
    EXPECT_EQ(store->revision(), 1);
}

TEST_F(TestSettingsStore, everySaveRaisesTheRevisionOnceAndObserversSeeTheSavedChoices)
{
    const auto store = makeStore();
    const Emissions emissions(*store);
    struct Seen
    {
        int revision;
        Provider provider;
        QString model;
        qsizetype keySaves;
    };
    std::vector<Seen> seen;
    // The slot reads the store's getters and the recorder from inside revisionChanged, on the same
    // thread. This checks that the provider, the model and the key save are all in place before
    // the revision is announced.
    QObject::connect(store.get(), &SettingsStore::revisionChanged, store.get(), [&](int revision) {
        seen.push_back({revision, store->provider(), store->model(Provider::openRouter), qsizetype(m_keySaves.size())});
    });

    store->save(Provider::openRouter, QStringLiteral("a/b"), QStringLiteral("sk-1"));
    ASSERT_EQ(seen.size(), 1u) << "observers run inside the save";
    EXPECT_EQ(seen[0].revision, 1);
    EXPECT_EQ(seen[0].provider, Provider::openRouter);
    EXPECT_EQ(seen[0].model, QStringLiteral("a/b"));
    EXPECT_EQ(seen[0].keySaves, 1);

    // The same choices again still count as a save.
    store->save(Provider::openRouter, QStringLiteral("a/b"), std::nullopt);
    store->save(Provider::openRouter, QStringLiteral("a/b"), std::nullopt);
    // Identical saves are not merged: three saves give revisions 1, 2, 3 and three providerChanged
    // emissions, even though the provider never changed.
    EXPECT_EQ(store->revision(), 3);
    EXPECT_EQ(emissions.revisions, (std::vector<int> {1, 2, 3}));
    EXPECT_EQ(emissions.providers,
        (std::vector<Provider> {Provider::openRouter, Provider::openRouter, Provider::openRouter}));
    EXPECT_TRUE(emissions.hidden.empty());
}

TEST_F(TestSettingsStore, hideDockIconIsWrittenAtOnceAndAnnouncedEveryTime)
{
    const auto store = makeStore();
    const Emissions emissions(*store);
    store->setHideDockIcon(true);
    EXPECT_TRUE(store->hideDockIcon());
    EXPECT_TRUE(onDisk(QStringLiteral("hideDockIcon")).toBool());
    store->setHideDockIcon(true);
    store->setHideDockIcon(false);
    EXPECT_FALSE(onDisk(QStringLiteral("hideDockIcon")).toBool());
    // setHideDockIcon announces every call, even true set twice, which gives true, true, false.
    EXPECT_EQ(emissions.hidden, (std::vector<bool> {true, true, false}));
    EXPECT_EQ(store->revision(), 0) << "the Dock switch is not an explicit save";
    EXPECT_TRUE(emissions.revisions.empty());
    // Only the dock key was written; no provider key appears in the file.
    EXPECT_FALSE(onDisk(QStringLiteral("provider")).isValid());
}

// The store with the real keychain as its key saver, on the test session's Secret Service.
TEST_F(TestSettingsStore, keysGoToTheKeychainAndNeverToTheSettings)
{
    // The keychain and itemsOf use the same service name, so the checks below look only at entries
    // under it.
    const QString service = testService();
    const Keychain keychain(Keychain::Options {service});
    m_settings = openSettings();
    SettingsStore store(*m_settings, [&](const QString& key, Provider provider) { keychain.save(key, provider); });

    const QString key = QStringLiteral("sk-proj-Zq81secretish");
    store.save(Provider::openAI, QStringLiteral("gpt-6-luna"), QStringLiteral("  ") + key + QStringLiteral("\n"));
    EXPECT_TRUE(sameKey(keychain.read(Provider::openAI), key));
    QFile file(settingsPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Scans the raw bytes of the file for a fragment of the key, so the key is caught under any
    // name or in any value.
    EXPECT_FALSE(file.readAll().contains(QByteArrayView("Zq81"))) << "the settings file holds the key";

    // A whitespace-only key trims to empty and is still passed on. The keychain then holds no item
    // for that provider, so the revision still counts this as the second save.
    store.save(Provider::openAI, QStringLiteral("gpt-6-luna"), QStringLiteral(" \t"));
    EXPECT_TRUE(keychain.read(Provider::openAI).isEmpty());
    EXPECT_EQ(itemsOf(service, Provider::openAI).count(), 0);
    EXPECT_EQ(store.revision(), 2);
}

// With no Secret Service at all, the default key saver's failure stops the save.
TEST_F(TestSettingsStore, withoutSecretServiceAKeyCannotBeSavedAndNothingIsWritten)
{
    // In the parent process the test reruns itself in a child with no Secret Service and returns
    // here. The lines below run only in the child.
    if (!ChildSession::inChild())
        return ChildSession::runCurrentTest(ChildSession::SecretService::Absent);

    m_settings = openSettings();
    // Built without a saver, so the store uses its default, which must fail here with the
    // no-keyring sentence and write nothing.
    SettingsStore store(*m_settings);
    const std::optional<QString> failure
        = failureOf([&] { store.save(Provider::anthropic, QStringLiteral("claude-opus-9"), QStringLiteral("sk")); });
    EXPECT_EQ(failure, Keychain::noKeyringSentence());
    EXPECT_FALSE(QFile::exists(settingsPath()));
    EXPECT_EQ(store.revision(), 0);

    // Choosing the on-device model needs no keychain.
    store.save(Provider::localQwen, QStringLiteral("mlx-community/Qwen3-VL-8B-Instruct-4bit"), QStringLiteral("sk"));
    EXPECT_EQ(store.provider(), Provider::localQwen);
    EXPECT_EQ(store.revision(), 1);
}

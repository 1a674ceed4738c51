/*
 * A shared fixture for the settings window tests. It builds every service the view talks to on
 * loopback servers, the test bus and a temporary folder, plus helpers that find widgets and drive
 * the model picker. The constructor makes the settings file, keychain, store and servers. The
 * local model, notifications and reporting are made on first use, so a test can change m_memory or
 * m_screenHeight before calling services or show. TearDown lets pending notification calls finish
 * and blanks the three cloud providers' keys.
 */
#pragma once

#include "InstallationReporting.h"
#include "Keychain.h"
#include "LocalQwen.h"
#include "ModelHub.h"
#include "NetworkSession.h"
#include "ReadyNotifications.h"
#include "SecretServiceBus.h"
#include "SettingsStore.h"
#include "SettingsView.h"
#include "TestHttpServer.h"
#include "TestNotificationServer.h"

#include "CoroutineTest.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

// Lets googletest print QString values in failure messages as quoted text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// 2^34 bytes, that is 16 GiB, reported as physical memory unless a test lowers m_memory.
constexpr quint64 enoughMemory = quint64(1) << 34;

// An OpenRouter listing of image-capable models named "vendor/model-<n>", newest first.
inline QByteArray routerListing(int count)
{
    QJsonArray data;
    // created falls by one per entry, and each entry takes text and image and returns text.
    for (int n = 0; n < count; ++n) {
        data.append(QJsonObject {
            {QStringLiteral("id"), QStringLiteral("vendor/model-%1").arg(n)},
            {QStringLiteral("name"), QStringLiteral("Model %1").arg(n)},
            {QStringLiteral("created"), 1800000000 - n},
            {QStringLiteral("architecture"),
                QJsonObject {
                    {QStringLiteral("input_modalities"), QJsonArray {QStringLiteral("text"), QStringLiteral("image")}},
                    {QStringLiteral("output_modalities"), QJsonArray {QStringLiteral("text")}},
                }},
        });
    }
    return QJsonDocument(QJsonObject {{QStringLiteral("data"), data}}).toJson(QJsonDocument::Compact);
}

// Everything the settings window talks to, real and local: a settings file of the test's own,
// the test session's Secret Service under a service name of the test's own, an OpenRouter
// listing and a model hub on loopback, a notification server on the test bus and a reporter
// that talks to a local endpoint.
class SettingsViewTest : public testing::Test
{
protected:
    // Members are built in declaration order, so m_folder exists before m_defaults opens a file in
    // it, and m_keychain exists before the store's callback can use it.
    SettingsViewTest()
        : m_defaults(m_folder.filePath(QStringLiteral("Pictoquill.conf")), QSettings::IniFormat)
        , m_keychain(Keychain::Options {SecretServiceBus::testService()})
        , m_store(m_defaults, [this](const QString& key, Provider provider) { m_keychain.save(key, provider); })
    {
        // What addFile returns for the two hub files is kept in m_hubFiles for the tests.
        m_hubFiles = {m_hub.addFile(QStringLiteral("config.json"), 3000, 11),
            m_hub.addFile(QStringLiteral("model.safetensors"), 60000, 12)};
        // Any catalogue request gets a three-model listing; the reporting server answers 204 with
        // no body.
        m_catalogue.respondWith(ScriptedResponse::json(200, routerListing(3)));
        m_reportingServer.respondWith(ScriptedResponse::text(204, QByteArray()));
    }

    void TearDown() override
    {
        // A call still queued for the notification server holds its connection open, and the
        // server waits for the bus to forget it when it stops: let every call be answered first.
        if (m_notifications) {
            EXPECT_TRUE(runTask(m_notifications->refresh()).succeeded());
        }
        // The keychain uses the test session's Secret Service, outside the temporary folder, so
        // keys are blanked here or they would carry into later tests.
        for (const Provider provider : {Provider::openAI, Provider::openRouter, Provider::anthropic})
            m_keychain.save(QString(), provider);
    }

    LocalQwen& local()
    {
        if (!m_local) {
            LocalQwenOptions options;
            options.hubBaseURL = m_hub.baseURL();
            // Reads m_memory at each call, so a test can change the reported memory even after the
            // model exists.
            options.physicalMemory = [this] { return m_memory; };
            options.availableSpace = [](const QString&) { return qint64(1) << 40; };
            // The manifest source names a file that is never created.
            options.manifestSources = {m_folder.filePath(QStringLiteral("no-manifest.json"))};
            m_local = std::make_unique<LocalQwen>(
                m_folder.filePath(QStringLiteral("LocalModels/Tiny")), m_hub.manifest(), options);
        }
        return *m_local;
    }

    ReadyNotifications& notifications()
    {
        if (!m_notifications) {
            ReadyNotifications::Environment environment;
            environment.notificationService = m_notificationServer.busName();
            environment.gnomeSettingsKeyfile = m_folder.filePath(QStringLiteral("gnome-settings"));
            environment.settingsSearchPaths = {m_folder.filePath(QStringLiteral("no-programs"))};
            m_notifications = std::make_unique<ReadyNotifications>(environment);
        }
        return *m_notifications;
    }

    InstallationReporting& reporting()
    {
        if (!m_reporting) {
            InstallationReporting::Environment environment;
            environment.endpoint = m_reportingServer.url(QStringLiteral("/api/installations"));
            m_reporting = std::make_unique<InstallationReporting>(m_defaults, QStringLiteral("1.0"), 7,
                std::vector<std::chrono::milliseconds> {std::chrono::hours(1)}, environment);
        }
        return *m_reporting;
    }

    // Builds the three lazily made services if needed; opened URLs go to m_opened, and the screen
    // height is read from m_screenHeight each time the view asks.
    SettingsView::Services services()
    {
        return SettingsView::Services {m_store, m_keychain, local(), notifications(), reporting(), m_catalogue.url(),
            [this](const QUrl& url) { m_opened.append(url); }, [this](const QWidget&) { return m_screenHeight; }};
    }

    // A view on screen, as the shell shows it.
    std::unique_ptr<SettingsView> show(std::function<void()> close = {})
    {
        auto view = std::make_unique<SettingsView>(services(), std::move(close));
        view->show();
        // Keyboard shortcuts reach only the active window.
        view->activateWindow();
        // If the window never becomes active this records a failure but still returns the view.
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        return view;
    }

    template<typename T> static T* child(const QWidget& view, const char* name)
    {
        // Looks the child up by object name; a missing one records a failure and yields null, so
        // callers get null, not an exception.
        T* found = view.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // The button with this text, wherever it is in the view.
    static QAbstractButton* button(const QWidget& view, const QString& text)
    {
        // Returns the first button whose text matches exactly, in findChildren order.
        for (QAbstractButton* candidate : view.findChildren<QAbstractButton*>()) {
            if (candidate->text() == text)
                return candidate;
        }
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }

    // Visibility is judged relative to the widget's window, so the check works while the window
    // itself is hidden; null counts as not shown.
    static bool shows(const QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }

    // The rows of the picker: names, "—" for the divider.
    static QStringList pickerRows(const QWidget& view)
    {
        QStringList rows;
        auto* picker = view.findChild<QComboBox*>(QStringLiteral("modelPicker"));
        for (int i = 0; i < picker->count(); ++i) {
            // A row whose accessible description is "separator" is the divider.
            const bool separator
                = picker->itemData(i, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator");
            rows.append(separator ? QStringLiteral("—") : picker->itemText(i));
        }
        return rows;
    }

    static void choose(QWidget& view, const QString& rowText)
    {
        auto* picker = view.findChild<QComboBox*>(QStringLiteral("modelPicker"));
        const int index = picker->findText(rowText);
        // ASSERT returns only from this void helper, not from the calling test.
        ASSERT_GE(index, 0) << rowText.toStdString();
        picker->setCurrentIndex(index);
        // setCurrentIndex does not emit activated, which is sent only for user choices, so it is
        // emitted by hand to act as the user.
        Q_EMIT picker->activated(index);
    }

    QTemporaryDir m_folder;
    QSettings m_defaults;
    Keychain m_keychain;
    SettingsStore m_store;
    TestHttpServer m_catalogue;
    ModelHub m_hub;
    QList<QByteArray> m_hubFiles;
    quint64 m_memory = enoughMemory;
    std::unique_ptr<LocalQwen> m_local;
    TestNotificationServer m_notificationServer;
    std::unique_ptr<ReadyNotifications> m_notifications;
    TestHttpServer m_reportingServer;
    std::unique_ptr<QNetworkAccessManager> m_session;
    std::unique_ptr<InstallationReporting> m_reporting;
    QList<QUrl> m_opened;
    // 900 pixels by default; a test may set it to nullopt to report no known screen height.
    std::optional<qreal> m_screenHeight = 900;
};

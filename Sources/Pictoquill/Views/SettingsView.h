#pragma once

#include "APIKeyDraft.h"
#include "Provider.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <stop_token>

class InstallationReporting;
class Keychain;
class LocalQwen;
class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScreen;
class ReadyNotifications;
class ReduceMotion;
class SettingsLocalModelSection;
class SettingsNotificationSection;
class SettingsReportingSection;
class SettingsStore;
class Spinner;

// The whole content of the settings window. The provider, model and key being edited stay
// staged here until Save; the Dock and reporting switches, the notification controls and the
// on-device download and removal act at once through their own services.
//
// Lifecycle: showing the widget loads the stored provider, unless the edits of an earlier showing
// are still staged: only closing its window (Done, Escape, the close button) ends them, while
// hiding it (Hide Pictoquill) keeps them. Each showing refreshes the notification state (and, for
// OpenRouter, the model list); hiding it cancels the model-list refresh that the provider
// started. Each time the application becomes active the notification state is read again. The
// widget fixes its own size: 500 wide and a height from the screen it is on. Main thread only.
class SettingsView : public QWidget
{
    Q_OBJECT

public:
    // What the window talks to. Production passes the shared instances (`standard`).
    struct Services
    {
        SettingsStore& settings;
        const Keychain& keychain;
        LocalQwen& local;
        ReadyNotifications& notifications;
        InstallationReporting& installationReporting;
        // OpenRouter's API base address for the model list.
        QUrl catalogueBaseURL;
        // Opens a page in the default browser.
        std::function<void(const QUrl&)> openURL;
        // The visible height of the screen that holds the window; none without a screen.
        std::function<std::optional<qreal>(const QWidget&)> visibleScreenHeight;
        // Whether this session lets windows leave the task bar; none: the window system's answer.
        std::function<bool()> canLeaveTaskbar;

        static Services standard(SettingsStore& settings);
    };

    static constexpr int width = 500;
    static constexpr auto customTag = "__custom__";
    static constexpr qsizetype routerModelLimit = 40;

    SettingsView(Services services, std::function<void()> close = {}, QWidget* parent = nullptr);
    ~SettingsView() override;

    // H = min(max(V − 100, 420), 760); 760 without a screen, 420 for a V that is no number.
    static int frameHeight(std::optional<qreal> visibleHeight);
    // The height of the screen that holds `widget` less the panels, else the primary screen's.
    static std::optional<qreal> screenVisibleHeight(const QWidget& widget);

    // Reads the notification state again; the shell calls it when the application becomes active.
    void applicationBecameActive();

    // The desktop's Reduce Motion, which holds the busy indicator still; follows the desktop
    // unless set.
    bool reduceMotion() const { return m_reduceMotion; }
    void setReduceMotion(bool on);

    // The staged state, for the shell and for tests.
    Provider provider() const { return m_provider; }
    const QString& model() const { return m_model; }
    bool customModel() const { return m_customModel; }
    const APIKeyDraft& keyDraft() const { return m_keyDraft; }
    bool keyReadable() const { return m_keyReadable; }
    bool saved() const { return m_saved; }
    const std::optional<QString>& error() const { return m_error; }
    const QList<VisionModel>& routerModels() const { return m_routerModels; }
    bool refreshing() const { return m_refreshing; }
    const std::optional<QString>& modelNotice() const { return m_modelNotice; }
    bool confirmRemoval() const { return m_confirmRemoval; }
    bool canSave() const;

    // The picker's rows before its divider and "Custom model…".
    QList<VisionModel> modelChoices() const;

    // Picks a segment, as a click on it does.
    void selectProvider(Provider provider);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildProviderChoice();
    QWidget* buildKeySection();
    QWidget* buildModelSection();
    QWidget* buildModelListRow();
    QWidget* buildDockSection();
    QWidget* buildBottomBar();

    void appeared();
    void setProvider(Provider provider);
    void load();
    void save();
    void done();
    void updateFrame();
    void startProviderTask();
    void cancelProviderTask();
    QCoro::Task<> refreshModels(std::stop_token stop);
    QCoro::Task<> removeModel();
    void askToRemoveModel();

    // Brings every widget in line with the state; called after each change.
    void render();
    void renderModelPicker();

    Services m_services;
    std::function<void()> m_close;

    Provider m_provider = Provider::openAI;
    APIKeyDraft m_keyDraft;
    QList<VisionModel> m_routerModels;
    bool m_refreshing = false;
    std::optional<QString> m_modelNotice;
    bool m_customModel = false;
    QString m_model;
    std::optional<QString> m_error;
    bool m_saved = false;
    bool m_keyReadable = true;
    // `m_error` is about the key (it cannot be read, or it was refused): shown beside its field.
    bool m_errorConcernsKey = false;
    bool m_confirmRemoval = false;

    bool m_visible = false;
    // The staged provider, model and key belong to a showing that has not been closed yet.
    bool m_staging = false;
    QPointer<QWidget> m_watchedWindow;
    bool m_reduceMotion = false;
    ReduceMotion* m_desktopMotion = nullptr;
    std::stop_source m_providerTask;
    // Stopped on destruction: the refreshes still running end without touching the view.
    std::stop_source m_lifetime;
    QScreen* m_screen = nullptr;

    // Widgets.
    QWidget* m_viewport = nullptr;
    QWidget* m_column = nullptr;
    QButtonGroup* m_providerGroup = nullptr;
    QWidget* m_keySection = nullptr;
    QPushButton* m_keyLink = nullptr;
    QLineEdit* m_keyField = nullptr;
    QPushButton* m_removeKeyButton = nullptr;
    QLabel* m_removalNote = nullptr;
    QWidget* m_modelSection = nullptr;
    QComboBox* m_modelPicker = nullptr;
    QList<VisionModel> m_shownChoices;
    QLineEdit* m_modelField = nullptr;
    QLabel* m_modelLabel = nullptr;
    QWidget* m_modelListRow = nullptr;
    Spinner* m_refreshIndicator = nullptr;
    QLabel* m_modelListText = nullptr;
    QPushButton* m_refreshButton = nullptr;
    SettingsLocalModelSection* m_localSection = nullptr;
    QCheckBox* m_dockSwitch = nullptr;
    SettingsNotificationSection* m_notificationSection = nullptr;
    SettingsReportingSection* m_reportingSection = nullptr;
    QLabel* m_privacyNote = nullptr;
    QLabel* m_errorText = nullptr;
    QLabel* m_keyErrorText = nullptr;
    QWidget* m_savedLabel = nullptr;
    QPushButton* m_doneButton = nullptr;
    QPushButton* m_saveButton = nullptr;
    QMessageBox* m_removalConfirmation = nullptr;
};

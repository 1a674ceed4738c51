#pragma once

#include "DescriptionGuidance.h"
#include "ImagePreparation.h"
#include "Provider.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <stop_token>

class QFileDialog;
class QMimeData;
class SettingsStore;

// A regenerated description waiting for the user's choice; identified by `id`.
struct DescriptionReview
{
    QUuid id;
    ImageDescription current;
    ImageDescription candidate;
};

// The application state behind every window, menu and indicator, confined to the main thread.
//
// Every load or generation runs as a coroutine that remembers the `operation` token current
// when it started; it applies its result only if it was not cancelled and the token still
// holds. Window drops carry a second token, `intake`. Every assignment to a published field
// emits its change signal, also when the value does not change.
class AppModel : public QObject
{
    Q_OBJECT

public:
    using ReadKey = std::function<QString(Provider)>;
    using WriteClipboard = std::function<bool(const QString&)>;
    using NotifyReady = std::function<QCoro::Task<std::optional<QString>>(QString altText)>;
    using DescribeInCloud = std::function<QCoro::Task<ImageDescription>(QByteArray png, QString context,
        Provider provider, QString model, QString key, DescriptionGuidance guidance, std::stop_token stop)>;

    // What the model needs of the on-device model controller.
    struct LocalModel
    {
        std::function<void()> refresh;
        std::function<bool()> ready;
        std::function<QCoro::Task<ImageDescription>(
            QByteArray png, QString context, DescriptionGuidance guidance, std::stop_token stop)>
            generateDescription;
        std::function<QCoro::Task<>()> unload;
    };

    struct Collaborators
    {
        DescribeInCloud describeInCloud;
        ReadKey readKey; // default: the keychain
        LocalModel localModel; // default: the shared on-device model
        WriteClipboard writeClipboard; // default: plain text on the system clipboard
        NotifyReady notifyReady; // default: the shared ready notifications
        // Told the sentence of a failure on the road that runs without a window (an image opened
        // from the desktop); none: such a failure shows only in the window.
        NotifyReady notifyAttention;
    };

    AppModel(SettingsStore& settings, Collaborators collaborators, QObject* parent = nullptr);
    ~AppModel() override;

    // Published state.
    const QImage& image() const { return m_image; }
    const QString& filename() const { return m_filename; }
    const QString& altText() const { return m_altText; }
    const QString& explanation() const { return m_explanation; }
    ImagePurpose purpose() const { return m_purpose; }
    bool includeExplanation() const { return m_includeExplanation; }
    const std::optional<DescriptionReview>& review() const { return m_review; }
    const std::optional<ImageDescription>& undoDescription() const { return m_undoDescription; }
    bool hasDescription() const { return m_hasDescription; }
    bool explanationCopied() const { return m_explanationCopied; }
    const QString& context() const { return m_context; }
    const std::optional<QString>& error() const { return m_error; }
    bool needsSettings() const { return m_needsSettings; }
    bool busy() const { return m_busy; }
    bool copied() const { return m_copied; }

    // Derived.
    bool isDecorative() const;
    bool canCopy() const;

    // Written by the views.
    void setAltText(const QString& text);
    void setExplanation(const QString& text);
    void setPurpose(ImagePurpose purpose);
    void setIncludeExplanation(bool include);
    void setContext(const QString& context);

    // Opens the settings window; the shell points it at the windows object.
    std::function<void()> openSettings = [] {};

    void generate();
    void load(const QUrl& url);
    void load(const QByteArray& data, const QString& name);

    void applyCandidate();
    void keepCurrent();
    void undoReplacement();
    void useDecorativeAltText();
    bool copyToClipboard();
    void copyExplanation();
    void cancel();
    void clear();

    // Intake.
    void chooseImage();
    void pasteImage();
    bool drop(const QMimeData* mimeData);
    void openFromDock(const QList<QUrl>& urls);
    // Where the open panel starts: the Pictures folder, else the home folder.
    static QString openPanelDirectory();

    // The default collaborators.
    static bool writeToSystemClipboard(const QString& text);

Q_SIGNALS:
    void imageChanged();
    void filenameChanged();
    void altTextChanged();
    void explanationChanged();
    void purposeChanged();
    void includeExplanationChanged();
    void reviewChanged();
    void undoDescriptionChanged();
    void hasDescriptionChanged();
    void outputIsDecorativeChanged();
    void explanationCopiedChanged();
    void contextChanged();
    void errorChanged();
    void needsSettingsChanged();
    void busyChanged();
    void copiedChanged();

private:
    struct GenerationRequest
    {
        Provider provider;
        QByteArray png;
        QString context;
        DescriptionGuidance guidance;
        QString model;
        QString key;
        QUuid token;
        bool review = false;
    };

    void configurationChanged();
    void setDescription(const ImageDescription& description);
    ImageDescription shownDescription() const;
    void beginLoad(const QString& name, bool autoCopy, std::function<PreparedImage()> prepare);
    std::stop_token startTask();
    QCoro::Task<> runLoad(std::function<PreparedImage()> prepare, QUuid token, std::stop_token stop);
    QCoro::Task<> runGeneration(GenerationRequest request, std::stop_token stop);
    bool isCurrent(const QUuid& token, const std::stop_token& stop) const;
    void readDroppedFile(QUrl url, QUuid token);
    void readDroppedData(QByteArray data, QUuid token);
    void requestAttention(const std::optional<QString>& sentence);

    void setImage(QImage image);
    void setFilename(const QString& filename);
    void setReview(std::optional<DescriptionReview> review);
    void setUndoDescription(std::optional<ImageDescription> description);
    void setHasDescription(bool value);
    void setOutputIsDecorative(bool value);
    void setExplanationCopied(bool value);
    void setError(std::optional<QString> error);
    void setNeedsSettings(bool value);
    void setBusy(bool value);
    void setCopied(bool value);

    SettingsStore& m_settings;
    Collaborators m_collaborators;

    QImage m_image;
    QString m_filename;
    QString m_altText;
    QString m_explanation;
    ImagePurpose m_purpose = ImagePurpose::automatic;
    bool m_includeExplanation = false;
    std::optional<DescriptionReview> m_review;
    std::optional<ImageDescription> m_undoDescription;
    bool m_hasDescription = false;
    bool m_outputIsDecorative = false;
    bool m_explanationCopied = false;
    QString m_context;
    std::optional<QString> m_error;
    bool m_needsSettings = false;
    bool m_busy = false;
    bool m_copied = false;

    std::optional<PreparedImage> m_prepared;
    // Its own pool, so a slow decode never waits behind other work.
    QThreadPool m_preparationPool;
    std::stop_source m_task;
    QTimer m_copyTimer;
    QUuid m_operation = QUuid::createUuid();
    QUuid m_intake = QUuid::createUuid();
    QPointer<QFileDialog> m_openPanel;
    bool m_copyWhenReady = false;
};

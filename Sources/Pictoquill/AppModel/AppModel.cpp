/*
 * Holds the window's state for describing one image at a time: loading it, asking the on-device or
 * a cloud model for alt text, offering a review or an undo, and copying the result. Every action
 * that starts or drops work stops m_task and makes a fresh m_operation UUID. Each coroutine
 * captures both and, after every await, returns without touching state unless the model still
 * exists and isCurrent holds, so late results of superseded work are discarded. Decoding runs on
 * m_preparationPool, runLoad then calls generate, and generate hands a GenerationRequest to
 * runGeneration. Dropped content is read on a later turn and guarded by a separate m_intake UUID.
 */
#include "AppModel.h"

#include "LocalQwen.h"
#include "LocalQwenBinding.h"
#include "PictoquillError.h"
#include "SettingsStore.h"
#include "Text.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeData>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include <exception>
#include <variant>

using namespace std::chrono_literals;

namespace {

// Copied instead of the alt text when the description is decorative: an empty alt attribute.
const QString decorativeAttribute = QStringLiteral("alt=\"\"");

QString lastPathComponent(const QUrl& url)
{
    // Only the file name is shown, e.g. "/home/a/cat.png" gives "cat.png".
    return QFileInfo(url.path()).fileName();
}

// The window a panel belongs to: the active one, else the main window.
QWidget* panelParent()
{
    if (QWidget* active = QApplication::activeWindow())
        return active;
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        if (window->isVisible() && window->windowTitle() == QStringLiteral("Pictoquill"))
            return window;
    }
    // With no window found, the file panel gets no parent, and chooseImage then leaves it
    // non-modal.
    return nullptr;
}

using PreparationResult = std::variant<std::exception_ptr, PreparedImage>;

} // namespace

AppModel::AppModel(SettingsStore& settings, Collaborators collaborators, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_collaborators(std::move(collaborators))
{
    // A writer supplied in the collaborators is kept; only an empty one falls back to the system
    // clipboard.
    if (!m_collaborators.writeClipboard)
        m_collaborators.writeClipboard = &AppModel::writeToSystemClipboard;
    // A binding without a ready function is replaced as a whole by the shared on-device model's
    // binding.
    if (!m_collaborators.localModel.ready)
        m_collaborators.localModel = bindLocalQwen(LocalQwen::shared());
    // The "copied" mark clears itself two seconds after the latest copy.
    m_copyTimer.setSingleShot(true);
    m_copyTimer.setTimerType(Qt::PreciseTimer);
    m_copyTimer.setInterval(2s);
    // Each copy restarts the timer, so the mark clears two seconds after the latest copy, not the
    // first.
    connect(&m_copyTimer, &QTimer::timeout, this, [this] { setCopied(false); });
    // The store raises its revision synchronously inside save(), after the new choices are stored.
    connect(&m_settings, &SettingsStore::revisionChanged, this, &AppModel::configurationChanged);
}

AppModel::~AppModel()
{
    // Running coroutines check for this before they touch the model again.
    m_task.request_stop();
    // A decode still running would finish into a process that is being torn down.
    m_preparationPool.waitForDone();
}

bool AppModel::isDecorative() const
{
    // Decorative only while the alt text stays empty: typing any alt text after choosing
    // decorative makes the output ordinary text again.
    return m_outputIsDecorative && m_altText.isEmpty();
}

bool AppModel::canCopy() const
{
    // Decorative output can always be copied (as alt=""). Ordinary text needs at least one
    // character that is not white space.
    return isDecorative() || !Text::trimmed(m_altText).isEmpty();
}

// MARK: published fields

void AppModel::setAltText(const QString& text)
{
    // The signal is emitted every time, but the copied mark and the undo offer are cleared only on
    // a real change, so setting the same text again keeps the undo.
    const bool changed = text != m_altText;
    m_altText = text;
    Q_EMIT altTextChanged();
    if (changed) {
        setCopied(false);
        setUndoDescription(std::nullopt);
    }
}

void AppModel::setExplanation(const QString& text)
{
    const bool changed = text != m_explanation;
    m_explanation = text;
    Q_EMIT explanationChanged();
    if (changed) {
        setExplanationCopied(false);
        setUndoDescription(std::nullopt);
    }
}

void AppModel::setPurpose(ImagePurpose purpose)
{
    m_purpose = purpose;
    Q_EMIT purposeChanged();
}

void AppModel::setIncludeExplanation(bool include)
{
    m_includeExplanation = include;
    Q_EMIT includeExplanationChanged();
}

void AppModel::setContext(const QString& context)
{
    m_context = context;
    Q_EMIT contextChanged();
}

void AppModel::setImage(QImage image)
{
    m_image = std::move(image);
    Q_EMIT imageChanged();
}

void AppModel::setFilename(const QString& filename)
{
    m_filename = filename;
    Q_EMIT filenameChanged();
}

void AppModel::setReview(std::optional<DescriptionReview> review)
{
    m_review = std::move(review);
    Q_EMIT reviewChanged();
}

void AppModel::setUndoDescription(std::optional<ImageDescription> description)
{
    m_undoDescription = std::move(description);
    Q_EMIT undoDescriptionChanged();
}

void AppModel::setHasDescription(bool value)
{
    m_hasDescription = value;
    Q_EMIT hasDescriptionChanged();
}

void AppModel::setOutputIsDecorative(bool value)
{
    m_outputIsDecorative = value;
    Q_EMIT outputIsDecorativeChanged();
}

void AppModel::setExplanationCopied(bool value)
{
    m_explanationCopied = value;
    Q_EMIT explanationCopiedChanged();
}

void AppModel::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    Q_EMIT errorChanged();
}

void AppModel::setNeedsSettings(bool value)
{
    m_needsSettings = value;
    Q_EMIT needsSettingsChanged();
}

void AppModel::setBusy(bool value)
{
    m_busy = value;
    Q_EMIT busyChanged();
}

void AppModel::setCopied(bool value)
{
    m_copied = value;
    Q_EMIT copiedChanged();
}

// MARK: descriptions

ImageDescription AppModel::shownDescription() const
{
    return {m_altText, m_explanation, isDecorative()};
}

void AppModel::setDescription(const ImageDescription& description)
{
    setAltText(description.altText);
    setExplanation(description.explanation);
    setOutputIsDecorative(description.isDecorative);
    setHasDescription(true);
    setCopied(false);
    setExplanationCopied(false);
}

bool AppModel::isCurrent(const QUuid& token, const std::stop_token& stop) const
{
    // Both conditions are needed: the stop token catches cancellation of this task, and the UUID
    // catches any newer operation started since.
    return !stop.stop_requested() && m_operation == token;
}

std::stop_token AppModel::startTask()
{
    // Replacing the source leaves earlier tokens tied to the old one. Callers request a stop
    // before this, so those earlier tokens already report a stop.
    m_task = std::stop_source();
    return m_task.get_token();
}

// MARK: loading

void AppModel::load(const QUrl& url)
{
    beginLoad(lastPathComponent(url), false, [url] { return PreparedImage::load(url); });
}

void AppModel::load(const QByteArray& data, const QString& name)
{
    beginLoad(name, false, [data] { return PreparedImage::prepare(data); });
}

void AppModel::beginLoad(const QString& name, bool autoCopy, std::function<PreparedImage()> prepare)
{
    // Stops running work and renews both tokens first. This discards pending drop reads and late
    // results, then resets every published field before the new preparation starts.
    m_task.request_stop();
    m_intake = QUuid::createUuid();
    m_operation = QUuid::createUuid();
    const QUuid token = m_operation;
    // True only from openFromDock: the result is then copied automatically and the user is
    // notified.
    m_copyWhenReady = autoCopy;
    setBusy(true);
    setError(std::nullopt);
    setNeedsSettings(false);
    setCopied(false);
    setAltText(QString());
    setExplanation(QString());
    setHasDescription(false);
    setOutputIsDecorative(false);
    setReview(std::nullopt);
    setUndoDescription(std::nullopt);
    setExplanationCopied(false);
    // The decorative choice belongs to one image, so a new image returns to automatic; any other
    // purpose carries over.
    if (m_purpose == ImagePurpose::decorative)
        setPurpose(ImagePurpose::automatic);
    setImage(QImage());
    // With no prepared image, generate does nothing until this load finishes.
    m_prepared.reset();
    setFilename(name);
    runLoad(std::move(prepare), token, startTask());
}

QCoro::Task<> AppModel::runLoad(std::function<PreparedImage()> prepare, QUuid token, std::stop_token stop)
{
    QPointer<AppModel> self(this);
    // The preparation does not share the load's cancellation: a cancelled load still waits for
    // it to end, then drops its result. Named locals rather than temporaries in the co_await
    // expression, which GCC 12 may destroy twice.
    auto work = [prepare = std::move(prepare)]() -> PreparationResult {
        try {
            return prepare();
        } catch (...) {
            return std::current_exception();
        }
    };
    // Runs on the model's own pool so the destructor's waitForDone can wait for it.
    QFuture<PreparationResult> preparation = QtConcurrent::run(&m_preparationPool, std::move(work));
    const PreparationResult result = co_await preparation;
    // self is checked before isCurrent because the model may have been destroyed during the await,
    // and isCurrent reads its members.
    if (!self || !isCurrent(token, stop))
        co_return;

    if (const auto* image = std::get_if<PreparedImage>(&result)) {
        m_prepared = *image;
        // The shown image is decoded from the same PNG bytes that are sent to the model.
        setImage(QImage::fromData(image->png(), "PNG"));
        setBusy(false);
        // generate either starts work, which sets busy again, or returns with busy false and
        // needsSettings set. The check below detects that second case for the auto-copy path.
        generate();
        // Generation could not start: no key, or no on-device model.
        if (m_copyWhenReady && !m_busy && m_needsSettings)
            requestAttention(m_error);
        co_return;
    }
    QString reason;
    try {
        // Rethrowing recovers the error's type: a DescribedError supplies its own user sentence,
        // and any other std::exception supplies its what() text.
        std::rethrow_exception(std::get<std::exception_ptr>(result));
    } catch (const DescribedError& error) {
        reason = error.description();
    } catch (const std::exception& error) {
        reason = QString::fromUtf8(error.what());
    }
    setBusy(false);
    setError(QStringLiteral("Couldn\u2019t open this image. ") + reason);
    if (m_copyWhenReady)
        requestAttention(m_error);
}

// MARK: generation

void AppModel::generate()
{
    if (!m_prepared)
        return;
    m_task.request_stop();
    m_operation = QUuid::createUuid();
    const QUuid token = m_operation;
    setError(std::nullopt);
    setNeedsSettings(false);
    setCopied(false);
    setReview(std::nullopt);
    if (m_purpose == ImagePurpose::decorative)
        setPurpose(ImagePurpose::automatic);
    // When something is already shown, the new result is offered as a review instead of replacing
    // it. Auto-copy mode always takes the new result directly.
    const bool review = !m_copyWhenReady && (m_hasDescription || !m_altText.isEmpty() || !m_explanation.isEmpty());
    // An explanation is requested only for charts, and only when the user asked for one.
    const DescriptionGuidance guidance(m_purpose, m_includeExplanation && m_purpose == ImagePurpose::chart);
    const Provider provider = m_settings.provider();
    const QString model = m_settings.model(provider);

    QString key;
    if (provider.isLocal()) {
        // Refreshed before ready() is checked, so a model downloaded since the last check is
        // found.
        m_collaborators.localModel.refresh();
        if (!m_collaborators.localModel.ready()) {
            setBusy(false);
            setNeedsSettings(true);
            setError(QStringLiteral("Download Qwen once in Settings, then your image is ready to go."));
            return;
        }
    } else {
        try {
            // A failure to read the key is handled like a missing key: its sentence is shown and
            // Settings is requested.
            key = m_collaborators.readKey(provider);
        } catch (const DescribedError& error) {
            setError(error.description());
            setBusy(false);
            setNeedsSettings(true);
            return;
        }
        if (key.isEmpty()) {
            setBusy(false);
            setNeedsSettings(true);
            setError(QStringLiteral("Add your ") + provider.name()
                + QStringLiteral(" API key in Settings, or choose On this computer and download Qwen."));
            return;
        }
    }
    // Busy is set only after every check passes, so each early return above leaves it false.
    setBusy(true);
    // The image, context, guidance, model and key are captured now. A later settings change goes
    // through configurationChanged, which stops this task.
    runGeneration({provider, m_prepared->png(), m_context, guidance, model, key, token, review}, startTask());
}

QCoro::Task<> AppModel::runGeneration(GenerationRequest request, std::stop_token stop)
{
    QPointer<AppModel> self(this);
    ImageDescription description;
    std::optional<QString> failure;
    try {
        // Both providers receive the stop token, so stopping the task can abort the transfer in
        // progress.
        if (request.provider.isLocal())
            description = co_await m_collaborators.localModel.generateDescription(
                request.png, request.context, request.guidance, stop);
        else
            description = co_await m_collaborators.describeInCloud(
                request.png, request.context, request.provider, request.model, request.key, request.guidance, stop);
    } catch (const TransportError& error) {
        // A timeout and an unreachable host each get their own sentence.
        failure = error.timedOut() ? QStringLiteral("Generation took too long. Try again.")
                                   : QStringLiteral("Couldn\u2019t reach ") + request.provider.name()
                + QStringLiteral(". Check your connection and try again.");
    } catch (const CancellationError&) {
        // A transfer cancelled by anything but this task is a connection failure.
        failure = QStringLiteral("Couldn\u2019t reach ") + request.provider.name()
            + QStringLiteral(". Check your connection and try again.");
    } catch (const DescribedError& error) {
        failure = error.description();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    // Failures are caught before this check, so a superseded task drops its error silently as
    // well.
    if (!self || !isCurrent(request.token, stop))
        co_return;

    setBusy(false);
    if (failure) {
        setError(failure);
        if (m_copyWhenReady)
            requestAttention(m_error);
        co_return;
    }
    if (request.review)
        setReview(DescriptionReview {QUuid::createUuid(), shownDescription(), description});
    else
        setDescription(description);

    if (!m_copyWhenReady)
        co_return;
    // Cleared before copying, so one dock open gives at most one automatic copy.
    m_copyWhenReady = false;
    // Fails when the result is empty, or when the write fails and an error has been set.
    if (!copyToClipboard()) {
        requestAttention(m_error);
        co_return;
    }
    if (!m_collaborators.notifyReady)
        co_return;
    const std::optional<QString> notice = co_await m_collaborators.notifyReady(description.altText);
    if (!self || !isCurrent(request.token, stop))
        co_return;
    // Whatever notifyReady returns replaces the error; nullopt clears it.
    setError(notice);
}

void AppModel::configurationChanged()
{
    // Called synchronously from the settings store's save(). It stops work in flight and unloads
    // the on-device model when another provider is chosen. It regenerates only when nothing is
    // shown yet, so existing text is never replaced unasked.
    m_task.request_stop();
    m_operation = QUuid::createUuid();
    setBusy(false);
    setError(std::nullopt);
    setNeedsSettings(false);
    setReview(std::nullopt);
    if (m_settings.provider() != Provider::localQwen && m_collaborators.localModel.unload)
        m_collaborators.localModel.unload();
    if (m_prepared && !m_hasDescription && m_altText.isEmpty())
        generate();
}

// MARK: review, undo, decorative choice

void AppModel::applyCandidate()
{
    // Ignored while a generation runs, so a newer result cannot race with this choice.
    if (!m_review || m_busy)
        return;
    const ImageDescription previous = shownDescription();
    const ImageDescription candidate = m_review->candidate;
    setDescription(candidate);
    // Set after setDescription, whose text setters clear the undo offer whenever the text changes.
    setUndoDescription(previous);
    setReview(std::nullopt);
}

void AppModel::keepCurrent()
{
    setReview(std::nullopt);
}

void AppModel::undoReplacement()
{
    if (!m_undoDescription || m_busy)
        return;
    const ImageDescription restored = *m_undoDescription;
    setDescription(restored);
    setUndoDescription(std::nullopt);
    setReview(std::nullopt);
    // Restoring a decorative description brings back the decorative purpose; restoring text drops
    // that purpose.
    if (restored.isDecorative)
        setPurpose(ImagePurpose::decorative);
    else if (m_purpose == ImagePurpose::decorative)
        setPurpose(ImagePurpose::automatic);
}

void AppModel::useDecorativeAltText()
{
    if (!m_prepared)
        return;
    // Stops any generation first, so a late result cannot overwrite the decorative choice.
    cancel();
    setError(std::nullopt);
    setNeedsSettings(false);
    const ImageDescription previous = shownDescription();
    // Undo is offered only when there was something to restore.
    const bool restorable = m_hasDescription || !m_altText.isEmpty() || !m_explanation.isEmpty();
    setDescription(ImageDescription::decorative());
    setPurpose(ImagePurpose::decorative);
    if (restorable)
        setUndoDescription(previous);
}

// MARK: copying

bool AppModel::copyToClipboard()
{
    const bool decorative = isDecorative();
    if (!decorative && Text::trimmed(m_altText).isEmpty())
        return false;
    // Decorative output copies the literal alt="" attribute; otherwise the alt text exactly as
    // typed.
    if (!m_collaborators.writeClipboard(decorative ? decorativeAttribute : m_altText)) {
        setError(QStringLiteral("Couldn\u2019t copy alt text. Try Copy alt text again."));
        return false;
    }
    setCopied(true);
    // Copying the alt text clears the explanation's mark, and copyExplanation does the reverse, so
    // at most one copied mark shows.
    setExplanationCopied(false);
    m_copyTimer.start();
    return true;
}

void AppModel::copyExplanation()
{
    if (Text::trimmed(m_explanation).isEmpty())
        return;
    if (!m_collaborators.writeClipboard(m_explanation)) {
        setError(QStringLiteral("Couldn\u2019t copy the explanation. Try again."));
        return;
    }
    setExplanationCopied(true);
    setCopied(false);
}

bool AppModel::writeToSystemClipboard(const QString& text)
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    clipboard->clear();
    clipboard->setText(text, QClipboard::Clipboard);
    // The text is read back to confirm the write took effect; a mismatch counts as failure and the
    // caller shows an error.
    return clipboard->text(QClipboard::Clipboard) == text;
}

// MARK: cancel and clear

void AppModel::cancel()
{
    m_task.request_stop();
    // A fresh token makes results of earlier work drop themselves, even if their coroutines still
    // finish.
    m_operation = QUuid::createUuid();
    setBusy(false);
    // Cancelling also ends the auto-copy that openFromDock requested.
    m_copyWhenReady = false;
    setReview(std::nullopt);
}

void AppModel::clear()
{
    cancel();
    // A fresh intake token makes pending drop reads skip themselves.
    m_intake = QUuid::createUuid();
    m_prepared.reset();
    setImage(QImage());
    setFilename(QString());
    setAltText(QString());
    setExplanation(QString());
    setHasDescription(false);
    setOutputIsDecorative(false);
    setUndoDescription(std::nullopt);
    if (m_purpose == ImagePurpose::decorative)
        setPurpose(ImagePurpose::automatic);
    setError(std::nullopt);
    setNeedsSettings(false);
    setCopied(false);
    setExplanationCopied(false);
}

// MARK: intake

void AppModel::chooseImage()
{
    // Only one panel at a time; m_openPanel is cleared on the turn after the panel finishes.
    if (m_openPanel)
        return;
    auto* panel = new QFileDialog(panelParent(), QStringLiteral("Pictoquill"));
    m_openPanel = panel;
    panel->setAttribute(Qt::WA_DeleteOnClose);
    // The desktop's own file chooser where it has one (through the desktop portal or the
    // desktop's platform theme); Qt's dialog otherwise.
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setDirectory(openPanelDirectory());
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setMimeTypeFilters({QStringLiteral("image/jpeg"), QStringLiteral("image/png"), QStringLiteral("image/heic"),
        QStringLiteral("image/heif"), QStringLiteral("image/avif"), QStringLiteral("image/webp"),
        QStringLiteral("image/gif"), QStringLiteral("image/tiff")});
    // One filter for every image type, as the panel lists image files only.
    QStringList patterns;
    // The MIME filters give one name filter per type, with patterns in parentheses, e.g.
    // "(*.png)". These patterns are gathered, duplicates are removed, and the result is set as a
    // single "Images" filter.
    for (const QString& filter : panel->nameFilters()) {
        const qsizetype open = filter.indexOf(u'(');
        const qsizetype close = filter.lastIndexOf(u')');
        if (open >= 0 && close > open)
            patterns += filter.mid(open + 1, close - open - 1).split(u' ', Qt::SkipEmptyParts);
    }
    patterns.removeDuplicates();
    panel->setNameFilter(tr("Images") + QStringLiteral(" (") + patterns.join(u' ') + u')');
    panel->setLabelText(QFileDialog::Accept, tr("Choose image"));
    // Window-modal only when there is a window to attach to.
    if (panel->parentWidget())
        panel->setWindowModality(Qt::WindowModal);

    connect(panel, &QFileDialog::finished, this, [this, panel](int result) {
        // The selection is read now, while the panel still exists; it deletes itself on close.
        const QList<QUrl> chosen = panel->selectedUrls();
        // Continue on a later turn, as the panel finishes closing first.
        QTimer::singleShot(0, this, [this, result, chosen] {
            m_openPanel = nullptr;
            if (result == QDialog::Accepted && !chosen.isEmpty())
                load(chosen.first());
        });
    });
    panel->open();
}

QString AppModel::openPanelDirectory()
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (!pictures.isEmpty() && QFileInfo(pictures).isDir())
        return pictures;
    return QDir::homePath();
}

void AppModel::pasteImage()
{
    // Order of preference: the first local file URL, then PNG data, then TIFF data. Anything else
    // gets the error below.
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (data) {
        for (const QUrl& url : data->urls()) {
            if (url.isLocalFile()) {
                load(url);
                return;
            }
        }
        for (const char* type : {"image/png", "image/tiff"}) {
            const QByteArray bytes = data->data(QString::fromLatin1(type));
            if (!bytes.isEmpty()) {
                load(bytes, QStringLiteral("Pasted image"));
                return;
            }
        }
    }
    setError(QStringLiteral("Copy an image or image file, then try Paste Image again."));
}

bool AppModel::drop(const QMimeData* mimeData)
{
    // A drag here carries one item when it holds one URL, or image data without URLs.
    const QList<QUrl> urls = mimeData ? mimeData->urls() : QList<QUrl>();
    // Several URLs are refused, and so is an empty drag.
    if (!mimeData || urls.size() > 1 || mimeData->formats().isEmpty()) {
        setError(QStringLiteral("Drop one image at a time."));
        return false;
    }
    m_intake = QUuid::createUuid();
    // A later drop, load or clear changes m_intake, so this drop's pending read then does nothing.
    const QUuid token = m_intake;

    // Read on a later turn, as the drag's data is answered asynchronously elsewhere.
    if (urls.size() == 1 && urls.first().isLocalFile()) {
        QTimer::singleShot(0, this, [this, url = urls.first(), token] { readDroppedFile(url, token); });
        return true;
    }
    for (const QString& format : mimeData->formats()) {
        if (!format.startsWith(QStringLiteral("image/")))
            continue;
        QTimer::singleShot(0, this, [this, bytes = mimeData->data(format), token] { readDroppedData(bytes, token); });
        return true;
    }
    setError(QStringLiteral("Drop an image file here."));
    return false;
}

void AppModel::readDroppedFile(QUrl url, QUuid token)
{
    if (m_intake != token)
        return;
    if (!url.isValid() || !url.isLocalFile()) {
        setError(QStringLiteral("This image couldn\u2019t be opened. Use Choose image instead."));
        return;
    }
    load(url);
}

void AppModel::readDroppedData(QByteArray data, QUuid token)
{
    if (m_intake != token)
        return;
    if (data.isEmpty()) {
        setError(QStringLiteral("This image couldn\u2019t be opened. Save it as a file and try again."));
        return;
    }
    load(data, QStringLiteral("Dropped image"));
}

void AppModel::openFromDock(const QList<QUrl>& urls)
{
    // Zero or several files are refused. The notification carries the sentence, because the window
    // may not be on screen.
    if (urls.size() != 1) {
        setError(QStringLiteral("Open one image at a time with Pictoquill."));
        requestAttention(m_error);
        return;
    }
    const QUrl url = urls.first();
    // autoCopy true: the result is copied and announced without further clicks.
    beginLoad(lastPathComponent(url), true, [url] { return PreparedImage::load(url); });
}

void AppModel::requestAttention(const std::optional<QString>& sentence)
{
    // Nothing may be on screen to show the sentence: the desktop's notification says it.
    if (sentence && m_collaborators.notifyAttention)
        m_collaborators.notifyAttention(*sentence);
}

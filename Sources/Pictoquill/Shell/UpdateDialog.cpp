/*
 * Shows one update check in a dialog: a busy bar while the check runs, then an up-to-date,
 * newer-release or failure message. showChecking puts the dialog back in the waiting state, and
 * showResult switches it to one outcome, so one dialog can show several checks in turn. Every
 * link, from the Download button or the release-notes label, goes through the openURL callback
 * given to the constructor. The dialog never opens a browser itself.
 */
#include "UpdateDialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

UpdateDialog::UpdateDialog(QString currentVersion, std::function<void(const QUrl&)> openURL, QWidget* parent)
    : QDialog(parent)
    , m_currentVersion(std::move(currentVersion))
    , m_openURL(std::move(openURL))
    , m_heading(new QLabel(this))
    , m_detail(new QLabel(this))
    , m_notes(new QLabel(this))
    , m_progress(new QProgressBar(this))
    , m_download(new QPushButton(QStringLiteral("Download"), this))
    , m_close(new QPushButton(QStringLiteral("Close"), this))
{
    setWindowTitle(QStringLiteral("Software Update"));
    QFont bold = m_heading->font();
    bold.setBold(true);
    m_heading->setFont(bold);
    // Versions and sentences come from the feed: shown as the text they are, never as markup.
    m_heading->setTextFormat(Qt::PlainText);
    m_detail->setTextFormat(Qt::PlainText);
    m_detail->setWordWrap(true);
    m_notes->setTextFormat(Qt::RichText);
    m_notes->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // With external links off, a click emits linkActivated and reaches m_openURL instead of
    // opening directly. If the callback is empty, the click does nothing.
    m_notes->setOpenExternalLinks(false);
    connect(m_notes, &QLabel::linkActivated, this, [this](const QString& link) {
        if (m_openURL)
            m_openURL(QUrl(link));
    });
    // A range of 0 to 0 makes the bar an indeterminate busy indicator, because the check reports
    // no progress.
    m_progress->setRange(0, 0);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(m_download, QDialogButtonBox::AcceptRole);
    buttons->addButton(m_close, QDialogButtonBox::RejectRole);
    connect(m_close, &QPushButton::clicked, this, &QDialog::close);
    connect(m_download, &QPushButton::clicked, this, [this] {
        // The dialog closes on Download even when there is no valid link to open.
        if (m_openURL && m_downloadLink.isValid())
            m_openURL(m_downloadLink);
        close();
    });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_heading);
    layout->addWidget(m_detail);
    layout->addWidget(m_notes);
    layout->addWidget(m_progress);
    layout->addWidget(buttons);
    setMinimumWidth(380);
    // Called last, once every widget exists, so the dialog starts in the waiting state with
    // Download and the notes hidden.
    showChecking();
}

void UpdateDialog::showChecking()
{
    m_heading->setText(QStringLiteral("Checking for updates…"));
    m_detail->clear();
    m_notes->hide();
    m_progress->show();
    m_download->hide();
    // Clearing the link keeps an earlier result's download from being opened after a new check
    // starts.
    m_downloadLink = QUrl();
}

void UpdateDialog::showResult(const UpdateCheckResult& result)
{
    // Every optional widget is hidden first, and each case then shows only what it needs, so
    // nothing from a previous result stays visible.
    m_progress->hide();
    m_notes->hide();
    m_download->hide();
    switch (result.kind) {
    case UpdateCheckResult::Kind::upToDate:
        m_heading->setText(QStringLiteral("You’re up to date!"));
        m_detail->setText(
            QStringLiteral("Pictoquill %1 is currently the newest version available.").arg(m_currentVersion));
        break;
    case UpdateCheckResult::Kind::newer:
        m_heading->setText(QStringLiteral("A new version of Pictoquill is available!"));
        m_detail->setText(QStringLiteral("Pictoquill %1 is now available — you have %2. Install it with your "
                                         "package manager or from the download page.")
                              .arg(result.release->version, m_currentVersion));
        // Relies on result.release being set for the newer kind. Making Download the default lets
        // Return press it.
        m_downloadLink = result.release->downloadLink;
        m_download->show();
        m_download->setDefault(true);
        if (result.release->releaseNotesLink.isValid()) {
            m_notes->setText(QStringLiteral("<a href=\"%1\">Release Notes</a>")
                                 .arg(result.release->releaseNotesLink.toString(QUrl::FullyEncoded).toHtmlEscaped()));
            m_notes->show();
        }
        break;
    case UpdateCheckResult::Kind::failed:
        m_heading->setText(QStringLiteral("Update Error!"));
        m_detail->setText(result.failure);
        break;
    }
}

QString UpdateDialog::heading() const
{
    return m_heading->text();
}

QString UpdateDialog::detail() const
{
    return m_detail->text();
}

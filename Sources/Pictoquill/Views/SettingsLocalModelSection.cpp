/*
 * Shows the settings section for a downloadable on-device model and drives its download through
 * LocalQwen. Three state panels (downloading, ready, absent) are built up front, and render shows
 * exactly one of them based on LocalQwen's downloading and ready flags. render also updates the
 * progress, the buttons, the requirements warning and the notice. It runs at the end of the
 * constructor and on any of five LocalQwen signals. Removal is not done here: the remove button
 * only emits removalRequested, and the license link goes through the supplied openURL callback.
 */
#include "SettingsLocalModelSection.h"

#include "LocalQwen.h"
#include "ViewStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

SettingsLocalModelSection::SettingsLocalModelSection(LocalQwen& local, QUrl modelPage, OpenURL openURL, QWidget* parent)
    : QWidget(parent)
    , m_local(local)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* title = new QWidget(this);
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(6);
    titleRow->addWidget(
        ViewStyle::symbolLabel(QStringLiteral("settings-desktopcomputer"), ViewStyle::accent(), 16, title));
    auto* titleText = new QLabel(tr("Qwen3-VL 8B · On this computer"), title);
    titleText->setFont(ViewStyle::font(13, QFont::DemiBold));
    titleRow->addWidget(titleText);
    titleRow->addStretch();
    layout->addWidget(title);

    layout->addWidget(ViewStyle::note(tr("One-time download · About 5.8 GB · No API key or usage charges"), this));

    m_downloadingState = new QWidget(this);
    auto* downloading = new QVBoxLayout(m_downloadingState);
    downloading->setContentsMargins(0, 0, 0, 0);
    m_progressBar = new QProgressBar(m_downloadingState);
    // A range of 0…1000 gives the bar steps of a tenth of a percent; render maps the 0…1 share
    // onto it.
    m_progressBar->setRange(0, 1000);
    m_progressBar->setTextVisible(false);
    m_progressBar->setFixedHeight(6);
    // The colours are written into the style sheet once, at construction. Tertiary is written as
    // ARGB hex so its alpha survives, and accent as plain RGB hex.
    m_progressBar->setStyleSheet(
        QStringLiteral("QProgressBar { border: none; border-radius: 3px; background: %1; }"
                       "QProgressBar::chunk { border-radius: 3px; background: %2; }")
            .arg(ViewStyle::tertiary(palette()).name(QColor::HexArgb), ViewStyle::accent().name()));
    downloading->addWidget(m_progressBar);
    auto* progressRow = new QHBoxLayout();
    m_progressLabel = new QLabel(m_downloadingState);
    m_progressLabel->setFont(ViewStyle::font(12));
    // The percentage is never cut off: the button gives way first.
    m_progressLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    progressRow->addWidget(m_progressLabel);
    progressRow->addStretch();
    m_cancelButton = new QPushButton(tr("Cancel download"), m_downloadingState);
    ViewStyle::pad(m_cancelButton);
    progressRow->addWidget(m_cancelButton);
    downloading->addLayout(progressRow);
    layout->addWidget(m_downloadingState);

    m_readyState = new QWidget(this);
    auto* ready = new QVBoxLayout(m_readyState);
    ready->setContentsMargins(0, 0, 0, 0);
    auto* readyRow = new QHBoxLayout();
    readyRow->setSpacing(6);
    readyRow->addWidget(ViewStyle::symbolLabel(
        QStringLiteral("settings-checkmark-circle-fill"), ViewStyle::green(palette()), 14, m_readyState));
    auto* readyText = new QLabel(tr("Ready for offline use"), m_readyState);
    readyText->setFont(ViewStyle::font(12));
    readyRow->addWidget(readyText);
    readyRow->addStretch();
    ready->addLayout(readyRow);
    m_removeButton = new QPushButton(tr("Remove downloaded model…"), m_readyState);
    ViewStyle::pad(m_removeButton);
    ready->addWidget(m_removeButton, 0, Qt::AlignLeft);
    layout->addWidget(m_readyState);

    m_absentState = new QWidget(this);
    auto* absent = new QVBoxLayout(m_absentState);
    absent->setContentsMargins(0, 0, 0, 0);
    absent->addWidget(ViewStyle::wrappingLabel(tr("Download once, then generate without an internet connection. "
                                                  "Allow at least 12 GB of free disk space. 16 GB RAM required."),
        12, ViewStyle::secondary(palette()), m_absentState));
    m_downloadButton = new QPushButton(tr("Download Qwen"), m_absentState);
    ViewStyle::makeProminent(m_downloadButton);
    absent->addWidget(m_downloadButton, 0, Qt::AlignLeft);
    layout->addWidget(m_absentState);

    m_memoryWarning = ViewStyle::wrappingLabel(tr("Local Qwen requires a processor with AVX2 and at least 16 GB RAM. "
                                                  "The API providers remain available on this computer."),
        12, ViewStyle::secondary(palette()), this);
    layout->addWidget(m_memoryWarning);
    m_notice = ViewStyle::wrappingLabel(QString(), 11, QColor(), this);
    layout->addWidget(m_notice);

    QPushButton* link = ViewStyle::linkButton(tr("About Qwen and its license"), 11, this);
    layout->addWidget(link);

    connect(m_cancelButton, &QPushButton::clicked, this, [this] { m_local.cancelDownload(); });
    connect(m_removeButton, &QPushButton::clicked, this, &SettingsLocalModelSection::removalRequested);
    connect(m_downloadButton, &QPushButton::clicked, this, [this] { m_local.download(); });
    // The callback and URL are captured by value, so the lambda still works after the
    // constructor's parameters are gone.
    connect(link, &QPushButton::clicked, this, [openURL, modelPage] { openURL(modelPage); });

    // Every LocalQwen change reruns render. generatingChanged matters because removal is disabled
    // while the model is generating.
    connect(&m_local, &LocalQwen::readyChanged, this, &SettingsLocalModelSection::render);
    connect(&m_local, &LocalQwen::downloadingChanged, this, &SettingsLocalModelSection::render);
    connect(&m_local, &LocalQwen::generatingChanged, this, &SettingsLocalModelSection::render);
    connect(&m_local, &LocalQwen::progressChanged, this, &SettingsLocalModelSection::render);
    connect(&m_local, &LocalQwen::noticeChanged, this, &SettingsLocalModelSection::render);
    render();
}

QString SettingsLocalModelSection::progressText(double progress)
{
    // The controller keeps the share within 0…1; anything else prints as the nearest bound.
    const double share = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
    // trunc rounds down, so the text reaches 100% only at a share of exactly 1. For example,
    // 0.9996 prints 99% while the bar, which rounds, already shows 1000. A NaN prints 0%.
    const auto percent = static_cast<long long>(std::trunc(share * 100));
    return tr("Downloading and verifying Qwen… ") + QString::asprintf("%lld", percent) + u'%';
}

void SettingsLocalModelSection::render()
{
    const bool downloading = m_local.downloading();
    // Ready counts only when not downloading, so a download in progress always shows the progress
    // panel and the three panels never overlap.
    const bool ready = !downloading && m_local.ready();
    m_downloadingState->setVisible(downloading);
    m_readyState->setVisible(ready);
    m_absentState->setVisible(!downloading && !ready);

    const double progress = m_local.progress();
    const double share = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
    // The bar rounds to the nearest step: a share of 0.4567 becomes 457 of 1000.
    m_progressBar->setValue(int(std::lround(share * 1000)));
    m_progressLabel->setText(progressText(progress));
    // Removal is disabled while the model is generating.
    m_removeButton->setEnabled(!m_local.generating());

    const bool enoughMemory = m_local.meetsRequirements();
    m_downloadButton->setEnabled(enoughMemory);
    // The download button lives in the absent panel, but the warning sits outside all three
    // panels, so it shows in every state when the requirements are not met.
    m_memoryWarning->setVisible(!enoughMemory);

    const std::optional<QString>& notice = m_local.notice();
    // With no notice the label is hidden and emptied through value_or.
    m_notice->setVisible(notice.has_value());
    m_notice->setText(notice.value_or(QString()));
}

/*
 * Builds the settings window's anonymous-count controls around an InstallationReporting object
 * that holds all of their state. The switch and Retry forward straight to the reporter. Each of
 * the reporter's three change signals calls render, which copies enabled, status and needsRetry
 * back into the widgets. Because render reads everything afresh, the widgets never keep a value of
 * their own that could drift from the reporter.
 */
#include "SettingsReportingSection.h"

#include "InstallationReporting.h"
#include "ViewStyle.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

SettingsReportingSection::SettingsReportingSection(InstallationReporting& reporting, int spacing, QWidget* parent)
    : QWidget(parent)
    , m_reporting(reporting)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);

    m_switch = new QCheckBox(tr("Share anonymous installed-version count"), this);
    m_switch->setFont(ViewStyle::font(12));
    layout->addWidget(m_switch);
    layout->addWidget(ViewStyle::note(tr("Sends only a random installation token and app version. No images, alt text, "
                                         "keys, or device details. Turning this off removes your count when online. "
                                         "Inactive records expire after 30 days."),
        this));

    auto* row = new QHBoxLayout();
    // Empty until the render call at the end of the constructor.
    m_status = ViewStyle::note(QString(), this);
    row->addWidget(m_status, 1);
    m_retry = new QPushButton(tr("Retry"), this);
    ViewStyle::makeSmall(m_retry);
    ViewStyle::pad(m_retry);
    m_retry->setAccessibleName(tr("Retry anonymous version reporting or count removal"));
    row->addWidget(m_retry);
    layout->addLayout(row);

    // clicked, not toggled: only the user's flip reaches the reporter.
    connect(m_switch, &QCheckBox::clicked, this, [this](bool on) { m_reporting.setEnabled(on); });
    connect(m_retry, &QPushButton::clicked, this, [this] { m_reporting.retryNow(); });
    // Each of the three signals redraws all three widgets, whichever value actually changed.
    connect(&m_reporting, &InstallationReporting::enabledChanged, this, &SettingsReportingSection::render);
    connect(&m_reporting, &InstallationReporting::statusChanged, this, &SettingsReportingSection::render);
    connect(&m_reporting, &InstallationReporting::needsRetryChanged, this, &SettingsReportingSection::render);
    render();
}

void SettingsReportingSection::render()
{
    // setChecked does not emit clicked, so mirroring the reporter here cannot feed back into
    // setEnabled.
    m_switch->setChecked(m_reporting.enabled());
    m_status->setText(m_reporting.status());
    // Retry appears only while the reporter's needsRetry is true.
    m_retry->setVisible(m_reporting.needsRetry());
}

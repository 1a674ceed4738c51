/*
 * Declares the update-check dialog. heading and detail return the labels' current text, and
 * detailLabel and downloadButton expose the widgets themselves, so callers can inspect what the
 * dialog shows.
 */
#pragma once

#include "AppUpdater.h"

#include <QDialog>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

// The window of a software-update check: progress while the feed is read, then the result.
class UpdateDialog : public QDialog
{
    Q_OBJECT

public:
    UpdateDialog(QString currentVersion, std::function<void(const QUrl&)> openURL, QWidget* parent = nullptr);

    void showChecking();
    void showResult(const UpdateCheckResult& result);

    QString heading() const;
    QString detail() const;
    QLabel* detailLabel() const { return m_detail; }
    QPushButton* downloadButton() const { return m_download; }

private:
    QString m_currentVersion;
    std::function<void(const QUrl&)> m_openURL;
    // Set only by showResult for a newer release, and cleared by showChecking.
    QUrl m_downloadLink;
    QLabel* m_heading;
    QLabel* m_detail;
    QLabel* m_notes;
    QProgressBar* m_progress;
    QPushButton* m_download;
    QPushButton* m_close;
};

#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>

class LocalQwen;
class QLabel;
class QProgressBar;
class QPushButton;

// The settings window's on-device model controls: what the model costs, one of three states
// (downloading, ready, not downloaded), the memory warning, the controller's notice and the
// model page. It follows LocalQwen's published state live and stores nothing itself.
class SettingsLocalModelSection : public QWidget
{
    Q_OBJECT

public:
    using OpenURL = std::function<void(const QUrl&)>;

    SettingsLocalModelSection(LocalQwen& local, QUrl modelPage, OpenURL openURL, QWidget* parent = nullptr);

    // "Downloading and verifying Qwen… " and the share in whole percent, truncated toward zero.
    static QString progressText(double progress);

    // Redraws from the controller's state; also runs on each of its change signals.
    void render();

Q_SIGNALS:
    // "Remove downloaded model…" was pressed: the window asks for confirmation.
    void removalRequested();

private:
    LocalQwen& m_local;
    QWidget* m_downloadingState;
    QProgressBar* m_progressBar;
    QLabel* m_progressLabel;
    QPushButton* m_cancelButton;
    QWidget* m_readyState;
    QPushButton* m_removeButton;
    QWidget* m_absentState;
    QPushButton* m_downloadButton;
    QLabel* m_memoryWarning;
    QLabel* m_notice;
};

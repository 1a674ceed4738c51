#pragma once

#include <QIcon>
#include <QList>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

// The tray item's picture: the idle icon, an animated spinner while busy, or the ellipsis icon
// while busy with Reduce Motion on. Our icons are monochrome masks that the tray tints.
class MenuBarActivityIndicator
{
public:
    enum class Look { idle, spinner, ellipsis };
    static constexpr int spinnerSize = 16;
    static constexpr int spinnerFrames = 12;
    static constexpr int frameMilliseconds = 80;

    explicit MenuBarActivityIndicator(QSystemTrayIcon* button);

    void setBusy(bool busy, bool reduceMotion);

    bool isSpinning() const { return m_spinning; }
    Look look() const { return m_look; }
    // The spinner's current frame, while it spins.
    int frame() const { return m_frame; }
    // The spinner's next frame; the animation timer calls it.
    void advance();

    static QIcon idleIcon();
    static QIcon ellipsisIcon();
    static QIcon spinnerFrame(int frame);

private:
    QPointer<QSystemTrayIcon> m_button;
    QTimer m_spinner;
    QList<QIcon> m_frames;
    bool m_spinning = false;
    Look m_look = Look::idle;
    int m_frame = 0;
};

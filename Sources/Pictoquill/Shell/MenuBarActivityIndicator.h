#pragma once

#include <QIcon>
#include <QList>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

// The tray item's picture: the idle icon, an animated spinner while busy, or the ellipsis icon
// while busy with Reduce Motion on. Each picture is a symbolic icon: installed in the hicolor
// theme as "com.quintavell.Pictoquill-tray-…-symbolic", it goes to StatusNotifierItem hosts by
// that name, which lets them recolour it for their panel; its pixels, which XEmbed trays show,
// are drawn in the colour that stands out from the tray (see TrayPalette).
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

    // The icons' names in the icon theme, as installed.
    static QString idleIconName();
    static QString ellipsisIconName();
    static QString spinnerFrameName(int frame);
    // Whether the theme holds `name` where desktops look for it (the user's and the system's
    // data folders); only then is the name handed to the tray.
    static bool isInstalled(const QString& name);

private:
    QPointer<QSystemTrayIcon> m_button;
    QTimer m_spinner;
    QList<QIcon> m_frames;
    bool m_spinning = false;
    Look m_look = Look::idle;
    int m_frame = 0;
};

#pragma once

#include <QString>

class QWindow;

// Brings the application forward for a request of the desktop (a launch, Activate or Open over
// D-Bus), with the token that came with it, as the window system expects:
// - Wayland: the token (xdg-activation) is what lets the compositor focus the window at all;
// - X11: the window carries the startup id (_NET_STARTUP_ID) for the window manager's focus
//   rules, and the launch feedback (busy cursor, task-bar spinner) is told the start is complete.
// Main thread only.
class DesktopActivation
{
public:
    // Raises and activates `window` with `token`, then ends the launch feedback. With no window
    // (a request that shows none) only the feedback ends. An empty token raises without one.
    static void bringForward(QWindow* window, const QString& token);

    // The X11 startup id last written on `window`, read back from the server; empty elsewhere.
    static QString startupId(QWindow* window);
};

#pragma once

#include <QObject>

class QWindow;

// Keeps the application's top-level windows out of the task bar, or in it, through the X11
// hint _NET_WM_STATE_SKIP_TASKBAR. Windows shown later get the hint as they appear. Where the
// window system offers no such hint (Wayland, offscreen), nothing changes.
class TaskbarPresence : public QObject
{
    Q_OBJECT

public:
    explicit TaskbarPresence(QObject* parent = nullptr);
    ~TaskbarPresence() override;

    // True where the window system has the hint.
    static bool isSupported();
    // False where the session keeps every window in the task bar whatever it asks (Wayland has
    // no such request); true elsewhere, also where no window system is reached yet.
    static bool sessionAllowsLeaving();

    bool skipsTaskbar() const { return m_skip; }
    // Applies to every top-level window now and to every one shown later.
    void setSkipsTaskbar(bool skip);

    // Sets or clears the hint on one window; false where it cannot be set.
    static bool apply(QWindow* window, bool skip);
    // Reads the hint back from the X server; false where there is none.
    static bool hasSkipTaskbarHint(QWindow* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool m_skip = false;
};

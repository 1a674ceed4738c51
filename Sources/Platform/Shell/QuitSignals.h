#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into an orderly quit of the event loop, so a session that
// logs out or a terminal's Ctrl+C ends the application as its Quit command does. The handler
// only writes a byte to a socket; the quit itself runs on the main thread.
class QuitSignals : public QObject
{
    Q_OBJECT

public:
    // At most one per process; installs the handlers.
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

Q_SIGNALS:
    void quitRequested(int signalNumber);

private:
    void readSignal();

    QSocketNotifier* m_notifier = nullptr;
};

/*
 * Turns quit signals into a Qt signal through a socket pair. The handler writes the signal number
 * as one byte into one end, and a QSocketNotifier on the other end wakes the main thread, which
 * drains the bytes and emits quitRequested for each. The sockets live at file scope so the handler
 * can reach them, which limits this to one instance per process.
 */
#include "QuitSignals.h"

#include <QSocketNotifier>

#include <array>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr std::array quitSignals {SIGTERM, SIGINT, SIGHUP};
// sockets[0] is written by the handler and sockets[1] read by the notifier; -1 means closed.
int sockets[2] = {-1, -1};

void onSignal(int number)
{
    // Quit signal numbers fit in one byte.
    const auto byte = static_cast<unsigned char>(number);
    // write() is async-signal-safe; a full socket just loses a repeated request.
    [[maybe_unused]] const ssize_t written = ::write(sockets[0], &byte, 1);
}
} // namespace

QuitSignals::QuitSignals(QObject* parent)
    : QObject(parent)
{
    // Non-blocking, so the handler's write never blocks and the read loop ends once drained. On
    // failure no handler is installed and m_notifier stays null.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sockets) != 0)
        return;
    m_notifier = new QSocketNotifier(sockets[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::readSignal);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls the signal interrupted instead of failing them with EINTR.
    action.sa_flags = SA_RESTART;
    for (int number : quitSignals)
        ::sigaction(number, &action, nullptr);
}

QuitSignals::~QuitSignals()
{
    // A failed constructor installed nothing, so there is nothing to undo.
    if (!m_notifier)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    // Default actions come back before the sockets close, so a late signal never writes to a
    // closed descriptor.
    for (int number : quitSignals)
        ::sigaction(number, &action, nullptr);
    ::close(sockets[0]);
    ::close(sockets[1]);
    sockets[0] = sockets[1] = -1;
}

void QuitSignals::readSignal()
{
    unsigned char byte = 0;
    // Reads until the non-blocking socket is empty, so SIGINT then SIGTERM emit two quitRequested
    // signals.
    while (::read(sockets[1], &byte, 1) == 1)
        Q_EMIT quitRequested(byte);
}

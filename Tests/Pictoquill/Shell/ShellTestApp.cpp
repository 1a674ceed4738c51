// The application as a user starts it, built for the tests: its addresses point at the tests'
// local servers (given in the environment of this test-only program), and it reports what it
// does on standard output, one line per event, and takes commands on standard input.
#include "AppWindows.h"
#include "PictoquillLauncher.h"
#include "Shell/SystemLog.h"

#include <QApplication>
#include <QClipboard>
#include <QSocketNotifier>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace {

// Each event is one UTF-8 line flushed at once, so a test reading the pipe sees it without waiting
// for the buffer to fill.
void say(const QString& line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QUrl address(const char* name)
{
    // An unset variable gives an empty string and so an empty URL.
    return QUrl(qEnvironmentVariable(name));
}

// Counts visible top-level widgets that AppWindows treats as main windows; hidden windows and
// other kinds are left out.
int visibleMainWindows()
{
    int count = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        count += AppWindows::isMainWindow(window) && window->isVisible() ? 1 : 0;
    return count;
}

// Unknown commands are ignored with no reply; ping lets a test check that the event loop is
// turning.
void runCommand(const QString& command)
{
    if (command == u"close") {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->isVisible())
                window->close();
        }
    } else if (command == u"windows") {
        say(QStringLiteral("WINDOWS %1").arg(visibleMainWindows()));
    } else if (command == u"ping") {
        say(QStringLiteral("PONG"));
    }
}

} // namespace

int main(int argc, char* argv[])
{
    PictoquillLauncher::Options options;
    const QUrl provider = address("PICTOQUILL_SHELL_PROVIDER_URL");
    // Each absolute path replaces the path of the one provider URL, so all three endpoints reach
    // the same local server.
    options.endpoints = {provider.resolved(QUrl(QStringLiteral("/v1/chat/completions"))),
        provider.resolved(QUrl(QStringLiteral("/api/v1/chat/completions"))),
        provider.resolved(QUrl(QStringLiteral("/v1/messages")))};
    options.updater.feed = address("PICTOQUILL_SHELL_FEED_URL");
    options.updater.startReporting = [] { say(QStringLiteral("EVENT reporting-started")); };
    options.updater.openURL = [](const QUrl& url) { say(QStringLiteral("OPEN ") + url.toString()); };
    SystemLog::setMirror([](const QString&, const QString& category, const QString& message) {
        say(QStringLiteral("LOG ") + category + u' ' + message);
    });
    options.beforeEventLoop = [](QApplication& application) {
        QObject::connect(QApplication::clipboard(), &QClipboard::dataChanged, &application,
            [] { say(QStringLiteral("CLIPBOARD ") + QApplication::clipboard()->text()); });
        // Standard input is watched from the event loop; read returns 0 at end of input or below 0
        // on error, and then the notifier is disabled so it stops firing.
        auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &application);
        QObject::connect(input, &QSocketNotifier::activated, &application, [input] {
            char buffer[256];
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0) {
                input->setEnabled(false);
                return;
            }
            // One read may hold several commands, one per line; blank lines are skipped and each
            // line is trimmed.
            for (const QByteArray& line : QByteArray(buffer, count).split('\n')) {
                if (!line.trimmed().isEmpty())
                    runCommand(QString::fromUtf8(line.trimmed()));
            }
        });
        // Printed last, once the clipboard and input hooks exist, so a test that waits for it can
        // start sending commands.
        say(QStringLiteral("EVENT ready"));
    };
    return PictoquillLauncher::main(argc, argv, std::move(options));
}

// A process that downloads the on-device model with a LocalQwen, for the tests that end a
// download the ways a desktop ends an application: a quit, and a kill that leaves no time to
// clean up.
//
// Usage: pictoquill-model-download-helper <model folder> <manifest file> <hub address>
// Prints "PROGRESS <fraction>" and "NOTICE <sentence>" lines; the line "quit" on its input quits
// the application as the desktop's quit does.

#include "LocalQwen.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Never destroyed: a quit must leave nothing behind without the controller's destructor.
LocalQwen* controller = nullptr;

void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: %s <model folder> <manifest file> <hub address>\n", argv[0]);
        return 2;
    }

    LocalQwenOptions options;
    options.hubBaseURL = QUrl(arguments[3]);
    options.manifestSources = {arguments[2]};
    options.physicalMemory = [] { return quint64(32) << 30; };
    options.processorHasAVX2 = [] { return true; };
    options.availableSpace = [](const QString&) { return qint64(1) << 40; };
    options.fileTimeout = 30s;
    controller = new LocalQwen(arguments[1], std::nullopt, options);

    QObject::connect(controller, &LocalQwen::progressChanged, controller,
        [](double progress) { say(QStringLiteral("PROGRESS %1").arg(progress)); });
    QObject::connect(controller, &LocalQwen::noticeChanged, controller, [](const std::optional<QString>& notice) {
        if (notice)
            say(QStringLiteral("NOTICE ") + *notice);
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&input] {
        char buffer[256];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            input.setEnabled(false);
            return;
        }
        if (QByteArray(buffer, int(count)).contains("quit"))
            QCoreApplication::quit();
    });

    controller->download();
    const int status = QCoreApplication::exec();
    say(QStringLiteral("QUIT"));
    return status;
}

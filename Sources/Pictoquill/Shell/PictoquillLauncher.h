#pragma once

#include "AltTextService.h"
#include "AppUpdater.h"
#include "AppWindows.h"

#include <functional>

class QApplication;

// What a test build of the application replaces; the defaults are the build's own.
struct PictoquillLauncherOptions
{
    AltTextService::Endpoints endpoints = AltTextService::Endpoints::production();
    AppUpdater::Options updater;
    AppWindows::Views views;
    // Runs just before the event loop, with the application built.
    std::function<void(QApplication&)> beforeEventLoop;
};

// The process entry: builds every long-lived object once, on the main thread, in a fixed order,
// wires them together and runs the event loop. Everything it builds lives until the loop ends.
class PictoquillLauncher
{
public:
    using Options = PictoquillLauncherOptions;

    // Returns the process's exit status: 0 after the event loop ends or after a later start
    // handed its request to the running one, 2 for arguments that are not files.
    static int main(int argc, char** argv, Options options = {});

    // The option the D-Bus service starts the application with: the bus is about to deliver
    // the desktop's request (Activate or Open), and launching ends with it.
    static constexpr char busActivationOption[] = "--dbus-activation";

    // The files named by the arguments, or the one-line message refusing the first argument
    // that is not a file.
    struct Arguments
    {
        QList<QUrl> files;
        QString refusal;
        bool activatedByBus = false;
    };
    static Arguments readArguments(const QStringList& arguments);
};

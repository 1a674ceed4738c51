#include "PictoquillLauncher.h"

#include "AppArtwork.h"
#include "AppDelegate.h"
#include "AppModel.h"
#include "ApplicationDockTile.h"
#include "BuildSettings.h"
#include "DockProgressController.h"
#include "Keychain.h"
#include "LocalQwen.h"
#include "LocalQwenBinding.h"
#include "MenuBarController.h"
#include "NetworkSession.h"
#include "ReadyNotifications.h"
#include "SettingsStore.h"
#include "Shell/DesktopActivation.h"
#include "Shell/QuitSignals.h"
#include "Shell/SingleInstance.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <cstdio>
#include <memory>

namespace {

// The window a desktop request brings forward: the main window when it is shown, else the
// shown window that has the focus; none when the request showed no window.
QWindow* windowToBringForward()
{
    QWidget* fallback = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || !AppWindows::isApplicationWindow(window))
            continue;
        if (AppWindows::isMainWindow(window))
            return window->windowHandle();
        if (!fallback || window->isActiveWindow())
            fallback = window;
    }
    return fallback ? fallback->windowHandle() : nullptr;
}

} // namespace

PictoquillLauncher::Arguments PictoquillLauncher::readArguments(const QStringList& arguments)
{
    Arguments result;
    bool optionsEnded = false;
    for (const QString& argument : arguments.mid(1)) {
        if (!optionsEnded && argument == u"--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && argument == QLatin1String(busActivationOption)) {
            result.activatedByBus = true;
            continue;
        }
        if (!optionsEnded && argument.startsWith(u'-')) {
            result.refusal
                = QStringLiteral("pictoquill: “%1” is not an image file; give only image files to open.").arg(argument);
            return result;
        }
        // The desktop passes paths (%F), and a file's name may hold a colon ("shot:1.png"): an
        // argument naming a file is that file. Besides paths only file URIs are taken; an
        // address of another kind (with "//" after its scheme) is refused.
        if (QFileInfo::exists(argument)) {
            result.files.append(QUrl::fromLocalFile(QFileInfo(argument).absoluteFilePath()));
            continue;
        }
        const QUrl url(argument, QUrl::StrictMode);
        const bool fileURL = url.isValid() && url.scheme() == u"file";
        if (fileURL && url.isLocalFile()) {
            result.files.append(url);
        } else if (fileURL || (url.isValid() && url.scheme().size() > 1 && argument.contains(QLatin1String("://")))) {
            result.refusal
                = QStringLiteral("pictoquill: “%1” is not a local file; give only image files to open.").arg(argument);
            return result;
        } else {
            result.files.append(QUrl::fromLocalFile(QFileInfo(argument).absoluteFilePath()));
        }
    }
    return result;
}

int PictoquillLauncher::main(int argc, char** argv, Options options)
{
    SingleInstance::platformDataForThisStart();
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("quintavell"));
    QApplication::setApplicationName(QStringLiteral("Pictoquill"));
    // No display name: Qt would append it to every window title, and the titles are exact.
    QApplication::setApplicationVersion(QString::fromUtf8(BuildSettings::version));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.quintavell.Pictoquill"));
    // The application keeps running, with its tray item, after its last window closes.
    QApplication::setQuitOnLastWindowClosed(AppDelegate::applicationShouldTerminateAfterLastWindowClosed());

    const Arguments arguments = readArguments(QCoreApplication::arguments());
    if (!arguments.refusal.isEmpty()) {
        std::fprintf(stderr, "%s\n", arguments.refusal.toLocal8Bit().constData());
        return 2;
    }

    // One instance per user: a later start hands its files or its reopen over and ends here.
    SingleInstance instance;
    if (instance.claim(arguments.files) == SingleInstance::Role::handedOver)
        return 0;
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, &application, &QCoreApplication::quit);

    // The settings store over the user's settings, with the keychain as key saver.
    QSettings defaults;
    SettingsStore settings(defaults);

    const std::unique_ptr<QNetworkAccessManager> session = makeEphemeralSession();
    const AltTextService service(*session, options.endpoints);

    LocalQwen& localQwen = LocalQwen::shared();
    AppModel::Collaborators collaborators;
    collaborators.describeInCloud = [service](QByteArray png, QString context, Provider provider, QString model,
                                        QString key, DescriptionGuidance guidance, std::stop_token stop) {
        return service.generateDescription(std::move(png), std::move(context), provider, std::move(model),
            std::move(key), std::move(guidance), std::move(stop));
    };
    collaborators.readKey = [](Provider provider) { return Keychain().read(provider); };
    collaborators.localModel = bindLocalQwen(localQwen);
    collaborators.writeClipboard = &AppModel::writeToSystemClipboard;
    collaborators.notifyReady = [](QString altText) { return ReadyNotifications::shared().showReady(altText); };
    collaborators.notifyAttention
        = [](QString sentence) { return ReadyNotifications::shared().showAttention(sentence); };
    AppModel model(settings, std::move(collaborators));

    // The icon of every window, and the one the progress view on the task bar draws over.
    const QIcon icon = AppArtwork::loadIcon().value_or(QApplication::windowIcon());
    QApplication::setWindowIcon(icon);
    ApplicationDockTile tile(icon, LauncherEntry(QGuiApplication::desktopFileName() + QStringLiteral(".desktop")));
    DockProgressController dockProgress(model, tile, icon);

    AppUpdater updater(defaults, options.updater);
    AppWindows windows(model, settings, defaults, &updater, options.views);
    MenuBarController menuBar(model, settings, windows, &updater);

    model.openSettings = [weakWindows = QPointer<AppWindows>(&windows)] {
        if (weakWindows)
            weakWindows->showSettings();
    };

    AppDelegate delegate;
    delegate.connect(
        model, [&windows] { windows.showMain(); }, [&updater] { updater.start(); });
    windows.installMenus();

    // The desktop's events reach the delegate from here on. A start by the bus ends launching
    // with the request the bus delivers, so one for files shows no window, as a start with
    // files on its command line does. Each request then brings the application forward with
    // its token, the desktop's way of letting it take the focus and ending its launch cue.
    const auto finishLaunching = [&delegate, pending = std::make_shared<bool>(arguments.activatedByBus)] {
        if (std::exchange(*pending, false))
            delegate.applicationDidFinishLaunching();
    };
    QObject::connect(
        &instance, &SingleInstance::openRequested, &delegate, [&, finishLaunching](const QList<QUrl>& files) {
            delegate.openFiles(files);
            finishLaunching();
            DesktopActivation::bringForward(windowToBringForward(), instance.activationToken());
        });
    QObject::connect(&instance, &SingleInstance::activateRequested, &delegate, [&, finishLaunching] {
        delegate.reopen();
        finishLaunching();
        DesktopActivation::bringForward(windowToBringForward(), instance.activationToken());
    });
    // A click on any of our notifications brings the main window forward, creating it if need
    // be, whatever else is shown: it says what to look at (the alt text, or what went wrong).
    ReadyNotifications::shared().setActivateApplication(
        [weakWindows = QPointer<AppWindows>(&windows)](const QString& activationToken) {
            if (weakWindows)
                weakWindows->showMain(activationToken);
        });
    if (!arguments.files.isEmpty())
        delegate.openFiles(arguments.files);
    if (!arguments.activatedByBus)
        delegate.applicationDidFinishLaunching();

    if (options.beforeEventLoop)
        options.beforeEventLoop(application);
    const int status = QApplication::exec();
    ReadyNotifications::shared().setActivateApplication({});
    return status;
}

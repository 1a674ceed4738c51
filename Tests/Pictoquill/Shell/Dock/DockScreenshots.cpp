// Renders the tray item's menu in its three states with the tray icons as a panel shows them,
// and the busy task-bar icon (the application icon with the sweeping progress bar), to PNG files
// in the folder given as the only argument. Run by scripts/screenshots-dock under Xvfb.

#include "AppArtwork.h"
#include "AppModelHarness.h"
#include "AppUpdater.h"
#include "AppWindows.h"
#include "DockProgressView.h"
#include "MenuBarController.h"
#include "ReduceMotion.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFontDatabase>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>

namespace {

void settle(int milliseconds = 150)
{
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

bool save(const QImage& image, const QString& path)
{
    if (!image.save(path)) {
        std::fprintf(stderr, "screenshots: could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// A strip of a dark top panel with the tray icon at its right end, tinted white as panels
// tint monochrome tray icons, and the menu open below it.
QImage trayWithMenu(const QIcon& trayIcon, QMenu& menu)
{
    menu.popup(QPoint(400, 40));
    settle();
    const QImage shown = menu.grab().toImage();
    menu.hide();

    constexpr int panelHeight = 32;
    constexpr int iconSide = 20;
    const int width = std::max(shown.width() + 80, 420);
    QImage result(width, panelHeight + 8 + shown.height() + 24, QImage::Format_ARGB32_Premultiplied);
    result.fill(QColor(236, 236, 238));
    QPainter painter(&result);
    painter.fillRect(QRect(0, 0, width, panelHeight), QColor(30, 30, 32));
    const int iconX = width - 48;
    QImage icon = trayIcon.pixmap(iconSide, iconSide).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    {
        QPainter tint(&icon);
        tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
        tint.fillRect(icon.rect(), Qt::white);
    }
    painter.fillRect(QRect(iconX - 6, 2, iconSide + 12, panelHeight - 4), QColor(255, 255, 255, 40));
    painter.drawImage(QPoint(iconX, (panelHeight - iconSide) / 2), icon);
    const int menuX = std::clamp(iconX + iconSide / 2 - shown.width() / 2, 8, width - shown.width() - 8);
    for (int i = 8; i > 0; --i) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 5));
        painter.drawRoundedRect(
            QRect(menuX, panelHeight + 8, shown.width(), shown.height()).adjusted(-i, -i + 3, i, i + 3), 6 + i, 6 + i);
    }
    painter.drawImage(QPoint(menuX, panelHeight + 8), shown);
    return result;
}

// The task-bar icon at a few moments of the sweep, at the sizes docks draw it, on a dark and a
// light strip.
QImage dockProgressStrip(const QIcon& icon)
{
    const QList<qreal> phases {0.0, 0.25, 0.5, 0.75};
    const QList<int> sides {128, 64, 48};
    constexpr int gap = 24;
    int width = gap;
    for (const int side : sides)
        width += (side + gap) * int(phases.size());
    const int rowHeight = sides.first() + 2 * gap;
    QImage result(width, 2 * rowHeight, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&result);
    painter.fillRect(QRect(0, 0, width, rowHeight), QColor(40, 40, 44));
    painter.fillRect(QRect(0, rowHeight, width, rowHeight), QColor(236, 236, 238));
    for (int row = 0; row < 2; ++row) {
        int x = gap;
        for (const int side : sides) {
            for (const qreal phase : phases) {
                DockProgressView view(QSizeF(side, side));
                view.icon = icon;
                view.phase = phase;
                const int y = row * rowHeight + gap + (sides.first() - side);
                painter.drawImage(QPoint(x, y), view.image());
                x += side + gap;
            }
        }
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: DockScreenshots <folder>\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(QStyleFactory::create(QStringLiteral("Fusion"))->standardPalette());
    if (QFontDatabase::families().contains(QStringLiteral("Cantarell")))
        QApplication::setFont(QFont(QStringLiteral("Cantarell"), 11));

    bool written = true;
    const QIcon icon = AppArtwork::loadIcon().value_or(QIcon());
    written &= save(dockProgressStrip(icon), folder.filePath(QStringLiteral("dock-progress.png")));

    AppModelHarness app;
    AppUpdater updater(app.defaults);
    AppWindows windows(*app.model, app.settings, app.defaults, &updater);
    // No portal here: Reduce Motion stays off.
    ReduceMotion reduceMotion(QDBusConnection::sessionBus(), QStringLiteral("org.pictoquill.screenshots.NoPortal"));
    MenuBarController controller(*app.model, app.settings, windows, &updater, MenuBarPlatform {&reduceMotion, nullptr});

    written &= save(trayWithMenu(controller.item().icon(), controller.menu()),
        folder.filePath(QStringLiteral("tray-menu-ready.png")));

    app.loadAndAwaitCall();
    controller.busyIcon()->advance();
    controller.busyIcon()->advance();
    written &= save(trayWithMenu(controller.item().icon(), controller.menu()),
        folder.filePath(QStringLiteral("tray-menu-generating.png")));

    app.cloud.fail(0, PictoquillError(QStringLiteral("The provider is unavailable.")));
    waitUntil([&] { return !app.model->busy(); });
    written &= save(trayWithMenu(controller.item().icon(), controller.menu()),
        folder.filePath(QStringLiteral("tray-menu-attention.png")));

    // The three looks of the tray icon: idle, a spinner frame, and the ellipsis of Reduce Motion.
    QImage looks(3 * 48 + 16, 64, QImage::Format_ARGB32_Premultiplied);
    looks.fill(QColor(30, 30, 32));
    {
        QPainter painter(&looks);
        const QList<QIcon> icons {MenuBarActivityIndicator::idleIcon(), MenuBarActivityIndicator::spinnerFrame(3),
            MenuBarActivityIndicator::ellipsisIcon()};
        for (int index = 0; index < icons.size(); ++index) {
            QImage image = icons[index].pixmap(24, 24).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QPainter tint(&image);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(image.rect(), Qt::white);
            tint.end();
            painter.drawImage(QPoint(16 + index * 48, 20), image);
        }
    }
    written &= save(looks, folder.filePath(QStringLiteral("tray-icons.png")));
    return written ? 0 : 1;
}

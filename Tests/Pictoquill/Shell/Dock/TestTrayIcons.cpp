#include "MenuBarActivityIndicator.h"
#include "Tray/TrayPalette.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// How many pixels the icon covers, and how many of them are not in `colour` (their edges blend
// with the transparent ground, so only nearly opaque ones are compared, and within rounding).
QPair<int, int> coverage(const QIcon& icon, int side, QColor colour)
{
    const QImage image = icon.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
    int covered = 0;
    int other = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) < 160)
                continue;
            ++covered;
            if (std::abs(qRed(pixel) - colour.red()) > 3 || std::abs(qGreen(pixel) - colour.green()) > 3
                || std::abs(qBlue(pixel) - colour.blue()) > 3)
                ++other;
        }
    }
    return {covered, other};
}

QList<QIcon> everyLook()
{
    QList<QIcon> icons {MenuBarActivityIndicator::idleIcon(), MenuBarActivityIndicator::ellipsisIcon()};
    for (int frame = 0; frame < MenuBarActivityIndicator::spinnerFrames; ++frame)
        icons.append(MenuBarActivityIndicator::spinnerFrame(frame));
    return icons;
}

} // namespace

TEST(TrayPalette, PicksTheSymbolicColourThatStandsOutFromThePanel)
{
    const QColor dark(TrayPalette::darkForeground);
    const QColor light(TrayPalette::lightForeground);
    const QList<QPair<QColor, QColor>> cases {
        {QColor(0x29, 0x2d, 0x31), light}, // a dark panel
        {QColor(0xe8, 0xe8, 0xe7), dark}, // a light panel
        {Qt::black, light}, {Qt::white, dark}, {QColor(0x30, 0x60, 0xc0), light}, // a saturated blue panel
        {QColor(0xf6, 0xd3, 0x2d), dark}, // a yellow one
    };
    for (const auto& [panel, expected] : cases)
        EXPECT_EQ(TrayPalette::contrasting(panel), expected) << panel.name().toStdString();
    // Off X11 there is no tray to read.
    EXPECT_FALSE(TrayPalette::trayForeground().has_value());
    EXPECT_FALSE(TrayPalette::iconColour(nullptr).has_value());
}

TEST(TrayIcons, EveryLookIsDrawnInOneColourAndTheSpinnerTurns)
{
    // Where no tray says otherwise, the pixels take the text colour of the desktop's palette.
    const QPalette original = QGuiApplication::palette();
    QPalette palette = original;
    palette.setColor(QPalette::WindowText, QColor(0x12, 0x34, 0x56));
    QGuiApplication::setPalette(palette);
    QList<QImage> frames;
    for (const QIcon& icon : everyLook()) {
        EXPECT_FALSE(icon.isNull());
        for (const int side : {16, 22, 48}) {
            const auto [covered, other] = coverage(icon, side, QColor(0x12, 0x34, 0x56));
            EXPECT_GT(covered, 0) << side;
            EXPECT_EQ(other, 0) << side;
        }
    }
    for (int frame = 0; frame < MenuBarActivityIndicator::spinnerFrames; ++frame)
        frames.append(MenuBarActivityIndicator::spinnerFrame(frame).pixmap(48, 48).toImage());
    for (int frame = 1; frame < frames.size(); ++frame)
        EXPECT_NE(frames[frame], frames[frame - 1]) << "frame " << frame << " is turned";
    QGuiApplication::setPalette(original);
}

TEST(TrayIcons, TheThemeNameIsGivenOnlyWhereTheIconIsInstalled)
{
    QStringList names {MenuBarActivityIndicator::idleIconName(), MenuBarActivityIndicator::ellipsisIconName()};
    for (int frame = 0; frame < MenuBarActivityIndicator::spinnerFrames; ++frame)
        names.append(MenuBarActivityIndicator::spinnerFrameName(frame));
    EXPECT_EQ(names.first(), QStringLiteral("com.quintavell.Pictoquill-tray-idle-symbolic"));
    EXPECT_EQ(names.last(), QStringLiteral("com.quintavell.Pictoquill-tray-spinner-11-symbolic"));
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), names.size());

    QTemporaryDir data;
    const QByteArray dataDirs = qgetenv("XDG_DATA_DIRS");
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.filePath(QStringLiteral("home")).toUtf8());
    qputenv("XDG_DATA_DIRS", data.path().toUtf8());
    for (const QIcon& icon : everyLook())
        EXPECT_EQ(icon.name(), QString()) << "not installed: the tray gets pixels only";

    const QString folder = data.filePath(QStringLiteral("icons/hicolor/symbolic/apps"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& name : std::as_const(names)) {
        QFile file(folder + u'/' + name + QStringLiteral(".svg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QList<QIcon> icons = everyLook();
    for (qsizetype index = 0; index < icons.size(); ++index)
        EXPECT_EQ(icons[index].name(), names[index]);

    qputenv("XDG_DATA_DIRS", dataDirs);
    if (dataHome.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", dataHome);
}

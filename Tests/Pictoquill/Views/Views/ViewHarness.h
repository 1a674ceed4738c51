/*
 * Test helpers for view tests. ViewHarness places a ContentView on the model and settings from
 * AppModelHarness inside a plain titled window with no margins, and looks up named children with a
 * recorded test failure when one is missing. The free functions give fixed light and dark palettes
 * and two drawn images, a harbour scene and a bar chart, which pngOf turns into PNG bytes in
 * memory. Because the images are painted in code, each call yields the same pixels.
 */
#pragma once

#include "AppModelHarness.h"
#include "ContentView.h"
#include "Printers.h"

#include <QBuffer>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

// The main window's content on the real model, hosted as the main window frame would host it:
// a plain window titled "Pictoquill".
struct ViewHarness : AppModelHarness
{
    QWidget window;
    ContentView* view = nullptr;

    // withKey is passed straight to AppModelHarness. The 560 by 760 size is only the starting size
    // of the window.
    explicit ViewHarness(bool withKey = true)
        : AppModelHarness(withKey)
    {
        window.setWindowTitle(QStringLiteral("Pictoquill"));
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new ContentView(*model, settings, &window);
        layout->addWidget(view);
        window.resize(560, 760);
    }

    // Deleting the view also removes it from the window's children, so the window does not delete
    // it a second time when it is destroyed.
    ~ViewHarness()
    {
        // The view goes before the model it observes.
        delete view;
    }

    // findChild searches the whole widget tree. A missing child is a non-fatal failure, so the
    // test continues and the caller receives a null pointer.
    template<typename T> T* child(const QString& name) const
    {
        T* found = window.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << "no " << name.toStdString();
        return found;
    }
};

// The desktop palettes the pictures and the colour tests use.
inline QPalette lightPalette()
{
    // The unique_ptr owns the style that QStyleFactory creates, and it is freed once the palette
    // has been copied out.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette = fusion->standardPalette();
    palette.setColor(QPalette::Window, QColor(236, 236, 238));
    palette.setColor(QPalette::Button, QColor(246, 246, 248));
    palette.setColor(QPalette::Highlight, QColor::fromRgbF(0.23f, 0.37f, 0.93f));
    return palette;
}

// Qt 6.4 has no colour-scheme switch: the dark desktop palette is made here.
inline QPalette darkPalette()
{
    // Setting a colour without a group sets it for every group. The Disabled group is set
    // afterwards so those overrides are not overwritten.
    QPalette palette;
    const QColor text(236, 236, 240);
    palette.setColor(QPalette::Window, QColor(44, 44, 48));
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, QColor(28, 28, 31));
    palette.setColor(QPalette::AlternateBase, QColor(38, 38, 42));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(62, 62, 68));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Light, QColor(86, 86, 92));
    palette.setColor(QPalette::Midlight, QColor(72, 72, 78));
    palette.setColor(QPalette::Mid, QColor(40, 40, 44));
    palette.setColor(QPalette::Dark, QColor(24, 24, 26));
    palette.setColor(QPalette::Shadow, QColor(0, 0, 0));
    palette.setColor(QPalette::Highlight, QColor::fromRgbF(0.23f, 0.37f, 0.93f));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, QColor(62, 62, 68));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(255, 255, 255, 90));
    palette.setColor(QPalette::Link, QColor(120, 150, 255));
    // Disabled text is translucent white at alpha 80, so it takes on whatever background is behind
    // it.
    const QColor disabled(255, 255, 255, 80);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabled);
    palette.setColor(QPalette::Disabled, QPalette::Button, QColor(52, 52, 56));
    return palette;
}

inline QByteArray pngOf(const QImage& image)
{
    // The image is written into bytes through a QBuffer, so no file is involved.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A harbour at dusk, drawn here so the pictures need no photograph.
inline QImage harbourPicture()
{
    QImage image(960, 640, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The gradient covers the top 400 pixels. Pixels below that take its last colour, which the
    // hills and water then paint over.
    QLinearGradient sky(0, 0, 0, 400);
    sky.setColorAt(0, QColor(58, 74, 140));
    sky.setColorAt(0.6, QColor(236, 142, 110));
    sky.setColorAt(1, QColor(250, 196, 130));
    painter.fillRect(image.rect(), sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 226, 160));
    painter.drawEllipse(QPointF(640, 330), 56, 56);
    QPainterPath hills;
    hills.moveTo(0, 400);
    hills.cubicTo(180, 300, 320, 350, 480, 330);
    hills.cubicTo(640, 310, 800, 380, 960, 340);
    hills.lineTo(960, 640);
    hills.lineTo(0, 640);
    painter.setBrush(QColor(60, 58, 92));
    painter.drawPath(hills);
    QLinearGradient water(0, 420, 0, 640);
    water.setColorAt(0, QColor(96, 104, 150));
    water.setColorAt(1, QColor(34, 40, 72));
    painter.fillRect(QRect(0, 420, 960, 220), water);
    painter.setBrush(QColor(255, 214, 150, 120));
    // Seven reflection streaks widen and drop as i grows: i = 0 gives x 600, y 440, width 80, and
    // i = 6 gives x 546, y 596, width 188.
    for (int i = 0; i < 7; ++i)
        painter.drawRoundedRect(QRectF(600 - i * 9, 440 + i * 26, 80 + i * 18, 5), 2, 2);
    // A small boat.
    painter.setBrush(QColor(28, 30, 48));
    // The hull is a trapezoid 140 pixels wide at its top edge (y 500) and 100 wide at its bottom
    // edge (y 524). The mast rises 90 pixels from the hull.
    QPainterPath hull;
    hull.moveTo(250, 500);
    hull.lineTo(390, 500);
    hull.lineTo(370, 524);
    hull.lineTo(270, 524);
    hull.closeSubpath();
    painter.drawPath(hull);
    painter.drawRect(QRectF(318, 410, 5, 90));
    QPainterPath sail;
    sail.moveTo(326, 414);
    sail.lineTo(326, 494);
    sail.lineTo(382, 494);
    sail.closeSubpath();
    painter.setBrush(QColor(240, 232, 220));
    painter.drawPath(sail);
    return image;
}

// A bar chart of four quarters.
inline QImage chartPicture()
{
    QImage image(900, 600, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(210, 214, 222), 2));
    // Grid lines are drawn at y 120, 215, 310, 405 and 500.
    for (int y = 120; y <= 500; y += 95)
        painter.drawLine(110, y, 840, y);
    const int values[] = {42, 58, 71, 96};
    const QColor colours[] = {QColor(140, 170, 240), QColor(110, 145, 235), QColor(80, 118, 230), QColor(59, 94, 237)};
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < 4; ++i) {
        // Values are percentages of a 380-pixel bar height, using integer division: 42 gives 159,
        // 58 gives 220, 71 gives 269 and 96 gives 364.
        const int height = values[i] * 380 / 100;
        painter.setBrush(colours[i]);
        painter.drawRoundedRect(QRectF(160 + i * 170, 500 - height, 110, height), 8, 8);
    }
    painter.setPen(QPen(QColor(60, 64, 72), 3));
    // The axis is drawn after the bars so that it lies over their bottoms at y 500.
    painter.drawLine(110, 500, 840, 500);
    return image;
}

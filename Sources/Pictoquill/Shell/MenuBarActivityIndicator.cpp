/*
 * Builds the tray's idle, ellipsis and spinner pictures as icons drawn from compiled-in SVG masks,
 * and switches among them as the busy state and Reduce Motion change. Each icon carries its theme
 * name only when the matching symbolic file is installed, and paints its mask in the tray's colour
 * on an XEmbed icon window, else in the palette's text colour. The constructor builds the spinner
 * frames once; setBusy starts or stops the timer, whose ticks call advance, which steps the frame
 * index round and sets that frame on the tray button.
 */
#include "MenuBarActivityIndicator.h"

#include "Tray/TrayPalette.h"

#include <QFile>
#include <QGuiApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QWidget>
#include <QWindow>

#include <memory>

namespace {

// Every theme name starts with this prefix; the three name functions below append the idle,
// ellipsis or numbered spinner suffix to it.
const QString themePrefix = QStringLiteral("com.quintavell.Pictoquill-tray-");

// A monochrome drawing from the compiled-in resources, coloured as it is drawn: in the tray's
// colour on an XEmbed tray's icon window, else in the text colour of the application's palette.
// Its theme name is the installed symbolic icon's, when there is one.
class SymbolicIconEngine : public QIconEngine
{
public:
    SymbolicIconEngine(const QString& resource, QString themeName, qreal rotation)
        : m_drawing(std::make_shared<QSvgRenderer>(resource))
        , m_themeName(std::move(themeName))
        , m_rotation(rotation)
    { }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        // Stays empty unless the painter's device is a widget in a window that bypasses the window
        // manager, so every other surface falls back to the palette's text colour.
        std::optional<QColor> colour;
        // Qt's XEmbed tray icon paints on a frameless widget of its own that bypasses the window
        // manager; only there is the tray around it worth reading.
        if (auto* widget = dynamic_cast<QWidget*>(painter->device());
            widget && widget->window()->windowFlags().testFlag(Qt::BypassWindowManagerHint))
            colour = TrayPalette::iconColour(widget->window()->windowHandle());
        // The image is drawn in device pixels and tagged with the same ratio: at ratio 2 a 16×16
        // rect gets a 32×32 image, which drawImage maps back onto the rect.
        const qreal ratio = painter->device()->devicePixelRatioF();
        QImage image = draw(rect.size() * ratio, colour.value_or(fallbackColour()), mode);
        image.setDevicePixelRatio(ratio);
        painter->drawImage(rect, image);
    }

    // With no scale given, this is the one-to-one case of scaledPixmap.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override
    {
        // A pixmap request has no painter device to inspect, so it takes the palette colour, never
        // the tray's.
        QImage image = draw(size * scale, fallbackColour(), mode);
        image.setDevicePixelRatio(scale);
        return QPixmap::fromImage(std::move(image));
    }

    // The copy shares the parsed SVG through the shared_ptr, so a clone does not parse the
    // resource again.
    QIconEngine* clone() const override { return new SymbolicIconEngine(*this); }
    QString key() const override { return QStringLiteral("PictoquillSymbolic"); }
    // Empty when the symbolic file is not installed, so no theme name is offered for an icon the
    // theme lacks.
    QString iconName() override { return m_themeName; }
    bool isNull() override { return !m_drawing->isValid(); }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}};
    }

private:
    static QColor fallbackColour() { return QGuiApplication::palette().color(QPalette::WindowText); }

    // Renders the mask centred in the largest square that fits, turned by m_rotation about that
    // square's centre, then recolours it; a 24×16 size gives side 16 and square (4, 0, 16, 16). An
    // empty size returns the transparent image without painting.
    QImage draw(const QSize& size, QColor colour, QIcon::Mode mode) const
    {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        if (size.isEmpty())
            return image;
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal side = std::min(size.width(), size.height());
        const QRectF square((size.width() - side) / 2, (size.height() - side) / 2, side, side);
        painter.translate(square.center());
        painter.rotate(m_rotation);
        painter.translate(-square.center());
        m_drawing->render(&painter, square);
        // The drawing is a mask: its coverage takes the colour.
        if (mode == QIcon::Disabled)
            colour.setAlphaF(colour.alphaF() * 0.5F);
        // Reset first, else the rotation would turn the fill rectangle as well and could leave
        // corners of the coverage uncoloured; SourceIn keeps the coverage's alpha and takes the
        // fill's colour, halved in alpha for disabled icons.
        painter.resetTransform();
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), colour);
        return image;
    }

    std::shared_ptr<QSvgRenderer> m_drawing;
    QString m_themeName;
    qreal m_rotation = 0;
};

// The theme name is passed on only when isInstalled finds its file.
QIcon symbolicIcon(const QString& resource, const QString& themeName, qreal rotation = 0)
{
    return QIcon(new SymbolicIconEngine(
        resource, MenuBarActivityIndicator::isInstalled(themeName) ? themeName : QString(), rotation));
}

} // namespace

MenuBarActivityIndicator::MenuBarActivityIndicator(QSystemTrayIcon* button)
    : m_button(button)
{
    // The timeout lambda uses the tray button as its context object, so the connection ends when
    // the button is destroyed; all frames are built here so that advance only swaps icons.
    m_spinner.setInterval(frameMilliseconds);
    QObject::connect(&m_spinner, &QTimer::timeout, button, [this] { advance(); });
    for (int frame = 0; frame < spinnerFrames; ++frame)
        m_frames.append(spinnerFrame(frame));
}

QString MenuBarActivityIndicator::idleIconName()
{
    return themePrefix + QStringLiteral("idle-symbolic");
}

QString MenuBarActivityIndicator::ellipsisIconName()
{
    return themePrefix + QStringLiteral("ellipsis-symbolic");
}

QString MenuBarActivityIndicator::spinnerFrameName(int frame)
{
    return themePrefix + QStringLiteral("spinner-%1-symbolic").arg(frame);
}

// Looks for the SVG under icons/hicolor/symbolic/apps in each generic data directory; locate
// returns an empty path when none holds it.
bool MenuBarActivityIndicator::isInstalled(const QString& name)
{
    return !QStandardPaths::locate(
        QStandardPaths::GenericDataLocation, QStringLiteral("icons/hicolor/symbolic/apps/%1.svg").arg(name))
                .isEmpty();
}

QIcon MenuBarActivityIndicator::idleIcon()
{
    return symbolicIcon(QStringLiteral(":/icons/tray-idle.svg"), idleIconName());
}

QIcon MenuBarActivityIndicator::ellipsisIcon()
{
    return symbolicIcon(QStringLiteral(":/icons/tray-ellipsis.svg"), ellipsisIconName());
}

// Frame n turns the drawing by 360·n/12 degrees: frame 3 is at 90°, frame 11 at 330°.
QIcon MenuBarActivityIndicator::spinnerFrame(int frame)
{
    // One drawing turned by a twelfth per frame, as the installed frames are.
    return symbolicIcon(
        QStringLiteral(":/icons/tray-spinner.svg"), spinnerFrameName(frame), 360.0 * frame / spinnerFrames);
}

// Reduce Motion turns busy into the still ellipsis. The timer is touched only when the running
// state flips, so a repeated busy call neither restarts the spin nor resets it to frame 0.
void MenuBarActivityIndicator::setBusy(bool busy, bool reduceMotion)
{
    const bool runs = busy && !reduceMotion;
    if (runs != m_spinning) {
        m_spinning = runs;
        if (runs) {
            m_frame = 0;
            m_spinner.start();
        } else {
            m_spinner.stop();
        }
    }
    m_look = runs ? Look::spinner : (busy ? Look::ellipsis : Look::idle);
    // m_look is set before this check, so look() stays right even after the tray button has been
    // destroyed and the QPointer reads null.
    if (!m_button)
        return;
    if (runs)
        m_button->setIcon(m_frames.value(m_frame));
    else
        m_button->setIcon(busy ? ellipsisIcon() : idleIcon());
}

void MenuBarActivityIndicator::advance()
{
    if (!m_spinning)
        return;
    // Wraps after the last frame: from 11 it goes back to 0.
    m_frame = (m_frame + 1) % spinnerFrames;
    if (m_button)
        m_button->setIcon(m_frames.value(m_frame));
}

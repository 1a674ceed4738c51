#include "MenuBarActivityIndicator.h"

#include <QPainter>
#include <QSvgRenderer>

namespace {

QIcon maskIcon(const QString& resource)
{
    QIcon icon(resource);
    icon.setIsMask(true);
    return icon;
}

} // namespace

MenuBarActivityIndicator::MenuBarActivityIndicator(QSystemTrayIcon* button)
    : m_button(button)
{
    m_spinner.setInterval(frameMilliseconds);
    QObject::connect(&m_spinner, &QTimer::timeout, button, [this] { advance(); });
    for (int frame = 0; frame < spinnerFrames; ++frame)
        m_frames.append(spinnerFrame(frame));
}

QIcon MenuBarActivityIndicator::idleIcon()
{
    return maskIcon(QStringLiteral(":/icons/tray-idle.svg"));
}

QIcon MenuBarActivityIndicator::ellipsisIcon()
{
    return maskIcon(QStringLiteral(":/icons/tray-ellipsis.svg"));
}

QIcon MenuBarActivityIndicator::spinnerFrame(int frame)
{
    // One drawing turned by a twelfth per frame, at the sizes trays ask for.
    QSvgRenderer renderer(QStringLiteral(":/icons/tray-spinner.svg"));
    QIcon icon;
    for (const int side : {spinnerSize, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(side / 2.0, side / 2.0);
        painter.rotate(360.0 * frame / spinnerFrames);
        painter.translate(-side / 2.0, -side / 2.0);
        renderer.render(&painter, QRectF(0, 0, side, side));
        painter.end();
        icon.addPixmap(pixmap);
    }
    icon.setIsMask(true);
    return icon;
}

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
    m_frame = (m_frame + 1) % spinnerFrames;
    if (m_button)
        m_button->setIcon(m_frames.value(m_frame));
}

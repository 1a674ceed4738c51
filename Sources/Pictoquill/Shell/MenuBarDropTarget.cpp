/*
 * Decides whether a drag holds exactly one readable local image file and, on a drop, passes that
 * file's URL to onDrop. The event filter handles drag enter, drag move and drop on any surface
 * given to attach, consuming those events whether it accepts them or not. dragOperation,
 * prepareForDragOperation and performDragOperation each run imageURLs again on the same data.
 */
#include "MenuBarDropTarget.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QMimeDatabase>
#include <QWidget>

MenuBarDropTarget::MenuBarDropTarget(QObject* parent)
    : QObject(parent)
{ }

QList<QUrl> MenuBarDropTarget::imageURLs(const QMimeData* data)
{
    if (!data || !data->hasUrls())
        return {};
    QList<QUrl> files;
    // Non-local URLs are dropped before counting, so one image with a web link still counts as one
    // file, while two local files give nothing.
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            files.append(url);
    }
    if (files.size() != 1)
        return {};
    const QFileInfo info(files.constFirst().toLocalFile());
    // A folder fails isFile, and an unreadable file fails isReadable; both give nothing.
    if (!info.isFile() || !info.isReadable())
        return {};
    // The content decides, as the file's name may say nothing or lie.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(info, QMimeDatabase::MatchContent);
    if (!type.name().startsWith(QLatin1String("image/")))
        return {};
    return files;
}

Qt::DropAction MenuBarDropTarget::dragOperation(const QMimeData* data, Qt::DropActions allowed)
{
    // A source that offers only move or link is refused; copy is the only operation given.
    if (imageURLs(data).size() == 1 && allowed.testFlag(Qt::CopyAction))
        return Qt::CopyAction;
    return Qt::IgnoreAction;
}

bool MenuBarDropTarget::prepareForDragOperation(const QMimeData* data)
{
    return imageURLs(data).size() == 1;
}

bool MenuBarDropTarget::performDragOperation(const QMimeData* data)
{
    const QList<QUrl> urls = imageURLs(data);
    if (urls.size() != 1)
        return false;
    onDrop(urls);
    return true;
}

void MenuBarDropTarget::attach(QObject* surface)
{
    if (auto* widget = qobject_cast<QWidget*>(surface))
        widget->setAcceptDrops(true);
    // The filter is installed on any object, though only a widget is switched to accept drops.
    surface->installEventFilter(this);
}

bool MenuBarDropTarget::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast covers both event types.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        const Qt::DropAction operation = dragOperation(drag->mimeData(), drag->possibleActions());
        if (operation == Qt::IgnoreAction) {
            drag->ignore();
        } else {
            drag->setDropAction(operation);
            drag->accept();
        }
        // Returning true keeps the surface's own drag handling out, whether the drag was accepted
        // or not.
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        // Short-circuits: the file checks run up to three times, and onDrop is reached only when
        // all of them pass.
        if (dragOperation(drop->mimeData(), drop->possibleActions()) == Qt::CopyAction
            && prepareForDragOperation(drop->mimeData()) && performDragOperation(drop->mimeData())) {
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
        } else {
            drop->ignore();
        }
        return true;
    }
    default:
        return QObject::eventFilter(watched, event);
    }
}

#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>

class QMimeData;

// Takes one image file dragged onto a drop surface and hands it on. Freedesktop trays offer no
// drop surface on the tray icon itself; the filter can be attached to any widget that has one.
class MenuBarDropTarget : public QObject
{
    Q_OBJECT

public:
    explicit MenuBarDropTarget(QObject* parent = nullptr);

    std::function<void(const QList<QUrl>&)> onDrop = [](const QList<QUrl>&) {};

    // The one image file of the drag, or nothing: several files, a folder, a file that is not
    // an image or one that cannot be read give nothing.
    static QList<QUrl> imageURLs(const QMimeData* data);

    // Copy for exactly one image when the source allows copying, otherwise no operation.
    static Qt::DropAction dragOperation(const QMimeData* data, Qt::DropActions allowed);
    static bool prepareForDragOperation(const QMimeData* data);
    bool performDragOperation(const QMimeData* data);

    // Makes `surface` accept drags through this target.
    void attach(QObject* surface);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

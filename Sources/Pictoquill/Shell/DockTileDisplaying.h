#pragma once

#include <QSize>

class DockProgressView;

// What the progress controller needs of the application's tile on the task bar: its size, its
// optional content view (none: the plain application icon) and a redraw.
class DockTileDisplaying
{
public:
    virtual ~DockTileDisplaying() = default;

    virtual QSize size() const = 0;
    virtual DockProgressView* contentView() const = 0;
    virtual void setContentView(DockProgressView* view) = 0;
    virtual void display() = 0;
};

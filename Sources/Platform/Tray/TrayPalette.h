#pragma once

#include <QColor>

#include <optional>

class QWindow;

// The colour in which an XEmbed tray icon draws its symbolic picture. A StatusNotifierItem host
// recolours a symbolic icon that it finds by name; an XEmbed tray only shows the pixels it is
// given, so the application picks the colour itself:
// - the tray's own foreground colour where it publishes one (_NET_SYSTEM_TRAY_COLORS on the
//   tray manager's window);
// - else the dark or the light symbolic colour, whichever stands out more from the panel pixels
//   just around the icon.
// Each answers none off X11, for a window that is not in a tray, or when nothing can be read.
// Main thread only.
namespace TrayPalette {

// Adwaita's symbolic colours, for light and for dark backgrounds.
inline constexpr QRgb darkForeground = 0xff2e3436;
inline constexpr QRgb lightForeground = 0xffeeeeec;

// The foreground colour the tray manager of the screen publishes.
std::optional<QColor> trayForeground();

// The colour most common among the pixels around `window` in the window that holds it.
std::optional<QColor> backgroundAround(QWindow* window);

// Of the two symbolic colours, the one with the higher contrast against `background`.
QColor contrasting(const QColor& background);

// The colour for the icon drawn in `window`: the tray's foreground, else the contrast with the
// panel around it. An answer is kept for a second for the same window.
std::optional<QColor> iconColour(QWindow* window);

} // namespace TrayPalette

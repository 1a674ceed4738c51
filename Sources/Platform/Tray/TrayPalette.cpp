/*
 * Picks the colour for a tray icon's symbolic picture on X11. trayForeground asks the owner of the
 * screen-0 tray selection for its published colours. When that gives nothing, backgroundAround
 * climbs from the icon's window to the first larger ancestor, reads a two-pixel ring around the
 * icon and takes the most common pixel, and contrasting turns that into the dark or light symbolic
 * colour. iconColour chains these and keeps its last answer in a function-local static for one
 * window and one second. Every step answers none as soon as a request fails or the window is not
 * embedded.
 */
#include "TrayPalette.h"

#include "X11Connection.h"

#include <QElapsedTimer>
#include <QHash>
#include <QRect>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Returns XCB_WINDOW_NONE when the atom cannot be interned or the request fails, and also when no
// tray holds the selection, since the reply then names no owner.
xcb_window_t trayManager(xcb_connection_t* connection)
{
    // The tray of the first screen, the one X11::rootOf names.
    const xcb_atom_t selection = X11::atom(connection, "_NET_SYSTEM_TRAY_S0");
    if (selection == XCB_ATOM_NONE)
        return XCB_WINDOW_NONE;
    const X11::Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
    return owner ? owner->owner : xcb_window_t(XCB_WINDOW_NONE);
}

struct Geometry
{
    QRect rect; // in the parent's coordinates, inside the border
    uint8_t depth = 0;
};

std::optional<Geometry> geometry(xcb_connection_t* connection, xcb_window_t window)
{
    const X11::Reply<xcb_get_geometry_reply_t> reply(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    if (!reply)
        return std::nullopt;
    // Adding the border width moves the origin from the border's outer corner to the inside: for x
    // = 10 and a border of 1, the rect starts at 11.
    return Geometry {QRect(reply->x + reply->border_width, reply->y + reply->border_width, reply->width, reply->height),
        reply->depth};
}

// The nearest ancestor below the root that is larger than `window`, with the window's rectangle
// in that ancestor's coordinates. Trays wrap each icon in sockets of the icon's own size.
struct Holder
{
    xcb_window_t window = XCB_WINDOW_NONE;
    QRect bounds;
    QRect icon;
};

std::optional<Holder> holderOf(xcb_connection_t* connection, xcb_window_t window)
{
    const std::optional<Geometry> own = geometry(connection, window);
    if (!own)
        return std::nullopt;
    QRect icon(QPoint(0, 0), own->rect.size());
    xcb_window_t current = window;
    // At most eight levels are climbed. Reaching the root's child first means the window is not
    // embedded, and both cases end in none.
    for (int level = 0; level < 8; ++level) {
        const X11::Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, current), nullptr));
        if (!tree || tree->parent == XCB_WINDOW_NONE || tree->parent == tree->root)
            return std::nullopt;
        const std::optional<Geometry> placed = geometry(connection, current);
        const std::optional<Geometry> parent = geometry(connection, tree->parent);
        if (!placed || !parent)
            return std::nullopt;
        icon.translate(placed->rect.topLeft());
        const QRect bounds(QPoint(0, 0), parent->rect.size());
        // Stops at the first ancestor strictly larger than the accumulated icon rectangle.
        // Example: a 22×22 icon at (0, 0) in a 22×22 socket placed at (40, 2) in a 300×26 panel.
        // The socket equals the icon and is passed over; the panel contains (40, 2, 22, 22) and
        // becomes the holder.
        if (bounds != icon && bounds.contains(icon))
            return Holder {tree->parent, bounds, icon};
        current = tree->parent;
    }
    return std::nullopt;
}

// Bits per pixel the server uses for images of `depth`, taken from the setup's pixmap formats; 0
// when no format lists that depth.
int bitsPerPixel(xcb_connection_t* connection, uint8_t depth)
{
    const xcb_setup_t* setup = xcb_get_setup(connection);
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == depth)
            return formats.data->bits_per_pixel;
    }
    return 0;
}

} // namespace

namespace TrayPalette {

std::optional<QColor> trayForeground()
{
    xcb_connection_t* connection = X11::connection();
    if (!connection)
        return std::nullopt;
    const xcb_window_t manager = trayManager(connection);
    const xcb_atom_t colors = X11::atom(connection, "_NET_SYSTEM_TRAY_COLORS");
    if (manager == XCB_WINDOW_NONE || colors == XCB_ATOM_NONE)
        return std::nullopt;
    const X11::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, manager, colors, XCB_ATOM_CARDINAL, 0, 12), nullptr));
    // Foreground, error, warning and success, each red, green and blue of 16 bits.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < int(3 * sizeof(uint32_t)))
        return std::nullopt;
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // Only the first three values are used, each cut to its low 16 bits and given full opacity.
    return QColor::fromRgba64(qRgba64(quint16(values[0]), quint16(values[1]), quint16(values[2]), 0xffff));
}

std::optional<QColor> backgroundAround(QWindow* window)
{
    xcb_connection_t* connection = X11::connection();
    if (!connection || !window || !window->handle())
        return std::nullopt;
    const std::optional<Holder> holder = holderOf(connection, xcb_window_t(window->winId()));
    if (!holder)
        return std::nullopt;
    const std::optional<Geometry> holderGeometry = geometry(connection, holder->window);
    // The icon grown by two pixels on every side and clipped to the holder. With the icon at (40,
    // 2, 22, 22) in a 300×26 holder, the ring is (38, 0, 26, 26), of which 26·26 − 22·22 = 192
    // pixels lie outside the icon.
    const QRect ring = holder->icon.adjusted(-2, -2, 2, 2) & holder->bounds;
    // Only 32 bits per pixel is read, so that each pixel is exactly four bytes in the loop below;
    // any other format answers none.
    if (!holderGeometry || ring.isEmpty() || bitsPerPixel(connection, holderGeometry->depth) != 32)
        return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    const X11::Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, holder->window, int16_t(ring.x()), int16_t(ring.y()),
            uint16_t(ring.width()), uint16_t(ring.height()), ~0U),
        &error));
    std::free(error);
    // Rejects a reply too short to hold four bytes for every pixel of the ring.
    if (!image || xcb_get_image_data_length(image.get()) < ring.width() * ring.height() * 4)
        return std::nullopt;
    const bool leastSignificantFirst = xcb_get_setup(connection)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    const uint8_t* data = xcb_get_image_data(image.get());
    QHash<QRgb, int> counts;
    for (int y = 0; y < ring.height(); ++y) {
        for (int x = 0; x < ring.width(); ++x) {
            if (holder->icon.contains(ring.topLeft() + QPoint(x, y)))
                continue;
            const uint8_t* pixel = data + (y * ring.width() + x) * 4;
            const QRgb rgb
                = leastSignificantFirst ? qRgb(pixel[2], pixel[1], pixel[0]) : qRgb(pixel[1], pixel[2], pixel[3]);
            ++counts[rgb];
        }
    }
    if (counts.isEmpty())
        return std::nullopt;
    // Picks the highest count. On a tie, whichever entry the hash reaches first wins, since only a
    // strictly larger count replaces it.
    auto most = counts.constBegin();
    for (auto entry = counts.constBegin(); entry != counts.constEnd(); ++entry) {
        if (entry.value() > most.value())
            most = entry;
    }
    return QColor(most.key());
}

QColor contrasting(const QColor& background)
{
    // WCAG's relative luminance and contrast ratio.
    const auto luminance = [](const QColor& colour) {
        const auto channel = [](float value) {
            return value <= 0.03928F ? value / 12.92F : std::pow((value + 0.055F) / 1.055F, 2.4F);
        };
        return 0.2126F * channel(colour.redF()) + 0.7152F * channel(colour.greenF())
            + 0.0722F * channel(colour.blueF());
    };
    const auto contrast = [](float a, float b) { return (std::max(a, b) + 0.05F) / (std::min(a, b) + 0.05F); };
    const float behind = luminance(background);
    const QColor dark(darkForeground);
    const QColor light(lightForeground);
    return contrast(behind, luminance(dark)) >= contrast(behind, luminance(light)) ? dark : light;
}

std::optional<QColor> iconColour(QWindow* window)
{
    if (!window || !X11::connection())
        return std::nullopt;
    struct Remembered
    {
        WId window = 0;
        QElapsedTimer age;
        std::optional<QColor> colour;
    };
    static Remembered remembered;
    // An answer younger than 1000 ms for the same window id is returned without any X11 request.
    // Asking for another window replaces the entry once that window has an answer.
    if (remembered.window == window->winId() && remembered.age.isValid() && remembered.age.elapsed() < 1000)
        return remembered.colour;
    std::optional<QColor> colour = trayForeground();
    if (!colour) {
        if (const std::optional<QColor> background = backgroundAround(window))
            colour = contrasting(*background);
    }
    // Only an answer is kept: before the tray has embedded the window there is nothing to read.
    if (colour) {
        remembered.window = window->winId();
        remembered.age.start();
        remembered.colour = colour;
    }
    return colour;
}

} // namespace TrayPalette

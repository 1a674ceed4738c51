#pragma once

#include <QIcon>
#include <QStringList>

#include <optional>

// Finds the application icon among the compiled-in resources.
namespace AppArtwork {

// The resources tried, in order: a bitmap first, then the scalable drawing.
inline const QStringList iconResources {QStringLiteral(":/AppIcon.png"), QStringLiteral(":/AppIcon.svg")};

// The first of `candidates` that exists and loads; none when no candidate does. One that
// exists but does not load falls through to the next.
std::optional<QIcon> loadIcon(const QStringList& candidates = iconResources);

} // namespace AppArtwork

#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>
#include <vector>

// One release in the update feed: an RSS item of an appcast.
struct UpdateRelease
{
    qint64 build = 0; // sparkle:version, compared with our build number
    QString version; // sparkle:shortVersionString, shown to the user
    QUrl downloadLink; // the enclosure's url, else the item's link
    QUrl releaseNotesLink; // sparkle:releaseNotesLink, may be empty
};

// Reads an appcast: an RSS 2.0 channel whose items carry the release's build number and shown
// version (as elements or as attributes of the enclosure), a download link and a release notes
// link. Links are kept only when they are https, since the user's browser opens them.
namespace UpdateFeed {

// Every release in the feed; throws PictoquillError when the feed cannot be read.
std::vector<UpdateRelease> parse(const QByteArray& xml);

// The newest release with a build greater than `currentBuild`, if any.
std::optional<UpdateRelease> newerRelease(const std::vector<UpdateRelease>& releases, qint64 currentBuild);

} // namespace UpdateFeed

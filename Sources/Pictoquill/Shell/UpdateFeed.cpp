/*
 * Turns an appcast's XML bytes into release records and picks the one to offer. parse walks rss,
 * then channel, then item elements, and skips anything else. It fills a release from each item's
 * enclosure and namespaced children, and drops items that lack a build number or an https download
 * link. Any XML error, or a document without a channel, throws with one fixed sentence.
 * newerRelease then compares the parsed builds with the running build.
 */
#include "UpdateFeed.h"

#include "PictoquillError.h"

#include <QXmlStreamReader>

namespace {

constexpr auto sparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";

const QString malformed = QStringLiteral("The update feed couldn’t be read. Try again later.");

std::optional<qint64> readBuild(QStringView text)
{
    bool ok = false;
    const qint64 value = text.trimmed().toLongLong(&ok);
    // Whitespace is trimmed first. A negative or non-integer value gives no build, so " 42 "
    // yields 42 while "-3" or "1.2" yield nothing.
    return ok && value >= 0 ? std::optional(value) : std::nullopt;
}

QUrl readLink(QStringView text)
{
    const QUrl url(text.trimmed().toString(), QUrl::StrictMode);
    // Anything that is not a strict-mode https URL with a host comes back as an empty QUrl, which
    // the callers treat as absent.
    return url.isValid() && url.scheme() == u"https" && !url.host().isEmpty() ? url : QUrl();
}

} // namespace

namespace UpdateFeed {

std::vector<UpdateRelease> parse(const QByteArray& xml)
{
    QXmlStreamReader reader(xml);
    std::vector<UpdateRelease> releases;
    bool sawChannel = false;
    // One root element; reading past it would report the document's end as an error.
    if (!reader.readNextStartElement() || reader.name() != u"rss")
        throw PictoquillError(malformed);
    {
        // readNextStartElement returns false at the parent's end tag and also on an XML error. A
        // broken document therefore leaves all three loops and is caught by the hasError check
        // below.
        while (reader.readNextStartElement()) {
            if (reader.name() != u"channel") {
                reader.skipCurrentElement();
                continue;
            }
            sawChannel = true;
            while (reader.readNextStartElement()) {
                if (reader.name() != u"item") {
                    reader.skipCurrentElement();
                    continue;
                }
                std::optional<qint64> build;
                UpdateRelease release;
                QUrl itemLink;
                while (reader.readNextStartElement()) {
                    // Only the version, short-version and release-notes children must be in the
                    // sparkle namespace. enclosure and link match by local name alone.
                    const bool sparkle = reader.namespaceUri() == QLatin1String(sparkleNamespace);
                    if (reader.name() == u"enclosure") {
                        const QXmlStreamAttributes attributes = reader.attributes();
                        release.downloadLink = readLink(attributes.value(QLatin1String("url")));
                        if (attributes.hasAttribute(QLatin1String(sparkleNamespace), QLatin1String("version")))
                            build = readBuild(
                                attributes.value(QLatin1String(sparkleNamespace), QLatin1String("version")));
                        if (attributes.hasAttribute(
                                QLatin1String(sparkleNamespace), QLatin1String("shortVersionString")))
                            release.version
                                = attributes.value(QLatin1String(sparkleNamespace), QLatin1String("shortVersionString"))
                                      .toString()
                                      .trimmed();
                        // readElementText consumes the other elements up to their end tag. Reading
                        // the enclosure's attributes leaves the reader inside it, so it must be
                        // skipped explicitly.
                        reader.skipCurrentElement();
                    } else if (sparkle && reader.name() == u"version") {
                        // Later elements overwrite earlier ones within an item, so a
                        // sparkle:version element after the enclosure wins over the enclosure's
                        // attribute.
                        build = readBuild(reader.readElementText());
                    } else if (sparkle && reader.name() == u"shortVersionString") {
                        release.version = reader.readElementText().trimmed();
                    } else if (sparkle && reader.name() == u"releaseNotesLink") {
                        release.releaseNotesLink = readLink(reader.readElementText());
                    } else if (reader.name() == u"link") {
                        itemLink = readLink(reader.readElementText());
                    } else {
                        reader.skipCurrentElement();
                    }
                }
                if (release.downloadLink.isEmpty())
                    release.downloadLink = itemLink;
                // An item without a build number or a way to get it cannot be offered.
                if (!build || release.downloadLink.isEmpty())
                    continue;
                release.build = *build;
                if (release.version.isEmpty())
                    release.version = QString::number(release.build);
                releases.push_back(std::move(release));
            }
        }
    }
    // A channel with no usable items returns an empty list rather than throwing.
    if (reader.hasError() || !sawChannel)
        throw PictoquillError(malformed);
    return releases;
}

std::optional<UpdateRelease> newerRelease(const std::vector<UpdateRelease>& releases, qint64 currentBuild)
{
    std::optional<UpdateRelease> newest;
    for (const UpdateRelease& release : releases) {
        // The comparison is strictly greater, so equal builds keep the first one seen. With
        // current build 5 and builds 5, 7, 7, the first 7 is returned. An empty list gives
        // nullopt.
        if (release.build > currentBuild && (!newest || release.build > newest->build))
            newest = release;
    }
    return newest;
}

} // namespace UpdateFeed

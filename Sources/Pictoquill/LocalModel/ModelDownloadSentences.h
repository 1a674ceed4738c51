#pragma once

#include <QString>

// Sentences of a download's failures that more than one step words.
namespace ModelDownloadSentences {

inline QString unexpectedResponse()
{
    return QStringLiteral("The model host returned an unexpected response. Try again.");
}

// The hub's release lacks a file the runtime needs.
inline QString missingFile(const QString& name)
{
    return QStringLiteral("The model release on the hub is missing %1.").arg(name);
}

} // namespace ModelDownloadSentences

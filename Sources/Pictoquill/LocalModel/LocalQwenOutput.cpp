/*
 * Turns the model's raw answer into the description text, throwing a user-facing error when the
 * answer is unfinished or empty.
 */
#include "LocalQwenOutput.h"

#include "AltTextService.h"
#include "PictoquillError.h"

namespace LocalQwenOutput {

QString description(QStringView answer)
{
    static constexpr QStringView closing = u"</think>";
    static constexpr QStringView label = u"alt text:";

    QStringView text = answer;
    // Only text after the last </think> counts; a <think> with no closing tag means the reasoning
    // was cut off before any answer.
    if (const qsizetype end = text.lastIndexOf(closing); end >= 0)
        text = text.sliced(end + closing.size());
    else if (text.contains(u"<think>"))
        throw PictoquillError::message(QStringLiteral("Qwen couldn\u2019t finish its description. Try regenerating."));

    QString cleaned = AltTextService::normalize(text);
    // The match ignores case, so "Alt text: A cat" loses its first nine characters, and what is
    // left is normalized again.
    if (cleaned.toLower().startsWith(label))
        cleaned = AltTextService::normalize(QStringView(cleaned).sliced(label.size()));
    if (cleaned.isEmpty())
        throw PictoquillError::message(QStringLiteral("Qwen returned no description. Try regenerating."));
    return cleaned;
}

} // namespace LocalQwenOutput

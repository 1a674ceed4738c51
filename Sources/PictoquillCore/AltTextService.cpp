#include "AltTextService.h"

#include "DescriptionGuidance.h"
#include "Text.h"

QString AltTextService::instructions()
{
    return DescriptionGuidance(ImagePurpose::automatic, false).instructions();
}

QString AltTextService::normalize(QStringView text)
{
    static const std::pair<QString, QString> pairs[] = {
        {QStringLiteral("\""), QStringLiteral("\"")},
        {QStringLiteral("\u201C"), QStringLiteral("\u201D")},
        {QStringLiteral("'"), QStringLiteral("'")},
        {QStringLiteral("\u2018"), QStringLiteral("\u2019")},
    };
    QString result = Text::trimmed(text);
    while (Text::characterCount(result) >= 2) {
        const QString first = Text::firstCharacter(result);
        const QString last = Text::lastCharacter(result);
        bool peeled = false;
        for (const auto& [opening, closing] : pairs) {
            if (first == opening && last == closing) {
                result = Text::trimmed(
                    QStringView(result).sliced(first.size(), result.size() - first.size() - last.size()));
                peeled = true;
                break;
            }
        }
        if (!peeled)
            break;
    }
    return result;
}

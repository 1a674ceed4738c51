#pragma once

#include <QString>
#include <QStringView>

// The cloud generation service.
class AltTextService
{
public:
    // The system prompt of an automatic, plain guidance.
    static QString instructions();

    // Trims, then peels matching outer quotation marks one layer at a time.
    static QString normalize(QStringView text);
};

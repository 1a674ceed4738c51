#pragma once

#include "PictoquillError.h"

// JSON that does not have the shape a decoder expects: not JSON at all, a required member
// missing or null, or a value of the wrong type. The description is the general sentence; the
// coding path (such as "data[3].name") says where, for logs and tests.
class JSONDecodingError : public DescribedError
{
public:
    enum class Kind { missing, incorrectFormat };

    JSONDecodingError(Kind kind, QString codingPath)
        : DescribedError(kind == Kind::missing
                ? QStringLiteral("The data couldn\u2019t be read because it is missing.")
                : QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format."))
        , m_kind(kind)
        , m_codingPath(std::move(codingPath))
    { }

    Kind kind() const noexcept { return m_kind; }
    const QString& codingPath() const noexcept { return m_codingPath; }

private:
    Kind m_kind;
    QString m_codingPath;
};

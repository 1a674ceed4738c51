#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace TestData {

inline QString path(const QString& name)
{
    return QStringLiteral(PICTOQUILL_TEST_DATA "/") + name;
}

// The reference fixtures beside the repository; empty when they are absent.
inline QString fixturePath(const QString& name)
{
    const QString full = QStringLiteral(PICTOQUILL_FIXTURES "/") + name;
    return QFile::exists(full) ? full : QString();
}

inline QByteArray read(const QString& name)
{
    QFile file(path(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace TestData

#pragma once

#include <QString>

#include <functional>

// Writes messages to the system journal at the info priority, with the fields SUBSYSTEM and
// CATEGORY beside MESSAGE. Where no journal is running the message is dropped, as the
// desktop's own log would.
class SystemLog
{
public:
    // Receives every message as well; a test build installs one to watch the log.
    using Mirror = std::function<void(const QString& subsystem, const QString& category, const QString& message)>;

    SystemLog(QString subsystem, QString category);

    void info(const QString& message) const;

    static void setMirror(Mirror mirror);

private:
    QString m_subsystem;
    QString m_category;
};

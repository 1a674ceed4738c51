#include "SystemLog.h"

#include <systemd/sd-journal.h>

namespace {
SystemLog::Mirror& mirror()
{
    static SystemLog::Mirror instance;
    return instance;
}
} // namespace

SystemLog::SystemLog(QString subsystem, QString category)
    : m_subsystem(std::move(subsystem))
    , m_category(std::move(category))
{ }

void SystemLog::info(const QString& message) const
{
    const QByteArray text = message.toUtf8();
    const QByteArray subsystem = m_subsystem.toUtf8();
    const QByteArray category = m_category.toUtf8();
    // A missing journal gives an error code and nothing else; the message is not worth more.
    sd_journal_send("MESSAGE=%s", text.constData(), "PRIORITY=%i", LOG_INFO, "SUBSYSTEM=%s", subsystem.constData(),
        "CATEGORY=%s", category.constData(), nullptr);
    if (mirror())
        mirror()(m_subsystem, m_category, message);
}

void SystemLog::setMirror(Mirror newMirror)
{
    mirror() = std::move(newMirror);
}

/*
 * Starts the test build of the application with a given environment, optional arguments and
 * working directory, and splits its standard output into whole lines as they arrive. Tests then
 * wait on those lines: `waitFor` counts matching lines, while `roundTrip` and `visibleMainWindows`
 * write a command to the application's standard input and wait for the line that answers it. The
 * collected lines grow only when the readyRead handler runs. The destructor ends a process that is
 * still running.
 */
#pragma once

#include "CoroutineTest.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gtest/gtest.h>

// The test build of the application, started as a user would, with its event lines collected.
class AppProcess
{
public:
    explicit AppProcess(
        const QProcessEnvironment& environment, QStringList arguments = {}, const QString& workingDirectory = {})
    {
        m_process.setProcessEnvironment(environment);
        if (!workingDirectory.isEmpty())
            m_process.setWorkingDirectory(workingDirectory);
        // A partial line stays in `m_pending` until its newline arrives, and the newline is
        // dropped. For example, chunks "PO" and "NG\nWIN" give the line "PONG" and leave "WIN"
        // pending.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            m_pending += m_process.readAllStandardOutput();
            qsizetype end;
            while ((end = m_pending.indexOf('\n')) >= 0) {
                m_lines.append(QString::fromUtf8(m_pending.left(end)));
                m_pending.remove(0, end + 1);
            }
        });
        m_process.start(QStringLiteral(PICTOQUILL_SHELL_APP), arguments);
    }

    // Terminate lets the application end on its own; kill follows if it has not ended within 10 s,
    // and the last wait collects the killed process.
    ~AppProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10'000))
                m_process.kill();
            m_process.waitForFinished(5'000);
        }
    }

    QProcess& process() { return m_process; }
    const QStringList& lines() const { return m_lines; }
    // Counts exact matches only, so "WINDOWS 2" is not counted as "WINDOWS".
    qsizetype count(const QString& line) const { return m_lines.count(line); }
    // `times` counts every matching line since the start, not only new ones, so waiting for a
    // second occurrence of an event needs 2.
    bool waitFor(const QString& line, qsizetype times = 1)
    {
        return waitUntil([&] { return count(line) >= times; }, std::chrono::seconds(30));
    }
    // The newline ends the command, because the application runs whole lines only.
    void send(const QByteArray& command) { m_process.write(command + '\n'); }
    // Every event before this call has been printed once the answer arrives.
    bool roundTrip()
    {
        // Counting the earlier PONGs makes the wait look for a new one; otherwise an earlier round
        // trip's answer would satisfy it at once.
        const qsizetype before = count(QStringLiteral("PONG"));
        send("ping");
        return waitFor(QStringLiteral("PONG"), before + 1);
    }
    // The number of visible main windows, as the application counts them.
    int visibleMainWindows()
    {
        // Only lines after `before` are searched, so an earlier WINDOWS answer is not read again.
        // The result stays -1 if no answer comes within 30 s.
        const qsizetype before = m_lines.size();
        send("windows");
        int result = -1;
        waitUntil(
            [&] {
                for (qsizetype index = before; index < m_lines.size(); ++index) {
                    if (m_lines[index].startsWith(u"WINDOWS ")) {
                        // Skips the 8 characters of "WINDOWS ", so "WINDOWS 2" gives 2.
                        result = m_lines[index].mid(8).toInt();
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(30));
        return result;
    }
    bool waitForExit()
    {
        return waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
    }
    // Lines joined for failure messages; a pending partial line is left out.
    QString output() const { return m_lines.join(u'\n'); }

private:
    QProcess m_process;
    QByteArray m_pending;
    QStringList m_lines;
};

#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Runs the current test again in a child process on a D-Bus session of its own, for cases that
// must not share the test session: a locked default collection would fail every other test
// running in parallel, "no Secret Service" needs a bus without one, and "no bus" a process
// without a session bus. The child sees `inChild()` true and does the real work; the parent
// checks that it passed.
namespace ChildSession {

enum class SecretService {
    Running,
    Absent,
    // No session bus at all: no address, no bus socket in the runtime folder and no display from
    // which GDBus could start one.
    NoBus,
};

inline bool inChild()
{
    return qEnvironmentVariableIsSet("PICTOQUILL_SETTINGS_CHILD");
}

inline void runCurrentTest(SecretService secretService)
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QString::fromUtf8(info->test_suite_name()) + u'.' + QString::fromUtf8(info->name());
    const QString testArgument = QStringLiteral("--gtest_filter=") + filter;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PICTOQUILL_SETTINGS_CHILD"), QStringLiteral("1"));
    QString program = QStringLiteral("dbus-run-session");
    QStringList arguments {
        QStringLiteral("--config-file=" PICTOQUILL_TEST_DATA "/dbus-session.conf"), QStringLiteral("--")};
    // The test command's own script: fresh folders and an unlocked keyring on the new bus.
    if (secretService == SecretService::Running)
        arguments << QStringLiteral(PICTOQUILL_TEST_DATA "/../../scripts/test-session");
    arguments << QCoreApplication::applicationFilePath() << testArgument;

    QTemporaryDir runtime;
    if (secretService == SecretService::NoBus) {
        ASSERT_TRUE(runtime.isValid());
        program = QCoreApplication::applicationFilePath();
        arguments = QStringList {testArgument};
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"})
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    }

    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, arguments);
    ASSERT_TRUE(child.waitForStarted()) << program.toStdString() << " did not start";
    const bool finished = child.waitForFinished(90'000);
    const QString output = QString::fromUtf8(child.readAll());
    ASSERT_TRUE(finished) << "the child session did not finish:\n" << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A child that skipped or filtered out the test also exits with 0.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test."))) << output.toStdString();
}

} // namespace ChildSession

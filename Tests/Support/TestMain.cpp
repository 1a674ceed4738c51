#include <gtest/gtest.h>

#ifdef PICTOQUILL_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

// Tests run on the application's main thread with a Qt application object, as the code
// under test does; nothing here reads the user's own settings.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    testing::InitGoogleTest(&argc, argv);
    TestApplication application(argc, argv);
    TestApplication::setOrganizationName(QStringLiteral("quintavell-tests"));
    TestApplication::setApplicationName(QStringLiteral("PictoquillTests"));
    return RUN_ALL_TESTS();
}

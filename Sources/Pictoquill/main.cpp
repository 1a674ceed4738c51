#include <QApplication>
#include <QLabel>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("quintavell"));
    QApplication::setApplicationName(QStringLiteral("Pictoquill"));
    QLabel window(QStringLiteral("Pictoquill"));
    window.setWindowTitle(QStringLiteral("Pictoquill"));
    window.setAlignment(Qt::AlignCenter);
    window.resize(590, 720);
    window.show();
    return application.exec();
}

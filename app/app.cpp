#include "app.h"

#include "menubar1.h"

App::App(int& argc, char** argv) : QApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Orvanta"));
    setApplicationVersion(QStringLiteral("%1.%2.%3").arg(majorVersion).arg(minorVersion).arg(bugVersion));
    MenuBar1::instance();
}

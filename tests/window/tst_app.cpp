#include "app.h"
#include "corect.h"
#include "menubar1.h"
#include "w1.h"

#include <QAction>
#include <QTimer>
#include <QtTest>

// Start-up as the program does it: the application object with its version
// data and menu bar, then the window through its accessor; and Quit.
class AppTest : public QObject {
    Q_OBJECT

private slots:
    void versionData();
    void startUpShowsOneWindowWithTheMenuBar();
    void quitClosesTheWindowAndEndsTheLoop();
};

void AppTest::versionData()
{
    QVERIFY(qobject_cast<App*>(qApp));
    QCOMPARE(App::majorVersion, 1);
    QCOMPARE(App::minorVersion, 3);
    QCOMPARE(App::bugVersion, 0);
    QCOMPARE(App::stageCode, 0);
    QCOMPARE(App::nonReleaseVersion, 0);
    QCOMPARE(App::shortVersion, QString("1"));
    QCOMPARE(App::longVersion, QString("Orvanta Project"));
    QCOMPARE(App::packageInfo, QString());
    QCOMPARE(QCoreApplication::applicationVersion(), QString("1.3.0"));
}

void AppTest::startUpShowsOneWindowWithTheMenuBar()
{
    MenuBar1* bar = MenuBar1::instance();
    W1* window = W1::instance();
    QCOMPARE(W1::instance(), window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->menuBar(), bar);
    QCOMPARE(bar->actions().size(), 2);

    QWidgetList shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible())
            shown.append(widget);
    }
    QCOMPARE(shown, QWidgetList{window});
}

void AppTest::quitClosesTheWindowAndEndsTheLoop()
{
    W1* window = W1::instance();
    QTimer::singleShot(0, [] { MenuBar1::instance()->item("FileQuit")->trigger(); });
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!window->isVisible());
}

int main(int argc, char* argv[])
{
    App app(argc, argv);
    AppTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app.moc"

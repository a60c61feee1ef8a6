/*
 * Tests the running program as a whole, against one App made in main() and the window and menu bar
 * that their instance() accessors return. Nothing is rebuilt between tests, so they share that
 * state from the first slot to the last. They compare version data, icon, translated Qt texts and
 * the program's own texts with fixed values, then look at the visible windows and finally run the
 * event loop until Quit ends it.
 */
#include "app.h"
#include "corect.h"
#include "menubar1.h"
#include "w1.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

// Start-up as the program does it: the application object with its version
// data, Qt's Japanese texts and the menu bar, then the window through its
// accessor; and Quit.
class AppTest : public QObject {
    Q_OBJECT

private slots:
    void versionData();
    void desktopEntryAndIcon();
    void qtTextsAreJapanese_data();
    void qtTextsAreJapanese();
    void folderDialogIsJapanese();
    void programTextsStayAsTheyAre();
    void startUpShowsOneWindowWithTheMenuBar();
    // Has to stay last: QtTest runs the slots in the order declared, and this one closes the
    // window the others share.
    void quitClosesTheWindowAndEndsTheLoop();
};

void AppTest::versionData()
{
    // Fails if the application object is a plain QApplication, as QTEST_MAIN would have made it.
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

// The name by which the desktop finds the program's entry and icon, and the
// icon itself at the sizes a title bar and a task bar ask for.
void AppTest::desktopEntryAndIcon()
{
    QCOMPARE(QGuiApplication::desktopFileName(), QString("org.orvanta.Orvanta"));
#if ORVANTA_ICON_BUILT_IN
    const QIcon icon = QGuiApplication::windowIcon();
    QVERIFY(!icon.isNull());
    // availableSizes() lists the sizes the icon really holds, so one that could only be scaled to
    // 48 pixels, say, fails here with that size as the message.
    for (int size : {16, 32, 48, 256})
        QVERIFY2(icon.availableSizes().contains(QSize(size, size)), qPrintable(QString::number(size)));
    // Equal cache keys mean the window shows the application's icon itself, not another that looks
    // like it.
    QCOMPARE(W1::instance()->windowIcon().cacheKey(), icon.cacheKey());
#else
    QSKIP("built without rsvg-convert: the icon comes from the installed theme");
#endif
}

void AppTest::qtTextsAreJapanese_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    // Context and source text must match Qt's own exactly, including the "&" and the unfilled
    // "%1". When a lookup finds nothing, translate() returns the source text, and the comparison
    // fails.
    QTest::newRow("folder dialog title") << "QFileDialog"
                                         << "Find Directory"
                                         << "ディレクトリの検索";
    QTest::newRow("folder dialog button") << "QFileDialog"
                                          << "&Choose"
                                          << "選択(&C)";
    QTest::newRow("standard button") << "QPlatformTheme"
                                     << "Cancel"
                                     << "キャンセル";
    QTest::newRow("macOS application menu") << "MAC_APPLICATION_MENU"
                                            << "Quit %1"
                                            << "%1 を終了";
}

void AppTest::qtTextsAreJapanese()
{
    QFETCH(QString, context);
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(QCoreApplication::translate(context.toUtf8().constData(), text.toUtf8().constData()), shown);
}

// The dialog the browse buttons open, as Qt builds it.
void AppTest::folderDialogIsJapanese()
{
    QFileDialog dialog;
    // Makes Qt build the dialog from its own widgets; a native one would leave no button box for
    // findChild() to return.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    QCOMPARE(dialog.windowTitle(), QString("ディレクトリの検索"));
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QString("キャンセル"));
}

void AppTest::programTextsStayAsTheyAre()
{
    // The program's own texts must read the same with Qt's Japanese translations loaded.
    MenuBar1* bar = MenuBar1::instance();
    QCOMPARE(bar->item("FileMenu")->text(), QString("ファイル"));
    QCOMPARE(bar->item("FileQuit")->text(), QString("終了"));
    QCOMPARE(bar->item("EditSelectAll")->text(), QString("すべてを選択"));
    QCOMPARE(W1::instance()->windowTitle(), QString("Orvanta"));
}

void AppTest::startUpShowsOneWindowWithTheMenuBar()
{
    MenuBar1* bar = MenuBar1::instance();
    W1* window = W1::instance();
    QCOMPARE(W1::instance(), window);
    // The test never calls show(), so the window must have been shown by the program's own
    // start-up.
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->menuBar(), bar);
    QCOMPARE(bar->actions().size(), 2);

    QWidgetList shown;
    // The list also holds hidden top-level widgets, so only visible ones are kept. A menu bar left
    // standing as a window of its own would appear as a second entry.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible())
            shown.append(widget);
    }
    QCOMPARE(shown, QWidgetList{window});
}

void AppTest::quitClosesTheWindowAndEndsTheLoop()
{
    W1* window = W1::instance();
    // Queued so that it fires once exec() is running; triggered directly, Quit would come before
    // there was a loop to end.
    QTimer::singleShot(0, [] { MenuBar1::instance()->item("FileQuit")->trigger(); });
    QCOMPARE(QCoreApplication::exec(), 0);
    // The pointer is used after the loop has ended, so closing the window must hide it and not
    // delete it.
    QVERIFY(!window->isVisible());
}

int main(int argc, char* argv[])
{
    // Declared before the test object, so the application exists before any test runs and is
    // destroyed after it.
    App app(argc, argv);
    AppTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app.moc"

#include "collect_request.h"
#include "corect.h"
#include "fixture_tree.h"
#include "message_box_catcher.h"
#include "w1.h"

#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <memory>

// Collect and Stop as the user gives them with the buttons, the refusals, the
// status label kept by the tick, and closing the window in the middle of a job.
class CollectCommandsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void refusalsAreShownInOrder_data();
    void refusalsAreShownInOrder();
    void firstTickEmptiesTheStatus();
    void jobRunsToItsEndAndTheTimerStops();
    void stopWithNoJobSwitchesTheTimerOff();
    void stopDuringAJobFreezesTheStatus();
    void closingDuringACopyLeavesNoPartialFile();

private:
    void chooseFolders(bool source, bool destination);
    void pressCollect(const QString& names);

    std::unique_ptr<QTemporaryDir> dir_;
    QString src_;
    QString dst_;
    std::unique_ptr<W1> window_;
};

const QString finished = QStringLiteral("終了しました。");

void CollectCommandsTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    src_ = dir_->filePath("src");
    dst_ = dir_->filePath("dst");
    QVERIFY(fixture::writeFile(src_ + "/a.txt", "top") && fixture::writeFile(src_ + "/sub/b.txt", "below"));
    QVERIFY(fixture::writeFile(src_ + "/sub/c.txt", "not listed") && fixture::makeDir(dst_));
    window_ = std::make_unique<W1>();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void CollectCommandsTest::cleanup()
{
    window_.reset();
    dir_.reset();
}

void CollectCommandsTest::chooseFolders(bool source, bool destination)
{
    if (source)
        window_->dropOn(0, {QUrl::fromLocalFile(src_)});
    if (destination)
        window_->dropOn(1, {QUrl::fromLocalFile(dst_)});
}

void CollectCommandsTest::pressCollect(const QString& names)
{
    window_->filelistfield()->setText(names);
    QTest::mouseClick(window_->PushButton1(), Qt::LeftButton);
}

void CollectCommandsTest::refusalsAreShownInOrder_data()
{
    QTest::addColumn<bool>("source");
    QTest::addColumn<bool>("destination");
    QTest::addColumn<QString>("names");
    QTest::addColumn<QString>("message");

    const QString noSource = "収集もとフォルダを選択して下さい。";
    const QString noDestination = "収集先フォルダを選択して下さい。";
    const QString noNames = "収集ファイル名を入力して下さい。";
    QTest::newRow("nothing given") << false << false << "" << noSource;
    QTest::newRow("no source, the rest given") << false << true << "a.txt" << noSource;
    QTest::newRow("no destination, no names") << true << false << "" << noDestination;
    QTest::newRow("no destination") << true << false << "a.txt" << noDestination;
    QTest::newRow("no names") << true << true << "" << noNames;
}

// Each refused Collect shows its one box and changes nothing but the stop
// flag: a timer that was off stays off and no worker starts.
void CollectCommandsTest::refusalsAreShownInOrder()
{
    QFETCH(bool, source);
    QFETCH(bool, destination);
    QFETCH(QString, names);
    QFETCH(QString, message);

    chooseFolders(source, destination);
    QTest::mouseClick(window_->BevelButton1(), Qt::LeftButton);
    QTRY_VERIFY(!window_->Timer1()->isActive());
    const QString status = window_->msgtext2()->text();

    MessageBoxCatcher catcher;
    pressCollect(names);

    QCOMPARE(catcher.boxes.size(), 1);
    const MessageBoxCatcher::Box box = catcher.boxes.first();
    QCOMPARE(box.text, message);
    QCOMPARE(box.title, QString("Orvanta"));
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

    QVERIFY(!window_->gstop);
    QVERIFY(!window_->Timer1()->isActive());
    QVERIFY(!window_->corect1()->isRunning());
    QCOMPARE(window_->filelist, QStringList{QString()});
    QCOMPARE(window_->msgtext2()->text(), status);
    QCOMPARE(fixture::entries(dst_), QStringList());
}

void CollectCommandsTest::firstTickEmptiesTheStatus()
{
    W1 fresh;
    QCOMPARE(fresh.msgtext2()->text(), QString("\r"));
    QTimer* timer = fresh.Timer1();
    QVERIFY(timer->isActive());
    QVERIFY(!timer->isSingleShot());
    QCOMPARE(timer->interval(), 100);

    QTRY_COMPARE(fresh.msgtext2()->text(), QString());
    QTest::qWait(250); // a few more ticks with no job: the timer goes on
    QVERIFY(timer->isActive());
    QCOMPARE(fresh.msgtext2()->text(), QString());
}

void CollectCommandsTest::jobRunsToItsEndAndTheTimerStops()
{
    chooseFolders(true, true);
    pressCollect("a.txt,b.txt");
    QVERIFY(window_->Timer1()->isActive());
    QTRY_COMPARE(window_->msgtext2()->text(), finished);
    QTRY_VERIFY(!window_->Timer1()->isActive());
    QCOMPARE(fixture::entries(dst_), (QStringList{"a.txt", "b.txt"}));
    QCOMPARE(fixture::readFile(dst_ + "/b.txt"), QByteArray("below"));

    // The same job again finds everything in place and ends the same way.
    pressCollect("a.txt,b.txt");
    QVERIFY(window_->Timer1()->isActive());
    QTRY_VERIFY(!window_->Timer1()->isActive());
    QCOMPARE(window_->msgtext2()->text(), finished);
    QCOMPARE(fixture::entries(dst_), (QStringList{"a.txt", "b.txt"}));
}

void CollectCommandsTest::stopWithNoJobSwitchesTheTimerOff()
{
    QTRY_COMPARE(window_->msgtext2()->text(), QString());
    QTest::mouseClick(window_->BevelButton1(), Qt::LeftButton);
    QVERIFY(window_->gstop);
    QTRY_VERIFY(!window_->Timer1()->isActive());
    QCOMPARE(window_->msgtext2()->text(), QString());

    chooseFolders(true, true);
    pressCollect("a.txt");
    QVERIFY(window_->Timer1()->isActive());
    QTRY_COMPARE(window_->msgtext2()->text(), finished);
    QCOMPARE(fixture::entries(dst_), QStringList{"a.txt"});
}

// The tick after Stop shows the text of that moment and is the last one:
// what the worker writes afterwards does not reach the label.
void CollectCommandsTest::stopDuringAJobFreezesTheStatus()
{
    for (int i = 0; i < 400; ++i)
        QVERIFY(fixture::writeFile(src_ + QString("/many/f%1/x.txt").arg(i), "x"));
    chooseFolders(true, true);
    pressCollect("x.txt");
    QTest::mouseClick(window_->BevelButton1(), Qt::LeftButton);
    QTRY_VERIFY(!window_->Timer1()->isActive());
    const QString shown = window_->msgtext2()->text();

    QVERIFY(window_->corect1()->wait(QDeadlineTimer(30'000)));
    QCOMPARE(window_->progress().text, finished);
    QTest::qWait(300);
    QCOMPARE(window_->msgtext2()->text(), shown);
    QVERIFY2(shown.endsWith("を検索中") || shown == "停止します。" || shown == finished, qPrintable(shown));
}

// Closing the window stops the worker in the middle of a large copy, waits for
// it and ends the event loop with status 0; the copy leaves nothing behind.
void CollectCommandsTest::closingDuringACopyLeavesNoPartialFile()
{
    constexpr qint64 size = qint64(4) << 30;
    {
        QFile big(src_ + "/big.bin");
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(size));
    }
    chooseFolders(true, true);
    pressCollect("big.bin");
    // Where copies are clones the job may already be over.
    QTRY_VERIFY_WITH_TIMEOUT(window_->msgtext2()->text().endsWith("を検索中")
                                 || window_->msgtext2()->text() == finished,
                             30'000);

    QEventLoop program;
    QTimer::singleShot(0, window_.get(), &QWidget::close);
    QCOMPARE(program.exec(), 0);

    QVERIFY(!window_->isVisible());
    QVERIFY(window_->corect1()->isFinished());
    const QStringList left = fixture::entries(dst_);
    QVERIFY2(left.isEmpty() || QFileInfo(dst_ + "/big.bin").size() == size, qPrintable(left.join(' ')));
}

QTEST_MAIN(CollectCommandsTest)
#include "tst_collect_commands.moc"

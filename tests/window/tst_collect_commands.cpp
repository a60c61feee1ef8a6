#include "fs/account.h"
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
// status label kept by the tick, the account shown when a job ends, and
// closing the window in the middle of a job.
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
    void stopDuringACopyEndsOnTheWorkersLastText();
    void endOfJobAccount_data();
    void endOfJobAccount();
    void nameFoundNowhereIsReported();
    void closingDuringACopyLeavesNoPartialFile();

private:
    void chooseFolders(bool source, bool destination);
    void pressCollect(const QString& names);

    std::unique_ptr<QTemporaryDir> dir_;
    QString src_;
    QString dst_;
    std::unique_ptr<W1> window_;
};

Q_DECLARE_METATYPE(orvanta::fs::Account)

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

// Everything asked for is found and copied: no box, and the second time,
// with everything already in place, none either.
void CollectCommandsTest::jobRunsToItsEndAndTheTimerStops()
{
    MessageBoxCatcher catcher;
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
    QTest::qWait(100);
    QCOMPARE(catcher.boxes.size(), 0);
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

// After Stop the timer goes on until the worker has ended, so the label ends
// on the worker's last text, never on a search that is over. Every tick is
// watched: none may switch the timer off while the worker still runs.
void CollectCommandsTest::stopDuringACopyEndsOnTheWorkersLastText()
{
    QVERIFY(fixture::writeFile(src_ + "/a/first.txt", "first"));
    {
        QFile big(src_ + "/b/big.bin");
        QVERIFY(QDir().mkpath(src_ + "/b") && big.open(QIODevice::WriteOnly) && big.resize(qint64(4) << 30));
    }
    MessageBoxCatcher catcher; // Stop in a copy may be reported
    QStringList afterStop;
    bool offWhileRunning = false;
    bool stopped = false;
    connect(window_->Timer1(), &QTimer::timeout, this, [&] {
        if (!stopped)
            return;
        afterStop.append(window_->msgtext2()->text());
        offWhileRunning = offWhileRunning || (!window_->Timer1()->isActive() && window_->corect1()->isRunning());
    });

    chooseFolders(true, true);
    pressCollect("first.txt,big.bin");
    QTRY_VERIFY_WITH_TIMEOUT(
        window_->msgtext2()->text().endsWith("を検索中") || window_->msgtext2()->text() == finished, 30'000);
    QTest::qWait(200); // the tree is small: by now the large copy is under way
    if (window_->msgtext2()->text() == finished)
        QSKIP("the copy was over before Stop could be pressed");
    QTest::mouseClick(window_->BevelButton1(), Qt::LeftButton);
    stopped = true;
    QTRY_VERIFY_WITH_TIMEOUT(!window_->Timer1()->isActive(), 30'000);

    QVERIFY(!offWhileRunning);
    QVERIFY(window_->corect1()->isFinished());
    QCOMPARE(window_->msgtext2()->text(), finished);
    QVERIFY2(!afterStop.isEmpty() && afterStop.last() == finished, qPrintable(afterStop.join(' ')));
    QTest::qWait(300);
    QCOMPARE(window_->msgtext2()->text(), finished);
    QVERIFY(!window_->Timer1()->isActive());
    QCOMPARE(fixture::readFile(dst_ + "/first.txt"), QByteArray("first"));
}

void CollectCommandsTest::endOfJobAccount_data()
{
    using orvanta::fs::Reason;
    QTest::addColumn<orvanta::fs::Account>("account");
    QTest::addColumn<bool>("box");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QStringList>("inText");
    QTest::addColumn<QStringList>("inDetails");

    orvanta::fs::Account done;
    done.copied = 2;
    done.foundThere = {{"x.csv", "a/x.csv"}, {"y.csv", "a/y.csv"}, {"z.csv", "b/z.csv"}};
    done.alreadyThere = done.foundThere.size();
    QTest::newRow("all found, some already there") << done << false << 0 << QStringList() << QStringList();

    orvanta::fs::Account stoppedOnly;
    stoppedOnly.stopped = true;
    QTest::newRow("stopped, nothing else to tell") << stoppedOnly << false << 0 << QStringList() << QStringList();

    orvanta::fs::Account missing = done;
    missing.namesNotFound = {" b.csv ", "*.csv"};
    QTest::newRow("names found nowhere") << missing << true << int(QMessageBox::Information)
                                         << QStringList{"見つからなかった名前：2 件", "既にあった名前：3 件",
                                                        "「 b.csv 」", "「*.csv」"}
                                         << QStringList{"「 b.csv 」", "「*.csv」",
                                                        "既にあった名前：\na/x.csv\na/y.csv\nb/z.csv"};

    orvanta::fs::Account failures;
    failures.copied = 1;
    failures.notCopied = {{"big.bin", Reason::NoSpace}};
    failures.notSearched = {{"sub/private", Reason::NoPermission}};
    QTest::newRow("not copied and not searched")
        << failures << true << int(QMessageBox::Warning)
        << QStringList{"コピーできなかった項目：1 件", "検索できなかったフォルダ：1 件",
                       "big.bin（空き容量が足りない）", "sub/private（アクセス権がない）"}
        << QStringList{"big.bin（空き容量が足りない）", "sub/private（アクセス権がない）"};

    orvanta::fs::Account many;
    for (int i = 1; i <= 30; ++i)
        many.notCopied.push_back(
            {QByteArray("f").append(QByteArray::number(i)).toStdString(), Reason::DestinationGone});
    QTest::newRow("more than fit") << many << true << int(QMessageBox::Warning)
                                   << QStringList{"コピーできなかった項目：30 件", "f20（", "ほか 10 件"}
                                   << QStringList{"f21（", "f30（"};
}

// The account the worker leaves at its end is shown once the tick sees the
// worker ended: one box, modal to the window, and only when something asked
// for was not done. The label keeps the worker's finished text.
void CollectCommandsTest::endOfJobAccount()
{
    QFETCH(orvanta::fs::Account, account);
    QFETCH(bool, box);
    QFETCH(int, icon);
    QFETCH(QStringList, inText);
    QFETCH(QStringList, inDetails);

    MessageBoxCatcher catcher;
    {
        std::lock_guard lock(window_->mutex);
        window_->setAccountLocked(account);
        window_->gstop = true;
        window_->gmsg = finished;
    }
    QTRY_VERIFY(!window_->Timer1()->isActive());
    if (box)
        QTRY_COMPARE(catcher.boxes.size(), 1);
    QTest::qWait(100);
    QCOMPARE(catcher.boxes.size(), box ? 1 : 0);
    QCOMPARE(window_->msgtext2()->text(), finished);
    QVERIFY(!window_->takeAccount());
    if (!box)
        return;

    const MessageBoxCatcher::Box shown = catcher.boxes.first();
    QCOMPARE(shown.title, QString("Orvanta"));
    QCOMPARE(int(shown.icon), icon);
    QCOMPARE(shown.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(shown.modality != Qt::NonModal);
    for (const QString& part : inText)
        QVERIFY2(shown.text.contains(part), qPrintable(part + " not in:\n" + shown.text));
    QVERIFY2(!shown.text.contains("f21（"), qPrintable(shown.text));
    for (const QString& part : inDetails)
        QVERIFY2(shown.detailedText.contains(part), qPrintable(part + " not in:\n" + shown.detailedText));
}

// A real job with a name that is nowhere in the tree ends with the box that
// names it; the names found are copied as usual.
void CollectCommandsTest::nameFoundNowhereIsReported()
{
    MessageBoxCatcher catcher;
    chooseFolders(true, true);
    pressCollect("a.txt\nmissing.txt\nb.txt");
    QTRY_VERIFY_WITH_TIMEOUT(!window_->Timer1()->isActive(), 30'000);
    QTRY_COMPARE(catcher.boxes.size(), 1);
    QCOMPARE(window_->msgtext2()->text(), finished);
    const QString text = catcher.boxes.first().text;
    QVERIFY2(text.contains("見つからなかった名前：1 件") && text.contains("「missing.txt」"), qPrintable(text));
    QVERIFY2(!text.contains("a.txt") && !text.contains("b.txt"), qPrintable(text));
    QCOMPARE(fixture::entries(dst_), (QStringList{"a.txt", "b.txt"}));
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
    QTRY_VERIFY_WITH_TIMEOUT(
        window_->msgtext2()->text().endsWith("を検索中") || window_->msgtext2()->text() == finished, 30'000);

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

/*
 * Runs whole collect jobs on a worker thread over a temporary tree, then checks the reported
 * progress, the counts and the files in the destination. start() passes the typed names through
 * prepareCollect() and then wakes the worker with request(); the case waits for a progress text or
 * for the thread's end. The JobState is shared by both sides: it carries the folders, the progress
 * and the gstop flag, through which a case interferes with a running job.
 */
#include "collect_request.h"
#include "corect.h"
#include "fixture_tree.h"
#include "job_state.h"

#include <QtTest>

class WorkerTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void runsWholeJobAndEndsWithCopiesInPlace();
    void stopDuringWalkEndsEarly();
    void stopRightAfterCollectIsNeverLost();
    void unusableTypedNameIsTold();
    void collectWhileRunningWalksAgainWithNewList();
    void destinationInsideOrEqualToSourceEnds_data();
    void destinationInsideOrEqualToSourceEnds();
    void abandonDuringLargeCopyLeavesNothing();

private:
    void start(const QString& names);
    void waitForEnd();

    std::unique_ptr<QTemporaryDir> dir_;
    QString src_;
    QString dst_;
    std::unique_ptr<JobState> job_;
    std::unique_ptr<corect> worker_;
};

void WorkerTest::init()
{
    // Has to come first: the old worker was built on the old job and works in the old directory,
    // and both are destroyed further down.
    worker_.reset();
    dir_ = std::make_unique<QTemporaryDir>();
    src_ = dir_->filePath("R");
    dst_ = dir_->filePath("dest");
    QVERIFY(fixture::makeDir(src_) && fixture::makeDir(dst_));
    job_ = std::make_unique<JobState>();
    job_->setFolder(0, src_);
    job_->setFolder(1, dst_);
    worker_ = std::make_unique<corect>(*job_);
}

void WorkerTest::start(const QString& names)
{
    // An empty string means that the names were accepted; on anything else the check returns and
    // no request is made.
    QCOMPARE(prepareCollect(*job_, names), QString());
    worker_->request();
}

void WorkerTest::waitForEnd()
{
    QVERIFY(worker_->wait(QDeadlineTimer(60'000)));
}

void WorkerTest::runsWholeJobAndEndsWithCopiesInPlace()
{
    fixture::writeFile(src_ + "/a.txt", "root");
    fixture::writeFile(src_ + "/S1/T/b.txt", "deep");
    fixture::writeFile(src_ + "/S1/a.txt", "second");
    fixture::makeDir(src_ + "/S2");

    start("a.txt\nb.txt,missing");
    QTRY_VERIFY_WITH_TIMEOUT(job_->progress().stopped, 60'000);
    // The finished text means every copy is in place already.
    QCOMPARE(job_->progress().text, CollectText::finished);
    QCOMPARE(fixture::readFile(dst_ + "/a.txt"), QByteArray("root"));
    QCOMPARE(fixture::readFile(dst_ + "/b.txt"), QByteArray("deep"));
    waitForEnd();
    // The four folders are R, S1, T and S2. Two items are copied, not three, since the a.txt in S1
    // comes after the one in R and "missing" is nowhere.
    QCOMPARE(worker_->foldersSearched(), std::uint64_t(4));
    QCOMPARE(worker_->itemsCopied(), std::uint64_t(2));

    // Running the same job again fills in only what is missing.
    QFile::remove(dst_ + "/b.txt");
    start("a.txt\nb.txt");
    waitForEnd();
    // Counts this run alone: a.txt was still in place, so b.txt is the one copy made.
    QCOMPARE(worker_->itemsCopied(), std::uint64_t(1));
    QCOMPARE(fixture::entries(dst_), (QStringList{"a.txt", "b.txt"}));
}

// A Stop that comes before the worker's thread is under way stops the job
// all the same: the thread must not clear it as it starts.
void WorkerTest::stopRightAfterCollectIsNeverLost()
{
    for (int i = 0; i < 200; ++i)
        fixture::makeDir(src_ + "/F" + QString::number(i) + "/G");
    for (int round = 0; round < 20; ++round) {
        start("nowhere.txt");
        job_->gstop = true;
        waitForEnd();
        // A full walk searches 401 folders: R, 200 F folders and a G in each. Any smaller count
        // shows that the stop was seen. The timing differs from round to round, hence the 20
        // tries.
        QVERIFY2(worker_->foldersSearched() < 401, qPrintable("round " + QString::number(round)));
    }
}

// A typed name the file-name encoding cannot express (a lone surrogate) is
// told as such, shown with a replacement character, not as found nowhere.
void WorkerTest::unusableTypedNameIsTold()
{
    fixture::writeFile(src_ + "/a.txt", "a");
    // 0xD800 is the first half of a surrogate pair, and 'y' cannot complete it. The name is
    // expected back with U+FFFD, the bytes EF BF BD, in its place.
    start(QStringLiteral("a.txt,x") + QChar(0xD800) + QStringLiteral("y,missing"));
    waitForEnd();
    const std::optional<orvanta::fs::Account> account = job_->takeAccount();
    QVERIFY(account);
    QCOMPARE(account->unusableNames, std::vector<std::string>{"x\xef\xbf\xbdy"});
    QCOMPARE(account->namesNotFound, std::vector<std::string>{"missing"});
    QCOMPARE(account->copied, std::uint64_t(1));
}

void WorkerTest::stopDuringWalkEndsEarly()
{
    constexpr int folders = 3000;
    QStringList expected;
    QString names;
    for (int i = 0; i < folders; ++i) {
        // Padding to four digits makes name order equal number order: want0009 comes before
        // want0010. The copies made before a stop must then be the first entries of the expected
        // list, which the last checks rely on.
        const QString name = QString("want%1.txt").arg(i, 4, 10, QChar('0'));
        fixture::writeFile(src_ + QString("/f%1/").arg(i, 4, 10, QChar('0')) + name, "x");
        expected.append(name);
        names += name + '\n';
    }
    start(names);
    // Watch closely: the walk of a few thousand folders is over in milliseconds.
    while (!job_->progress().text.endsWith(CollectText::searchingSuffix))
        QThread::yieldCurrentThread();
    job_->gstop = true; // what Stop does
    waitForEnd();
    QCOMPARE(job_->progress().text, CollectText::finished);
    QVERIFY(job_->gstop);
    QVERIFY(worker_->foldersSearched() < std::uint64_t(folders));
    // Only the folders searched before the stop gave their copies.
    const QStringList copied = fixture::entries(dst_);
    QCOMPARE(copied, expected.mid(0, copied.size()));
    QCOMPARE(std::uint64_t(copied.size()), worker_->itemsCopied());
}

void WorkerTest::collectWhileRunningWalksAgainWithNewList()
{
    for (int i = 0; i < 500; ++i) {
        fixture::writeFile(src_ + QString("/d%1/old.txt").arg(i), "old");
        fixture::writeFile(src_ + QString("/d%1/new%2.txt").arg(i).arg(i), "new");
    }
    start("old.txt");
    QString all;
    for (int i = 0; i < 500; ++i)
        all += QString("new%1.txt\n").arg(i);
    // Asked for without waiting for the first job. Whether that one is still running or already
    // over, the new list must be carried out in full.
    start(all);
    waitForEnd();
    QCOMPARE(job_->progress().text, CollectText::finished);
    for (int i = 0; i < 500; ++i)
        QVERIFY(QFileInfo::exists(dst_ + QString("/new%1.txt").arg(i)));
}

void WorkerTest::destinationInsideOrEqualToSourceEnds_data()
{
    QTest::addColumn<QString>("destination");
    QTest::newRow("inside") << "R/S/out";
    QTest::newRow("equal") << "R";
}

void WorkerTest::destinationInsideOrEqualToSourceEnds()
{
    QFETCH(QString, destination);
    fixture::writeFile(src_ + "/a.txt", "root");
    fixture::writeFile(src_ + "/S/a.txt", "inner");
    fixture::makeDir(dir_->filePath(destination));
    job_->setFolder(1, dir_->filePath(destination));

    // "S" is the name of a folder, not a file: it must not be copied, as the listings below show.
    start("a.txt,S");
    waitForEnd();
    QCOMPARE(job_->progress().text, CollectText::finished);
    QCOMPARE(fixture::readFile(src_ + "/a.txt"), QByteArray("root"));
    QCOMPARE(fixture::readFile(src_ + "/S/a.txt"), QByteArray("inner"));
    if (destination == "R") {
        QCOMPARE(fixture::entries(src_), (QStringList{"S", "a.txt"}));
    } else {
        QCOMPARE(fixture::entries(dir_->filePath(destination)), QStringList{"a.txt"});
        // The a.txt in R is found before the one in S, so its text is the one that lands in the
        // destination.
        QCOMPARE(fixture::readFile(dir_->filePath(destination) + "/a.txt"), QByteArray("root"));
    }
}

void WorkerTest::abandonDuringLargeCopyLeavesNothing()
{
    {
        QFile big(src_ + "/big.bin");
        QVERIFY(big.open(QIODevice::WriteOnly));
        // 512 chunks of 1 MiB make a file of 512 MiB, large enough to give abandon() a copy to
        // interrupt. The enclosing block closes the file, and so flushes it, before the job
        // starts.
        const QByteArray chunk(1 << 20, 'b');
        for (int i = 0; i < 512; ++i)
            big.write(chunk);
    }
    start("big.bin");
    QTRY_VERIFY_WITH_TIMEOUT(job_->progress().text.endsWith(CollectText::searchingSuffix), 60'000);
    worker_->abandon();
    // No wait comes before this check: the thread must be over by the time abandon() returns. The
    // destination must then hold neither a partial nor a whole copy.
    QVERIFY(worker_->isFinished());
    QCOMPARE(fixture::entries(dst_), QStringList{});
}

QTEST_GUILESS_MAIN(WorkerTest)
#include "tst_worker.moc"

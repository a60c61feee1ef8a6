#include "collect_request.h"
#include "corect.h"
#include "fixture_tree.h"
#include "fs/copy/staging.h"
#include "job_state.h"

#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Makes `path` the kind of item `kind` names: "fifo", "socket", "device" (the
// null device's numbers; needs root) or "dangling" (a link to nothing).
bool makeSpecial(const QString& kind, const QString& path)
{
    const std::string at = fixture::bytes(path);
    if (kind == "fifo")
        return ::mkfifo(at.c_str(), 0644) == 0;
    if (kind == "device")
        return ::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    if (kind == "dangling")
        return ::symlink("nothing-here", at.c_str()) == 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (at.size() >= sizeof address.sun_path)
        return false;
    at.copy(address.sun_path, at.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

} // namespace

class WorkerTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void runsWholeJobAndEndsWithCopiesInPlace();
    void stopDuringWalkEndsEarly();
    void stopRightAfterCollectIsNeverLost();
    void unusableTypedNameIsTold_data();
    void unusableTypedNameIsTold();
    void whatIsNoFileNorFolderIsTold_data();
    void whatIsNoFileNorFolderIsTold();
    void leftoversGoEvenWhenNothingIsCopied();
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

// A typed name that can be no file's name is told as such, not as found
// nowhere: one the file-name encoding cannot express (a lone surrogate,
// shown with a replacement character), "." and "..", a name holding '/',
// and one longer than both folders can hold (255 bytes here).
void WorkerTest::unusableTypedNameIsTold_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("unusable"); // as told, UTF-8; empty: usable, found nowhere
    const QString longest(255, u'n');
    QTest::newRow("lone surrogate") << QStringLiteral("x") + QChar(0xD800) + QStringLiteral("y")
                                    << QByteArray("x\xef\xbf\xbdy");
    QTest::newRow("dot") << "." << QByteArray(".");
    QTest::newRow("dot dot") << ".." << QByteArray("..");
    QTest::newRow("a path") << "docs/a.txt" << QByteArray("docs/a.txt");
    QTest::newRow("256 bytes") << longest + u'n' << (longest + u'n').toUtf8();
    QTest::newRow("100 kana, 300 bytes") << QString(100, QChar(0x3042)) << QString(100, QChar(0x3042)).toUtf8();
    QTest::newRow("255 bytes: a file name") << longest << QByteArray();
    QTest::newRow("85 kana, 255 bytes: a file name") << QString(85, QChar(0x3042)) << QByteArray();
}

void WorkerTest::unusableTypedNameIsTold()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, unusable);
    fixture::writeFile(src_ + "/a.txt", "a");
    fixture::writeFile(src_ + "/docs/a.txt", "in docs");
    start(QStringLiteral("a.txt,") + typed + QStringLiteral(",missing"));
    waitForEnd();
    const std::optional<orvanta::fs::Account> account = job_->takeAccount();
    QVERIFY(account);
    const std::vector<std::string> told
        = unusable.isEmpty() ? std::vector<std::string>{} : std::vector<std::string>{unusable.toStdString()};
    QCOMPARE(account->unusableNames, told);
    std::vector<std::string> notFound{"missing"};
    if (unusable.isEmpty())
        notFound.insert(notFound.begin(), typed.toStdString());
    QCOMPARE(account->namesNotFound, notFound);
    QCOMPARE(account->copied, std::uint64_t(1));
}

// A FIFO, socket or device hit is never opened and is told as not copied,
// with a reason of its own; inside a listed folder, the folder is copied
// without it and the item is named. A link to nothing says so.
void WorkerTest::whatIsNoFileNorFolderIsTold_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("copied"); // in the destination after the job
    QTest::addColumn<QStringList>("told");   // "path: Reason" of each item not copied, by path
    for (const char* kind : {"fifo", "socket", "device"}) {
        QTest::addRow("%s listed", kind) << kind << "資料.pdf" << QStringList{}
                                         << QStringList{"資料集/sub/資料.pdf: NotFileOrFolder",
                                                        "開発部/資料.pdf: NotFileOrFolder"};
        QTest::addRow("%s in a listed folder", kind)
            << kind << "資料集" << QStringList{"資料集", "資料集/a.txt", "資料集/sub"}
            << QStringList{"資料集/sub/資料.pdf: NotFileOrFolder"};
    }
    QTest::newRow("dangling link listed")
        << "dangling"
        << "資料.pdf" << QStringList{}
        << QStringList{"資料集/sub/資料.pdf: DanglingLink", "開発部/資料.pdf: DanglingLink"};
}

void WorkerTest::whatIsNoFileNorFolderIsTold()
{
    QFETCH(QString, kind);
    QFETCH(QString, typed);
    QFETCH(QStringList, copied);
    QFETCH(QStringList, told);
    if (kind == "device" && ::geteuid() != 0)
        QSKIP("making a device node needs root");
    fixture::makeDir(src_ + "/開発部");
    fixture::writeFile(src_ + "/資料集/a.txt", "a");
    fixture::makeDir(src_ + "/資料集/sub");
    QVERIFY(makeSpecial(kind, src_ + "/開発部/資料.pdf"));
    QVERIFY(makeSpecial(kind, src_ + "/資料集/sub/資料.pdf"));

    start(typed);
    waitForEnd(); // a FIFO that were opened would hang here
    const std::optional<orvanta::fs::Account> account = job_->takeAccount();
    QVERIFY(account);
    QVERIFY(!account->allDone());
    QStringList problems;
    for (const orvanta::fs::Problem& p : account->notCopied)
        problems << QString::fromStdString(p.path) + ": " + orvanta::fs::reasonName(p.reason);
    QCOMPARE(problems, told);
    QStringList inDestination;
    QDirIterator it(dst_, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        inDestination << QDir(dst_).relativeFilePath(it.next());
    inDestination.sort();
    QCOMPARE(inDestination, copied);
}

// The temporaries a killed run left in the destination go with the next run
// into it, also one whose names are found nowhere.
void WorkerTest::leftoversGoEvenWhenNothingIsCopied()
{
    const QString file = dst_ + '/' + QString::fromStdString(orvanta::fs::temporaryName());
    const QString folder = dst_ + '/' + QString::fromStdString(orvanta::fs::temporaryName());
    fixture::writeFile(file, "half a copy");
    fixture::writeFile(folder + "/inner/part", "half a folder");
    fixture::writeFile(dst_ + "/mine.txt", "the user's");
    start("nowhere.txt");
    waitForEnd();
    QCOMPARE(fixture::entries(dst_), QStringList{"mine.txt"});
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

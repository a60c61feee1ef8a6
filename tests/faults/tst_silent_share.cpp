#include "collect_request.h"
#include "collect_run.h"
#include "corect.h"
#include "child_process.h"
#include "slowfs_program.h"
#include "job_report.h"
#include "job_state.h"
#include "spelled_names.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// A share whose server stops answering in the middle of a job, its client
// still waiting: every request to it from then on never returns (as through
// smbnetfs once its server is killed). The job ends all the same, on Stop at
// once, and without it once nothing has moved for a few seconds and the
// share does not answer, saying once that the share went. A new job runs
// meanwhile; the engine held up in those requests tells the job nothing more,
// and what it leaves once they fail the next run clears.
class SilentShareTest : public QObject {
    Q_OBJECT

private slots:
    void jobEndsWhileRequestsNeverReturn_data();
    void jobEndsWhileRequestsNeverReturn();
};

namespace {

enum class Role { Source, Destination };

// orvanta-slowfs serving `backing` on `mountPoint` in the foreground, so that
// it can be told to fall silent (SIGUSR2) and ended (SIGTERM), which fails
// every request still waiting. Where FUSE cannot be used, `skip` says why.
class SilentShare {
public:
    SilentShare(const QByteArray& backing, const QByteArray& mountPoint, bool writable) : mountPoint_(mountPoint)
    {
        skip_ = slowfsUnusable();
        if (!skip_.isEmpty())
            return;
        const QString program = QStringLiteral(ORVANTA_SLOWFS);
        QByteArrayList arguments{QFile::encodeName(program), "-f", "--delay-ms", "2"};
        if (writable)
            arguments << "--writable";
        if (!server_.start(arguments + QByteArrayList{backing, mountPoint})) {
            skip_ = QStringLiteral("cannot start orvanta-slowfs");
            return;
        }
        QDeadlineTimer deadline(30'000);
        while (!isMounted() && !deadline.hasExpired())
            QThread::msleep(10);
        if (!isMounted())
            skip_ = QStringLiteral("orvanta-slowfs left no FUSE mount");
    }
    ~SilentShare() { end(); }
    SilentShare(const SilentShare&) = delete;
    SilentShare& operator=(const SilentShare&) = delete;

    const QString& skip() const { return skip_; }
    void fallSilent() { server_.signal(SIGUSR2); }
    // The server goes, and every request still waiting for it fails.
    void end()
    {
        server_.signal(SIGTERM);
        server_.wait(30'000);
        ChildProcess unmount;
        if (unmount.start({"fusermount3", "-u", "-z", mountPoint_}))
            unmount.wait(30'000);
    }

private:
    bool isMounted() const
    {
        struct statfs sfs {};
        return ::statfs(mountPoint_.constData(), &sfs) == 0 && sfs.f_type == 0x65735546;
    }

    QByteArray mountPoint_;
    ChildProcess server_;
    QString skip_;
};

// `folders` folders, each with a listed file of `size` bytes; the typed text.
QString makeTree(const QByteArray& root, int folders, qsizetype size)
{
    const QByteArray data(size, 'x');
    QStringList names;
    for (int i = 0; i < folders; ++i) {
        const QByteArray name = "item-" + QByteArray::number(i) + ".bin";
        if (!spelled::writeFile(root + "/f" + QByteArray::number(i) + '/' + name, data))
            return {};
        names << QString::fromLatin1(name);
    }
    return names.join('\n');
}

} // namespace

Q_DECLARE_METATYPE(Role)

void SilentShareTest::jobEndsWhileRequestsNeverReturn_data()
{
    QTest::addColumn<Role>("role");
    QTest::addColumn<bool>("stopPressed");
    QTest::newRow("source, Stop") << Role::Source << true;
    QTest::newRow("source, no Stop") << Role::Source << false;
    QTest::newRow("destination, Stop") << Role::Destination << true;
    QTest::newRow("destination, no Stop") << Role::Destination << false;
}

void SilentShareTest::jobEndsWhileRequestsNeverReturn()
{
    QFETCH(Role, role);
    QFETCH(bool, stopPressed);
    collectrun::ScratchDir dir;
    const QByteArray tree = dir / "tree";
    const QByteArray backing = dir / "backing"; // the destination's folder, or the share's
    const QByteArray mountPoint = dir / "share";
    QVERIFY(::mkdir(backing.constData(), 0755) == 0 && ::mkdir(mountPoint.constData(), 0755) == 0);
    const bool fromShare = role == Role::Source;
    const int folders = 300;
    const QString typed = makeTree(tree, folders, fromShare ? 4096 : 64 << 10);
    QVERIFY(!typed.isEmpty());
    SilentShare share(fromShare ? tree : backing, mountPoint, !fromShare);
    if (!share.skip().isEmpty())
        QSKIP(qPrintable(share.skip()));

    JobState job;
    job.setFolder(0, QFile::decodeName(fromShare ? mountPoint : tree));
    job.setFolder(1, QFile::decodeName(fromShare ? backing : mountPoint));
    auto worker = std::make_unique<corect>(job);
    QVERIFY(prepareCollect(job, typed).isEmpty());
    worker->request();
    QDeadlineTimer midway(60'000);
    while (!worker->isFinished() && !midway.hasExpired()
           && (fromShare ? job.progress().foldersSearched < 30 : collectrun::rawEntries(backing).size() < 10))
        QThread::msleep(5);
    QVERIFY2(!worker->isFinished(), "the job ended before the share fell silent");
    share.fallSilent();
    QThread::msleep(200); // every thread of the engine is held up by now
    QElapsedTimer sinceSilence;
    sinceSilence.start();
    if (stopPressed)
        worker->stop();
    // Only a guard against a job that never ends: how soon it ends is a
    // named bound of the worker's, which a loaded machine stretches.
    QVERIFY2(worker->wait(QDeadlineTimer(60'000)), "the job waited for requests that never return");
    qInfo("the job ended %lld ms after the share fell silent", sinceSilence.elapsed() + 200);
    const std::optional<orvanta::fs::Account> account = job.takeAccount();
    QVERIFY(account);
    const std::optional<JobReport::Text> report = JobReport::describe(*account);
    if (stopPressed) {
        QVERIFY(account->stopped);
    } else {
        QVERIFY(report);
        const QString told = fromShare ? QStringLiteral("収集もとフォルダに届かなくなりました")
                                       : QStringLiteral("収集先フォルダに書き込めなくなりました");
        QVERIFY2(report->text.section('\n', 0, 0).contains(told), qPrintable(report->text.left(300)));
        QCOMPARE(report->text.count(told), 1);
    }
    QVERIFY(account->copied < std::uint64_t(folders));

    // Another job runs while the first one's engine is still held up.
    const QByteArray second = dir / "second";
    QVERIFY(::mkdir(second.constData(), 0755) == 0);
    job.setFolder(0, QFile::decodeName(tree));
    job.setFolder(1, QFile::decodeName(second));
    QVERIFY(prepareCollect(job, typed).isEmpty());
    worker->request();
    QVERIFY(worker->wait(QDeadlineTimer(120'000)));
    const std::optional<orvanta::fs::Account> secondAccount = job.takeAccount();
    QVERIFY(secondAccount);
    QVERIFY2(secondAccount->allDone(), qPrintable(JobReport::accountText(*secondAccount).left(300)));
    QCOMPARE(secondAccount->copied, std::uint64_t(folders));
    QCOMPARE(collectrun::rawEntries(second).size(), folders);

    // Once the requests fail, the held-up engine drops what it was doing and
    // says nothing more to the job.
    share.end();
    worker.reset(); // waits for every engine
    QCOMPARE(job.progress().text, CollectText::finished);
    QVERIFY(!job.takeAccount());
    // The next run into the first job's destination clears what was left
    // there, and every copy stands whole: none is short under its name.
    job.setFolder(0, QFile::decodeName(tree));
    job.setFolder(1, QFile::decodeName(backing));
    const collectrun::Outcome again = collectrun::run(job, typed);
    QVERIFY(again.account);
    QVERIFY2(again.account->allDone(), qPrintable(JobReport::accountText(*again.account).left(300)));
    QCOMPARE(again.account->copied + again.account->alreadyThere, std::uint64_t(folders));
    const QByteArrayList left = collectrun::rawEntries(backing);
    QCOMPARE(left.size(), folders);
    for (const QByteArray& name : left)
        QCOMPARE(QFileInfo(QFile::decodeName(backing + '/' + name)).size(), fromShare ? 4096 : 64 << 10);
}

QTEST_GUILESS_MAIN(SilentShareTest)
#include "tst_silent_share.moc"

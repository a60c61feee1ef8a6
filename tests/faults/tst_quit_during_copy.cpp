#include "collect_run.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Quitting while a 2 GiB file is being copied: the worker is abandoned in the
// middle of the copy, ends at once and leaves nothing of it in the
// destination; the copy finished before it is published.
class QuitDuringCopyTest : public QObject {
    Q_OBJECT

private slots:
    void abandonInTheMiddleLeavesNothing_data();
    void abandonInTheMiddleLeavesNothing();
};

namespace {

constexpr off_t bigSize = off_t(2) << 30;

// A file of `size` bytes whose blocks are allocated on disk: reading and
// copying it moves every byte, unlike a sparse file.
QString allocate(const QByteArray& path, off_t size)
{
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    const int error = fd < 0 ? errno : ::posix_fallocate(fd, 0, size);
    if (fd >= 0)
        ::close(fd);
    return error == 0 ? QString() : QString::fromLocal8Bit(std::strerror(error));
}

// Opens, for reading, a regular file below `folder` that this process has
// open and that holds at least `size` bytes (the big copy being written), by
// way of /proc; -1 when there is none.
int openCopyUnderWay(const QByteArray& folder, off_t size)
{
    for (const QByteArray& fd : collectrun::rawEntries("/proc/self/fd")) {
        char target[4096];
        const QByteArray link = "/proc/self/fd/" + fd;
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        if (n <= 0 || !QByteArray(target, n).startsWith(folder + '/'))
            continue;
        const int mine = ::open(link.constData(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (mine >= 0 && ::fstat(mine, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= size)
            return mine;
        if (mine >= 0)
            ::close(mine);
    }
    return -1;
}

} // namespace

void QuitDuringCopyTest::abandonInTheMiddleLeavesNothing_data()
{
    QTest::addColumn<QByteArray>("big"); // where the big file lies in R
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArrayList>("kept"); // whole copies finished before the big one began
    QTest::newRow("the file named") << QByteArray("big.bin") << "small,big.bin" << QByteArrayList{"small"};
    QTest::newRow("in a folder named") << QByteArray("F/big.bin") << "small,F" << QByteArrayList{"small"};
}

void QuitDuringCopyTest::abandonInTheMiddleLeavesNothing()
{
    QFETCH(QByteArray, big);
    QFETCH(QString, typed);
    QFETCH(QByteArrayList, kept);

    collectrun::ScratchDir dir;
    const QByteArray src = dir / "R";
    const QByteArray dst = dir / "dest";
    QVERIFY(collectrun::writeRawFile(src + "/F/small", "small") && collectrun::writeRawFile(src + "/small", "small"));
    QVERIFY(::mkdir(dst.constData(), 0755) == 0);
    const QString allocated = allocate(src + '/' + big, bigSize);
    if (!allocated.isEmpty())
        QSKIP(qPrintable("cannot make a 2 GiB file here: " + allocated));

    JobState job;
    job.setFolder(0, QFile::decodeName(src));
    job.setFolder(1, QFile::decodeName(dst));
    corect worker(job);
    QCOMPARE(prepareCollect(job, typed), QString());
    worker.request();

    // Wait until the copy is under way, and hold on to it to see where it stops.
    int copy = -1;
    for (QDeadlineTimer deadline(60'000); copy < 0 && !deadline.hasExpired(); QThread::usleep(500))
        copy = openCopyUnderWay(dst, 1 << 20);
    auto closeCopy = qScopeGuard([&] { ::close(copy); });
    QVERIFY2(copy >= 0, "the copy never got under way");
    struct stat st {};
    QVERIFY(::fstat(copy, &st) == 0);
    const off_t copiedWhenQuitting = st.st_size;

    QElapsedTimer timer;
    timer.start();
    worker.abandon();
    const qint64 ms = timer.elapsed();

    QVERIFY(worker.isFinished());
    QVERIFY(::fstat(copy, &st) == 0);
    qInfo("abandoned after %lld MiB, stopped at %lld MiB of %lld, ended in %lld ms", qint64(copiedWhenQuitting >> 20),
          qint64(st.st_size >> 20), qint64(bigSize >> 20), ms);
    QVERIFY2(st.st_size < bigSize, "the copy ran to its end before the worker ended");
    QCOMPARE(st.st_nlink, nlink_t(0));           // dropped: under no name
    QCOMPARE(collectrun::rawEntries(dst), kept); // no partial file, no temporary
    for (const QByteArray& name : kept)
        QCOMPARE(collectrun::readRawFile(dst + '/' + name), QByteArray("small"));
}

QTEST_GUILESS_MAIN(QuitDuringCopyTest)
#include "tst_quit_during_copy.moc"

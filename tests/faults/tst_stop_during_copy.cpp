#include "account_text.h"
#include "collect_run.h"
#include "fs/copy/copier.h"
#include "small_volume.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using Clock = std::chrono::steady_clock;
using orvanta::fs::EntryType;

// Stop pressed, or the program quit, in the middle of a copy of a file of
// gigabytes: the copy ends within a fraction of a second, nothing of it
// stays, and the copies finished before it are published. The destination is
// a tmpfs with less room left than the file needs: were the flag not heeded,
// the copy would end there for want of space, reported as such.
class StopDuringCopyTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void stopEndsTheCopyInProgress_data();
    void stopEndsTheCopyInProgress();
};

namespace {

// Its blocks allocated, so that its copy moves every byte (a file with holes
// is copied as holes, in no time).
constexpr off_t bigSize = off_t(2) << 30;
constexpr std::uint64_t stopAfter = 32u << 20;

std::uint64_t usedBytes(const QByteArray& volume)
{
    struct statvfs st {};
    if (::statvfs(volume.constData(), &st) != 0)
        return 0;
    return std::uint64_t(st.f_blocks - st.f_bfree) * st.f_frsize;
}

bool makeAllocated(const QByteArray& path, off_t size)
{
    const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    const bool made = fd >= 0 && ::posix_fallocate(fd, 0, size) == 0;
    if (fd >= 0)
        ::close(fd);
    return made;
}

// Raises `flag` once the volume has filled by `stopAfter` bytes over
// `baseline`, or after a minute at the latest.
struct Watcher {
    std::atomic<bool>& flag;
    QByteArray volume;
    std::uint64_t baseline;
    Clock::time_point raised{};
    std::uint64_t usedWhenRaised = 0;
    bool grew = false;

    void operator()()
    {
        const auto deadline = Clock::now() + std::chrono::minutes(1);
        while (!(grew = usedBytes(volume) >= baseline + stopAfter) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        usedWhenRaised = usedBytes(volume);
        raised = Clock::now();
        flag = true;
    }
};

} // namespace

void StopDuringCopyTest::initTestCase()
{
    SmallVolume::keepMountsPrivate();
}

void StopDuringCopyTest::stopEndsTheCopyInProgress_data()
{
    QTest::addColumn<bool>("sameVolume"); // the source on the destination's volume: the data moves in the kernel
    QTest::addColumn<bool>("inFolder");   // the big file inside a folder named, else named itself
    QTest::addColumn<bool>("quitting");   // the flag raised: quitting, or the job's Stop
    QTest::newRow("read and write, the file named") << false << false << false;
    QTest::newRow("read and write, in a folder named") << false << true << false;
    QTest::newRow("in the kernel, the file named") << true << false << false;
    QTest::newRow("in the kernel, in a folder named") << true << true << false;
    QTest::newRow("in the kernel, the file named, quitting") << true << false << true;
}

void StopDuringCopyTest::stopEndsTheCopyInProgress()
{
    QFETCH(bool, sameVolume);
    QFETCH(bool, inFolder);
    QFETCH(bool, quitting);

    collectrun::ScratchDir dir;
    const QByteArray volume = dir / "volume";
    QVERIFY(::mkdir(volume.constData(), 0755) == 0);
    // Room for the big file where it is the source too, and for half its copy.
    const SmallVolume mounted(SmallVolume::Tmpfs, volume, sameVolume ? "size=3g" : "size=1g");
    if (!mounted.mounted())
        QSKIP(qPrintable(mounted.error()));
    const QByteArray src = sameVolume ? volume + "/R" : dir / "R";
    const QByteArray dst = volume + "/dest";
    QVERIFY(collectrun::writeRawFile(src + "/small", "small") && collectrun::writeRawFile(src + "/Done/f", "f"));
    QVERIFY(collectrun::writeRawFile(src + "/F/before", "before"));
    QVERIFY(makeAllocated(src + (inFolder ? "/F/big" : "/big"), bigSize));
    QVERIFY(::mkdir(dst.constData(), 0755) == 0);
    const std::uint64_t usedBefore = usedBytes(volume);
    const QByteArray big = inFolder ? "F" : "big";

    std::atomic<bool> abandon{false};
    std::atomic<bool> stop{false};
    orvanta::fs::Copier copier(&abandon, &stop);
    orvanta::fs::UniqueFd folder = orvanta::fs::openFolder(src.toStdString());
    QVERIFY(folder.valid());
    copier.copyInto(folder.get(), "small", EntryType::Regular, dst.toStdString(), "small"); // staged
    copier.copyInto(folder.get(), "Done", EntryType::Directory, dst.toStdString(), "Done"); // published
    Watcher watcher{quitting ? abandon : stop, volume, usedBytes(volume)};
    std::thread watching(std::ref(watcher));
    copier.copyInto(folder.get(), big.toStdString(), inFolder ? EntryType::Directory : EntryType::Regular,
                    dst.toStdString(), big.toStdString());
    const Clock::time_point returned = Clock::now();
    watching.join();
    copier.finish();

    QVERIFY2(watcher.grew, "the copy never got under way");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(returned - watcher.raised).count();
    qInfo("stopped after %llu MiB of %lld, returned %lld ms later",
          qulonglong((watcher.usedWhenRaised - watcher.baseline) >> 20), qlonglong(bigSize >> 20), qlonglong(ms));
    QVERIFY2(ms < 2000, "the copy went on long after the flag was raised");
    QCOMPARE(problemsOf(copier.account()), QStringList{QString::fromLatin1(big) + ": Stopped"});
    QCOMPARE(copier.account().copied, std::uint64_t(2));
    QCOMPARE(collectrun::rawEntries(dst), (QByteArrayList{"Done", "small"})); // nothing of the big copy
    QCOMPARE(collectrun::readRawFile(dst + "/small"), QByteArray("small"));
    QCOMPARE(collectrun::readRawFile(dst + "/Done/f"), QByteArray("f"));
    QVERIFY2(usedBytes(volume) < usedBefore + (1u << 20), "the data of the abandoned copy is still on the volume");
}

QTEST_GUILESS_MAIN(StopDuringCopyTest)
#include "tst_stop_during_copy.moc"

#include "collect_run.h"
#include "small_volume.h"

#include <QtTest>

using collectrun::snapshot;

// The destination runs out of space or of inodes in the middle of a job: a
// tmpfs, and an ext4 in an image file (which reports a full disk at other
// moments: blocks are reserved on write and allocated on flush).
class DiskFullTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void copiesThatFitAreWholeTheRestLeaveNothing_data();
    void copiesThatFitAreWholeTheRestLeaveNothing();
    void inKernelCopyRunsOutOfSpace_data();
    void inKernelCopyRunsOutOfSpace();

private:
    QByteArray image(const QByteArray& options) const;

    QTemporaryDir images_; // the ext4 images the volumes are copied from, by their mkfs options
    QString imageError_;
};

namespace {

// Every item of the source tree, where the walk finds it.
const QMap<QByteArray, QByteArray> sourceFiles{
    {"fit1", QByteArray(200'000, 'a')},     {"huge", QByteArray(3 << 20, 'h')},
    {"Small/s1", QByteArray(100'000, 's')}, {"Small/sub/s2", QByteArray(100'000, 't')},
    {"S/fit2", QByteArray(200'000, 'b')},   {"S/Big/x", QByteArray(300'000, 'x')},
    {"S/Big/y", QByteArray(900'000, 'y')},  {"T/fit3", QByteArray(100'000, 'c')},
    {"U/fit4", QByteArray(100'000, 'd')},   {"U/V/fit5", QByteArray(100'000, 'e')},
};
constexpr std::uint64_t sourceFolders = 8; // R, Small, Small/sub, S, S/Big, T, U, U/V

// Fills the volume at `path` until it refuses more data.
void fill(const QByteArray& path)
{
    int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    const QByteArray block(4096, 'z');
    while (fd >= 0 && ::write(fd, block.constData(), size_t(block.size())) > 0) {}
    ::close(fd);
}

} // namespace

void DiskFullTest::initTestCase()
{
    SmallVolume::keepMountsPrivate();
    for (const QByteArray options : {"-N 32", "-N 16"}) {
        imageError_ = SmallVolume::makeExt4Image(image(options), options);
        if (!imageError_.isEmpty())
            break;
    }
}

QByteArray DiskFullTest::image(const QByteArray& options) const
{
    return QFile::encodeName(images_.filePath(QString::fromLatin1(options).remove(' ')));
}

void DiskFullTest::copiesThatFitAreWholeTheRestLeaveNothing_data()
{
    QTest::addColumn<int>("kind"); // SmallVolume::Kind
    QTest::addColumn<QByteArray>("options");
    QTest::addColumn<bool>("fullAtStart");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArrayList>("copied"); // paths in the source of the copies that fit

    // 1 MiB: the huge file and the folder Big do not fit; the space they took
    // while failing is given back, so what follows fits again.
    const QString bytesFirst = QStringLiteral("huge,fit1,Big,Small,fit2,fit3,fit4");
    const QString inodesFirst = QStringLiteral("fit1,Small,fit2,Big,fit3,fit4,fit5");
    const QByteArrayList allButBig{"fit1", "Small", "S/fit2", "T/fit3", "U/fit4"};
    QTest::newRow("tmpfs, 1 MiB") << int(SmallVolume::Tmpfs) << QByteArray("size=1m") << false << bytesFirst
                                  << allButBig;
    QTest::newRow("ext4, 1 MiB") << int(SmallVolume::Ext4) << QByteArray("-N 32") << false << bytesFirst << allButBig;
    // Five inodes, one of them the volume's root: folders of several items do
    // not fit, single files do until the inodes run out.
    QTest::newRow("tmpfs, 4 free inodes") << int(SmallVolume::Tmpfs) << QByteArray("nr_inodes=5") << false
                                          << inodesFirst << QByteArrayList{"fit1", "S/fit2", "T/fit3", "U/fit4"};
    QTest::newRow("ext4, 6 free inodes") << int(SmallVolume::Ext4) << QByteArray("-N 16") << false << inodesFirst
                                         << QByteArrayList{"fit1", "Small", "S/fit2"};
    QTest::newRow("tmpfs, full before the job")
        << int(SmallVolume::Tmpfs) << QByteArray("size=1m") << true << inodesFirst << QByteArrayList{};
    QTest::newRow("ext4, full before the job")
        << int(SmallVolume::Ext4) << QByteArray("-N 32") << true << inodesFirst << QByteArrayList{};
}

void DiskFullTest::copiesThatFitAreWholeTheRestLeaveNothing()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, options);
    QFETCH(bool, fullAtStart);
    QFETCH(QString, typed);
    QFETCH(QByteArrayList, copied);

    collectrun::ScratchDir dir;
    const QByteArray src = dir / "R";
    const QByteArray dst = dir / "dest";
    QVERIFY(::mkdir(dst.constData(), 0755) == 0);
    if (kind == SmallVolume::Ext4 && !imageError_.isEmpty())
        QSKIP(qPrintable(imageError_));
    const SmallVolume volume(SmallVolume::Kind(kind), dst, kind == SmallVolume::Ext4 ? image(options) : options);
    if (!volume.mounted())
        QSKIP(qPrintable(volume.error()));
    for (auto it = sourceFiles.begin(); it != sourceFiles.end(); ++it)
        QVERIFY(collectrun::writeRawFile(src + '/' + it.key(), it.value()));
    QByteArrayList expected;
    if (fullAtStart) {
        fill(dst + "/filler");
        expected.append("filler");
    }

    const collectrun::Outcome outcome = collectrun::run(QFile::decodeName(src), QFile::decodeName(dst), typed);

    QVERIFY(outcome.ended);
    QCOMPARE(outcome.status, CollectText::finished);
    QCOMPARE(outcome.folders, sourceFolders); // the walk went on after every failure
    for (const QByteArray& path : copied) {
        const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
        QCOMPARE(snapshot(dst + '/' + name), snapshot(src + '/' + path));
        expected.append(name);
    }
    std::sort(expected.begin(), expected.end());
    QCOMPARE(collectrun::rawEntries(dst), expected); // no partial copy, no temporary
    QCOMPARE(outcome.copied, std::uint64_t(copied.size()));
}

void DiskFullTest::inKernelCopyRunsOutOfSpace_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("options");
    QTest::newRow("tmpfs") << int(SmallVolume::Tmpfs) << QByteArray("size=1m");
    QTest::newRow("ext4") << int(SmallVolume::Ext4) << QByteArray("-N 32");
}

// Source and destination on one volume: the data moves inside the kernel,
// and the volume fills up in the middle of that.
void DiskFullTest::inKernelCopyRunsOutOfSpace()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, options);

    collectrun::ScratchDir dir;
    const QByteArray volumeRoot = dir / "volume";
    QVERIFY(::mkdir(volumeRoot.constData(), 0755) == 0);
    if (kind == SmallVolume::Ext4 && !imageError_.isEmpty())
        QSKIP(qPrintable(imageError_));
    const SmallVolume volume(SmallVolume::Kind(kind), volumeRoot, kind == SmallVolume::Ext4 ? image(options) : options);
    if (!volume.mounted())
        QSKIP(qPrintable(volume.error()));
    const QByteArray src = volumeRoot + "/R";
    const QByteArray dst = volumeRoot + "/dest";
    QVERIFY(collectrun::writeRawFile(src + "/big", QByteArray(600'000, 'b')));
    QVERIFY(collectrun::writeRawFile(src + "/S/small", QByteArray(100'000, 's')));
    QVERIFY(::mkdir(dst.constData(), 0755) == 0);

    const collectrun::Outcome outcome = collectrun::run(QFile::decodeName(src), QFile::decodeName(dst), "big,small");

    QVERIFY(outcome.ended);
    QCOMPARE(outcome.status, CollectText::finished);
    QCOMPARE(collectrun::rawEntries(dst), QByteArrayList{"small"});
    QCOMPARE(collectrun::readRawFile(dst + "/small"), QByteArray(100'000, 's'));
}

QTEST_GUILESS_MAIN(DiskFullTest)
#include "tst_disk_full.moc"

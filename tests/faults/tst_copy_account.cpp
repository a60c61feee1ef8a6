#include "child_process.h"
#include "collect_run.h"
#include "staged_program.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using collectrun::snapshot;

// What the copier reports for the items it could not copy, and that nothing
// of them stays behind. The copies run in copy_job: as "nobody" on a tree
// owned by root for the items that user may not read or write, and under a
// small limit on open descriptors for folders hundreds of levels deep and
// for a folder that holds the destination.
// (A full volume, a destination that vanished and items that vanished are
// in tst_copier.)
class CopyAccountTest : public QObject {
    Q_OBJECT

private slots:
    void deniedItemsAreReported_data();
    void deniedItemsAreReported();
    void deepFolderWithFewDescriptors_data();
    void deepFolderWithFewDescriptors();
    void folderHoldingTheDestinationWithFewDescriptors_data();
    void folderHoldingTheDestinationWithFewDescriptors();
};

namespace {

// Descriptors a copy may open: the destination, and four for the copy in progress.
constexpr int copyDescriptors = 5;

struct CopyResult {
    bool ran = false;
    int exitCode = -1;
    QByteArray errors;
    int copied = -1;
    QStringList problems;
};

// copy_job and the sanitizer's suppressions, where the job's user reaches them.
const QByteArray& stagedCopyJob()
{
    static QTemporaryDir stage;
    static const QByteArray job = [] {
        if (!stage.isValid() || ::chmod(QFile::encodeName(stage.path()).constData(), 0755) != 0
            || !stageSanitizerSuppressions(stage.path()))
            return QByteArray();
        return stageFile(QStringLiteral(COPY_JOB), stage.path());
    }();
    return job;
}

// `lentBack`: when not negative, all descriptors but these are held by
// others, who give one back each time the copier runs short.
CopyResult runCopy(bool asNobody, int openFiles, const QByteArray& source, const QByteArray& destination,
                   const QByteArrayList& names, int lentBack = -1, int waitMs = 120'000)
{
    QByteArrayList argv = asNobody ? commandAsNobody(stagedCopyJob()) : QByteArrayList{COPY_JOB};
    if (openFiles > 0)
        argv << "--open-files" << QByteArray::number(openFiles);
    if (openFiles > 0 && lentBack >= 0)
        argv << "--lent-back" << QByteArray::number(lentBack);
    argv << source << destination << names;
    ChildProcess job;
    CopyResult result;
    if (!job.start(argv) || !job.wait(waitMs))
        return result;
    result.ran = true;
    result.exitCode = job.exitCode;
    result.errors = job.errors;
    for (const QByteArray& line : job.output.split('\n')) {
        if (line.startsWith("copied="))
            result.copied = line.mid(7).toInt();
        else if (line.startsWith("problem="))
            result.problems << QString::fromUtf8(line.mid(8));
    }
    return result;
}

QString whyNotAsNobody()
{
    return whyCannotRunAsNobody(QStringLiteral("the copy"));
}

bool writeFileAt(int dirFd, const char* name, const QByteArray& content)
{
    const int fd = ::openat(dirFd, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, content.constData(), size_t(content.size())) == content.size();
    return fd >= 0 && ::close(fd) == 0 && written;
}

// A chain of `depth` folders "d" below the new folder `top`, each also
// holding a file and a read-only folder "r<level>" with a file in it (names
// that differ from level to level, so that the read-only folder comes first
// on some levels whatever the order of the listings). Made level by
// level through descriptors: paths from the root would take time quadratic
// in the depth.
bool makeChain(const QByteArray& top, int depth)
{
    if (::mkdir(top.constData(), 0755) != 0)
        return false;
    int at = ::open(top.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; at >= 0 && level < depth; ++level) {
        int readOnly = -1;
        const QByteArray r = "r" + QByteArray::number(level);
        const bool made = writeFileAt(at, "file", "level " + QByteArray::number(level))
            && ::mkdirat(at, r.constData(), 0755) == 0
            && (readOnly = ::openat(at, r.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0
            && writeFileAt(readOnly, "x", "x") && ::fchmod(readOnly, 0555) == 0 && ::mkdirat(at, "d", 0755) == 0;
        if (readOnly >= 0)
            ::close(readOnly);
        const int below = made ? ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(at);
        at = below;
    }
    if (at < 0)
        return false;
    ::close(at);
    return true;
}

} // namespace

void CopyAccountTest::deniedItemsAreReported_data()
{
    QTest::addColumn<QByteArray>("item"); // whose mode changes; owner and group stay root
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArrayList>("names"); // copied from R
    QTest::addColumn<QStringList>("problems");
    QTest::addColumn<QByteArrayList>("copied");

    // R holds a.txt, secret.txt, F/{f1, sub/g, empty/}, and G: twenty read-only
    // folders and, among them, one the user may not open.
    const QByteArrayList some{"a.txt", "secret.txt", "F"};
    QTest::newRow("none") << QByteArray() << 0 << some << QStringList{} << some;
    QTest::newRow("unreadable file") << QByteArray("R/secret.txt") << 0600 << some
                                     << QStringList{"secret.txt: NoPermission"} << QByteArrayList{"a.txt", "F"};
    QTest::newRow("unreadable folder named")
        << QByteArray("R/F") << 0700 << some << QStringList{"F: NoPermission"} << QByteArrayList{"a.txt", "secret.txt"};
    QTest::newRow("unreadable file in a folder named")
        << QByteArray("R/F/f1") << 0600 << some << QStringList{"F: NoPermission"}
        << QByteArrayList{"a.txt", "secret.txt"};
    QTest::newRow("unreadable folder in a folder named")
        << QByteArray("R/F/sub") << 0700 << some << QStringList{"F: NoPermission"}
        << QByteArrayList{"a.txt", "secret.txt"};
    // ".." cannot be looked up from it: the copy goes back up by the names from F.
    QTest::newRow("empty folder listable, not searchable, in a folder named")
        << QByteArray("R/F/empty") << 0444 << some << QStringList{} << some;
    QTest::newRow("read-only folders made, then an unreadable one")
        << QByteArray() << 0 << QByteArrayList{"G", "a.txt"} << QStringList{"G: NoPermission"}
        << QByteArrayList{"a.txt"};
    // The destination's refusal is told as the destination's, not the items'.
    const QStringList refused{"a.txt: NoPermission @destination", "secret.txt: NoPermission @destination",
                              "F: NoPermission @destination"};
    QTest::newRow("destination refuses writes")
        << QByteArray("out/dest") << 0755 << some << refused << QByteArrayList{};
    QTest::newRow("destination out of reach") << QByteArray("out") << 0700 << some << refused << QByteArrayList{};
}

void CopyAccountTest::deniedItemsAreReported()
{
    QFETCH(QByteArray, item);
    QFETCH(int, mode);
    QFETCH(QByteArrayList, names);
    QFETCH(QStringList, problems);
    QFETCH(QByteArrayList, copied);
    if (const QString why = whyNotAsNobody(); !why.isEmpty())
        QSKIP(qPrintable(why));

    collectrun::ScratchDir dir;
    QVERIFY(::chmod(dir.path().constData(), 0755) == 0); // the copy's user must reach the fixture
    const QByteArray src = dir / "R";
    const QByteArray dst = dir / "out/dest";
    for (const char* path : {"a.txt", "secret.txt", "F/f1", "F/sub/g", "G/closed/c"})
        QVERIFY(collectrun::writeRawFile(src + '/' + path, QByteArray("from ") + path));
    for (int i = 0; i < 20; ++i) {
        const QByteArray folder = src + "/G/r" + QByteArray::number(i);
        QVERIFY(collectrun::writeRawFile(folder + "/x", "x") && ::chmod(folder.constData(), 0555) == 0);
    }
    QVERIFY(::chmod((src + "/G/closed").constData(), 0700) == 0 && ::mkdir((src + "/F/empty").constData(), 0755) == 0);
    QVERIFY(::mkdir((dir / "out").constData(), 0755) == 0 && ::mkdir(dst.constData(), 0755) == 0);
    if (item != "out/dest")
        QVERIFY(::chown(dst.constData(), nobody, nobody) == 0);
    if (!item.isEmpty())
        QVERIFY(::chmod((dir / item).constData(), mode_t(mode)) == 0);

    const CopyResult copy = runCopy(true, 0, src, dst, names);

    QVERIFY(copy.ran);
    QCOMPARE(copy.errors, QByteArray());
    QCOMPARE(copy.exitCode, 0);
    QCOMPARE(copy.problems, problems);
    QCOMPARE(copy.copied, copied.size());
    for (const QByteArray& name : copied)
        QCOMPARE(snapshot(dst + '/' + name), snapshot(src + '/' + name));
    std::sort(copied.begin(), copied.end());
    ::chmod((dir / "out").constData(), 0755);
    QCOMPARE(collectrun::rawEntries(dst), copied); // nothing partial, no temporary
}

void CopyAccountTest::deepFolderWithFewDescriptors_data()
{
    QTest::addColumn<bool>("asNobody");
    QTest::addColumn<bool>("closedAtTheBottom"); // the deepest folder holds one the user may not open
    QTest::newRow("copied whole") << false << false;
    QTest::newRow("failing at the bottom, as nobody") << true << true;
}

// 300 levels, each holding a file and a read-only folder, with descriptors
// for a few levels only: the copy is whole, or when it fails at the bottom
// nothing of it stays.
void CopyAccountTest::deepFolderWithFewDescriptors()
{
    QFETCH(bool, asNobody);
    QFETCH(bool, closedAtTheBottom);
    if (const QString why = whyNotAsNobody(); asNobody && !why.isEmpty())
        QSKIP(qPrintable(why));
    constexpr int depth = 300;

    collectrun::ScratchDir dir;
    QVERIFY(::chmod(dir.path().constData(), 0755) == 0);
    const QByteArray src = dir / "R";
    const QByteArray dst = dir / "dest";
    QVERIFY(::mkdir(src.constData(), 0755) == 0 && makeChain(src + "/F", depth));
    if (closedAtTheBottom) {
        const QByteArray bottom = src + "/F" + QByteArray("/d").repeated(depth);
        QVERIFY(collectrun::writeRawFile(bottom + "/closed/c", "c")
                && ::chmod((bottom + "/closed").constData(), 0700) == 0);
    }
    QVERIFY(::mkdir(dst.constData(), 0755) == 0 && ::chown(dst.constData(), nobody, nobody) == 0);

    const CopyResult copy = runCopy(asNobody, copyDescriptors, src, dst, {"F"});

    QVERIFY(copy.ran);
    QCOMPARE(copy.errors, QByteArray());
    QCOMPARE(copy.exitCode, 0);
    if (closedAtTheBottom) {
        QCOMPARE(copy.problems, QStringList{"F: NoPermission"});
        QCOMPARE(collectrun::rawEntries(dst), QByteArrayList{}); // no temporary left at any depth
    } else {
        QCOMPARE(copy.problems, QStringList{});
        QCOMPARE(copy.copied, 1);
        QCOMPARE(snapshot(dst + "/F"), snapshot(src + "/F"));
        QCOMPARE(collectrun::rawEntries(dst), QByteArrayList{"F"});
    }
}

void CopyAccountTest::folderHoldingTheDestinationWithFewDescriptors_data()
{
    QTest::addColumn<int>("free"); // the rest held elsewhere and given back one by one
    for (int free : {1, 2, 3, 4})
        QTest::addRow("%d free", free) << free;
}

// S, named in the list, holds the destination: it is never copied, however
// short of descriptors the copier is when it finds that out, and the account
// says why. Were it copied,
// the copy would copy itself until the disk is full.
void CopyAccountTest::folderHoldingTheDestinationWithFewDescriptors()
{
    QFETCH(int, free);

    collectrun::ScratchDir dir;
    const QByteArray src = dir / "R";
    const QByteArray dst = src + "/S/out";
    for (const char* path : {"a.txt", "S/a.txt", "S/T/c.txt"})
        QVERIFY(collectrun::writeRawFile(src + '/' + path, QByteArray("from ") + path));
    QVERIFY(::mkdir(dst.constData(), 0755) == 0);

    const CopyResult copy = runCopy(false, 64, src, dst, {"S", "a.txt"}, free, 10'000);

    QVERIFY(copy.ran);
    QCOMPARE(copy.errors, QByteArray());
    QCOMPARE(copy.exitCode, 0);
    QCOMPARE(copy.problems, QStringList{"S: HoldsDestination"}); // told, not passed over in silence
    QCOMPARE(copy.copied, 1);
    QCOMPARE(collectrun::rawEntries(dst), QByteArrayList{"a.txt"});
    QCOMPARE(snapshot(dst + "/a.txt"), snapshot(src + "/a.txt"));
}

QTEST_GUILESS_MAIN(CopyAccountTest)
#include "tst_copy_account.moc"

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

// Items the job's user may not read or write. The job runs as "nobody"
// (root reads everything), on a tree owned by root.
class PermissionsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void deniedItemsAreSkippedQuietly_data();
    void deniedItemsAreSkippedQuietly();
    void foldersOfOtherUsersAreAllSearched_data();
    void foldersOfOtherUsersAreAllSearched();

private:
    QTemporaryDir stage_;
    QByteArray job_; // collect_job as staged for the job's user
};

namespace {

struct JobResult {
    int exitCode = -1;
    QByteArray errors;
    QMap<QByteArray, QByteArray> fields; // status, folders, copied
};

JobResult runJob(const QByteArrayList& argv)
{
    ChildProcess job;
    JobResult result;
    if (!job.start(argv) || !job.wait(120'000))
        return result;
    result.exitCode = job.exitCode;
    result.errors = job.errors;
    for (const QByteArray& line : job.output.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            result.fields.insert(line.left(eq), line.mid(eq + 1));
    }
    return result;
}

JobResult runAsNobody(const QByteArray& program, const QByteArrayList& args)
{
    return runJob(commandAsNobody(program) + args);
}

} // namespace

// The staged program goes into a folder of its own in the temporary folder,
// where the fixtures are made too.
void PermissionsTest::initTestCase()
{
    if (const QString why = whyCannotRunAsNobody(QStringLiteral("the job")); !why.isEmpty())
        QSKIP(qPrintable(why));

    QVERIFY(stage_.isValid());
    QVERIFY(::chmod(QFile::encodeName(stage_.path()).constData(), 0755) == 0);
    job_ = stageFile(QStringLiteral(COLLECT_JOB), stage_.path());
    QVERIFY(!job_.isEmpty());
    QVERIFY(stageSanitizerSuppressions(stage_.path()));

    // A job on an empty folder next to the staged program searches that one
    // folder; run as the job's user, only when it can reach the temporary folder.
    const QByteArray probe = QFile::encodeName(stage_.path()) + "/probe";
    QVERIFY(::mkdir(probe.constData(), 0755) == 0);
    QVERIFY(::chown(probe.constData(), nobody, nobody) == 0); // reached, whoever owns the folders above
    const QByteArrayList probeArgs{probe, QFile::encodeName(stage_.path()), "x"};
    const JobResult asRoot = runJob(QByteArrayList{job_} + probeArgs);
    QCOMPARE(asRoot.exitCode, 0);
    QCOMPARE(asRoot.fields.value("folders"), QByteArray("1"));
    const JobResult job = runAsNobody(job_, probeArgs);
    if (job.exitCode != 0 || job.fields.value("folders") != "1")
        QSKIP(qPrintable(QStringLiteral("the job's user (nobody) cannot reach the temporary folder %1: a job on an "
                                        "empty folder there ended with %2 after searching %3 folders (%4)")
                             .arg(QDir::tempPath())
                             .arg(job.exitCode)
                             .arg(QString::fromUtf8(job.fields.value("folders", "no")))
                             .arg(QString::fromLocal8Bit(job.errors.trimmed()))));
}

void PermissionsTest::deniedItemsAreSkippedQuietly_data()
{
    QTest::addColumn<QByteArray>("item"); // the item whose mode is changed
    QTest::addColumn<int>("mode");        // its new mode; owner and group stay root
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArrayList>("copied"); // source paths, in the source tree R
    QTest::addColumn<int>("folders");           // folders searched

    const QString all = QStringLiteral("a.txt,b.txt,c.txt,d.txt,secret.txt,F");
    // R holds a.txt, secret.txt, closed/{b.txt, inner/c.txt}, later/{b.txt, c.txt}, F/{f1, f2, sub/g}, z/d.txt.
    QTest::newRow("unreadable folder") << QByteArray("R/closed") << 0700 << all
                                       << QByteArrayList{"a.txt",       "secret.txt", "later/b.txt",
                                                         "later/c.txt", "F",          "z/d.txt"}
                                       << 5;
    QTest::newRow("folder listable, not searchable")
        << QByteArray("R/closed") << 0744 << all
        << QByteArrayList{"a.txt", "secret.txt", "later/b.txt", "later/c.txt", "F", "z/d.txt"} << 6;
    QTest::newRow("folder searchable, not listable")
        << QByteArray("R/closed") << 0711 << all
        << QByteArrayList{"a.txt", "secret.txt", "later/b.txt", "later/c.txt", "F", "z/d.txt"} << 5;
    QTest::newRow("unreadable file") << QByteArray("R/secret.txt") << 0600 << all
                                     << QByteArrayList{"a.txt", "closed/b.txt", "closed/inner/c.txt", "F", "z/d.txt"}
                                     << 7;
    QTest::newRow("unreadable file in a listed folder")
        << QByteArray("R/F/f2") << 0600 << all
        << QByteArrayList{"a.txt", "secret.txt", "closed/b.txt", "closed/inner/c.txt", "z/d.txt"} << 7;
    QTest::newRow("unreadable folder in a listed folder")
        << QByteArray("R/F/sub") << 0700 << all
        << QByteArrayList{"a.txt", "secret.txt", "closed/b.txt", "closed/inner/c.txt", "z/d.txt"} << 6;
    QTest::newRow("destination refuses writes") << QByteArray("out/dest") << 0755 << all << QByteArrayList{} << 7;
    QTest::newRow("destination out of reach") << QByteArray("out") << 0700 << all << QByteArrayList{} << 7;
    QTest::newRow("unreadable source") << QByteArray("R") << 0700 << all << QByteArrayList{} << 0;
}

void PermissionsTest::deniedItemsAreSkippedQuietly()
{
    QFETCH(QByteArray, item);
    QFETCH(int, mode);
    QFETCH(QString, typed);
    QFETCH(QByteArrayList, copied);
    QFETCH(int, folders);

    collectrun::ScratchDir dir;
    QVERIFY(::chmod(dir.path().constData(), 0755) == 0); // the job's user must reach the fixture
    const QByteArray src = dir / "R";
    const QByteArray dst = dir / "out/dest";
    for (const char* path : {"a.txt", "secret.txt", "closed/b.txt", "closed/inner/c.txt", "later/b.txt", "later/c.txt",
                             "F/f1", "F/f2", "F/sub/g", "z/d.txt"})
        QVERIFY(collectrun::writeRawFile(src + '/' + path, QByteArray("from ") + path));
    QVERIFY(::mkdir((dir / "out").constData(), 0755) == 0 && ::mkdir(dst.constData(), 0755) == 0);
    if (item != "out/dest")
        QVERIFY(::chown(dst.constData(), nobody, nobody) == 0);
    QVERIFY(::chmod((dir / item).constData(), mode_t(mode)) == 0);
    const QMap<QByteArray, QByteArray> before = snapshot(src);

    const JobResult job = runAsNobody(job_, {src, dst, typed.toUtf8()});

    QCOMPARE(job.exitCode, 0);
    QCOMPARE(job.errors, QByteArray()); // nothing reported
    QCOMPARE(QString::fromUtf8(job.fields.value("status")), CollectText::finished);
    QCOMPARE(job.fields.value("folders").toInt(), folders);
    QByteArrayList expected;
    for (const QByteArray& path : copied) {
        const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
        QCOMPARE(snapshot(dst + '/' + name), snapshot(src + '/' + path));
        expected.append(name);
    }
    std::sort(expected.begin(), expected.end());
    QCOMPARE(collectrun::rawEntries(dst), expected); // nothing partial, no temporary
    QCOMPARE(job.fields.value("copied").toInt(), copied.size());
    QCOMPARE(snapshot(src), before);
}

// Folders are read without touching their access times where the job's user
// may ask for that, its own; a folder of another user's refuses it, and it
// and the rest of the tree are still read.
void PermissionsTest::foldersOfOtherUsersAreAllSearched_data()
{
    QTest::addColumn<QByteArrayList>("own"); // the folders that are the job user's; the rest are root's
    QTest::addColumn<bool>("timesKept");     // whether every folder's access time stays as it was

    // R holds a.txt, P/{b.txt, Q/c.txt}, S/d.txt.
    QTest::newRow("every folder the job user's") << QByteArrayList{"R", "R/P", "R/P/Q", "R/S"} << true;
    QTest::newRow("no folder the job user's") << QByteArrayList{} << false;
    QTest::newRow("another user's folder inside") << QByteArrayList{"R", "R/P/Q", "R/S"} << false;
    QTest::newRow("the job user's folders inside another's") << QByteArrayList{"R/P", "R/P/Q"} << false;
}

void PermissionsTest::foldersOfOtherUsersAreAllSearched()
{
    QFETCH(QByteArrayList, own);
    QFETCH(bool, timesKept);

    collectrun::ScratchDir dir;
    QVERIFY(::chmod(dir.path().constData(), 0755) == 0);
    const QByteArray src = dir / "R";
    const QByteArray dst = dir / "dest";
    const QByteArrayList files{"a.txt", "P/b.txt", "P/Q/c.txt", "S/d.txt"};
    for (const QByteArray& path : files)
        QVERIFY(collectrun::writeRawFile(src + '/' + path, "from " + path));
    QVERIFY(::mkdir(dst.constData(), 0755) == 0 && ::chown(dst.constData(), nobody, nobody) == 0);
    const QByteArrayList folders{"R", "R/P", "R/P/Q", "R/S"};
    const timespec daysAgo[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
    for (const QByteArray& folder : folders) {
        if (own.contains(folder))
            QVERIFY(::chown((dir / folder).constData(), nobody, nobody) == 0);
        QVERIFY(::utimensat(AT_FDCWD, (dir / folder).constData(), daysAgo, 0) == 0);
    }

    const JobResult job = runAsNobody(job_, {src, dst, "a.txt,b.txt,c.txt,d.txt"});

    QCOMPARE(job.exitCode, 0);
    QCOMPARE(job.errors, QByteArray());
    QCOMPARE(QString::fromUtf8(job.fields.value("status")), CollectText::finished);
    QCOMPARE(job.fields.value("folders").toInt(), 4);
    QCOMPARE(job.fields.value("copied").toInt(), files.size());
    for (const QByteArray& path : files)
        QCOMPARE(collectrun::readRawFile(dst + '/' + path.mid(path.lastIndexOf('/') + 1)), "from " + path);
    if (timesKept) {
        for (const QByteArray& folder : folders) {
            struct stat st {};
            QVERIFY(::stat((dir / folder).constData(), &st) == 0);
            QCOMPARE(st.st_atim.tv_sec, daysAgo[0].tv_sec);
        }
    }
}

QTEST_GUILESS_MAIN(PermissionsTest)
#include "tst_permissions.moc"

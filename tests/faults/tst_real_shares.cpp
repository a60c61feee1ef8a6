#include "account_text.h"
#include "collect_run.h"
#include "corect.h"
#include "fs/copy/copier.h"
#include "fs/walk/tree_walk.h"
#include "job_report.h"
#include "real_share.h"
#include "recording_observer.h"
#include "spelled_names.h"

#include <algorithm>
#include <QElapsedTimer>
#include <QtTest>

#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Files = QMap<QByteArray, QByteArray>;
Q_DECLARE_METATYPE(orvanta::fs::TreeWalk::Staging)

// The shares people mount, each served by a private server on this machine:
// sshfs (sshd's sftp) and Samba through smbnetfs (libsmbclient over FUSE),
// made by bench/real_shares.py. Skipped where FUSE, the packages or the
// servers cannot be used here.
class RealSharesTest : public QObject {
    Q_OBJECT

private slots:
    void collectsIntoAShareAsIntoALocalFolder_data();
    void collectsIntoAShareAsIntoALocalFolder();
    void manyJobsLeaveNothingHiddenOnTheShare_data();
    void manyJobsLeaveNothingHiddenOnTheShare();
    void fileChangedMidCopyIsNeverPublishedTorn_data();
    void fileChangedMidCopyIsNeverPublishedTorn();
    void jobEndsWhenTheShareGoesAway_data();
    void jobEndsWhenTheShareGoesAway();
};

namespace {

void addClientRows()
{
    QTest::addColumn<QByteArray>("client");
    QTest::newRow("sshfs") << QByteArray("sshfs");
    QTest::newRow("smb") << QByteArray("smb");
}

// Each item below `folder` (itself left out) with its inode number and the
// time it was last changed: what a run that overwrites nothing leaves alone.
QMap<QByteArray, QByteArray> identities(const QByteArray& folder)
{
    QMap<QByteArray, QByteArray> ids;
    const QMap<QByteArray, QByteArray> items = collectrun::snapshot(folder);
    for (auto it = items.begin(); it != items.end(); ++it) {
        struct stat st {};
        if (!it.key().isEmpty() && ::lstat((folder + '/' + it.key()).constData(), &st) == 0)
            ids.insert(it.key(),
                       QByteArray::number(qulonglong(st.st_ino)) + '@'
                           + QByteArray::number(qlonglong(st.st_ctim.tv_sec)) + '.'
                           + QByteArray::number(qlonglong(st.st_ctim.tv_nsec)));
    }
    return ids;
}

// The hidden items of the program below `folder`.
QByteArrayList hiddenTemporaries(const QByteArray& folder)
{
    QByteArrayList hidden;
    for (const QByteArray& path : collectrun::snapshot(folder).keys())
        if (path.startsWith(".orvanta-") || path.contains("/.orvanta-"))
            hidden << path;
    return hidden;
}

// `size` bytes no two MiB of which are alike.
QByteArray patterned(qsizetype size)
{
    QByteArray data(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 7919) >> 5);
    return data;
}

// A descriptor of this process open on a file below `folder` that holds at
// least `size` bytes (a copy under way), or -1.
int copyUnderWay(const QByteArray& folder, off_t size)
{
    QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        const QByteArray link = QFile::encodeName(fds.filePath(fd));
        char target[4096];
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        struct stat st {};
        if (n > 0 && QByteArray(target, n).startsWith(folder + '/') && ::stat(link.constData(), &st) == 0
            && S_ISREG(st.st_mode) && st.st_size >= size)
            return fd.toInt();
    }
    return -1;
}

// A source of `folders` folders of four files each ("f<i>/a.txt" ... and
// "f<i>/data-<i>.bin" of `fileSize` bytes), the names that find them: "a.txt"
// in every folder, each data file once, and one name found nowhere.
QString makeSpreadTree(const QByteArray& root, int folders, qsizetype fileSize)
{
    const QByteArray data = patterned(fileSize);
    QStringList names{QStringLiteral("a.txt"), QStringLiteral("nowhere.txt")};
    for (int i = 0; i < folders; ++i) {
        const QByteArray folder = root + "/f" + QByteArray::number(i);
        const QByteArray bin = "data-" + QByteArray::number(i) + ".bin";
        if (!spelled::writeFile(folder + "/a.txt", folder) || !spelled::writeFile(folder + "/b.txt", "b")
            || !spelled::writeFile(folder + "/c.txt", "c") || !spelled::writeFile(folder + '/' + bin, data))
            return {};
        names << QString::fromLatin1(bin);
    }
    return names.join('\n');
}

} // namespace

void RealSharesTest::collectsIntoAShareAsIntoALocalFolder_data()
{
    addClientRows();
}

// Collected onto a real share, the copies are those of a run into a local
// folder: files found once and repeated, a listed folder whole, a name the
// destination held left as it was, nothing hidden left behind. A second run
// finds every name there and changes nothing.
void RealSharesTest::collectsIntoAShareAsIntoALocalFolder()
{
    QFETCH(QByteArray, client);
    collectrun::ScratchDir dir;
    const QByteArray src = dir / "src";
    const QByteArray local = dir / "local";
    const QByteArray served = dir / "served";
    for (const char* path : {"a/one.txt", "b/one.txt", "b/two.bin", "c/kept.txt", "c/docs/x.txt", "c/docs/sub/y.txt",
                             "d/e/f/deep.txt", "d/日本語.txt"})
        QVERIFY(spelled::writeFile(src + '/' + path, path));
    QVERIFY(spelled::writeFile(src + "/b/two.bin", patterned(3 << 20)));
    for (const QByteArray& dest : {local, served})
        QVERIFY(spelled::writeFile(dest + "/kept.txt", "the user's"));
    const QString typed = QStringLiteral("one.txt\ntwo.bin\nkept.txt\ndocs\ndeep.txt\n日本語.txt\nnowhere.txt");
    const collectrun::Outcome reference = collectrun::run(QFile::decodeName(src), QFile::decodeName(local), typed);
    QVERIFY(reference.ended && reference.account);

    RealShare share(client, served, 2);
    if (!share.skip().isEmpty())
        QSKIP(qPrintable(share.skip()));
    const QMap<QByteArray, QByteArray> expected = collectrun::snapshot(local);
    for (int round = 0; round < 2; ++round) {
        const QMap<QByteArray, QByteArray> before = identities(served);
        const collectrun::Outcome outcome
            = collectrun::run(QFile::decodeName(src), QFile::decodeName(share.path()), typed);
        QVERIFY(outcome.ended && outcome.account);
        const orvanta::fs::Account& account = *outcome.account;
        QCOMPARE(problemsOf(account), problemsOf(*reference.account));
        QCOMPARE(account.copied, round == 0 ? reference.account->copied : 0);
        QCOMPARE(account.alreadyThere, round == 0 ? reference.account->alreadyThere : 6);
        QCOMPARE(collectrun::snapshot(served), expected);
        QCOMPARE(hiddenTemporaries(served), QByteArrayList{});
        if (round == 1)
            QCOMPARE(identities(served), before); // nothing overwritten, not even with the same bytes
    }
}

void RealSharesTest::manyJobsLeaveNothingHiddenOnTheShare_data()
{
    addClientRows();
}

// Job after job onto a share, each asking the destination what it offers and
// publishing a few copies: nothing is left there but the copies, neither a
// temporary of the program's nor a name the share's client hides a removed
// file under (".fuse_hidden…").
void RealSharesTest::manyJobsLeaveNothingHiddenOnTheShare()
{
    QFETCH(QByteArray, client);
    constexpr int jobs = 12;
    collectrun::ScratchDir dir;
    const QByteArray src = dir / "src";
    const QByteArray served = dir / "served";
    QVERIFY(::mkdir(served.constData(), 0755) == 0);
    QByteArrayList names;
    for (int job = 0; job < jobs; ++job)
        for (int file = 0; file < 3; ++file) {
            const QByteArray name = "job" + QByteArray::number(job) + "-" + QByteArray::number(file) + ".txt";
            QVERIFY(spelled::writeFile(src + "/sub/" + name, name));
            names << name;
        }
    RealShare share(client, served, 2);
    if (!share.skip().isEmpty())
        QSKIP(qPrintable(share.skip()));
    for (int job = 0; job < jobs; ++job) {
        const QString typed = QString::fromLatin1(names.mid(job * 3, 3).join('\n'));
        const collectrun::Outcome outcome
            = collectrun::run(QFile::decodeName(src), QFile::decodeName(share.path()), typed);
        QVERIFY(outcome.ended && outcome.account);
        QCOMPARE(outcome.account->copied, std::uint64_t{3});
    }
    QByteArrayList left = collectrun::rawEntries(served);
    std::sort(left.begin(), left.end());
    std::sort(names.begin(), names.end());
    // Known: through smbnetfs, a hidden folder that copies were made ahead
    // in is sometimes left, empty, when the removal of its last temporary
    // had not gone through yet as the folder was removed.
    const bool emptyStagingFolderLeft
        = client == "smb" && left.size() == names.size() + 1
        && std::all_of(left.begin(), left.end(), [&](const QByteArray& name) {
               return names.contains(name)
                   || (name.startsWith(".orvanta-") && collectrun::rawEntries(served + '/' + name).isEmpty());
           });
    if (emptyStagingFolderLeft)
        QEXPECT_FAIL("", "an empty hidden folder of copies made ahead left through smbnetfs", Abort);
    QCOMPARE(left, names);
}

void RealSharesTest::fileChangedMidCopyIsNeverPublishedTorn_data()
{
    QTest::addColumn<QByteArray>("client");
    QTest::addColumn<orvanta::fs::TreeWalk::Staging>("staging");
    for (const char* client : {"sshfs", "smb"}) {
        QTest::addRow("%s, copied by the copier", client)
            << QByteArray(client) << orvanta::fs::TreeWalk::Staging::Never;
        QTest::addRow("%s, staged ahead", client) << QByteArray(client) << orvanta::fs::TreeWalk::Staging::Always;
    }
}

// Both clients keep attributes they have seen; a file written on the server
// while it is copied from the share must still be found changed. Its copy
// is not published, or, copied again once it stood still, it is the new file
// whole. The file was last written long before, so that even a client that
// gives whole seconds (sftp) shows the change.
void RealSharesTest::fileChangedMidCopyIsNeverPublishedTorn()
{
    QFETCH(QByteArray, client);
    QFETCH(orvanta::fs::TreeWalk::Staging, staging);
    collectrun::ScratchDir dir;
    const QByteArray served = dir / "served";
    const QByteArray dst = dir / "dest";
    QVERIFY(::mkdir(dst.constData(), 0755) == 0);
    constexpr qsizetype size = 64 << 20;
    const QByteArray before = patterned(size);
    const QByteArray file = served + "/a/big.bin";
    QVERIFY(spelled::writeFile(file, before));
    const struct timespec longAgo[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    QVERIFY(::utimensat(AT_FDCWD, file.constData(), longAgo, 0) == 0);

    RealShare share(client, served, client == "smb" ? 5 : 20);
    if (!share.skip().isEmpty())
        QSKIP(qPrintable(share.skip()));
    struct stat seen {}; // the client keeps what it was told
    QVERIFY(::stat((share.path() + "/a/big.bin").constData(), &seen) == 0 && seen.st_size == size);

    RecordingObserver observer(spelled::strings({"big.bin"}), dst.toStdString());
    orvanta::fs::Copier copier;
    orvanta::fs::TreeWalk walk(observer, copier, 2, staging);
    std::thread job([&] {
        walk.run(share.path().toStdString());
        copier.finish();
    });
    auto joinJob = qScopeGuard([&] { job.join(); });
    QTRY_VERIFY_WITH_TIMEOUT(copyUnderWay(dst, 1 << 20) >= 0, 60'000);
    // On the server, behind the copy and ahead of it: a torn copy matches neither version.
    QByteArray after = before;
    const QByteArray changed(1 << 20, 'X');
    const int fd = ::open(file.constData(), O_WRONLY);
    QVERIFY(fd >= 0);
    for (qsizetype at : {qsizetype(0), size - (2 << 20)}) {
        after.replace(at, changed.size(), changed);
        QCOMPARE(::pwrite(fd, changed.constData(), changed.size(), at), ssize_t(changed.size()));
    }
    ::close(fd);
    joinJob.dismiss();
    job.join();

    const QByteArray copy = dst + "/big.bin";
    const bool published = QFileInfo::exists(QFile::decodeName(copy));
    if (published) {
        const QByteArray copied = spelled::readFile(copy);
        QVERIFY2(copied != before, "the file as it was before the change was published as copied");
        // Through smbd, a file written on the server's own disk while a client
        // has it open keeps the times and size the client was told, even
        // asked with AT_STATX_FORCE_SYNC: no check of the client can see it.
        if (client == "smb" && copied != after)
            QEXPECT_FAIL("", "smbd shows the client no change made behind its back", Abort);
        QVERIFY2(copied == after, "a copy matching neither version was published");
        QVERIFY(staging == orvanta::fs::TreeWalk::Staging::Always); // the copier copied it again, whole
    } else {
        QCOMPARE(problemsOf(copier.account()), QStringList{"a/big.bin: Changed"});
    }
    QCOMPARE(spelled::files(dst).size(), published ? 1 : 0); // nothing hidden
}

namespace {

// How a share goes away in the middle of a job.
enum class Loss { ServerKilled, Unmounted };
// Which side of the job it is.
enum class Role { Source, Destination };

struct JobEnd {
    bool wentAwayMidJob = false; // the share went while the job was still going
    bool ended = false;          // and the job ended afterwards
    std::optional<orvanta::fs::Account> account;
    QByteArrayList inMountPoint; // what the folder the share was mounted on held at the end
};

// Runs a collection as the window does, makes the share go once `midway()`
// holds, and waits for the job to end. Then the share is taken away entirely
// (its client stopped: every request answered with an error), so that a
// request still out returns and no test waits for ever.
JobEnd collectLosingTheShare(const QByteArray& src, const QByteArray& dst, const QString& typed, RealShare& share,
                             Loss loss, const std::function<bool(const JobState&)>& midway)
{
    JobEnd end;
    JobState job;
    job.setFolder(0, QFile::decodeName(src));
    job.setFolder(1, QFile::decodeName(dst));
    corect worker(job);
    if (!prepareCollect(job, typed).isEmpty())
        return end;
    worker.request();
    QDeadlineTimer deadline(120'000);
    while (!midway(job) && !worker.isFinished() && !deadline.hasExpired())
        QThread::msleep(5);
    end.wentAwayMidJob = !worker.isFinished();
    QElapsedTimer sinceLoss;
    sinceLoss.start();
    if (!(loss == Loss::ServerKilled ? share.killServer() : share.unmount()))
        qWarning("the share could not be made to go away");
    // Only a guard against a job that never ends: how soon it ends is the
    // engine's figure, which a loaded machine (or a sanitizer) stretches.
    end.ended = worker.wait(QDeadlineTimer(180'000));
    qInfo("the job ended %lld ms after the share went away", sinceLoss.elapsed());
    end.account = job.takeAccount();
    end.inMountPoint = collectrun::rawEntries(share.mountPoint());
    // The job ends without a request that has not returned; through smbnetfs
    // one may not return until the client goes, and the worker waits for it.
    share.close();
    worker.abandon();
    return end;
}

} // namespace

Q_DECLARE_METATYPE(Loss)
Q_DECLARE_METATYPE(Role)

void RealSharesTest::jobEndsWhenTheShareGoesAway_data()
{
    QTest::addColumn<QByteArray>("client");
    QTest::addColumn<Role>("role");
    QTest::addColumn<Loss>("loss");
    for (const char* client : {"sshfs", "smb"}) {
        QTest::addRow("%s source, server killed", client) << QByteArray(client) << Role::Source << Loss::ServerKilled;
        QTest::addRow("%s source, unmounted", client) << QByteArray(client) << Role::Source << Loss::Unmounted;
        QTest::addRow("%s destination, server killed", client)
            << QByteArray(client) << Role::Destination << Loss::ServerKilled;
        QTest::addRow("%s destination, unmounted", client)
            << QByteArray(client) << Role::Destination << Loss::Unmounted;
    }
}

// A share whose server dies, or that is unmounted, in the middle of a job:
// the job ends, and its account says once, at the top, that the share went
// away. Nothing is written into the folder the share was mounted on.
void RealSharesTest::jobEndsWhenTheShareGoesAway()
{
    QFETCH(QByteArray, client);
    QFETCH(Role, role);
    QFETCH(Loss, loss);
    collectrun::ScratchDir dir;
    const QByteArray tree = dir / "tree";
    const QByteArray other = dir / "other"; // the side of the job that stays
    QVERIFY(::mkdir(other.constData(), 0755) == 0);
    const bool fromShare = role == Role::Source;
    const int folders = fromShare ? 300 : 60;
    const QString typed = makeSpreadTree(tree, folders, fromShare ? 4096 : 256 << 10);
    QVERIFY(!typed.isEmpty());

    RealShare share(client, fromShare ? tree : other, client == "smb" ? 2 : 10);
    if (!share.skip().isEmpty())
        QSKIP(qPrintable(share.skip()));
    const QByteArray src = fromShare ? share.path() : tree;
    const QByteArray dst = fromShare ? other : share.path();
    QSet<QString> searched; // the folders the status has named
    const JobEnd end = collectLosingTheShare(src, dst, typed, share, loss, [&](const JobState& job) {
        if (!fromShare)
            return collectrun::rawEntries(other).size() >= 5; // copies the server holds
        searched.insert(job.progress().text);
        return searched.size() >= 30;
    });
    QVERIFY2(end.wentAwayMidJob, "the job ended before the share went away");
    QVERIFY2(end.ended, "the job went on after the share went away");
    QVERIFY(end.account);
    // The walk of a source stops where the share went, even one unmounted
    // lazily that still answers through the folders held open: it does not
    // copy the rest of the tree (a.txt and one file a folder). Through
    // smbnetfs, which sends one request at a time, the rest of the walk takes
    // seconds; through sshfs the workers may have read and staged all of it
    // before the walk next looks at the mounts.
    if (fromShare && client == "smb")
        QVERIFY2(end.account->copied < std::uint64_t(folders) + 1, "the walk went on after the share went away");
    // Once unmounted (sshfs leaves when its server dies), the client's folder
    // is an ordinary one again. Where it was the destination itself, the
    // copies left must not go into it.
    if (loss == Loss::Unmounted || client == "sshfs")
        QVERIFY2(end.inMountPoint.isEmpty(), end.inMountPoint.mid(0, 5).join(", ").constData());

    const std::optional<JobReport::Text> report = JobReport::describe(*end.account);
    QVERIFY(report);
    const QString told = fromShare ? QStringLiteral("収集もとフォルダに届かなくなりました")
                                   : QStringLiteral("収集先フォルダに書き込めなくなりました");
    QVERIFY2(report->text.section('\n', 0, 0).contains(told), qPrintable(report->text.left(300)));
    QCOMPARE(report->text.count(told), 1);
}

QTEST_GUILESS_MAIN(RealSharesTest)
#include "tst_real_shares.moc"

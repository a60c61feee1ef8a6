#include "account_text.h"
#include "fs/copy/copier.h"
#include "fixture_tree.h"
#include "fs/copy/folder_trail.h"
#include "fs/copy/leftovers.h"
#include "fs/copy/staging.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using fixture::bytes;
using orvanta::fs::EntryType;

namespace {

// Uses lstat, so a link is reported as a link whatever it points to, and the copier has to find
// out for itself where it leads. A name that cannot be examined gives Unknown, which is what the
// tests for absent names pass on.
EntryType listedType(const QString& path)
{
    struct stat st {};
    if (::lstat(bytes(path).c_str(), &st) != 0)
        return EntryType::Unknown;
    if (S_ISREG(st.st_mode))
        return EntryType::Regular;
    if (S_ISDIR(st.st_mode))
        return EntryType::Directory;
    if (S_ISLNK(st.st_mode))
        return EntryType::Symlink;
    return EntryType::Other;
}

// Declared ahead of its definition because inodesBelow() calls it first.
struct stat statOf(const QString& path);

// Every flush made through the calls given to the copier, in order: 'v' for
// a whole volume, 'i' for one item, with the inode flushed.
std::vector<std::pair<char, ino_t>> flushes;

// Notes the flush before making it, so the list holds the order of the attempts. The inode is
// taken from the descriptor because a staged copy may have no name to look up; a rename keeps the
// inode, so it can later be matched against the published files.
int recordFlush(char kind, int fd, int (*flush)(int))
{
    struct stat st {};
    ::fstat(fd, &st);
    flushes.emplace_back(kind, st.st_ino);
    return flush(fd);
}

// For a volume flush the inode noted is merely that of the descriptor used to reach the volume;
// the tests count these entries and ignore the inode.
int recordVolumeFlush(int fd)
{
    return recordFlush('v', fd, ::syncfs);
}

int recordItemFlush(int fd)
{
    return recordFlush('i', fd, ::fsync);
}

// Stands in for either flush and fails as a broken disk would. The EIO set here is what the
// account is expected to show as Unreadable.
int failFlush(int)
{
    errno = EIO;
    return -1;
}

// The inodes of `path` and of everything below it but links.
QSet<ino_t> inodesBelow(const QString& path)
{
    QSet<ino_t> inodes{statOf(path).st_ino};
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const struct stat st = statOf(it.next());
        if (!S_ISLNK(st.st_mode))
            inodes.insert(st.st_ino);
    }
    return inodes;
}

struct stat statOf(const QString& path)
{
    struct stat st {};
    ::lstat(bytes(path).c_str(), &st);
    return st;
}

// Stretches of data, [offset, offset + length), the rest of a file being holes.
using DataStretches = QList<std::pair<qint64, qint64>>;

// A file of `size` bytes holding data where `data` says, holes elsewhere.
// The bytes tell their offset apart, so that data moved elsewhere shows.
bool writeSparseFile(const QString& path, qint64 size, const DataStretches& data)
{
    // O_EXCL refuses a file that already exists, whose old blocks would spoil the planned holes.
    const int fd = ::open(bytes(path).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // Sets the full size first, so a file that ends in a hole, or is nothing but a hole, still has
    // its length.
    bool ok = ::ftruncate(fd, size) == 0;
    for (const auto& [offset, length] : data) {
        QByteArray content(length, Qt::Uninitialized);
        // Values run from 1 to 251, so data is never mistaken for the zeros read from a hole. As
        // 251 does not divide a power of two, data shifted by a block differs: offset 0 gives 1,
        // offset 4096 gives 1 + 80 = 81.
        for (qint64 i = 0; i < length; ++i)
            content[i] = char(1 + (offset + i) % 251);
        ok = ok && ::pwrite(fd, content.constData(), content.size(), offset) == content.size();
    }
    // The close stands first so that the descriptor is released even when an earlier step failed.
    return ::close(fd) == 0 && ok;
}

qint64 allocatedBytes(const QString& path)
{
    // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 blocks are
    // 4096 bytes. Holes take no blocks, so this can be far below the file size.
    return qint64(statOf(path).st_blocks) * 512;
}

void setTimes(const QString& path, time_t mtime)
{
    // The access time lies 100 seconds before the modification time, so a copy that swapped the
    // two would show 999,999,900 instead of 1,000,000,000. The nanoseconds reveal a copy that
    // keeps whole seconds only.
    const struct timespec times[2] = {{mtime - 100, 0}, {mtime, 123456789}};
    ::utimensat(AT_FDCWD, bytes(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

} // namespace

class CopierTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void copiesFileWithModeAndTime();
    void keepsHoles_data();
    void keepsHoles();
    void neverReplacesAnExistingName_data();
    void neverReplacesAnExistingName();
    void skipsWhatIsNotOneFileOrFolder_data();
    void skipsWhatIsNotOneFileOrFolder();
    void copiesFolderWholeWithLinksAsLinks();
    void refusesToCopyFolderIntoItself();
    void publishesOnlyWhenFinished();
    void copiesEverythingWhenDescriptorsRunShort();
    void raisedFlagKeepsTheFinishedCopies_data();
    void raisedFlagKeepsTheFinishedCopies();
    void diskFullLeavesNothingPartial();
    void readOnlyDestinationIsBlamed();
    void accountsForEveryItemNotCopied_data();
    void accountsForEveryItemNotCopied();
    void readErrorIsReported();
    void failuresAtPublicationAreAccounted_data();
    void failuresAtPublicationAreAccounted();
    void flushesEveryItemOfABatch_data();
    void flushesEveryItemOfABatch();
    void accountSaysWhereEachHitWent();
    void trailNeverClimbsOutOfAMovedTree();
    void removesTheTemporariesOfAKilledRunOnly();
    void leavesTheTemporariesOfALiveCopier();
    void withoutLocksRemovesTheTemporariesNothingChanges();
    void dryRunDecidesAsTheCopyAndWritesNothing_data();
    void dryRunDecidesAsTheCopyAndWritesNothing();

private:
    void copy(orvanta::fs::Copier& copier, const QString& name, const QString& dest);
    // One whole job with its own copier: stage, publish, account. Calling it twice gives two
    // independent jobs, so the counts do not add up across calls.
    orvanta::fs::Account copyNow(const QString& name)
    {
        orvanta::fs::Copier copier;
        copy(copier, name, dst_);
        copier.finish();
        return copier.account();
    }

    std::unique_ptr<QTemporaryDir> dir_;
    // Both folders lie side by side in dir_, hence on one volume, which the renames between them
    // rely on.
    QString src_;
    QString dst_;
};

void CopierTest::init()
{
    // Replacing the pointer destroys the previous QTemporaryDir, which removes the files of the
    // test before.
    dir_ = std::make_unique<QTemporaryDir>();
    src_ = dir_->filePath("src");
    dst_ = dir_->filePath("dst");
    QVERIFY(fixture::makeDir(src_) && fixture::makeDir(dst_));
}

void CopierTest::copy(orvanta::fs::Copier& copier, const QString& name, const QString& dest)
{
    // The descriptor is closed when this helper returns, before the caller reaches finish().
    // Staged copies must therefore not need the source folder any more.
    orvanta::fs::UniqueFd folder = orvanta::fs::openFolder(bytes(src_));
    QVERIFY(folder.valid());
    // The name is passed twice: once to open the item within the folder, and last as the text
    // under which the account reports it.
    copier.copyInto(folder.get(), bytes(name), listedType(src_ + "/" + name), bytes(dest), bytes(name));
}

void CopierTest::copiesFileWithModeAndTime()
{
    fixture::writeFile(src_ + "/a.txt", "hello");
    ::chmod(bytes(src_ + "/a.txt").c_str(), 04751);
    // Set after the content is written, since writing would move the modification time to now.
    setTimes(src_ + "/a.txt", 1'000'000'000);
    fixture::writeFile(src_ + "/empty", "");

    QCOMPARE(copyNow("a.txt").copied, std::uint64_t(1));
    QCOMPARE(copyNow("empty").copied, std::uint64_t(1));

    QCOMPARE(fixture::readFile(dst_ + "/a.txt"), QByteArray("hello"));
    const struct stat st = statOf(dst_ + "/a.txt");
    QCOMPARE(st.st_mode & 07777, mode_t(0751)); // set-user-ID dropped
    QCOMPARE(st.st_mtim.tv_sec, time_t(1'000'000'000));
    QCOMPARE(st.st_mtim.tv_nsec, 123456789L);
    QVERIFY(QFileInfo(dst_ + "/empty").isFile());
    QCOMPARE(fixture::entries(dst_), (QStringList{"a.txt", "empty"})); // no stray temporaries
}

void CopierTest::keepsHoles_data()
{
    // Being a qint64, this makes the products below 64-bit as well, which the size column
    // requires.
    constexpr qint64 MiB = 1 << 20;
    QTest::addColumn<qint64>("size");
    QTest::addColumn<DataStretches>("data");
    // "file": copied alone; "folder": inside a folder; "volume": onto another
    // volume, where the data goes by reading and writing, not in the kernel
    QTest::addColumn<QString>("route");
    const DataStretches middleHole{{0, MiB}, {9 * MiB, MiB}};
    DataStretches everyOtherMiB;
    // Stretches start at 1, 3, up to 31 MiB: 16 of them, 16 MiB of data. In a file of 33 MiB this
    // leaves a hole at the start, between all stretches, and from 32 MiB to the end.
    for (qint64 at = MiB; at < 32 * MiB; at += 2 * MiB)
        everyOtherMiB.append({at, MiB});
    QTest::newRow("hole in the middle") << 10 * MiB << middleHole << "file";
    // The data starts at 8 MiB and is 1 MiB + 123 bytes long, so it ends exactly at the file's
    // end, off any block boundary.
    QTest::newRow("leading hole") << 9 * MiB + 123 << DataStretches{{8 * MiB, MiB + 123}} << "file";
    QTest::newRow("trailing hole") << 16 * MiB << DataStretches{{0, MiB}} << "file";
    QTest::newRow("all hole") << 64 * MiB << DataStretches{} << "file";
    QTest::newRow("no holes") << 3 * MiB + 5 << DataStretches{{0, 3 * MiB + 5}} << "file";
    QTest::newRow("many stretches") << 33 * MiB << everyOtherMiB << "file";
    // Data of 100 and 3 bytes inside larger blocks: the bytes around them must read as zeros in
    // the copy, wherever the copied ranges begin and end.
    QTest::newRow("small data off block bounds") << MiB + 7 << DataStretches{{5000, 100}, {70'000, 3}} << "file";
    QTest::newRow("inside a folder") << 10 * MiB << middleHole << "folder";
    QTest::newRow("onto another volume") << 33 * MiB << everyOtherMiB << "volume";
}

// Holes in the source stay holes in the copy: it takes no more room on disk.
void CopierTest::keepsHoles()
{
    QFETCH(qint64, size);
    QFETCH(DataStretches, data);
    QFETCH(QString, route);
    const QString inSource = route == "folder" ? src_ + "/F" : src_;
    QVERIFY(fixture::makeDir(inSource));
    QVERIFY(writeSparseFile(inSource + "/sparse", size, data));
    qint64 dataBytes = 0;
    for (const auto& stretch : data)
        dataBytes += stretch.second;
    // Judged only where holes exceed 4 MiB, so that rounding to blocks cannot mislead. With the
    // hole in the middle, 10 - 2 = 8 MiB are holes; if the source still takes 10 MiB or more, the
    // file system filled them and there is nothing to test.
    if (size - dataBytes > (4 << 20) && allocatedBytes(inSource + "/sparse") >= size)
        QSKIP("this file system keeps no holes");
    std::unique_ptr<QTemporaryDir> otherVolume;
    if (route == "volume") {
        otherVolume = std::make_unique<QTemporaryDir>("/dev/shm/orvanta-XXXXXX");
        // A different st_dev proves that /dev/shm is another volume; on the same one the row would
        // merely repeat the route within a volume.
        if (!otherVolume->isValid() || statOf(otherVolume->path()).st_dev == statOf(src_).st_dev)
            QSKIP("no other volume at /dev/shm");
    }
    const QString destination = otherVolume ? otherVolume->path() : dst_;

    orvanta::fs::Copier copier;
    copy(copier, route == "folder" ? "F" : "sparse", destination);
    copier.finish();
    // A folder counts as one item, so the count is 1 on all three routes.
    QCOMPARE(copier.account().copied, std::uint64_t(1));

    const QString copy = (route == "folder" ? destination + "/F" : destination) + "/sparse";
    QCOMPARE(QFileInfo(copy).size(), size);
    QVERIFY(fixture::readFile(copy) == fixture::readFile(inSource + "/sparse"));
    const qint64 copyTakes = allocatedBytes(copy);
    const qint64 sourceTakes = allocatedBytes(inSource + "/sparse");
    // Allowing 1 MiB covers differences in how blocks are allotted, yet catches filled holes: with
    // the hole in the middle the source takes about 2 MiB, the copy may take 3, and a copy without
    // holes would take 10.
    QVERIFY2(copyTakes <= sourceTakes + (1 << 20),
             qPrintable(QString("the copy takes %1 bytes on disk, its source %2").arg(copyTakes).arg(sourceTakes)));
}

void CopierTest::neverReplacesAnExistingName_data()
{
    QTest::addColumn<QString>("existing"); // what the destination holds under the name
    QTest::newRow("file") << "file";
    QTest::newRow("folder") << "folder";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("link to a file") << "link";
}

void CopierTest::neverReplacesAnExistingName()
{
    QFETCH(QString, existing);
    fixture::writeFile(src_ + "/n", "new");
    // Created only in the row with a link to a file. In the dangling row it must still be absent
    // at the end, or the copier wrote through the link.
    const QString target = dir_->filePath("elsewhere");
    if (existing == "file")
        fixture::writeFile(dst_ + "/n", "old");
    else if (existing == "folder")
        fixture::makeDir(dst_ + "/n");
    else if (existing == "dangling")
        QVERIFY(QFile::link(target, dst_ + "/n"));
    else {
        fixture::writeFile(target, "old");
        QVERIFY(QFile::link(target, dst_ + "/n"));
    }
    // Taken with lstat, so for the link rows this is the identity of the link itself. The same
    // inode and mode afterwards show that the entry was not replaced by a new one of the same
    // name.
    const struct stat before = statOf(dst_ + "/n");

    const orvanta::fs::Account account = copyNow("n");

    QCOMPARE(account.alreadyThere, std::uint64_t(1)); // not a failure
    QCOMPARE(problemsOf(account), QStringList{});
    QCOMPARE(account.copied, std::uint64_t(0));
    const struct stat after = statOf(dst_ + "/n");
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    if (existing == "file")
        QCOMPARE(fixture::readFile(dst_ + "/n"), QByteArray("old"));
    if (existing == "dangling")
        QVERIFY(!QFileInfo::exists(target)); // never written through
    if (existing == "link")
        QCOMPARE(fixture::readFile(target), QByteArray("old"));
    QCOMPARE(fixture::entries(dst_), QStringList{"n"});
}

void CopierTest::skipsWhatIsNotOneFileOrFolder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("problems"); // never opened, and reported; or no file name at all
    QTest::newRow("fifo") << "fifo" << QStringList{"fifo: NotFileOrFolder"};
    QTest::newRow("link to fifo") << "fifolink" << QStringList{"fifolink: NotFileOrFolder"};
    QTest::newRow("dangling link") << "dangling" << QStringList{"dangling: DanglingLink"};
    QTest::newRow("link loop") << "loop" << QStringList{"loop: DanglingLink"};
    QTest::newRow("absent") << "absent" << QStringList{"absent: Vanished"};
    QTest::newRow("path with slash") << "sub/inner.txt" << QStringList{};
    QTest::newRow("parent") << ".." << QStringList{};
    QTest::newRow("dot") << "." << QStringList{};
    QTest::newRow("parent path") << "../outside.txt" << QStringList{};
}

void CopierTest::skipsWhatIsNotOneFileOrFolder()
{
    QFETCH(QString, name);
    QFETCH(QStringList, problems);
    QVERIFY(::mkfifo(bytes(src_ + "/fifo").c_str(), 0644) == 0);
    QVERIFY(QFile::link(src_ + "/fifo", src_ + "/fifolink"));
    QVERIFY(QFile::link(src_ + "/nothing", src_ + "/dangling"));
    QVERIFY(QFile::link(src_ + "/loop", src_ + "/loop"));
    fixture::writeFile(src_ + "/sub/inner.txt", "inner");
    fixture::writeFile(dir_->filePath("outside.txt"), "outside");

    const orvanta::fs::Account account = copyNow(name); // a FIFO that were opened would hang here
    QCOMPARE(fixture::entries(dst_), QStringList{});
    QCOMPARE(problemsOf(account), problems);
    QCOMPARE(account.copied + account.alreadyThere, std::uint64_t(0));
}

void CopierTest::copiesFolderWholeWithLinksAsLinks()
{
    fixture::writeFile(src_ + "/F/a.txt", "a");
    fixture::writeFile(src_ + "/F/G/b.txt", "b");
    fixture::makeDir(src_ + "/F/G/empty");
    QVERIFY(QFile::link("a.txt", src_ + "/F/rel"));
    // The link leads to the directory that holds both source and destination. Following it would
    // bring the copier back to F again and again.
    QVERIFY(QFile::link(dir_->path(), src_ + "/F/up")); // must not be followed
    QVERIFY(::mkfifo(bytes(src_ + "/F/fifo").c_str(), 0644) == 0);
    ::chmod(bytes(src_ + "/F/G").c_str(), 0750);
    // Comes after G is filled, since adding entries changes a folder's time. The copier is bound
    // by the same order: it has to set the time of its G after putting the last entry in.
    setTimes(src_ + "/F/G", 900'000'000);

    QCOMPARE(copyNow("F").copied, std::uint64_t(1));

    QCOMPARE(fixture::readFile(dst_ + "/F/a.txt"), QByteArray("a"));
    QCOMPARE(fixture::readFile(dst_ + "/F/G/b.txt"), QByteArray("b"));
    QVERIFY(QFileInfo(dst_ + "/F/G/empty").isDir());
    // Resolves to a.txt inside the copy, not the source, which shows that the relative text of the
    // link was kept as it was.
    QCOMPARE(QFileInfo(dst_ + "/F/rel").symLinkTarget(), dst_ + "/F/a.txt");
    QVERIFY(QFileInfo(dst_ + "/F/up").isSymLink());
    QVERIFY(!QFileInfo::exists(dst_ + "/F/fifo"));
    QCOMPARE(statOf(dst_ + "/F/G").st_mode & 07777, mode_t(0750));
    QCOMPARE(statOf(dst_ + "/F/G").st_mtim.tv_sec, time_t(900'000'000));
    QCOMPARE(fixture::entries(dst_), QStringList{"F"});
}

void CopierTest::refusesToCopyFolderIntoItself()
{
    fixture::writeFile(src_ + "/F/a.txt", "a");
    fixture::makeDir(src_ + "/F/inner");
    orvanta::fs::Copier copier;
    // First a destination deeper in the folder being copied, then the folder itself. Without the
    // refusal the copy would become part of its own source and grow while it is read.
    copy(copier, "F", src_ + "/F/inner");
    copy(copier, "F", src_ + "/F");
    copier.finish();
    QCOMPARE(fixture::entries(src_ + "/F/inner"), QStringList{});
    QCOMPARE(fixture::entries(src_ + "/F"), (QStringList{"a.txt", "inner"}));

    orvanta::fs::Copier same; // source folder and destination are one
    copy(same, "F", src_);
    same.finish();
    QCOMPARE(fixture::entries(src_), QStringList{"F"});
}

void CopierTest::publishesOnlyWhenFinished()
{
    for (int i = 0; i < 3; ++i)
        fixture::writeFile(src_ + QString("/f%1").arg(i), QByteArray(100'000, char('a' + i)));
    orvanta::fs::Copier copier;
    for (int i = 0; i < 3; ++i)
        copy(copier, QString("f%1").arg(i), dst_);
    // finish() has not run yet, so a visible name here would be a copy published too early.
    for (const QString& name : fixture::entries(dst_))
        QVERIFY2(name.startsWith('.'), qPrintable(name)); // at most hidden temporaries
    copier.finish();
    QCOMPARE(copier.account().copied, std::uint64_t(3));
    QCOMPARE(problemsOf(copier.account()), QStringList{});
    QCOMPARE(fixture::entries(dst_), (QStringList{"f0", "f1", "f2"}));
    QCOMPARE(fixture::readFile(dst_ + "/f2"), QByteArray(100'000, 'c'));
}

void CopierTest::copiesEverythingWhenDescriptorsRunShort()
{
    // Each file holds its own number, so a copy published under the wrong name would show in its
    // content.
    constexpr int files = 150; // more than one batch holds open
    for (int i = 0; i < files; ++i)
        fixture::writeFile(src_ + QString("/f%1").arg(i), QByteArray::number(i));
    // Opened before the limit is measured, so it does not use up any of the room left to the
    // copier.
    orvanta::fs::UniqueFd folder = orvanta::fs::openFolder(bytes(src_));
    QVERIFY(folder.valid());

    // Room for a few dozen staged copies only: the rest must not be dropped.
    const int lowest = ::fcntl(0, F_DUPFD, 0);
    QVERIFY(lowest >= 0);
    ::close(lowest);
    struct rlimit old {};
    ::getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit tight = old;
    // The limit is one above the highest descriptor allowed. If the lowest free one is 8, the
    // limit becomes 48 and descriptors 8 to 47 remain, at most 40 for 150 files.
    tight.rlim_cur = static_cast<rlim_t>(lowest + 40);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    // Nothing is checked while the limit is low: a failing QCOMPARE leaves the test at once, and
    // the low limit would stay in force for the tests that follow. The result is therefore carried
    // out of the block.
    std::uint64_t copied = 0;
    {
        orvanta::fs::Copier copier;
        for (int i = 0; i < files; ++i)
            copier.copyInto(folder.get(), bytes(QString("f%1").arg(i)), EntryType::Regular, bytes(dst_), "f");
        copier.finish();
        copied = copier.copied();
    }
    ::setrlimit(RLIMIT_NOFILE, &old);

    QCOMPARE(copied, std::uint64_t(files));
    QCOMPARE(fixture::entries(dst_).size(), files);
    QCOMPARE(fixture::readFile(dst_ + "/f149"), QByteArray("149"));
}

void CopierTest::raisedFlagKeepsTheFinishedCopies_data()
{
    QTest::addColumn<bool>("quitting"); // the flag raised: quitting, or the job's Stop
    QTest::newRow("stop") << false;
    QTest::newRow("quit") << true;
}

// A raised flag copies nothing more, but what was finished is published.
// (Raised in the middle of a large copy: tst_stop_during_copy.)
void CopierTest::raisedFlagKeepsTheFinishedCopies()
{
    QFETCH(bool, quitting);
    fixture::writeFile(src_ + "/big", QByteArray(1 << 20, 'x'));
    fixture::writeFile(src_ + "/F/a", "a");
    // The copier is given pointers to both flags. They are declared before it and so destroyed
    // after it.
    std::atomic<bool> abandon{false};
    std::atomic<bool> stop{false};
    orvanta::fs::Copier copier(&abandon, &stop);
    copy(copier, "big", dst_);
    (quitting ? abandon : stop) = true;
    // Comes after the flag is raised, so F must leave neither a copy nor a problem, while the copy
    // of big staged before is still published by finish().
    copy(copier, "F", dst_);
    copier.finish();

    QCOMPARE(fixture::entries(dst_), QStringList{"big"});
    QCOMPARE(fixture::readFile(dst_ + "/big"), QByteArray(1 << 20, 'x'));
    QCOMPARE(copier.account().copied, std::uint64_t(1));
    QCOMPARE(problemsOf(copier.account()), QStringList{}); // F was never begun
}

void CopierTest::diskFullLeavesNothingPartial()
{
    const QString small = dir_->filePath("small");
    fixture::makeDir(small);
    if (::mount("tmpfs", bytes(small).c_str(), "tmpfs", 0, "size=1m") != 0)
        QSKIP("cannot mount a small tmpfs here (needs root)");
    auto unmount = qScopeGuard([&] { ::umount2(bytes(small).c_str(), MNT_DETACH); });

    fixture::writeFile(src_ + "/fits", QByteArray(200'000, 'f'));
    fixture::writeFile(src_ + "/huge", QByteArray(3 << 20, 'h'));
    fixture::writeFile(src_ + "/F/inner", QByteArray(3 << 20, 'i'));
    orvanta::fs::Copier copier;
    for (const char* name : {"huge", "fits", "F"})
        copy(copier, name, small);
    copier.finish();

    QCOMPARE(problemsOf(copier.account()), (QStringList{"huge: NoSpace @destination", "F: NoSpace @destination"}));
    QCOMPARE(copier.account().copied, std::uint64_t(1));
    QCOMPARE(fixture::entries(small), QStringList{"fits"});
    QCOMPARE(fixture::readFile(small + "/fits"), QByteArray(200'000, 'f'));
}

// A destination on a read-only volume is told as the destination's failure,
// for a file and a folder alike.
void CopierTest::readOnlyDestinationIsBlamed()
{
    const QString readOnly = dir_->filePath("ro");
    fixture::makeDir(readOnly);
    if (::mount("tmpfs", bytes(readOnly).c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
        QSKIP("cannot mount a read-only tmpfs here (needs root)");
    auto unmount = qScopeGuard([&] { ::umount2(bytes(readOnly).c_str(), MNT_DETACH); });

    fixture::writeFile(src_ + "/a.txt", "a");
    fixture::writeFile(src_ + "/F/inner", "i");
    orvanta::fs::Copier copier;
    for (const char* name : {"a.txt", "F"})
        copy(copier, name, readOnly);
    copier.finish();

    QCOMPARE(problemsOf(copier.account()), (QStringList{"a.txt: ReadOnly @destination", "F: ReadOnly @destination"}));
    QCOMPARE(copier.account().copied, std::uint64_t(0));
}

void CopierTest::accountsForEveryItemNotCopied_data()
{
    QTest::addColumn<QString>("change"); // made after the listing, before or between the copies
    QTest::addColumn<QStringList>("problems");
    QTest::addColumn<int>("copied");
    const QStringList destinationGone{"a.txt: DestinationGone @destination", "F: DestinationGone @destination"};
    QTest::newRow("none") << "" << QStringList{} << 2;
    QTest::newRow("destination gone") << "remove destination" << destinationGone << 0;
    QTest::newRow("destination now a file") << "destination file" << destinationGone << 0;
    QTest::newRow("destination gone with a copy staged") << "remove destination after a.txt" << destinationGone << 0;
    QTest::newRow("items vanished") << "remove items" << QStringList{"a.txt: Vanished", "F: Vanished"} << 0;
}

void CopierTest::accountsForEveryItemNotCopied()
{
    QFETCH(QString, change);
    QFETCH(QStringList, problems);
    QFETCH(int, copied);
    fixture::writeFile(src_ + "/a.txt", "a");
    fixture::writeFile(src_ + "/F/b", "b");
    if (change == "remove destination" || change == "destination file")
        QVERIFY(QDir(dst_).removeRecursively());
    if (change == "destination file")
        fixture::writeFile(dst_, "not a folder");
    if (change == "remove items")
        QVERIFY(QFile::remove(src_ + "/a.txt") && QDir(src_ + "/F").removeRecursively());

    orvanta::fs::Copier copier;
    orvanta::fs::UniqueFd folder = orvanta::fs::openFolder(bytes(src_));
    // The types are given by hand, not through listedType(), which would find Unknown for removed
    // items. This reproduces a listing made while they still existed.
    copier.copyInto(folder.get(), "a.txt", EntryType::Regular, bytes(dst_), "a.txt");
    if (change == "remove destination after a.txt")
        QVERIFY(QDir(dst_).removeRecursively()); // a.txt is staged, under no name yet
    copier.copyInto(folder.get(), "F", EntryType::Directory, bytes(dst_), "F");
    copier.finish();

    QCOMPARE(problemsOf(copier.account()), problems);
    QCOMPARE(copier.account().copied, std::uint64_t(copied));
    // Skipped where the destination was removed or is now a file.
    if (QFileInfo(dst_).isDir())
        QCOMPARE(fixture::entries(dst_).size(), copied); // no temporary
}

// A file whose reading fails with an I/O error: this process's memory, read
// from an address that is never mapped.
void CopierTest::readErrorIsReported()
{
    orvanta::fs::Copier copier;
    orvanta::fs::UniqueFd proc = orvanta::fs::openFolder("/proc/self");
    if (!proc)
        QSKIP("no /proc here");
    // Files in /proc report a size of 0, so the error shows only if the copier reads the file
    // instead of taking it for an empty one.
    copier.copyInto(proc.get(), "mem", EntryType::Regular, bytes(dst_), "mem");
    copier.finish();
    QCOMPARE(problemsOf(copier.account()), QStringList{"mem: Unreadable"});
    QCOMPARE(fixture::entries(dst_), QStringList{});
}

void CopierTest::failuresAtPublicationAreAccounted_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QStringList>("problems");
    QTest::addColumn<int>("alreadyThere");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("name taken meanwhile") << "name taken" << QStringList{} << 1 << QStringList{"a.txt", "b.txt"};
    const QStringList unwritten{"a.txt: Unreadable @destination", "b.txt: Unreadable @destination"};
    QTest::newRow("volume flush failed") << "volume flush" << unwritten << 0 << QStringList{};
    QTest::newRow("item flush failed") << "item flush" << unwritten << 0 << QStringList{};
}

// Staged copies that cannot be made durable are not published; a name that
// appeared since the copy began is kept, and the copy counted as already there.
void CopierTest::failuresAtPublicationAreAccounted()
{
    QFETCH(QString, failure);
    QFETCH(QStringList, problems);
    QFETCH(int, alreadyThere);
    QFETCH(QStringList, entries);
    fixture::writeFile(src_ + "/a.txt", "a");
    fixture::writeFile(src_ + "/b.txt", "b");

    orvanta::fs::Copier copier;
    if (failure == "volume flush")
        copier.setDurability(
            orvanta::fs::Durability(orvanta::fs::FlushMethod::WholeVolume, {failFlush, recordItemFlush}));
    if (failure == "item flush")
        copier.setDurability(
            orvanta::fs::Durability(orvanta::fs::FlushMethod::EachItem, {recordVolumeFlush, failFlush}));
    copy(copier, "a.txt", dst_);
    copy(copier, "b.txt", dst_);
    if (failure == "name taken")
        fixture::writeFile(dst_ + "/a.txt", "the user's");
    copier.finish();

    QCOMPARE(problemsOf(copier.account()), problems);
    QCOMPARE(copier.account().alreadyThere, std::uint64_t(alreadyThere));
    QCOMPARE(copier.account().copied, std::uint64_t(entries.size() - alreadyThere));
    QCOMPARE(fixture::entries(dst_), entries); // no temporary
    if (failure == "name taken")
        QCOMPARE(fixture::readFile(dst_ + "/a.txt"), QByteArray("the user's"));
}

// The first hit of a name is copied; later hits are passed over and told
// with the copy they lost to, also after the destination was changed and
// changed back; a name the destination held before the job is counted once,
// however many hits it has.
void CopierTest::accountSaysWhereEachHitWent()
{
    for (const char* folder : {"a", "b"}) {
        fixture::makeDir(src_ + "/" + folder);
        fixture::writeFile(src_ + "/" + folder + "/x.txt", folder);
        fixture::writeFile(src_ + "/" + folder + "/old.txt", folder);
    }
    fixture::writeFile(dst_ + "/old.txt", "the user's");
    const QString other = dir_->filePath("other");
    fixture::makeDir(other);

    orvanta::fs::Copier copier;
    auto hit = [&](const char* folder, const char* name, const QString& dest) {
        const orvanta::fs::UniqueFd fd = orvanta::fs::openFolder(bytes(src_ + "/" + folder));
        const std::string shown = std::string(folder) + "/" + name;
        if (!copier.passOverDecided(name, bytes(dest), shown))
            copier.copyInto(fd.get(), name, orvanta::fs::EntryType::Regular, bytes(dest), shown);
    };
    hit("a", "x.txt", dst_);
    hit("a", "old.txt", dst_);
    hit("b", "x.txt", dst_);
    hit("b", "old.txt", dst_);
    copier.finish();
    hit("a", "x.txt", other);
    hit("b", "x.txt", dst_); // back: the copy made before is the job's own
    copier.finish();

    const orvanta::fs::Account& account = copier.account();
    auto hits = [](const std::vector<orvanta::fs::Hit>& list) {
        QStringList text;
        for (const auto& h : list)
            text << QString::fromStdString(h.name + " <- " + h.from);
        return text;
    };
    QStringList passed;
    for (const auto& p : account.passedOver)
        passed << QString::fromStdString(p.from + " <- " + p.copiedFrom);
    QCOMPARE(hits(account.copies), (QStringList{"x.txt <- a/x.txt", "x.txt <- a/x.txt"}));
    // The destination's old.txt is told once, by its first hit; the later
    // hit lost to it, not to a copy.
    QCOMPARE(passed, (QStringList{"b/x.txt <- a/x.txt", "b/old.txt <- ", "b/x.txt <- a/x.txt"}));
    QCOMPARE(hits(account.foundThere), (QStringList{"old.txt <- a/old.txt"}));
    QCOMPARE(account.alreadyThere, std::uint64_t(account.foundThere.size()));
    QCOMPARE(account.copied, std::uint64_t(2));
    QCOMPARE(fixture::readFile(dst_ + "/x.txt"), QByteArray("a"));
    QCOMPARE(fixture::readFile(dst_ + "/old.txt"), QByteArray("the user's"));
}

void CopierTest::flushesEveryItemOfABatch_data()
{
    QTest::addColumn<int>("method"); // FlushMethod
    QTest::newRow("whole volume") << int(orvanta::fs::FlushMethod::WholeVolume);
    QTest::newRow("each item") << int(orvanta::fs::FlushMethod::EachItem);
}

// Where the volume cannot be flushed as a whole, every file and folder made
// is flushed; elsewhere the volume is flushed, and no item alone. Either way
// the destination folder is flushed once the names are in.
void CopierTest::flushesEveryItemOfABatch()
{
    QFETCH(int, method);
    fixture::writeFile(src_ + "/a.txt", "a");
    fixture::writeFile(src_ + "/b.txt", "b");
    fixture::writeFile(src_ + "/F/x", "x");
    fixture::writeFile(src_ + "/F/G/H/y", "y");
    fixture::makeDir(src_ + "/F/G/empty");
    QVERIFY(QFile::link("x", src_ + "/F/link"));
    ::chmod(bytes(src_ + "/F/G").c_str(), 0555);
    auto writable = qScopeGuard([&] { ::chmod(bytes(src_ + "/F/G").c_str(), 0755); });

    flushes.clear();
    orvanta::fs::Copier copier;
    copier.setDurability(
        orvanta::fs::Durability(orvanta::fs::FlushMethod(method), {recordVolumeFlush, recordItemFlush}));
    for (const char* name : {"a.txt", "F", "b.txt"})
        copy(copier, name, dst_);
    copier.finish();
    QCOMPARE(copier.account().copied, std::uint64_t(3));

    QSet<ino_t> flushedItems;
    int volumeFlushes = 0;
    for (const auto& [kind, inode] : flushes) {
        if (kind == 'v')
            ++volumeFlushes;
        else
            flushedItems.insert(inode);
    }
    QVERIFY(!flushes.empty());
    const ino_t destination = statOf(dst_).st_ino;
    QCOMPARE(flushes.back(), std::make_pair('i', destination)); // the names last
    if (orvanta::fs::FlushMethod(method) == orvanta::fs::FlushMethod::WholeVolume) {
        QCOMPARE(volumeFlushes, 3); // a.txt, published before the folder; the folder; b.txt
        QCOMPARE(flushedItems, QSet<ino_t>{destination});
    } else {
        QCOMPARE(volumeFlushes, 0);
        const QSet<ino_t> made = inodesBelow(dst_);
        QCOMPARE(made.size(), 9); // the destination, a.txt, b.txt, F, x, G, H, y, empty
        QCOMPARE(flushedItems, made);
    }
}

// Folder copies and removals go back up by "..": where a folder moved out of
// the tree meanwhile, that leads elsewhere. The trail goes back to the folder
// it came from, by its names, or fails where they no longer lead to it.
void CopierTest::trailNeverClimbsOutOfAMovedTree()
{
    fixture::makeDir(src_ + "/R/a/b");
    const ino_t root = statOf(src_ + "/R").st_ino;
    orvanta::fs::UniqueFd top = orvanta::fs::openFolder(bytes(src_));
    orvanta::fs::FolderTrail trail(top.get(), "R", false, orvanta::fs::Side::Source);
    QVERIFY(trail.start(orvanta::fs::openPlainFolderAt(top.get(), "R")));
    QVERIFY(trail.enter("a", orvanta::fs::openPlainFolderAt(trail.fd(), "a")));
    QVERIFY(trail.enter("b", orvanta::fs::openPlainFolderAt(trail.fd(), "b")));
    QVERIFY(QFile::rename(src_ + "/R/a", dst_ + "/a"));

    QVERIFY(trail.leave()); // b to a: a moved along with b
    QVERIFY(trail.leave()); // a to R: ".." is now dst; R is reached by its name
    struct stat st {};
    QVERIFY(::fstat(trail.fd(), &st) == 0);
    QCOMPARE(st.st_ino, root);

    QVERIFY(trail.enter("b", orvanta::fs::openFolder(bytes(dst_ + "/a/b")))); // as if R held it
    QVERIFY(QFile::rename(src_ + "/R", src_ + "/R2"));
    const orvanta::fs::Result<orvanta::fs::UniqueFd> lost = trail.leave(); // ".." is dst/a, and no R leads back
    QVERIFY(!lost);
    QCOMPARE(lost.failure().error, ENOENT);
    QCOMPARE(lost.failure().side, orvanta::fs::Side::Source);
    QCOMPARE(trail.depth(), std::size_t(1)); // unchanged
}

void CopierTest::removesTheTemporariesOfAKilledRunOnly()
{
    // What a killed run left: a folder copy, read-only inside, and a file.
    const QString folder = QString::fromLatin1(orvanta::fs::temporaryName());
    const QString file = QString::fromLatin1(orvanta::fs::temporaryName());
    // H and G lose write permission just below, so an ordinary user cannot delete what is in them
    // until it is given back. The cleanup has to do that on its own.
    fixture::writeFile(dst_ + "/" + folder + "/G/H/x", "x");
    ::chmod(bytes(dst_ + "/" + folder + "/G/H").c_str(), 0500);
    ::chmod(bytes(dst_ + "/" + folder + "/G").c_str(), 0555);
    fixture::writeFile(dst_ + "/" + file, "partial");
    // What is not the program's own: look-alike names, a link, another user's.
    const QString outside = dir_->filePath("outside");
    fixture::writeFile(outside + "/keep", "keep");
    const QString link = QString::fromLatin1(orvanta::fs::temporaryName());
    // The link bears a genuine temporary name, so its name alone would mark it for removal. It
    // must stay, and so must the file behind it.
    QVERIFY(QFile::link(outside, dst_ + "/" + link));
    QStringList kept{link, ".orvanta-0123456789abcdef.part", ".orvanta-notes.part", folder + ".bak"};
    // The prefix and suffix alone do not make a name the program's own.
    QVERIFY(!orvanta::fs::isTemporaryName(".orvanta-0123456789abcdef.part"));
    // Starts at 1 because the first entry is the link, which exists already; writing to it would
    // go to the folder outside.
    for (int i = 1; i < kept.size(); ++i)
        fixture::writeFile(dst_ + "/" + kept[i], "mine");
    const QString othersUser = QString::fromLatin1(orvanta::fs::temporaryName());
    fixture::makeDir(dst_ + "/" + othersUser);
    // Giving a folder to another user normally needs root. Where that fails, the folder would
    // still belong to this user and count as a leftover, so it is taken away again and not
    // expected below.
    if (::chown(bytes(dst_ + "/" + othersUser).c_str(), 65534, 65534) == 0)
        kept << othersUser;
    else
        QVERIFY(QDir(dst_ + "/" + othersUser).removeRecursively());

    fixture::writeFile(src_ + "/a.txt", "a");
    // The leftovers are cleared in the course of an ordinary job to that destination; no separate
    // call is made for it.
    QCOMPARE(copyNow("a.txt").copied, std::uint64_t(1));

    kept << "a.txt";
    // The names were gathered in the order of creation, while the comparison goes entry by entry
    // against a sorted listing.
    kept.sort();
    QCOMPARE(fixture::entries(dst_), kept);
    QCOMPARE(fixture::readFile(outside + "/keep"), QByteArray("keep"));
    QCOMPARE(fixture::readFile(dst_ + "/" + folder + ".bak"), QByteArray("mine"));
}

// Where the destination has no locks, a temporary that nothing has changed
// for a long while is a killed run's and goes; one changed lately may be a
// live run's and stays (here "a long while" is a second).
void CopierTest::withoutLocksRemovesTheTemporariesNothingChanges()
{
    const QString oldFolder = QString::fromLatin1(orvanta::fs::temporaryName());
    const QString oldFile = QString::fromLatin1(orvanta::fs::temporaryName());
    fixture::writeFile(dst_ + "/" + oldFolder + "/G/x", "x");
    fixture::writeFile(dst_ + "/" + oldFile, "partial");
    QThread::sleep(2);
    const QString fresh = QString::fromLatin1(orvanta::fs::temporaryName());
    fixture::writeFile(dst_ + "/" + fresh, "being written");
    // Changed lately by its times alone (a copy given its source's old times).
    const QString touched = QString::fromLatin1(orvanta::fs::temporaryName());
    fixture::writeFile(dst_ + "/" + touched, "staged");
    const struct timespec longAgo[2] = {{1000, 0}, {1000, 0}};
    QVERIFY(::utimensat(AT_FDCWD, bytes(dst_ + "/" + touched).c_str(), longAgo, 0) == 0);

    const orvanta::fs::UniqueFd destination = orvanta::fs::openFolder(bytes(dst_));
    QVERIFY(destination);
    QVERIFY(orvanta::fs::removeLeftoversWithoutLocks(destination.get(), {}, nullptr, std::chrono::seconds(1)));
    QStringList kept{fresh, touched};
    kept.sort();
    QCOMPARE(fixture::entries(dst_), kept);
}

// A temporary may belong to a copier that is still at work, in this process
// or another: it is left alone until no copier uses the destination.
void CopierTest::leavesTheTemporariesOfALiveCopier()
{
    fixture::writeFile(src_ + "/a.txt", "a");
    fixture::writeFile(src_ + "/b.txt", "b");
    const QString inUse = dst_ + "/" + QString::fromLatin1(orvanta::fs::temporaryName());
    {
        orvanta::fs::Copier live;
        // From here on the live copier uses the destination, with a.txt staged and not yet
        // published.
        copy(live, "a.txt", dst_);
        fixture::writeFile(inUse + "/x", "its folder copy under way");
        // A second copier runs a complete job in the same folder. It publishes its own file but
        // must not clear the temporary, as the first copier is still at work.
        QCOMPARE(copyNow("b.txt").copied, std::uint64_t(1));
        QVERIFY(QFileInfo::exists(inUse + "/x"));
        live.finish();
        QCOMPARE(live.account().copied, std::uint64_t(1));
    }
    // The live copier is gone by now, so this job is alone at the destination and clears the
    // temporary, although it has nothing to copy itself.
    QCOMPARE(copyNow("b.txt").alreadyThere, std::uint64_t(1));
    QCOMPARE(fixture::entries(dst_), (QStringList{"a.txt", "b.txt"}));
}

// What an account decided, line by line, for comparing two of them.
static QStringList decisionsOf(const orvanta::fs::Account& account)
{
    QStringList lines{QString("copied %1").arg(account.copied)};
    for (const orvanta::fs::Hit& hit : account.copies)
        lines << "copy " + QString::fromStdString(hit.name + " from " + hit.from);
    for (const orvanta::fs::Hit& hit : account.foundThere)
        lines << "there " + QString::fromStdString(hit.name + " from " + hit.from);
    for (const orvanta::fs::Problem& p : account.notCopied)
        lines << "not copied " + QString::fromStdString(p.path) + " " + orvanta::fs::reasonName(p.reason);
    return lines;
}

void CopierTest::dryRunDecidesAsTheCopyAndWritesNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("a file") << "a.txt";
    QTest::newRow("a folder with a FIFO inside") << "F";
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("a name the destination holds") << "there.txt";
}

void CopierTest::dryRunDecidesAsTheCopyAndWritesNothing()
{
    QFETCH(QString, name);
    fixture::writeFile(src_ + "/a.txt", "a");
    fixture::writeFile(src_ + "/F/G/in.txt", "in");
    QVERIFY(::mkfifo(bytes(src_ + "/F/G/pipe").c_str(), 0600) == 0);
    QVERIFY(::mkfifo(bytes(src_ + "/fifo").c_str(), 0600) == 0);
    fixture::writeFile(src_ + "/there.txt", "new");
    fixture::writeFile(dst_ + "/there.txt", "old");
    const std::string left = orvanta::fs::temporaryName(); // what a killed run left
    fixture::writeFile(dst_ + "/" + QString::fromStdString(left), "partial");
    const QStringList before = fixture::entries(dst_);
    const struct stat folderBefore = statOf(dst_);

    orvanta::fs::Copier dry;
    dry.setDryRun(true);
    copy(dry, name, dst_);
    dry.finish();
    QCOMPARE(fixture::entries(dst_), before);
    const struct stat folderAfter = statOf(dst_);
    QCOMPARE(folderAfter.st_mtim.tv_nsec, folderBefore.st_mtim.tv_nsec); // nothing made and removed either
    QCOMPARE(folderAfter.st_ctim.tv_nsec, folderBefore.st_ctim.tv_nsec);
    QVERIFY(dry.account().dryRun);
    QCOMPARE(dry.account().leftovers, std::vector<std::string>{left});

    orvanta::fs::Copier real;
    copy(real, name, dst_);
    real.finish();
    QCOMPARE(decisionsOf(dry.account()), decisionsOf(real.account()));
    QVERIFY(real.account().leftovers.empty());
    QVERIFY(!QFileInfo::exists(dst_ + "/" + QString::fromStdString(left))); // the real copier removes it
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(CopierTest)
#include "tst_copier.moc"

#include "copier.h"
#include "fixture_tree.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using fixture::bytes;
using orvanta::fs::EntryType;

namespace {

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

struct stat statOf(const QString& path)
{
    struct stat st {};
    ::lstat(bytes(path).c_str(), &st);
    return st;
}

void setTimes(const QString& path, time_t mtime)
{
    const struct timespec times[2] = {{mtime - 100, 0}, {mtime, 123456789}};
    ::utimensat(AT_FDCWD, bytes(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

} // namespace

class CopierTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void copiesFileWithModeAndTime();
    void neverReplacesAnExistingName_data();
    void neverReplacesAnExistingName();
    void skipsWhatIsNotOneFileOrFolder_data();
    void skipsWhatIsNotOneFileOrFolder();
    void copiesFolderWholeWithLinksAsLinks();
    void refusesToCopyFolderIntoItself();
    void publishesOnlyWhenFinished();
    void copiesEverythingWhenDescriptorsRunShort();
    void abandonLeavesNothing();
    void diskFullLeavesNothingPartial();

private:
    void copy(orvanta::fs::Copier& copier, const QString& name, const QString& dest);
    void copyNow(const QString& name) { orvanta::fs::Copier copier; copy(copier, name, dst_); copier.finish(); }

    std::unique_ptr<QTemporaryDir> dir_;
    QString src_;
    QString dst_;
};

void CopierTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    src_ = dir_->filePath("src");
    dst_ = dir_->filePath("dst");
    QVERIFY(fixture::makeDir(src_) && fixture::makeDir(dst_));
}

void CopierTest::copy(orvanta::fs::Copier& copier, const QString& name, const QString& dest)
{
    orvanta::fs::UniqueFd folder = orvanta::fs::openFolder(bytes(src_));
    QVERIFY(folder.valid());
    copier.copyInto(folder.get(), bytes(name), listedType(src_ + "/" + name), bytes(dest));
}

void CopierTest::copiesFileWithModeAndTime()
{
    fixture::writeFile(src_ + "/a.txt", "hello");
    ::chmod(bytes(src_ + "/a.txt").c_str(), 04751);
    setTimes(src_ + "/a.txt", 1'000'000'000);
    fixture::writeFile(src_ + "/empty", "");

    copyNow("a.txt");
    copyNow("empty");

    QCOMPARE(fixture::readFile(dst_ + "/a.txt"), QByteArray("hello"));
    const struct stat st = statOf(dst_ + "/a.txt");
    QCOMPARE(st.st_mode & 07777, mode_t(0751)); // set-user-ID dropped
    QCOMPARE(st.st_mtim.tv_sec, time_t(1'000'000'000));
    QCOMPARE(st.st_mtim.tv_nsec, 123456789L);
    QVERIFY(QFileInfo(dst_ + "/empty").isFile());
    QCOMPARE(fixture::entries(dst_), (QStringList{"a.txt", "empty"})); // no stray temporaries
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
    const struct stat before = statOf(dst_ + "/n");

    copyNow("n");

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
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("link to fifo") << "fifolink";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("absent") << "absent";
    QTest::newRow("path with slash") << "sub/inner.txt";
    QTest::newRow("parent") << "..";
    QTest::newRow("dot") << ".";
    QTest::newRow("parent path") << "../outside.txt";
}

void CopierTest::skipsWhatIsNotOneFileOrFolder()
{
    QFETCH(QString, name);
    QVERIFY(::mkfifo(bytes(src_ + "/fifo").c_str(), 0644) == 0);
    QVERIFY(QFile::link(src_ + "/fifo", src_ + "/fifolink"));
    QVERIFY(QFile::link(src_ + "/nothing", src_ + "/dangling"));
    fixture::writeFile(src_ + "/sub/inner.txt", "inner");
    fixture::writeFile(dir_->filePath("outside.txt"), "outside");

    copyNow(name); // a FIFO that were opened would hang here
    QCOMPARE(fixture::entries(dst_), QStringList{});
}

void CopierTest::copiesFolderWholeWithLinksAsLinks()
{
    fixture::writeFile(src_ + "/F/a.txt", "a");
    fixture::writeFile(src_ + "/F/G/b.txt", "b");
    fixture::makeDir(src_ + "/F/G/empty");
    QVERIFY(QFile::link("a.txt", src_ + "/F/rel"));
    QVERIFY(QFile::link(dir_->path(), src_ + "/F/up")); // must not be followed
    QVERIFY(::mkfifo(bytes(src_ + "/F/fifo").c_str(), 0644) == 0);
    ::chmod(bytes(src_ + "/F/G").c_str(), 0750);
    setTimes(src_ + "/F/G", 900'000'000);

    copyNow("F");

    QCOMPARE(fixture::readFile(dst_ + "/F/a.txt"), QByteArray("a"));
    QCOMPARE(fixture::readFile(dst_ + "/F/G/b.txt"), QByteArray("b"));
    QVERIFY(QFileInfo(dst_ + "/F/G/empty").isDir());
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
    for (const QString& name : fixture::entries(dst_))
        QVERIFY2(name.startsWith('.'), qPrintable(name)); // at most hidden temporaries
    copier.finish();
    QCOMPARE(copier.copied(), std::uint64_t(3));
    QCOMPARE(fixture::entries(dst_), (QStringList{"f0", "f1", "f2"}));
    QCOMPARE(fixture::readFile(dst_ + "/f2"), QByteArray(100'000, 'c'));
}

void CopierTest::copiesEverythingWhenDescriptorsRunShort()
{
    constexpr int files = 150; // more than one batch holds open
    for (int i = 0; i < files; ++i)
        fixture::writeFile(src_ + QString("/f%1").arg(i), QByteArray::number(i));
    orvanta::fs::UniqueFd folder = orvanta::fs::openFolder(bytes(src_));
    QVERIFY(folder.valid());

    // Room for a few dozen staged copies only: the rest must not be dropped.
    const int lowest = ::fcntl(0, F_DUPFD, 0);
    QVERIFY(lowest >= 0);
    ::close(lowest);
    struct rlimit old {};
    ::getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest + 40);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    std::uint64_t copied = 0;
    {
        orvanta::fs::Copier copier;
        for (int i = 0; i < files; ++i)
            copier.copyInto(folder.get(), bytes(QString("f%1").arg(i)), EntryType::Regular, bytes(dst_));
        copier.finish();
        copied = copier.copied();
    }
    ::setrlimit(RLIMIT_NOFILE, &old);

    QCOMPARE(copied, std::uint64_t(files));
    QCOMPARE(fixture::entries(dst_).size(), files);
    QCOMPARE(fixture::readFile(dst_ + "/f149"), QByteArray("149"));
}

void CopierTest::abandonLeavesNothing()
{
    fixture::writeFile(src_ + "/big", QByteArray(1 << 20, 'x'));
    fixture::writeFile(src_ + "/F/a", "a");
    std::atomic<bool> abandon{false};
    {
        orvanta::fs::Copier copier(&abandon);
        copy(copier, "big", dst_);
        abandon = true;
        copy(copier, "F", dst_);
        copier.finish();
    }
    QCOMPARE(fixture::entries(dst_), QStringList{});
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

    QCOMPARE(fixture::entries(small), QStringList{"fits"});
    QCOMPARE(fixture::readFile(small + "/fits"), QByteArray(200'000, 'f'));
}

QTEST_GUILESS_MAIN(CopierTest)
#include "tst_copier.moc"

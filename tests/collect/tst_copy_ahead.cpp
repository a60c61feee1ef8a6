#include "fs/copy/copy_ahead.h"
#include "fs/directory.h"
#include "fixture_tree.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

using orvanta::fs::CopyAhead;
using orvanta::fs::EntryType;
using orvanta::fs::StagedHit;

namespace {

std::string readAll(int fd)
{
    std::string data;
    char buf[4096];
    ssize_t n = 0;
    for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
        data.append(buf, std::size_t(n));
    return data;
}

bool writeFile(const std::string& path, const std::string& data)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, data.data(), data.size()) == ssize_t(data.size());
    if (fd >= 0)
        ::close(fd);
    return written;
}

} // namespace

// The threads that make copies ready ahead of the copier: what they stage is
// the listed item's data, whether the folder was kept open for the hit or is
// opened again by its path; what they cannot vouch for comes back as nothing,
// for the copier to copy the ordinary way.
class CopyAheadTest : public QObject {
    Q_OBJECT

private slots:
    void stagesWhatTheFolderHolds_data();
    void stagesWhatTheFolderHolds();
    void decidedNamesAreNotOffered();
};

void CopyAheadTest::stagesWhatTheFolderHolds_data()
{
    QTest::addColumn<int>("foldersKept");     // hits offered with their folder's descriptor; the others by path
    QTest::addColumn<bool>("folderReplaced"); // another folder took the folder's name after the listing
    QTest::addColumn<bool>("inDestination");  // the destination holds the name already
    QTest::newRow("folder kept open") << 8 << false << false;
    QTest::newRow("folder opened again by its path") << 0 << false << false;
    QTest::newRow("folder kept open, then replaced") << 8 << true << false;
    QTest::newRow("by path, folder replaced") << 0 << true << false;
    QTest::newRow("name already in the destination") << 8 << false << true;
}

void CopyAheadTest::stagesWhatTheFolderHolds()
{
    QFETCH(int, foldersKept);
    QFETCH(bool, folderReplaced);
    QFETCH(bool, inDestination);
    QTemporaryDir dir;
    const std::string base = fixture::bytes(dir.path());
    const std::string folder = base + "/src";
    const std::string dest = base + "/dest";
    QVERIFY(::mkdir(folder.c_str(), 0755) == 0 && ::mkdir(dest.c_str(), 0755) == 0);
    QVERIFY(writeFile(folder + "/a.txt", "the listed a"));
    if (inDestination)
        QVERIFY(writeFile(dest + "/a.txt", "already there"));

    orvanta::fs::UniqueFd folderFd = orvanta::fs::openFolder(folder);
    orvanta::fs::FileId id;
    QVERIFY(orvanta::fs::identityOf(folderFd.get(), id));
    CopyAhead::Limits limits;
    limits.threads = 2;
    limits.pending = std::size_t(foldersKept);
    CopyAhead ahead(limits, {});
    ahead.useDestination(dest);
    if (folderReplaced) {
        // Renamed away and another folder with another a.txt in its place.
        QVERIFY(::rename(folder.c_str(), (base + "/old").c_str()) == 0);
        QVERIFY(::mkdir(folder.c_str(), 0755) == 0);
        QVERIFY(writeFile(folder + "/a.txt", "another a"));
    }
    const std::uint64_t ticket
        = ahead.offer(CopyAhead::HitFolder{folderFd.get(), id, [&] { return folder; }}, "a.txt", EntryType::Regular);
    QVERIFY(ticket != 0);
    std::optional<StagedHit> hit = ahead.take(ticket);

    if (inDestination) {
        QVERIFY(hit && hit->kind == StagedHit::Kind::InDestination);
    } else if (folderReplaced && foldersKept == 0) {
        QVERIFY2(!hit, "a folder that is no longer the one listed must not be staged from");
    } else {
        // The folder kept open is the very folder listed, renamed or not.
        QVERIFY(hit && hit->kind == StagedHit::Kind::Staged && hit->file);
        QCOMPARE(readAll(hit->file->fd()), std::string("the listed a"));
        orvanta::fs::UniqueFd destFd = orvanta::fs::openFolder(dest);
        QCOMPARE(hit->file->publish(destFd.get(), "a.txt"), orvanta::fs::Publication::Published);
        const int fd = ::open((dest + "/a.txt").c_str(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QCOMPARE(readAll(fd), std::string("the listed a"));
        ::close(fd);
    }
}

// A name the copier decided is not staged again, nor one with a candidate.
void CopyAheadTest::decidedNamesAreNotOffered()
{
    QTemporaryDir dir;
    const std::string base = fixture::bytes(dir.path());
    QVERIFY(writeFile(base + "/a.txt", "a") && writeFile(base + "/b.txt", "b"));
    orvanta::fs::UniqueFd folderFd = orvanta::fs::openFolder(base);
    orvanta::fs::FileId id;
    QVERIFY(orvanta::fs::identityOf(folderFd.get(), id));
    CopyAhead::Limits limits;
    limits.threads = 1;
    CopyAhead ahead(limits, {});
    ahead.useDestination(base + "/none"); // never opened: nothing staged is published
    const CopyAhead::HitFolder folder{folderFd.get(), id, [&] { return base; }};
    ahead.decided("a.txt");
    QCOMPARE(ahead.offer(folder, "a.txt", EntryType::Regular), std::uint64_t(0));
    const std::uint64_t b = ahead.offer(folder, "b.txt", EntryType::Regular);
    QVERIFY(b != 0);
    QCOMPARE(ahead.offer(folder, "b.txt", EntryType::Regular), std::uint64_t(0));
    QCOMPARE(ahead.offer(folder, "sub", EntryType::Directory), std::uint64_t(0));
    ahead.discard(b);
    QVERIFY(ahead.offer(folder, "b.txt", EntryType::Regular) != 0);
}

QTEST_GUILESS_MAIN(CopyAheadTest)
#include "tst_copy_ahead.moc"

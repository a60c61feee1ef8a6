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

// Stages `stage` as a worker of the walk's pool does, on this thread.
std::optional<StagedHit> stageNow(CopyAhead& ahead, orvanta::fs::HitStage& stage)
{
    const std::string toOpen = ahead.destinationToOpenLocked();
    if (!toOpen.empty())
        ahead.openedLocked(toOpen, CopyAhead::openDestination(toOpen, ahead.flags()));
    CopyAhead::Begun begun = ahead.beginLocked(stage);
    ahead.stage(stage, begun);
    ahead.doneLocked(stage, begun);
    return ahead.takeLocked(stage);
}

} // namespace

// The copies made ready ahead of the copier: what is staged is the listed
// item's data, whether the folder was kept open for the hit or is opened
// again by its path; what cannot be vouched for comes back as nothing, for
// the copier to copy the ordinary way.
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
    ahead.useDestinationLocked(dest);
    if (folderReplaced) {
        // Renamed away and another folder with another a.txt in its place.
        QVERIFY(::rename(folder.c_str(), (base + "/old").c_str()) == 0);
        QVERIFY(::mkdir(folder.c_str(), 0755) == 0);
        QVERIFY(writeFile(folder + "/a.txt", "another a"));
    }
    const auto stage = ahead.offerLocked(CopyAhead::HitFolder{folderFd.get(), id, [&] { return folder; }}, 0, "a.txt",
                                         EntryType::Regular);
    QVERIFY(stage);
    std::optional<StagedHit> hit = stageNow(ahead, *stage);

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
    ahead.useDestinationLocked(base + "/none"); // never opened: nothing staged is published
    const CopyAhead::HitFolder folder{folderFd.get(), id, [&] { return base; }};
    ahead.decidedLocked("a.txt");
    QVERIFY(!ahead.offerLocked(folder, 0, "a.txt", EntryType::Regular));
    const auto b = ahead.offerLocked(folder, 1, "b.txt", EntryType::Regular);
    QVERIFY(b);
    QVERIFY(!ahead.offerLocked(folder, 2, "b.txt", EntryType::Regular));
    QVERIFY(!ahead.offerLocked(folder, 3, "sub", EntryType::Directory));
    ahead.discardLocked(*b);
    QVERIFY(ahead.offerLocked(folder, 4, "b.txt", EntryType::Regular));
    // Nor one decided once its hit was staged and taken.
    const auto c = ahead.offerLocked(folder, 5, "c.txt", EntryType::Regular);
    QVERIFY(c);
    QVERIFY(!stageNow(ahead, *c)); // c.txt is not there: nothing staged, the copier copies it
    ahead.decidedLocked("c.txt");
    QVERIFY(!ahead.offerLocked(folder, 6, "c.txt", EntryType::Regular));
    // A new destination forgets what was decided for the old one.
    ahead.useDestinationLocked(base + "/other");
    QVERIFY(ahead.offerLocked(folder, 7, "a.txt", EntryType::Regular));
}

QTEST_GUILESS_MAIN(CopyAheadTest)
#include "tst_copy_ahead.moc"

/*
 * Builds small folder trees on disk, runs the tree walk over them and checks two results: the
 * ordered list of events the observer recorded, and the files that arrived in the destination.
 * Each case fills a new source folder, sets up a RecordingObserver with the wanted names, and
 * compares what the walk() helper returns. The observer's onSearching hook is how a case acts in
 * the middle of a walk, for instance by raising the stop flag or deleting a folder. Copies are
 * checked only after the walk and the copier's finish() are both done.
 */
#include "fs/copy/copier.h"
#include "fs/directory.h"
#include "fixture_tree.h"
#include "recording_observer.h"
#include "fs/copy/staging.h"
#include "fs/walk/tree_walk.h"

#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using fixture::bytes;
using Events = std::vector<std::string>;

class TreeWalkTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest knows this slot and init() by name: it calls this one once to get the global rows and
    // init() before each run of a case. The other slots are the cases themselves.
    void initTestCase_data();
    void init();
    void walksPreOrderInNameOrder();
    void copiesBeforeDescending();
    void stopEndsSearchingButKeepsTheLoops();
    void stopWithdrawnResumesUnreachedFolders();
    void followsLinksAndEndsCycles();
    void walksTreesDeeperThanPathMax();
    void walksNamesThatAreNotUtf8();
    void unreadableRootEndsQuietly();
    void leavesFoldersAccessTimes();
    void vanishedFoldersAreSkipped();
    void accountsForNamesAndFolders();

private:
    Events walk(RecordingObserver& observer, const QString& root);

    // Owns the tree of the current run. Replacing it in init() deletes the tree of the run before.
    std::unique_ptr<QTemporaryDir> dir_;
    QString src_;
    QString dst_;
};

// Every case runs with the copying thread alone, with two walkers reading
// ahead and with many: what the walk shows and copies must not change.
void TreeWalkTest::initTestCase_data()
{
    // A global column makes QtTest run each case once per row, so the 11 cases give 33 runs.
    // QFETCH_GLOBAL must ask for the same type, hence the "u" on the values.
    QTest::addColumn<unsigned>("walkers");
    QTest::newRow("one thread") << 1u;
    QTest::newRow("two walkers") << 2u;
    QTest::newRow("16 walkers") << 16u;
}

void TreeWalkTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    src_ = dir_->filePath("R");
    // The destination lies beside R, not in it, so copies that arrive never become part of the
    // tree being walked.
    dst_ = dir_->filePath("dest");
    QVERIFY(fixture::makeDir(src_) && fixture::makeDir(dst_));
}

Events TreeWalkTest::walk(RecordingObserver& observer, const QString& root)
{
    QFETCH_GLOBAL(unsigned, walkers);
    orvanta::fs::Copier copier;
    orvanta::fs::TreeWalk walk(observer, copier, walkers);
    // run() comes before finish(), and the events are returned after both, so a caller may look in
    // the destination as soon as this returns.
    walk.run(bytes(root));
    copier.finish();
    return observer.events;
}

void TreeWalkTest::walksPreOrderInNameOrder()
{
    fixture::writeFile(src_ + "/file.txt", "x");
    // S2 is made before S1, so an order taken from creation would fail. By bytes '.' (0x2E) sorts
    // before 'T' (0x54), which puts .hidden first inside S1.
    fixture::makeDir(src_ + "/S2");
    fixture::makeDir(src_ + "/S1/T");
    fixture::writeFile(src_ + "/S1/T/deep.txt", "y");
    fixture::makeDir(src_ + "/S1/.hidden");

    RecordingObserver observer({}, bytes(dst_));
    QCOMPARE(walk(observer, src_), (Events{"R", "S1", ".hidden", "T", "S2"}));
}

void TreeWalkTest::copiesBeforeDescending()
{
    fixture::writeFile(src_ + "/S1/a.txt", "from S1");
    fixture::writeFile(src_ + "/S1/T/a.txt", "from T");
    // Written last but walked first: S0 sorts before S1, so its text is the one expected in the
    // copy.
    fixture::writeFile(src_ + "/S0/a.txt", "from S0");

    RecordingObserver observer({"a.txt"}, bytes(dst_));
    Events seen;
    // Notes for each folder whether the copy was visible when the folder was announced: "R-" means
    // R was announced while a.txt was not there yet.
    observer.onSearching
        = [&](const std::string& name) { seen.push_back(name + (QFile::exists(dst_ + "/a.txt") ? "+" : "-")); };
    walk(observer, src_);
    // Copies are published when the walk finishes, but the first one found wins.
    QCOMPARE(fixture::readFile(dst_ + "/a.txt"), QByteArray("from S0"));
    QCOMPARE(seen.front(), std::string("R-"));
}

void TreeWalkTest::stopEndsSearchingButKeepsTheLoops()
{
    for (const char* sub : {"/A/A1", "/A/A2", "/B", "/C"})
        fixture::makeDir(src_ + sub);
    fixture::writeFile(src_ + "/B/want", "b");
    fixture::writeFile(src_ + "/A/want", "a");

    RecordingObserver observer({"want"}, bytes(dst_));
    // The flag is assigned at every announced folder, so it is false for R and A and turns true at
    // A1. Nothing is announced after that, so it stays true.
    observer.onSearching = [&](const std::string& name) { observer.stop = name == "A1"; };
    // A2, B and C are still due when A1 raises the flag, and each gives one "<stop>" in place of
    // its name.
    QCOMPARE(walk(observer, src_), (Events{"R", "A", "A1", "<stop>", "<stop>", "<stop>"}));
    QCOMPARE(fixture::readFile(dst_ + "/want"), QByteArray("a")); // A's copy loop ran
    QCOMPARE(fixture::entries(dst_), QStringList{"want"});
}

void TreeWalkTest::stopWithdrawnResumesUnreachedFolders()
{
    for (const char* sub : {"/A", "/B", "/C"})
        fixture::makeDir(src_ + sub);
    // Stop is pressed in A; a refused Collect clears the flag once B was passed over.
    struct Withdrawing : RecordingObserver {
        using RecordingObserver::RecordingObserver;
        void stopping() override
        {
            // The base call comes first so that the "<stop>" for B is still recorded; then the
            // cleared flag lets C be searched as usual.
            RecordingObserver::stopping();
            stop = false;
        }
    } observer({}, bytes(dst_));
    observer.onSearching = [&](const std::string& name) { observer.stop = name == "A"; };
    QCOMPARE(walk(observer, src_), (Events{"R", "A", "<stop>", "C"}));
}

void TreeWalkTest::followsLinksAndEndsCycles()
{
    QTemporaryDir outside;
    fixture::writeFile(outside.filePath("o.txt"), "outside");
    fixture::makeDir(src_ + "/sub");
    QVERIFY(QFile::link(outside.path(), src_ + "/sub/out"));
    QVERIFY(QFile::link(src_, src_ + "/sub/loop1")); // an ancestor
    QVERIFY(QFile::link(src_, src_ + "/sub/loop2")); // and again in the same folder
    QVERIFY(QFile::link(src_ + "/sub", src_ + "/sub/self"));
    QVERIFY(QFile::link(src_ + "/missing", src_ + "/sub/dangling"));

    RecordingObserver observer({"o.txt", "dangling"}, bytes(dst_));
    // The linked folder appears under the link's name, "out". The links loop1, loop2 and self lead
    // back to folders already on the path, so they add no event.
    QCOMPARE(walk(observer, src_), (Events{"R", "sub", "out"}));
    QCOMPARE(fixture::readFile(dst_ + "/o.txt"), QByteArray("outside"));
    // exists() follows links and would be false for a copied dangling link too, so isSymLink() is
    // needed to show that not even the link was copied.
    QVERIFY(!QFileInfo::exists(dst_ + "/dangling") && !QFileInfo(dst_ + "/dangling").isSymLink());
}

void TreeWalkTest::walksTreesDeeperThanPathMax()
{
    // 5,000 levels of "dNNNNN" are far beyond PATH_MAX; build them relative.
    constexpr int depth = 5000;
    int fd = ::open(bytes(src_).c_str(), O_RDONLY | O_DIRECTORY);
    QVERIFY(fd >= 0);
    // Each level is made and opened relative to the one above, with the parent closed once the
    // child is open. The names d0 to d4999 with their slashes come to 28,890 bytes, which no
    // single path argument could carry.
    for (int i = 0; i < depth; ++i) {
        const std::string name = std::string("d").append(std::to_string(i));
        QVERIFY(::mkdirat(fd, name.c_str(), 0755) == 0);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        QVERIFY(next >= 0);
        fd = next;
    }
    int file = ::openat(fd, "bottom.txt", O_CREAT | O_WRONLY, 0644);
    QVERIFY(file >= 0 && ::write(file, "deep", 4) == 4);
    ::close(file);
    ::close(fd);

    // Fewer descriptors than levels: the walk must not hold one per level.
    struct rlimit old {};
    ::getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit tight = old;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    tight.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &tight);
    RecordingObserver observer({"bottom.txt"}, bytes(dst_));
    // The events are kept and compared after the limit is restored: a failing QCOMPARE returns at
    // once and would leave later cases with 256 descriptors.
    const Events events = walk(observer, src_);
    ::setrlimit(RLIMIT_NOFILE, &old);

    // R itself plus d0 to d4999 makes 5,001 events.
    QCOMPARE(events.size(), std::size_t(depth + 1));
    QCOMPARE(events.back(), std::string("d4999"));
    QCOMPARE(fixture::readFile(dst_ + "/bottom.txt"), QByteArray("deep"));
    // Too deep for QTemporaryDir to remove by path.
    orvanta::fs::UniqueFd top = orvanta::fs::openFolder(bytes(dir_->path()));
    QVERIFY(orvanta::fs::removeTree(top.get(), "R"));
    QVERIFY(!QFileInfo::exists(src_));
}

void TreeWalkTest::walksNamesThatAreNotUtf8()
{
    // In UTF-8 the byte 0xE9 must be followed by two continuation bytes, so this name is invalid.
    // It is built as raw bytes with POSIX calls because a QString could not carry it unchanged.
    const std::string odd = bytes(src_) + "/caf\xe9";
    QVERIFY(::mkdir(odd.c_str(), 0755) == 0);
    const std::string file = odd + "/na\xefve.txt";
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    QVERIFY(fd >= 0 && ::write(fd, "latin1", 6) == 6);
    ::close(fd);

    RecordingObserver observer({"na\xefve.txt"}, bytes(dst_));
    const Events events = walk(observer, src_);
    const std::string copied = bytes(dst_) + "/na\xefve.txt";
    // The result is stored before the clean-up, and the checks follow it, so a failure cannot
    // leave these names behind.
    const bool wasCopied = ::access(copied.c_str(), F_OK) == 0;
    // QTemporaryDir cannot remove names it cannot decode; remove them by bytes.
    ::unlink(copied.c_str());
    ::unlink(file.c_str());
    ::rmdir(odd.c_str());
    QCOMPARE(events, (Events{"R", "caf\xe9"}));
    QVERIFY(wasCopied);
}

void TreeWalkTest::unreadableRootEndsQuietly()
{
    RecordingObserver observer({"a"}, bytes(dst_));
    QCOMPARE(walk(observer, dir_->filePath("missing")), Events{});
    fixture::writeFile(dir_->filePath("plain"), "not a folder");
    QCOMPARE(walk(observer, dir_->filePath("plain")), Events{});
}

// A search is no use of the folders it passes: reading them leaves their
// access times, which are days old here, so that the system would update them.
void TreeWalkTest::leavesFoldersAccessTimes()
{
    const QStringList folders{src_, src_ + "/A", src_ + "/A/B", src_ + "/C"};
    fixture::writeFile(src_ + "/A/B/wanted.txt", "x");
    fixture::makeDir(src_ + "/C");
    // The first entry sets the access time to a moment in 2001; UTIME_OMIT leaves the modification
    // time as it is.
    const timespec old[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
    for (const QString& folder : folders)
        QVERIFY(::utimensat(AT_FDCWD, bytes(folder).c_str(), old, 0) == 0);

    RecordingObserver observer({"wanted.txt"}, bytes(dst_));
    QCOMPARE(walk(observer, src_), (Events{"R", "A", "B", "C"}));
    QCOMPARE(fixture::readFile(dst_ + "/wanted.txt"), QByteArray("x"));
    for (const QString& folder : folders) {
        struct stat st {};
        QVERIFY(::stat(bytes(folder).c_str(), &st) == 0);
        QCOMPARE(st.st_atim.tv_sec, old[0].tv_sec);
    }
}

void TreeWalkTest::vanishedFoldersAreSkipped()
{
    for (const char* sub : {"/A", "/B/B1", "/C"})
        fixture::makeDir(src_ + sub);
    RecordingObserver observer({}, bytes(dst_));
    observer.onSearching = [&](const std::string& name) {
        // B is removed while A is being announced, which is before B's turn in name order. A
        // single thread has not read B by then, so its result is exact.
        if (name == "A")
            QDir(src_ + "/B").removeRecursively();
    };
    QFETCH_GLOBAL(unsigned, walkers);
    const Events events = walk(observer, src_);
    if (walkers == 1) {
        QCOMPARE(events, (Events{"R", "A", "C"}));
    } else {
        // Walkers may have read B before it went: then it is walked as it was listed.
        const std::vector<Events> allowed{{"R", "A", "C"}, {"R", "A", "B", "C"}, {"R", "A", "B", "B1", "C"}};
        QVERIFY(std::find(allowed.begin(), allowed.end(), events) != allowed.end());
    }
}

void TreeWalkTest::accountsForNamesAndFolders()
{
    fixture::writeFile(src_ + "/A/found.txt", "x");
    fixture::makeDir(src_ + "/B");
    QFETCH_GLOBAL(unsigned, walkers);
    RecordingObserver observer({"found.txt", "missing.txt", "a/b", "found.txt", "missing.txt"}, bytes(dst_));
    orvanta::fs::Copier copier;
    // Built here rather than through walk(), because the account is read from the TreeWalk after
    // run(). The same object runs three times, and each check concerns the latest run.
    orvanta::fs::TreeWalk walk(observer, copier, walkers);
    walk.run(bytes(src_));
    QVERIFY(walk.completed());
    // Each name found nowhere is told once, also one that can name no file.
    QCOMPARE(walk.namesNotFound(), (std::vector<std::string>{"missing.txt", "a/b"}));
    QVERIFY(walk.foldersNotSearched().empty());

    // Stopping at A leaves B unsearched, so the second run does not count as completed.
    observer.onSearching = [&](const std::string& name) { observer.stop = name == "A"; };
    walk.run(bytes(src_));
    QVERIFY(!walk.completed());

    // The flag is still true from the run before; without this reset the last run would start
    // already stopped.
    observer.stop = false;
    observer.onSearching = nullptr;
    walk.run(bytes(dir_->filePath("missing")));
    QCOMPARE(walk.foldersNotSearched().size(), std::size_t(1));
    // The folder that could not be searched is the root itself, and it is told with an empty path.
    QCOMPARE(walk.foldersNotSearched().front().path, std::string());
    QVERIFY(walk.foldersNotSearched().front().reason == orvanta::fs::Reason::SourceGone);
    copier.finish();
}

QTEST_GUILESS_MAIN(TreeWalkTest)
#include "tst_tree_walk.moc"

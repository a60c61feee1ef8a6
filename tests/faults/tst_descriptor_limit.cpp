#include "child_process.h"
#include "collect_run.h"

#include <QtTest>

using collectrun::snapshot;

// The walk and its copies under a low limit on open descriptors
// (RLIMIT_NOFILE), set in a process of its own (walk_job). The tree has two
// chains of 150 levels, a level of 300 folders and a folder 40 levels deep;
// running short of descriptors may slow the walk, but every folder is still
// searched, in the order of a walk by one thread, and every copy is made,
// also when other parts of the process hold most of the descriptors.
class DescriptorLimitTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void everyFolderAndFileUnderALowLimit_data();
    void everyFolderAndFileUnderALowLimit();
    void deepFolderCopiedUnderALowLimit_data();
    void deepFolderCopiedUnderALowLimit();
    void itemFailuresUnderALowLimitLeaveTheSourceSearched_data();
    void itemFailuresUnderALowLimitLeaveTheSourceSearched();

private:
    void makeTree();
    void addFolder(const QByteArray& path);
    void addWanted(const QByteArray& folder, const QByteArray& name);
    void addSides(int chain, int depth, const QByteArray& path);
    void walkAndCheck(const QByteArray& namesFile, const QByteArrayList& wanted);
    QByteArray makeTreeWithDanglingLinks();

    collectrun::ScratchDir dir_;
    QByteArray src_;
    QByteArrayList expectedEvents_;         // every folder, in walk order
    QByteArrayList wantedFiles_;            // listed file names, each found once
    QMap<QByteArray, QByteArray> wantedAt_; // listed name -> its path below the source
    QByteArray filesList_;                  // the names file listing wantedFiles_
    QByteArray folderList_;                 // the names file listing the deep folder alone
};

namespace {

constexpr int chainLevels = 150;
constexpr int wideFolders = 300;
constexpr int wideAtLevel = 75;    // of the first chain
constexpr int bundleAtLevel = 100; // of the second chain
constexpr int bundleLevels = 40;
constexpr int sidesEvery = 50;  // levels of both chains with side folders,
constexpr int sideFolders = 20; // each with a folder inside: work for walkers near the copying thread

QByteArray level(int chain, int depth)
{
    return "c" + QByteArray::number(chain) + '-' + QByteArray::number(depth).rightJustified(3, '0');
}

QByteArray contentOf(const QByteArray& path)
{
    return "content of " + path + '\n';
}

struct WalkResult {
    QByteArrayList events;
    QByteArrayList problems; // folders not searched and items not copied
    QMap<QByteArray, QByteArray> figures;
};

WalkResult parse(const QByteArray& output)
{
    WalkResult result;
    for (const QByteArray& line : output.split('\n')) {
        if (line.startsWith("searching "))
            result.events << line.mid(10);
        else if (line.startsWith("not-"))
            result.problems << line;
        else if (const qsizetype eq = line.indexOf('='); eq > 0)
            result.figures.insert(line.left(eq), line.mid(eq + 1));
    }
    return result;
}

// The first place two walk orders part, for a failure message.
QByteArray firstDifference(const QByteArrayList& expected, const QByteArrayList& actual)
{
    for (qsizetype i = 0; i < std::min(expected.size(), actual.size()); ++i)
        if (expected[i] != actual[i])
            return "at " + QByteArray::number(i) + ": expected " + expected[i] + ", got " + actual[i];
    return "lengths " + QByteArray::number(expected.size()) + " and " + QByteArray::number(actual.size());
}

} // namespace

void DescriptorLimitTest::initTestCase()
{
    src_ = dir_ / "R";
    makeTree();
    filesList_ = dir_ / "files";
    QVERIFY(collectrun::writeRawFile(filesList_, wantedFiles_.join('\n') + '\n'));
    folderList_ = dir_ / "folder";
    QVERIFY(collectrun::writeRawFile(folderList_, "bundle\n"));
}

void DescriptorLimitTest::addFolder(const QByteArray& path)
{
    QVERIFY(::mkdir((src_ + '/' + path).constData(), 0755) == 0);
    expectedEvents_ << path.mid(path.lastIndexOf('/') + 1);
}

void DescriptorLimitTest::addWanted(const QByteArray& folder, const QByteArray& name)
{
    const QByteArray path = folder + '/' + name;
    QVERIFY(collectrun::writeRawFile(src_ + '/' + path, contentOf(path)));
    wantedFiles_ << name;
    wantedAt_.insert(name, path);
}

// Walked once the chain below them is done, the deepest first.
void DescriptorLimitTest::addSides(int chain, int depth, const QByteArray& path)
{
    for (int k = 0; k < sideFolders; ++k) {
        const QByteArray side = path + "/s" + QByteArray::number(k).rightJustified(2, '0');
        addFolder(side);
        addFolder(side + "/deeper");
        addWanted(side + "/deeper",
                  's' + QByteArray::number(chain) + '-' + QByteArray::number(depth) + '-' + QByteArray::number(k)
                      + ".txt");
    }
}

// Folders in walk order: R; the first chain down to its bottom, then on the
// way back up the side folders of its levels 100 and 50, the wide level
// hanging from its level 75 and the side folders of its level 0; the second
// chain, with the folder `bundle` and its 40 levels at level 100, then its
// side folders.
void DescriptorLimitTest::makeTree()
{
    QVERIFY(::mkdir(src_.constData(), 0755) == 0);
    expectedEvents_ << "R";
    for (int chain : {1, 2}) {
        QByteArray path;
        QByteArray wideParent;
        QByteArrayList levels;
        for (int depth = 0; depth < chainLevels; ++depth) {
            path += (path.isEmpty() ? "" : "/") + level(chain, depth);
            levels << path;
            addFolder(path);
            if (depth % 3 != 2)
                addWanted(path, level(chain, depth) + ".txt");
            QVERIFY(collectrun::writeRawFile(src_ + '/' + path + "/unlisted.txt", "x"));
            if (chain == 1 && depth == wideAtLevel)
                wideParent = path;
            if (chain == 2 && depth == bundleAtLevel) {
                QByteArray bundle = path + "/bundle";
                addFolder(bundle);
                wantedAt_.insert("bundle", bundle);
                for (int b = 1; b <= bundleLevels; ++b) {
                    bundle += "/b" + QByteArray::number(b).rightJustified(2, '0');
                    addFolder(bundle);
                    QVERIFY(collectrun::writeRawFile(src_ + '/' + bundle + "/inside.txt", contentOf(bundle)));
                }
            }
        }
        for (int depth = chainLevels - 1; depth >= 0; --depth) {
            if (depth % sidesEvery == 0)
                addSides(chain, depth, levels[depth]);
            for (int w = 0; w < wideFolders && chain == 1 && depth == wideAtLevel; ++w) {
                const QByteArray name = 'w' + QByteArray::number(w).rightJustified(3, '0');
                addFolder(wideParent + '/' + name);
                addWanted(wideParent + '/' + name, name + ".txt");
            }
        }
    }
}

// `freeCounts`: how many descriptors the rest of the process leaves free in
// the rows for `heldLimits`.
void addRows(std::initializer_list<int> limits, std::initializer_list<int> walkerCounts,
             std::initializer_list<int> heldLimits, std::initializer_list<int> freeCounts)
{
    QTest::addColumn<int>("limit"); // RLIMIT_NOFILE
    QTest::addColumn<int>("free");  // 0, or how many descriptors the rest of the process leaves free
    QTest::addColumn<int>("walkers");
    for (int limit : limits)
        for (int walkers : walkerCounts)
            QTest::addRow("limit %d, %d walkers", limit, walkers) << limit << 0 << walkers;
    for (int free : freeCounts)
        for (int limit : heldLimits)
            for (int walkers : walkerCounts)
                QTest::addRow("limit %d, all but %d held elsewhere, %d walkers", limit, free, walkers)
                    << limit << free << walkers;
}

void DescriptorLimitTest::everyFolderAndFileUnderALowLimit_data()
{
    // With 4 free, walkers that read ahead must leave the copying thread the
    // few it needs. With 3, a copy needs them all (the destination, the file
    // and its staged copy): the folder the file is in must be closed meanwhile.
    addRows({10, 11, 16, 40, 64, 100, 128, 176, 256}, {1, 2, 16}, {64, 128, 256}, {30, 4, 3});
}

void DescriptorLimitTest::everyFolderAndFileUnderALowLimit()
{
    walkAndCheck(filesList_, wantedFiles_);
}

// A listed folder is copied whole, however deep, with a bounded number of
// descriptors.
void DescriptorLimitTest::deepFolderCopiedUnderALowLimit_data()
{
    // A folder copy holds up to four descriptors of its own, besides the
    // destination and the folder it is copied from.
    addRows({10, 11, 12, 16, 40, 64, 128, 256}, {1, 2, 16}, {128, 256}, {30, 8, 5});
}

void DescriptorLimitTest::deepFolderCopiedUnderALowLimit()
{
    walkAndCheck(folderList_, {"bundle"});
}

// Listed names that are dangling links, one in each of many folders: each
// failure on the source's side makes the walk ask whether the source is
// still there, at moments when the walkers hold every descriptor there is.
// A question that finds no descriptor to ask with says nothing of the
// source: the walk goes on through the whole tree.
void DescriptorLimitTest::itemFailuresUnderALowLimitLeaveTheSourceSearched_data()
{
    QTest::addColumn<int>("free"); // how many descriptors the rest of the process leaves free
    QTest::addColumn<int>("walkers");
    for (int free : {3, 4, 5, 8})
        for (int walkers : {2, 16})
            QTest::addRow("all but %d held elsewhere, %d walkers", free, walkers) << free << walkers;
}

void DescriptorLimitTest::itemFailuresUnderALowLimitLeaveTheSourceSearched()
{
    QFETCH(int, free);
    QFETCH(int, walkers);
    static const QByteArray root = makeTreeWithDanglingLinks();
    const QByteArray names = dir_ / "links-names";
    const QByteArray reference = dir_ / "links-reference";
    const QByteArray dst = dir_ / "links-dest";
    for (const QByteArray& d : {reference, dst})
        QVERIFY(::mkdir(d.constData(), 0755) == 0);
    struct Cleanup {
        QByteArrayList paths;
        ~Cleanup()
        {
            for (const QByteArray& p : paths)
                collectrun::removeRawTree(p);
        }
    } cleanup{{reference, dst}};

    auto run = [&](const QByteArray& into, int walkerCount, int freeCount) {
        ChildProcess job;
        if (!job.start(
                {WALK_JOB, root, into, names, QByteArray::number(walkerCount), "64", QByteArray::number(freeCount)})
            || !job.wait(180'000) || job.exitCode != 0)
            return WalkResult{{}, {"walk_job failed: " + job.errors}, {}};
        return parse(job.output);
    };
    const WalkResult alone = run(reference, 1, 0);
    QCOMPARE(alone.figures.value("completed"), QByteArray("1"));
    const WalkResult result = run(dst, walkers, free);
    QCOMPARE(result.figures.value("completed"), QByteArray("1"));
    QVERIFY2(result.events == alone.events, firstDifference(alone.events, result.events).constData());
    QCOMPARE(result.problems, alone.problems); // the links, each told as dangling
    QCOMPARE(result.figures.value("copied"), alone.figures.value("copied"));
    QCOMPARE(collectrun::rawEntries(dst), collectrun::rawEntries(reference));
}

// L/f00 .. L/f39, each with a dangling link gone-NN, a file kept-NN.txt and
// five folders of its own; the names file lists the links and the files.
QByteArray DescriptorLimitTest::makeTreeWithDanglingLinks()
{
    const QByteArray root = dir_ / "L";
    QByteArrayList listed;
    bool made = ::mkdir(root.constData(), 0755) == 0;
    for (int i = 0; i < 40 && made; ++i) {
        const QByteArray n = QByteArray::number(i).rightJustified(2, '0');
        const QByteArray folder = root + "/f" + n;
        made = ::mkdir(folder.constData(), 0755) == 0 && ::symlink("nowhere", (folder + "/gone-" + n).constData()) == 0
            && collectrun::writeRawFile(folder + "/kept-" + n + ".txt", contentOf(folder));
        for (int k = 0; k < 5 && made; ++k)
            made = ::mkdir((folder + "/g" + QByteArray::number(k)).constData(), 0755) == 0;
        listed << "gone-" + n << "kept-" + n + ".txt";
    }
    if (!made || !collectrun::writeRawFile(dir_ / "links-names", listed.join('\n') + '\n'))
        qFatal("cannot make the tree of dangling links");
    return root;
}

void DescriptorLimitTest::walkAndCheck(const QByteArray& namesFile, const QByteArrayList& wanted)
{
    QFETCH(int, limit);
    QFETCH(int, free);
    QFETCH(int, walkers);
    const QByteArray dst = dir_ / "dest";
    QVERIFY(::mkdir(dst.constData(), 0755) == 0);
    struct Cleanup {
        QByteArray path;
        ~Cleanup() { collectrun::removeRawTree(path); }
    } cleanup{dst};

    ChildProcess job;
    QVERIFY(job.start({WALK_JOB, src_, dst, namesFile, QByteArray::number(walkers), QByteArray::number(limit),
                       QByteArray::number(free)}));
    QVERIFY2(job.wait(180'000), "the walk did not end within 3 minutes");
    QVERIFY2(job.exitCode == 0, job.errors.constData());
    const WalkResult result = parse(job.output);

    QVERIFY2(result.problems.isEmpty(), result.problems.join('\n').constData());
    QVERIFY2(result.events == expectedEvents_, firstDifference(expectedEvents_, result.events).constData());
    QCOMPARE(result.figures.value("folders").toLongLong(), expectedEvents_.size());
    QCOMPARE(result.figures.value("completed"), QByteArray("1"));
    if (free != 0)
        QVERIFY(result.figures.value("held").toInt() > limit - free - 16);

    QByteArrayList missing;
    for (const QByteArray& name : wanted)
        if (snapshot(dst + '/' + name) != snapshot(src_ + '/' + wantedAt_.value(name)))
            missing << name;
    QVERIFY2(missing.isEmpty(),
             QByteArray::number(missing.size()) + " of " + QByteArray::number(wanted.size())
                 + " copies missing or wrong: " + missing.mid(0, 8).join(' '));
    QCOMPARE(collectrun::rawEntries(dst).size(), wanted.size()); // no temporary left behind
    QCOMPARE(result.figures.value("copied").toLongLong(), wanted.size());
}

QTEST_GUILESS_MAIN(DescriptorLimitTest)
#include "tst_descriptor_limit.moc"

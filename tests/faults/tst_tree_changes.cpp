#include "collect_run.h"
#include "fs/copy/copier.h"
#include "fixture_tree.h"
#include "item_hook.h"
#include "recording_observer.h"
#include "fs/walk/tree_walk.h"

#include <QtTest>

#include <atomic>
#include <random>
#include <thread>

using collectrun::snapshot;
using fixture::bytes;

// The source tree changes while it is walked: items vanish, move, change
// kind or appear. The walk must end, copy nothing half-written and never
// walk a folder in place of another.
class TreeChangesTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void changeOnEntryToAFolder_data();
    void changeOnEntryToAFolder();
    void folderReplacedWhileTheWalkIsDeepBelowIt_data();
    void folderReplacedWhileTheWalkIsDeepBelowIt();
    void listedFolderChangedWhileCopied_data();
    void listedFolderChangedWhileCopied();
    void treeChangingThroughoutJobs();

private:
    QByteArrayList walk(RecordingObserver& observer);

    std::unique_ptr<QTemporaryDir> dir_;
    QString src_;
    QString dst_;
};

void TreeChangesTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    src_ = dir_->filePath("R");
    dst_ = dir_->filePath("dest");
    QVERIFY(fixture::makeDir(src_) && fixture::makeDir(dst_));
}

QByteArrayList TreeChangesTest::walk(RecordingObserver& observer)
{
    orvanta::fs::Copier copier;
    orvanta::fs::TreeWalk walk(observer, copier);
    walk.run(bytes(src_));
    copier.finish();
    QByteArrayList events;
    for (const std::string& event : observer.events)
        events.append(QByteArray::fromStdString(event));
    return events;
}

void TreeChangesTest::changeOnEntryToAFolder_data()
{
    QTest::addColumn<QString>("change"); // made on entry to A, once A's listing is read
    QTest::addColumn<QByteArrayList>("events");
    QTest::addColumn<QByteArray>("want"); // the copy of "want" in the destination, empty if none

    // R holds A/{want, sub/want, sub2}, B/want, C; "out" lies outside R and holds want and ow.
    const QByteArrayList all{"R", "A", "sub", "sub2", "B", "C"};
    QTest::newRow("listed file deleted") << "rm A/want" << all << QByteArray("A/sub");
    QTest::newRow("listed file renamed") << "mv A/want A/gone" << all << QByteArray("A/sub");
    QTest::newRow("listed file becomes a FIFO") << "fifo A/want" << all << QByteArray("A/sub");
    QTest::newRow("listed file becomes a link to a FIFO") << "link-fifo A/want" << all << QByteArray("A/sub");
    QTest::newRow("listed file becomes a link outside") << "link-out A/want" << all << QByteArray("out");
    QTest::newRow("files and folders added") << "add" << all << QByteArray("A");
    QTest::newRow("sub-folder renamed") << "mv A/sub A/zzz" << QByteArrayList{"R", "A", "sub2", "B", "C"}
                                        << QByteArray("A");
    QTest::newRow("sub-folder becomes a file")
        << "file A/sub" << QByteArrayList{"R", "A", "sub2", "B", "C"} << QByteArray("A");
    QTest::newRow("sub-folder becomes a FIFO")
        << "fifo A/sub" << QByteArrayList{"R", "A", "sub2", "B", "C"} << QByteArray("A");
    QTest::newRow("sub-folder becomes a link outside")
        << "link-out A/sub" << QByteArrayList{"R", "A", "sub", "ow", "sub2", "B", "C"} << QByteArray("A");
    QTest::newRow("sub-folder becomes a link to an ancestor")
        << "link-root A/sub" << QByteArrayList{"R", "A", "sub2", "B", "C"} << QByteArray("A");
    QTest::newRow("later folder deleted") << "rm B" << QByteArrayList{"R", "A", "sub", "sub2", "C"} << QByteArray("A");
    QTest::newRow("later folder becomes a link to an ancestor")
        << "link-root B" << QByteArrayList{"R", "A", "sub", "sub2", "C"} << QByteArray("A");
    // The folder being searched is held open: its own items go on being walked.
    QTest::newRow("folder being searched deleted") << "rm A" << QByteArrayList{"R", "A", "B", "C"} << QByteArray("B");
    QTest::newRow("folder being searched moved, a link in its place") << "mv-link A" << all << QByteArray("A");
    QTest::newRow("whole source deleted") << "rm ." << QByteArrayList{"R", "A"} << QByteArray();
}

void TreeChangesTest::changeOnEntryToAFolder()
{
    QFETCH(QString, change);
    QFETCH(QByteArrayList, events);
    QFETCH(QByteArray, want);

    const QString out = dir_->filePath("out");
    fixture::writeFile(out + "/want", "out");
    fixture::makeDir(out + "/ow");
    fixture::writeFile(src_ + "/A/want", "A");
    fixture::writeFile(src_ + "/A/sub/want", "A/sub");
    fixture::makeDir(src_ + "/A/sub2");
    fixture::writeFile(src_ + "/B/want", "B");
    fixture::makeDir(src_ + "/C");

    const QString verb = change.section(' ', 0, 0);
    const QString path = src_ + '/' + change.section(' ', 1, 1);
    auto makeChange = [&] {
        if (verb == "rm") {
            QFileInfo(path).isDir() ? void(QDir(path).removeRecursively()) : void(QFile::remove(path));
        } else if (verb == "mv") {
            QVERIFY(QFile::rename(path, src_ + '/' + change.section(' ', 2, 2)));
        } else if (verb == "fifo") {
            QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
            QVERIFY(::mkfifo(bytes(path).c_str(), 0644) == 0);
        } else if (verb == "link-fifo") {
            QVERIFY(::mkfifo(bytes(out + "/fifo").c_str(), 0644) == 0);
            QVERIFY(QFile::remove(path) && QFile::link(out + "/fifo", path));
        } else if (verb == "link-out") {
            const QString target = QFileInfo(path).isDir() ? out : out + "/want";
            QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
            QVERIFY(QFile::link(target, path));
        } else if (verb == "link-root") {
            QVERIFY(QDir(path).removeRecursively() && QFile::link(src_, path));
        } else if (verb == "file") {
            QVERIFY(QDir(path).removeRecursively() && fixture::writeFile(path, "now a file"));
        } else if (verb == "mv-link") {
            QVERIFY(QFile::rename(path, dir_->filePath("moved")) && QFile::link(src_ + "/B", path));
        } else if (verb == "add") {
            QVERIFY(fixture::writeFile(src_ + "/A/new/want", "new"));
            QVERIFY(fixture::writeFile(src_ + "/A/want2", "new"));
            QVERIFY(fixture::writeFile(src_ + "/D/want", "new"));
        }
    };

    RecordingObserver observer({"want", "want2", "gone"}, bytes(dst_));
    observer.onSearching = [&](const std::string& name) {
        if (name == "A")
            makeChange();
    };
    QCOMPARE(walk(observer), events);
    QCOMPARE(fixture::readFile(dst_ + "/want"), want);
    QCOMPARE(fixture::entries(dst_), want.isEmpty() ? QStringList{} : QStringList{"want"});
}

void TreeChangesTest::folderReplacedWhileTheWalkIsDeepBelowIt_data()
{
    QTest::addColumn<bool>("replace");  // A is moved away and a link to Y takes its place
    QTest::addColumn<bool>("cutBelow"); // and the path from the deepest folder back up is removed
    QTest::newRow("nothing changes") << false << false;
    QTest::newRow("replaced, path back intact") << true << false;
    QTest::newRow("replaced, path back removed") << true << true;
}

// A folder whose sub-folders are not all walked yet stays open while the walk
// is far below it, so its last sub-folder is walked from the very folder that
// was listed, wherever it has moved; the link that took its name is walked as
// the folder it leads to, once, and never as if it were the folder listed.
void TreeChangesTest::folderReplacedWhileTheWalkIsDeepBelowIt()
{
    QFETCH(bool, replace);
    QFETCH(bool, cutBelow);
    constexpr int depth = 150; // well beyond the folders the walk keeps open
    const std::string deepestName = QString("d%1").arg(depth - 1).toStdString();
    QString deepest = src_ + "/A";
    for (int i = 0; i < depth; ++i)
        deepest += QString("/d%1").arg(i);
    QVERIFY(fixture::makeDir(deepest));
    fixture::writeFile(src_ + "/A/z/want", "A/z");
    fixture::writeFile(src_ + "/Y/yz/want", "Y/yz");

    RecordingObserver observer({"want"}, bytes(dst_));
    observer.onSearching = [&](const std::string& name) {
        if (name != deepestName || !replace)
            return;
        QVERIFY(QFile::rename(src_ + "/A", src_ + "/Amoved"));
        QVERIFY(QFile::link(src_ + "/Y", src_ + "/A"));
        if (cutBelow)
            QVERIFY(QDir(src_ + "/Amoved/d0").removeRecursively());
    };
    const QByteArrayList events = walk(observer);

    QCOMPARE(events.size(), qsizetype(depth + 5));
    QCOMPARE(events.count("yz"), 1); // Y is walked once, as itself
    QCOMPARE(events.back(), QByteArray("yz"));
    QCOMPARE(events.count("z"), 1);
    QCOMPARE(fixture::readFile(dst_ + "/want"), QByteArray("A/z"));
}

void TreeChangesTest::listedFolderChangedWhileCopied_data()
{
    QTest::addColumn<QString>("change"); // made once the copy of L has made half its items
    QTest::addColumn<bool>("published"); // the change cannot tear the copy: L is published whole

    // "here": the sub-folder whose file the copy has just made; "later": one it has not entered yet.
    QTest::newRow("nothing changes") << "" << true;
    QTest::newRow("a sub-folder added to it") << "add-folder" << false;
    QTest::newRow("a sub-folder removed from it") << "rm-folder" << false;
    QTest::newRow("a sub-folder added and one removed") << "add-rm-folder" << false;
    QTest::newRow("a sub-folder renamed") << "mv-folder" << false;
    QTest::newRow("a file added to it") << "add-file" << false;
    QTest::newRow("a file added to the sub-folder being copied") << "add-here" << false;
    QTest::newRow("a file removed from the sub-folder being copied") << "rm-here" << false;
    QTest::newRow("the file just copied grows") << "grow" << false;
    QTest::newRow("the file just copied replaced whole") << "replace" << false;
    QTest::newRow("the sub-folder being copied made read-only") << "chmod-here" << false;
    QTest::newRow("a file added to a sub-folder not entered yet") << "add-later" << true;
}

// A listed folder that changes while it is copied is not published: a copy
// may lack items or hold items twice, and a published name is never
// replaced by a later run, so a torn copy would stay torn. The account says
// why, and nothing of the copy stays. A change to a part the copy has not
// reached yet tears nothing: the copy shows it.
void TreeChangesTest::listedFolderChangedWhileCopied()
{
    QFETCH(QString, change);
    QFETCH(bool, published);
    constexpr int folders = 200;
    constexpr int itemsMadeBeforeTheChange = folders * 3 / 2; // of two files and a folder each
    const QString listed = src_ + "/L";
    for (int i = 0; i < 3; ++i)
        QVERIFY(fixture::writeFile(listed + QString("/l%1.txt").arg(i), "L"));
    for (int f = 0; f < folders; ++f) {
        const QString sub = QString("s%1").arg(f, 3, 10, QChar('0'));
        for (const char* file : {"f1.txt", "f2.txt"})
            QVERIFY(fixture::writeFile(listed + '/' + sub + '/' + file, (sub + '/' + file).toUtf8()));
    }

    bool changed = false;
    QString madeReadOnly; // writable again at the end, so that the scratch folder goes
    auto makeChange = [&](const QByteArray& madePath) {
        // The item's path in the temporary: ".orvanta-….part/sNNN/fK.txt".
        const QByteArray temporary = madePath.left(madePath.indexOf(".part/") + 5);
        const QString justCopied = listed + '/' + QString::fromUtf8(madePath.mid(temporary.size() + 1));
        const QString here = QFileInfo(justCopied).path();
        QString later;
        const QByteArrayList entered = collectrun::rawEntries(temporary);
        for (int f = folders - 1; f >= 0 && later.isEmpty(); --f)
            if (!entered.contains(QString("s%1").arg(f, 3, 10, QChar('0')).toUtf8()))
                later = listed + QString("/s%1").arg(f, 3, 10, QChar('0'));
        QVERIFY(here != listed && !later.isEmpty());

        if (change == "add-folder" || change == "add-rm-folder")
            QVERIFY(fixture::writeFile(listed + "/new/n.txt", "new"));
        if (change == "rm-folder" || change == "add-rm-folder")
            QVERIFY(QDir(later).removeRecursively());
        if (change == "mv-folder")
            QVERIFY(QFile::rename(later, listed + "/renamed"));
        if (change == "add-file")
            QVERIFY(fixture::writeFile(listed + "/added.txt", "new"));
        if (change == "add-here")
            QVERIFY(fixture::writeFile(here + "/added.txt", "new"));
        if (change == "rm-here")
            QVERIFY(QFile::remove(here + (justCopied.endsWith("f1.txt") ? "/f2.txt" : "/f1.txt")));
        if (change == "grow") {
            QFile file(justCopied);
            QVERIFY(file.open(QIODevice::Append) && file.write("more") == 4);
        }
        if (change == "replace") {
            QVERIFY(fixture::writeFile(here + "/.new", "replaced"));
            QVERIFY(::rename(bytes(here + "/.new").c_str(), bytes(justCopied).c_str()) == 0);
        }
        if (change == "chmod-here") {
            QVERIFY(::chmod(bytes(here).c_str(), 0555) == 0);
            madeReadOnly = here;
        }
        if (change == "add-later")
            QVERIFY(fixture::writeFile(later + "/added.txt", "new"));
        changed = true;
    };
    ItemHook hook([&](int fd, int count) {
        if (!changed && count >= itemsMadeBeforeTheChange && ItemHook::isFile(fd))
            makeChange(ItemHook::pathOf(fd));
    });

    RecordingObserver observer({"L"}, bytes(dst_));
    orvanta::fs::Copier copier;
    copier.setDurability(ItemHook::durability());
    orvanta::fs::TreeWalk walk(observer, copier);
    walk.run(bytes(src_));
    copier.finish();
    if (!madeReadOnly.isEmpty())
        ::chmod(bytes(madeReadOnly).c_str(), 0755);

    QVERIFY(changed);
    const orvanta::fs::Account& account = copier.account();
    if (published) {
        QCOMPARE(account.copied, std::uint64_t(1));
        QVERIFY(account.notCopied.empty());
        QCOMPARE(collectrun::rawEntries(bytes(dst_).c_str()), QByteArrayList{"L"});
        QCOMPARE(snapshot(bytes(dst_ + "/L").c_str()), snapshot(bytes(listed).c_str()));
    } else {
        QCOMPARE(account.copied, std::uint64_t(0));
        QCOMPARE(account.notCopied.size(), std::size_t(1));
        QCOMPARE(account.notCopied[0].path, std::string("L"));
        QCOMPARE(orvanta::fs::reasonName(account.notCopied[0].reason), "Changed");
        QCOMPARE(collectrun::rawEntries(bytes(dst_).c_str()), QByteArrayList{}); // nor a temporary
    }
}

namespace {

constexpr int versionSize = 64 * 1024;

// A file content that says which version it is and shows whether it is whole.
QByteArray version(int n)
{
    QByteArray content = "version " + QByteArray::number(n) + "\n";
    content += QByteArray(versionSize - content.size() - 4, char('a' + n % 26));
    return content + "end\n";
}

bool isWholeVersion(const QByteArray& content)
{
    const qsizetype eol = content.indexOf('\n');
    bool ok = false;
    const int n = content.mid(8, eol - 8).toInt(&ok);
    return content.startsWith("version ") && ok && content == version(n);
}

// Puts a file in place whole, as careful programs save: written beside and
// renamed over the old one.
void replaceWhole(const QString& path, const QByteArray& content)
{
    const QString tmp = QFileInfo(path).dir().filePath(".saving");
    if (fixture::writeFile(tmp, content) && ::rename(bytes(tmp).c_str(), bytes(path).c_str()) != 0)
        QFile::remove(tmp);
}

// Changes the tree at `root` as fast as it can until `done`: files replaced
// whole by new versions, deleted and made again, folders renamed, replaced
// for a moment by links to the root or to a sibling, made and removed.
void mutate(const QString& root, int folders, int seed, const std::atomic<bool>& done, std::atomic<int>& changes)
{
    std::mt19937 random(seed);
    int next = 1000;
    while (!done.load()) {
        const QString folder = root + QString("/f%1").arg(random() % folders);
        const QString want = folder + QString("/want%1").arg(random() % 4);
        switch (random() % 6) {
        case 0:
            replaceWhole(want, version(next++));
            break;
        case 1:
            QFile::remove(want);
            break;
        case 2: {
            const QString aside = folder + "-aside";
            if (QFile::rename(folder, aside))
                QFile::rename(aside, folder);
            break;
        }
        case 3: { // the folder becomes a link for a moment
            const QString aside = folder + "-held";
            if (QFile::rename(folder, aside)) {
                QFile::link(random() % 2 ? root : root + "/f0", folder);
                QFile::remove(folder);
                QFile::rename(aside, folder);
            }
            break;
        }
        case 4: {
            const QString added = folder + QString("/new%1").arg(random() % 3);
            fixture::makeDir(added);
            replaceWhole(added + "/want0", version(next++));
            break;
        }
        case 5:
            QDir(folder + QString("/new%1").arg(random() % 3)).removeRecursively();
            break;
        }
        changes.fetch_add(1);
    }
}

} // namespace

// Jobs run while another thread changes the tree and a third one watches
// the destination: every name that shows there is a whole version.
void TreeChangesTest::treeChangingThroughoutJobs()
{
    constexpr int folders = 40;
    constexpr int jobs = 10;
    for (int f = 0; f < folders; ++f) {
        for (int w = 0; w < 4; ++w)
            QVERIFY(fixture::writeFile(src_ + QString("/f%1/want%2").arg(f).arg(w), version(f * 4 + w)));
        QVERIFY(fixture::writeFile(src_ + QString("/f%1/pack/want%1").arg(f), version(f)));
    }
    const QString typed = QStringLiteral("want0,want1,want2,want3,pack");

    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::atomic<int> currentJob{-1};
    std::atomic<int> torn{0};
    std::thread mutator(mutate, src_, folders, 17, std::cref(done), std::ref(changes));
    std::thread watcher([&] {
        while (!done.load()) {
            const int job = currentJob.load();
            if (job < 0) {
                std::this_thread::yield();
                continue;
            }
            const QByteArray dest = bytes(dst_ + QString("/%1").arg(job)).c_str();
            for (const QByteArray& name : collectrun::rawEntries(dest))
                if (name.startsWith("want") && !isWholeVersion(collectrun::readRawFile(dest + '/' + name)))
                    torn.fetch_add(1);
        }
    });
    auto finish = [&] {
        done = true;
        mutator.join();
        watcher.join();
    };
    auto finishOnFailure = qScopeGuard(finish);

    for (int job = 0; job < jobs; ++job) {
        const QString dest = dst_ + QString("/%1").arg(job);
        QVERIFY(fixture::makeDir(dest));
        currentJob = job;
        const collectrun::Outcome outcome = collectrun::run(src_, dest, typed);
        QVERIFY(outcome.ended);
        QCOMPARE(outcome.status, CollectText::finished);
        for (auto [path, content] : snapshot(bytes(dest).c_str()).asKeyValueRange()) {
            const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
            if (path.isEmpty() || path == "pack")
                continue;
            QVERIFY2(name.startsWith("want") || path.startsWith("pack/"), path.constData()); // no temporaries
            if (name.startsWith("want"))
                QVERIFY2(isWholeVersion(content), path.constData());
        }
    }
    finishOnFailure.dismiss();
    finish();
    QCOMPARE(torn.load(), 0);
    qInfo("%d changes during %d jobs", changes.load(), jobs);
    QVERIFY(changes.load() > jobs);
}

QTEST_GUILESS_MAIN(TreeChangesTest)
#include "tst_tree_changes.moc"

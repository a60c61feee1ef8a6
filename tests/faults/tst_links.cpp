/*
 * Builds small trees of symbolic links in a temporary folder and checks that the program neither
 * walks in circles nor writes through a link. The walk test drives TreeWalk and Copier directly
 * and compares the order of folders announced; the other two run a whole job and compare what is
 * on disk afterwards. Rows describe their tree as text: a trailing slash makes a folder, "=" a
 * file with its content, "->" a link, and "@" stands for the test's own folder.
 */
#include "fs/copy/copier.h"
#include "layout.h"
#include "recording_observer.h"
#include "fs/walk/tree_walk.h"

#include <QtTest>

using collectrun::snapshot;
using fixture::bytes;

// Symbolic links in the source tree and in the destination.
class LinksTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void walkFollowsLinksAndEndsAtOnce_data();
    void walkFollowsLinksAndEndsAtOnce();
    void linksNamedInTheList_data();
    void linksNamedInTheList();
    void destinationLinksAreNeverWrittenThrough_data();
    void destinationLinksAreNeverWrittenThrough();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString src_;
    QString dst_;
};

// Qt Test calls this before every data row, so each row starts from an empty source and
// destination and no link of an earlier row survives.
void LinksTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    src_ = dir_->filePath("R");
    dst_ = dir_->filePath("dest");
    QVERIFY(fixture::makeDir(src_) && fixture::makeDir(dst_));
}

void LinksTest::walkFollowsLinksAndEndsAtOnce_data()
{
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QStringList>("events"); // the folders searched, in order

    QTest::newRow("links to every ancestor, absolute and relative")
        << QStringList{"R/A/B/C/", "R/A/B/C/toR -> @/R", "R/A/B/C/toA -> ../..", "R/A/B/C/toB -> ..",
                       "R/A/B/C/self -> ."}
        << QStringList{"R", "A", "B", "C"};
    QTest::newRow("a chain of links to an ancestor")
        << QStringList{"R/A/", "R/A/l1 -> l2", "R/A/l2 -> l3", "R/A/l3 -> .."} << QStringList{"R", "A"};
    // Only a folder on the current path ends a link, not one seen before: B is searched as "toB"
    // below A and again as "B", and in each the link back stops.
    QTest::newRow("two folders linking to each other")
        << QStringList{"R/A/toB -> ../B", "R/B/toA -> ../A"} << QStringList{"R", "A", "toB", "B", "toA"};
    QTest::newRow("a link loop") << QStringList{"R/A/", "R/A/x -> y", "R/A/y -> x"} << QStringList{"R", "A"};
    // "back" leads to R, which is on the path, and ends; "in" leads to A, which is not above
    // "out", so A is searched a second time under that name.
    QTest::newRow("outside the tree, with links back in")
        << QStringList{"R/A/", "outside/back -> @/R", "outside/in -> @/R/A", "R/out -> @/outside"}
        << QStringList{"R", "A", "out", "in"};
    // Through "up" the walk reaches the folder holding both R and dest: R is an ancestor and is
    // left out, dest is searched like any other folder.
    QTest::newRow("the parent of the source")
        << QStringList{"R/A/", "R/up -> .."} << QStringList{"R", "A", "up", "dest"};

    // Two links to ancestors on every level: without the check for folders
    // on the current path the walk would grow fourfold with every level.
    QStringList layout;
    QStringList events{"R"};
    QString level = "R";
    for (int i = 1; i <= 40; ++i) {
        level += QString("/L%1").arg(i);
        // On level 1 "../.." would leave R and bring in the destination, so "u2" points to its own
        // folder there. From level 2 on it skips one level: in R/L1/L2 it leads to R.
        layout << level + "/u1 -> .." << level + (i == 1 ? "/u2 -> ." : "/u2 -> ../..");
        events << QString("L%1").arg(i);
    }
    QTest::newRow("two links to ancestors on each of 40 levels") << layout << events;
}

void LinksTest::walkFollowsLinksAndEndsAtOnce()
{
    QFETCH(QStringList, layout);
    QFETCH(QStringList, events);
    QCOMPARE(makeLayout(dir_->path(), layout), QString());

    RecordingObserver observer({"x"}, bytes(dst_));
    orvanta::fs::Copier copier;
    orvanta::fs::TreeWalk walk(observer, copier);
    walk.run(bytes(src_));
    copier.finish();
    QStringList seen;
    for (const std::string& event : observer.events)
        seen.append(QString::fromStdString(event));
    QCOMPARE(seen, events);
}

void LinksTest::linksNamedInTheList_data()
{
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("copied"); // what the destination holds afterwards

    QTest::newRow("link to a file outside the tree")
        << QStringList{"outside/f.txt = outside", "R/f.txt -> @/outside/f.txt"} << "f.txt"
        << QStringList{"f.txt = outside"};
    // The named link becomes a real folder, while links inside it stay links with their text
    // unchanged.
    QTest::newRow("link to a folder outside the tree")
        << QStringList{"outside/D/a = a", "outside/D/rel -> a", "outside/D/up -> ..", "R/D -> @/outside/D"} << "D"
        << QStringList{"D/", "D/a = a", "D/rel -> a", "D/up -> .."};
    QTest::newRow("dangling link") << QStringList{"R/gone -> @/nothing", "R/ok = ok"} << "gone,ok"
                                   << QStringList{"ok = ok"};
    QTest::newRow("link loop") << QStringList{"R/x -> y", "R/y -> x", "R/me -> me", "R/ok = ok"} << "x,y,me,ok"
                               << QStringList{"ok = ok"};
    QTest::newRow("link to a device") << QStringList{"R/zero -> /dev/zero", "R/ok = ok"} << "zero,ok"
                                      << QStringList{"ok = ok"};
    // Copying "up" would mean copying the destination into itself.
    QTest::newRow("link to a folder holding the destination")
        << QStringList{"R/up -> @", "R/ok = ok"} << "up,ok" << QStringList{"ok = ok"};
}

void LinksTest::linksNamedInTheList()
{
    QFETCH(QStringList, layout);
    QFETCH(QString, typed);
    QFETCH(QStringList, copied);
    QCOMPARE(makeLayout(dir_->path(), layout), QString());

    const collectrun::Outcome outcome = collectrun::run(src_, dst_, typed);
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.status, CollectText::finished);
    QCOMPARE(describeTree(dst_), copied);
}

void LinksTest::destinationLinksAreNeverWrittenThrough_data()
{
    QTest::addColumn<QStringList>("layout"); // the destination's links named "want" and "F"

    QTest::newRow("links to the very items copied") << QStringList{"dest/want -> @/R/want", "dest/F -> @/R/F"};
    QTest::newRow("relative links to the very items copied")
        << QStringList{"dest/want -> ../R/want", "dest/F -> ../R/F"};
    QTest::newRow("links to items elsewhere") << QStringList{
        "elsewhere/want = old", "elsewhere/F/", "dest/want -> @/elsewhere/want", "dest/F -> @/elsewhere/F"};
    // A check for a free name that follows links would find nothing here, yet the name is taken.
    QTest::newRow("dangling links") << QStringList{"dest/want -> @/nothing", "dest/F -> @/nothing-F"};
    QTest::newRow("links to themselves") << QStringList{"dest/want -> want", "dest/F -> F"};
}

// Whatever the links point to, the job changes nothing anywhere.
void LinksTest::destinationLinksAreNeverWrittenThrough()
{
    QFETCH(QStringList, layout);
    // The second "want" lies deeper, so the taken name is met twice in one job.
    QCOMPARE(makeLayout(dir_->path(), QStringList{"R/want = new", "R/F/inner = new", "R/S/want = deeper"} + layout),
             QString());
    const auto before = snapshot(bytes(dir_->path()).c_str());

    const collectrun::Outcome outcome = collectrun::run(src_, dst_, "want,F,inner");
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.status, CollectText::finished);
    // F itself cannot be copied because its name is taken, but the walk still searches it and
    // finds "inner".
    QCOMPARE(outcome.copied, std::uint64_t(1)); // "inner" only
    QCOMPARE(fixture::readFile(dst_ + "/inner"), QByteArray("new"));
    // With the one expected copy taken away, the whole folder, source and link targets included,
    // must equal the snapshot made before the job.
    QFile::remove(dst_ + "/inner");
    QCOMPARE(snapshot(bytes(dir_->path()).c_str()), before);
}

QTEST_GUILESS_MAIN(LinksTest)
#include "tst_links.moc"

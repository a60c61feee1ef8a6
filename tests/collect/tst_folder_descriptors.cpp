#include "fs/descriptor_budget.h"
#include "fs/walk/folder.h"
#include "fs/walk/folder_descriptors.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <string>
#include <vector>

// Which open folder gives way when the walk's descriptors are all in use.
class FolderDescriptorsTest : public QObject {
    Q_OBJECT

private slots:
    void foldersKeptForHitsAreClosedFirst_data();
    void foldersKeptForHitsAreClosedFirst();
};

namespace {

// A top folder and `count` folders inside it, made on disk, and the walk's
// records of them (the top by its path, the others by name).
struct Tree {
    QTemporaryDir dir;
    orvanta::fs::Folder top;
    std::vector<orvanta::fs::Folder> inside;

    explicit Tree(std::size_t count) : inside(count)
    {
        top.name = dir.path().toStdString();
        for (std::size_t i = 0; i < count; ++i) {
            inside[i].parent = &top;
            inside[i].name = QByteArray("f").append(QByteArray::number(qulonglong(i))).toStdString();
            ::mkdir((top.name + "/" + inside[i].name).c_str(), 0755);
        }
    }
};

// Opens f, says how many of its sub-folders are still to be opened, and
// leaves it open for later.
bool openAndKeep(orvanta::fs::FolderDescriptors& descriptors, orvanta::fs::Folder& f, std::uint32_t unopened)
{
    if (descriptors.pin(f) < 0)
        return false;
    f.unopened = unopened;
    descriptors.unpin(f, true);
    return true;
}

} // namespace

void FolderDescriptorsTest::foldersKeptForHitsAreClosedFirst_data()
{
    // Folders opened and kept in this order, each with the number of its
    // sub-folders still to be opened (0: kept for its hits alone); then one
    // more is opened with every descriptor in use.
    QTest::addColumn<std::vector<std::uint32_t>>("kept");
    QTest::addColumn<std::vector<bool>>("stillOpen");

    QTest::newRow("one kept for hits, after one to open sub-folders in")
        << std::vector<std::uint32_t>{2, 0} << std::vector<bool>{true, false};
    QTest::newRow("one kept for hits, before one to open sub-folders in")
        << std::vector<std::uint32_t>{0, 2} << std::vector<bool>{false, true};
    QTest::newRow("two kept for hits: the one kept last, furthest ahead, goes")
        << std::vector<std::uint32_t>{0, 0} << std::vector<bool>{true, false};
    QTest::newRow("none kept for hits: the least recently used goes")
        << std::vector<std::uint32_t>{1, 3} << std::vector<bool>{false, true};
}

void FolderDescriptorsTest::foldersKeptForHitsAreClosedFirst()
{
    QFETCH(std::vector<std::uint32_t>, kept);
    QFETCH(std::vector<bool>, stillOpen);
    Tree tree(kept.size() + 1);
    QVERIFY(tree.dir.isValid());
    // Room for the top folder, those kept and the one opened last.
    orvanta::fs::DescriptorBudget budget(kept.size() + 2);
    orvanta::fs::FolderDescriptors descriptors(budget);

    QVERIFY(descriptors.pin(tree.top) >= 0); // stays in use: never closed
    for (std::size_t i = 0; i < kept.size(); ++i)
        QVERIFY(openAndKeep(descriptors, tree.inside[i], kept[i]));
    QVERIFY(descriptors.pin(tree.inside.back()) >= 0);
    orvanta::fs::Folder extra;
    extra.parent = &tree.top;
    extra.name = tree.inside.front().name;
    QVERIFY(descriptors.pin(extra) >= 0); // one more than the budget holds: one kept folder is closed

    for (std::size_t i = 0; i < kept.size(); ++i)
        QCOMPARE(tree.inside[i].descriptor.fd >= 0, bool(stillOpen[i]));
    descriptors.unpin(extra, false);
    descriptors.unpin(tree.inside.back(), false);
    descriptors.unpin(tree.top, false);
}

QTEST_GUILESS_MAIN(FolderDescriptorsTest)
#include "tst_folder_descriptors.moc"

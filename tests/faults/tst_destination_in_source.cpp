/*
 * Builds a small tree, runs the collection twice with the same source, destination and names, and
 * compares listings of the whole temporary directory. The first run may add just the entries its
 * row expects and must leave each earlier one as it was. The second run starts from that result
 * and must copy nothing, so the listing taken after the first run serves as the reference for both
 * checks.
 */
#include "layout.h"

#include <QtTest>

// The destination lies in the walked tree (or is its root): the walk meets
// its own copies. Nothing is copied onto itself and nothing grows from one
// run to the next.
class DestinationInSourceTest : public QObject {
    Q_OBJECT

private slots:
    void copiesOnceAndGrowsNoFurther_data();
    void copiesOnceAndGrowsNoFurther();
};

void DestinationInSourceTest::copiesOnceAndGrowsNoFurther_data()
{
    // A trailing slash makes a folder, " = " gives a file's content and " -> " a link's target.
    QTest::addColumn<QStringList>("layout"); // besides R/a.txt, R/S/{a.txt, b.txt, T/c.txt}
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("typed");
    // In the order describeTree lists them, since the comparison is between ordered lists: "R/T/"
    // comes before "R/b.txt".
    QTest::addColumn<QStringList>("added"); // what the first run adds

    QTest::newRow("inside a folder named in the list")
        << QStringList{"R/S/out/"} << "R/S/out"
        << "a.txt,S,b.txt" << QStringList{"R/S/out/a.txt = root", "R/S/out/b.txt = b"};
    QTest::newRow("the destination named in the list")
        << QStringList{"R/out/"} << "R/out"
        << "out,a.txt,c.txt" << QStringList{"R/out/a.txt = root", "R/out/c.txt = c"};
    QTest::newRow("equal to the source") << QStringList{} << "R"
                                         << "a.txt,S,b.txt,c.txt,T"
                                         << QStringList{"R/T/", "R/T/c.txt = c", "R/b.txt = b", "R/c.txt = c"};
    QTest::newRow("a folder copied into it is walked again")
        << QStringList{"R/S/out/"} << "R/S/out"
        << "T,c.txt" << QStringList{"R/S/out/T/", "R/S/out/T/c.txt = c", "R/S/out/c.txt = c"};
    QTest::newRow("reached through a link in the source") << QStringList{"R/out/", "R/L -> out"} << "R/out"
                                                          << "a.txt,L,out" << QStringList{"R/out/a.txt = root"};
    // S holds the folder the link leads to, so S is not copied, and a.txt lands in R/S/out.
    QTest::newRow("chosen through a link") << QStringList{"R/S/out/", "R/via -> S/out"} << "R/via"
                                           << "S,a.txt" << QStringList{"R/S/out/a.txt = root"};
    QTest::newRow("the source inside the destination")
        << QStringList{} << "."
        << "a.txt,S,R" << QStringList{"S/", "S/T/", "S/T/c.txt = c", "S/a.txt = inner", "S/b.txt = b", "a.txt = root"};
}

void DestinationInSourceTest::copiesOnceAndGrowsNoFurther()
{
    QFETCH(QStringList, layout);
    QFETCH(QString, destination);
    QFETCH(QString, typed);
    QFETCH(QStringList, added);

    QTemporaryDir dir;
    QCOMPARE(
        makeLayout(dir.path(),
                   QStringList{"R/a.txt = root", "R/S/a.txt = inner", "R/S/b.txt = b", "R/S/T/c.txt = c"} + layout),
        QString());
    const QString src = dir.filePath("R");
    // For "." this yields the temporary directory itself, the parent of R; a link such as R/via
    // stays unresolved in the path.
    const QString dst = QDir::cleanPath(dir.filePath(destination));
    const QStringList before = describeTree(dir.path());

    const collectrun::Outcome first = collectrun::run(src, dst, typed);
    QVERIFY(first.ended);
    QCOMPARE(first.status, CollectText::finished);
    const QStringList afterFirst = describeTree(dir.path());
    // Taking one match out per earlier entry leaves the additions in listing order; a changed file
    // fails here because its old "path = content" entry is gone.
    QStringList grown = afterFirst;
    for (const QString& item : before)
        QVERIFY2(grown.removeOne(item), qPrintable(item)); // nothing changed or went away
    QCOMPARE(grown, added);

    const collectrun::Outcome second = collectrun::run(src, dst, typed);
    QVERIFY(second.ended);
    QCOMPARE(second.status, CollectText::finished);
    // The count catches a file copied again with the same content, which the listing alone would
    // not show.
    QCOMPARE(second.copied, std::uint64_t(0));
    QCOMPARE(describeTree(dir.path()), afterFirst);
}

QTEST_GUILESS_MAIN(DestinationInSourceTest)
#include "tst_destination_in_source.moc"

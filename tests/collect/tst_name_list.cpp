/*
 * Checks how typed text becomes a list of wanted names, when a collect request is refused, and how
 * the names are looked up afterwards. Text split by parseNameList has an empty entry at index 0
 * and the names from index 1; an accepted prepareCollect leaves a list of that form in the
 * JobState, whose names() gives a lookup over it. The last two tests build a NameIndex directly
 * from byte strings. Each test makes its own objects, so none depends on another having run.
 */
#include "collect_request.h"
#include "job_state.h"
#include "fs/name_index.h"

#include <QtTest>

class NameListTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs a slot with its _data twin by name: the twin fills the table, then the test
    // runs once per row.
    void splitsTypedText_data();
    void splitsTypedText();
    void refusesInOrder_data();
    void refusesInOrder();
    void acceptedRequestReplacesList();
    void indexKeepsOnlySingleComponents();
    void indexFindsNamesOfEveryLength();
};

void NameListTest::splitsTypedText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("all separators") << QStringLiteral("a.txt\r\nb.txt,c.txt\td.txt")
                                    << QStringList{"a.txt", "b.txt", "c.txt", "d.txt"};
    QTest::newRow("lone LF and CR") << QStringLiteral("a\nb\rc") << QStringList{"a", "b", "c"};
    QTest::newRow("trailing line break") << QStringLiteral("a\r\n") << QStringList{"a"};
    QTest::newRow("LF CR is two breaks") << QStringLiteral("a\n\rb") << QStringList{"a", "b"};
    QTest::newRow("spaces kept") << QStringLiteral(" a.txt ") << QStringList{" a.txt "};
    QTest::newRow("case and duplicates kept")
        << QStringLiteral("A.txt,a.txt,a.txt") << QStringList{"A.txt", "a.txt", "a.txt"};
    QTest::newRow("ideographic comma joins") << QStringLiteral("a\u3001b") << QStringList{"a\u3001b"};
    QTest::newRow("full-width comma joins") << QStringLiteral("a\uFF0Cb") << QStringList{"a\uFF0Cb"};
    QTest::newRow("commas side by side") << QStringLiteral("a,,b") << QStringList{"a", "b"};
    // Empty pieces are dropped, so nothing follows the leading entry here.
    QTest::newRow("only separators") << QStringLiteral(",\r\n,\t\n") << QStringList{};
    QTest::newRow("leading separator") << QStringLiteral("\ta") << QStringList{"a"};
    QTest::newRow("semicolon is part of a name") << QStringLiteral("a;b") << QStringList{"a;b"};
}

void NameListTest::splitsTypedText()
{
    QFETCH(QString, text);
    QFETCH(QStringList, names);
    const QStringList list = parseNameList(text);
    QCOMPARE(list.value(0), QString());
    QCOMPARE(list.mid(1), names);
}

void NameListTest::refusesInOrder_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("nothing set") << QString() << QString() << QString() << CollectText::noSource;
    QTest::newRow("no source") << QString() << "/d"
                               << "a" << CollectText::noSource;
    // The text is empty as well, so this row also proves that the destination is checked before
    // the names.
    QTest::newRow("no destination") << "/s" << QString() << QString() << CollectText::noDestination;
    QTest::newRow("no names") << "/s"
                              << "/d" << QString() << CollectText::noNames;
    // Only empty text counts as having no names: these three separators are accepted although
    // splitting them yields none. An empty refusal means accepted.
    QTest::newRow("only separators pass") << "/s"
                                          << "/d"
                                          << "\n,\t" << QString();
    QTest::newRow("accepted") << "/s"
                              << "/d"
                              << "a" << QString();
}

void NameListTest::refusesInOrder()
{
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(QString, text);
    QFETCH(QString, refusal);

    JobState job;
    job.setFolder(0, source);
    job.setFolder(1, destination);
    // "old" marks the earlier list, so a refusal that touched it would show below.
    job.replaceFileList({QString(), "old"});
    job.gstop = true;

    QCOMPARE(prepareCollect(job, text), refusal);
    QVERIFY(!job.gstop); // cleared before any check
    if (!refusal.isEmpty())
        QCOMPARE(job.filelist, (QStringList{QString(), "old"}));
    // The refusal travels in the return value alone; gmsg stays empty either way.
    QCOMPARE(job.gmsg, QString());
}

void NameListTest::acceptedRequestReplacesList()
{
    JobState job;
    job.setFolder(0, "/s");
    job.setFolder(1, "/d");
    QCOMPARE(prepareCollect(job, "x,y\ny"), QString());
    QCOMPARE(job.filelist, (QStringList{QString(), "x", "y", "y"}));
    const auto names = job.names();
    // The list keeps both "y" entries, the index one. Positions leave out the empty first entry:
    // "x" is 0 and "y" is 1.
    QCOMPARE(names->size(), std::size_t(2));
    QCOMPARE(names->find("y"), std::optional<std::size_t>(1)); // first occurrence wins
    QCOMPARE(job.sourceFolder(), QStringLiteral("/s"));        // folders stay
}

void NameListTest::indexKeepsOnlySingleComponents()
{
    // The explicit length 4 keeps the NUL inside the string; without it the literal would end
    // there and become the valid name "n".
    const orvanta::fs::NameIndex index({"a", "", ".", "..", "x/y", std::string("n\0ul", 4), "../a", "b", "..."});
    QCOMPARE(index.names(), (std::vector<std::string>{"a", "b", "..."}));
    // Positions count the refused entries too: "b" is the second name kept but stays at 7, its
    // place in the input.
    QCOMPARE(index.find("b"), std::optional<std::size_t>(7));
    QVERIFY(!index.find("x/y"));
    QVERIFY(!index.find(".."));
    QVERIFY(!index.find("c"));
}

// Wanted names are sorted out by their length and both ends before they are
// hashed: every length around the width of those ends must still be found,
// and a name that differs from a wanted one in a single byte must not.
void NameListTest::indexFindsNamesOfEveryLength()
{
    std::vector<std::string> wanted;
    for (std::size_t length = 1; length <= 20; ++length) {
        std::string name;
        // Length 3 gives "dkr" (offsets 3, 10, 17). The first letter moves with the length, so no
        // wanted name is the beginning of another.
        for (std::size_t i = 0; i < length; ++i)
            name += static_cast<char>('a' + (i * 7 + length) % 26);
        wanted.push_back(name);
    }
    wanted.push_back("請求書_0001.pdf");
    const orvanta::fs::NameIndex index(wanted);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const std::string& name = wanted[i];
        QCOMPARE(index.find(name), std::optional<std::size_t>(i));
        QCOMPARE(index.match(name).position, std::optional<std::size_t>(i));
        // Changes the first, middle and last byte in turn; at length 1 all three are byte 0. In a
        // long name the middle change leaves length and both ends equal, so the lookup has to
        // compare further to refuse it.
        for (std::size_t at : {std::size_t{0}, name.size() / 2, name.size() - 1}) {
            std::string near = name;
            near[at] = near[at] == 'Z' ? 'Y' : 'Z';
            QVERIFY2(!index.find(near) && !index.match(near).position, near.c_str());
        }
        QVERIFY(!index.find(name + "x"));
        // For a name of one byte this looks up the empty string, which must not be found either.
        QVERIFY(!index.find(name.substr(1)));
    }
}

// The class with Q_OBJECT is defined in a .cpp, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(NameListTest)
#include "tst_name_list.moc"

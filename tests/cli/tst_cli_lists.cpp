// Lists of names from files and the standard input: decoded by their byte
// order mark or --encoding, split as the window splits a typed text.

#include "cli_fixture.h"
#include "cli_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Checks how lists of names are decoded and split, with the JSON account as the window onto the
// result. The source folder is kept empty, so each name the program reads comes back under
// namesNotFound, in order, and can be compared with what the list should give. Tables supply the
// lists as raw bytes, and utf16 builds those in either byte order, mark included. Lists that
// cannot be decoded are tested apart, by the one line of error they must cause.
QByteArray utf16(const QString& text, bool bigEndian)
{
    QByteArray bytes(bigEndian ? "\xfe\xff" : "\xff\xfe");
    for (QChar c : text) {
        const char high = char(c.unicode() >> 8);
        const char low = char(c.unicode() & 0xff);
        // QByteArray{1, high} is one byte of that value, which keeps a zero byte where a C string
        // would lose it. For "a" (0x0061) this gives 61 00 in little endian and 00 61 in big
        // endian.
        bytes += bigEndian ? QByteArray{1, high} + low : QByteArray{1, low} + high;
    }
    return bytes;
}

} // namespace

// The tests share one temporary folder and write their lists beside src, never into it: a file
// there with a name from a list would be found and drop out of the answer.
class CliLists : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void decoded_data();
    void decoded();
    void severalListsAndArguments();
    void refusedWithTheLine_data();
    void refusedWithTheLine();

private:
    // The names the job looked for, in order, as its account tells them:
    // nothing is in the source, so every name is found nowhere.
    QStringList namesSought(const QStringList& args, const QByteArray& input = {});

    QTemporaryDir dir_;
};

// Qt Test calls this once before the tests, which all need both folders to exist.
void CliLists::initTestCase()
{
    QVERIFY(QDir().mkpath(dir_.path() + "/src") && QDir().mkpath(dir_.path() + "/dst"));
}

// The folders go last with no names after them, so the names come from the lists in `args` alone.
// A status other than 1 is only warned of, as the checking macros cannot return from a function
// with a result; output that is no JSON gives an empty list, which fails the caller's comparison.
QStringList CliLists::namesSought(const QStringList& args, const QByteArray& input)
{
    const cli::Result result
        = cli::run(QStringList{"--json"} + args + QStringList{dir_.path() + "/src", dir_.path() + "/dst"}, input);
    if (result.exitCode != 1)
        qWarning() << result.exitCode << result.err;
    QStringList names;
    for (const QJsonValue& name : QJsonDocument::fromJson(result.out).object()["namesNotFound"].toArray())
        names.append(name["name"].toString());
    return names;
}

void CliLists::decoded_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("encoding"); // empty: none given
    QTest::addColumn<QStringList>("names");

    QTest::newRow("UTF-8, line feeds") << QByteArray("a.txt\nb c.txt\n") << QString()
                                       << QStringList{"a.txt", "b c.txt"};
    // The literal is split after the mark because "\xbfa" would be read as one longer hex escape.
    // The spaces around the second name belong to it and stay.
    QTest::newRow("UTF-8 with a mark, CR LF") << QByteArray("\xef\xbb\xbf"
                                                            "a.txt\r\n 表.txt \r\n")
                                              << QString() << QStringList{"a.txt", " 表.txt "};
    // The comma, tab, CR and LF after "d" enclose only empty pieces, and those are dropped: four
    // names remain.
    QTest::newRow("lone CR, tabs and commas")
        << QByteArray("a\rb\tc,d,,\t\r\n") << QString() << QStringList{"a", "b", "c", "d"};
    QTest::newRow("quotes are parts of names")
        << QByteArray("\"a.txt\",'b.txt'\n") << QString() << QStringList{"\"a.txt\"", "'b.txt'"};
    // Only the ASCII comma separates; these two are characters like any other in a name.
    QTest::newRow("Japanese commas separate nothing") << QByteArray("a、b，c\n") << QString() << QStringList{"a、b，c"};
    QTest::newRow("UTF-16 LE, a spreadsheet's Unicode text")
        << utf16(QStringLiteral("名前\t表.txt\r\nb.txt\r\n"), false) << QString()
        << QStringList{"名前", "表.txt", "b.txt"};
    // The last name has no line break after it and counts all the same.
    QTest::newRow("UTF-16 BE") << utf16(QStringLiteral("a.txt\nソ.txt"), true) << QString()
                               << QStringList{"a.txt", "ソ.txt"};
    // 表 and ソ end in 0x5C, the byte of a backslash in ASCII.
    QTest::newRow("CP932, a Japanese spreadsheet's CSV")
        << QByteArray("\x95\x5c.txt,\x83\x5c.txt\r\n") << "cp932" << QStringList{"表.txt", "ソ.txt"};
    QTest::newRow("a mark wins over --encoding")
        << QByteArray("\xef\xbb\xbf表.txt\n") << "cp932" << QStringList{"表.txt"};
}

void CliLists::decoded()
{
    QFETCH(QByteArray, list);
    QFETCH(QString, encoding);
    QFETCH(QStringList, names);
    const QString file = dir_.path() + "/list.txt";
    QVERIFY(cli::write(file, list));
    // With no encoding in the row the option is left out altogether, so the program's own choice
    // is tested.
    const QStringList withEncoding = encoding.isEmpty() ? QStringList() : QStringList{"--encoding", encoding};
    QCOMPARE(namesSought(withEncoding + QStringList{"-f", file}), names);
    QCOMPARE(namesSought(withEncoding + QStringList{"-f", "-"}, list), names); // the same on the standard input
}

void CliLists::severalListsAndArguments()
{
    QVERIFY(cli::write(dir_.path() + "/one.txt", "one,two\n"));
    // One list is UTF-8 and the other UTF-16 in the same run, so each has to be decoded by itself.
    QVERIFY(cli::write(dir_.path() + "/three.txt", utf16(QStringLiteral("three"), false)));
    // After the folders, each argument is one name: commas and tabs included.
    const cli::Result result = cli::run({"--json", "-f", dir_.path() + "/one.txt", "-f", dir_.path() + "/three.txt",
                                         dir_.path() + "/src", dir_.path() + "/dst", "a, b\tc", " spaced "});
    QCOMPARE(result.exitCode, 1);
    QStringList names;
    for (const QJsonValue& name : QJsonDocument::fromJson(result.out).object()["namesNotFound"].toArray())
        names.append(name["name"].toString());
    // The names given as arguments come first, although -f stands before them on the command line;
    // the lists follow in the order of their options.
    QCOMPARE(names, (QStringList{"a, b\tc", " spaced ", "one", "two", "three"}));
}

void CliLists::refusedWithTheLine_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("suggestsCp932");

    QTest::newRow("CP932 read as UTF-8") << QByteArray("a.txt\r\nb.txt\r\n\x95\x5c.txt\r\n") << QString() << "line 3"
                                         << true;
    // The byte FF occurs nowhere in UTF-8, and no hint is due, as CP932 would not help either.
    QTest::newRow("bytes no encoding explains") << QByteArray("a\n\xff\xff\xff\n") << QString() << "line 2" << false;
    QTest::newRow("not CP932 either") << QByteArray("a\nb\n\x85\x40\n") << "cp932"
                                      << "line 3" << false;
    QTest::newRow("a UTF-16 list without its mark")
        << QByteArray("a\0.\0t\0x\0t\0", 10) << QString() << "line 1" << false;
}

void CliLists::refusedWithTheLine()
{
    QFETCH(QByteArray, list);
    QFETCH(QString, encoding);
    QFETCH(QString, line);
    QFETCH(bool, suggestsCp932);
    const QString file = dir_.path() + "/bad.csv";
    QVERIFY(cli::write(file, list));
    const QStringList withEncoding = encoding.isEmpty() ? QStringList() : QStringList{"--encoding", encoding};
    const cli::Result result
        = cli::run(withEncoding + QStringList{"-f", file, dir_.path() + "/src", dir_.path() + "/dst"});
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(cli::lines(result.err).size(), 1);
    QVERIFY2(result.err.contains("bad.csv") && result.err.contains(line.toUtf8()), result.err.constData());
    // Checked both ways: the hint has to be there when CP932 would read the list, and absent when
    // it would not.
    QCOMPARE(result.err.contains("--encoding cp932"), suggestsCp932);
}

// Makes a main() with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(CliLists)
#include "tst_cli_lists.moc"

/*
 * Checks which names typed as text end up copied, down to the bytes of the file names. One table
 * gives the files on disk, the typed text and the files expected in the destination; its test
 * builds that tree in a scratch folder, runs a whole job through collectrun::run and compares the
 * destination's entries and contents. A second table puts the source or the destination below a
 * folder whose name is not UTF-8 and hands the folders over as bytes or as text, then reads the
 * job's account as well as the disk.
 */
#include "collect_run.h"

#include <QtTest>

// Names go the whole way from the typed text to the disk: Collect's request
// splits and converts them, the worker matches their bytes in every folder.
class TypedNamesTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls a slot ending in _data first and runs the slot of the same name once for each
    // row, so the column names and types here must match the QFETCH lines there.
    void copiesExactlyTheTypedNames_data();
    void copiesExactlyTheTypedNames();
    void foldersBelowNamesNotValidUtf8_data();
    void foldersBelowNamesNotValidUtf8();
};

namespace {

// A NUL written inside a literal would end it for fromUtf8(const char*), so the two halves are
// joined around a QChar. With two empty halves the result is one character long, not empty.
QString withNul(const char* before, const char* after)
{
    return QString::fromUtf8(before) + QChar(u'\0') + QString::fromUtf8(after);
}

} // namespace

void TypedNamesTest::copiesExactlyTheTypedNames_data()
{
    QTest::addColumn<QByteArrayList>("onDisk"); // files below the source folder, as bytes
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArrayList>("copied"); // which of them end up in the destination

    // 255 bytes is the usual limit of a file name on Linux, counted in bytes and not in
    // characters: 255 times "x" reaches it, and so do 85 kana of three bytes each.
    const QByteArray x255(255, 'x');
    const QByteArray y255(255, 'y');
    const QString kana85 = QString(u'あ').repeated(85); // 255 bytes in UTF-8
    const QByteArray kana85Bytes = kana85.toUtf8();
    const QString cafeNfc = QStringLiteral("caf\u00e9.txt");
    const QByteArray cafeNfcBytes = cafeNfc.toUtf8();
    // In NFD the é is an "e" followed by U+0301: the name takes 10 bytes (65 cc 81 for the letter)
    // against 9 in NFC (c3 a9), so the two are different files on disk.
    const QByteArray cafeNfdBytes = cafeNfc.normalized(QString::NormalizationForm_D).toUtf8();

    // "g" is on disk but not typed, so that a job copying everything would fail the row.
    QTest::newRow("every separator") << QByteArrayList{"a", "b", "c", "d", "e", "f", "g"}
                                     << QStringLiteral("a\r\nb\nc\rd,e\tf")
                                     << QByteArrayList{"a", "b", "c", "d", "e", "f"};
    // Empty pieces between breaks give no name, and the space before "a.txt" belongs to the name:
    // the file without it stays behind.
    QTest::newRow("pasted lines with blank lines and a last break")
        << QByteArrayList{"a.txt", " a.txt", "b.txt"} << QStringLiteral("\r\n a.txt\r\n\r\n\rb.txt\n")
        << QByteArrayList{" a.txt", "b.txt"};
    QTest::newRow("only separators") << QByteArrayList{"a"} << QStringLiteral(",\n\t\r\n,") << QByteArrayList{};
    // "c", "d" and "ab" are what trimming or dropping spaces would wrongly match.
    QTest::newRow("spaces inside and at the ends")
        << QByteArrayList{"a b", " c ", "d ", "c", "d", "ab"} << QStringLiteral("a b, c ,d ")
        << QByteArrayList{"a b", " c ", "d "};
    QTest::newRow("quotes and backslash")
        << QByteArrayList{"\"q\"", "'q'", "`q`", "back\\slash", "q"} << QStringLiteral("\"q\",'q',`q`,back\\slash")
        << QByteArrayList{"\"q\"", "'q'", "`q`", "back\\slash"};
    // Two literals a name, so that each hexadecimal escape ends where it should.
    // clang-format off
    QTest::newRow("control characters")
        << QByteArrayList{"\x01" "ctl", "\x1b[0m", "\x7f" "del", "v\x0btab", "form\x0c" "feed", "ctl"}
        << QStringLiteral("\x01" "ctl,\x1b[0m,\x7f" "del,v\x0btab,form\x0c" "feed")
        << QByteArrayList{"\x01" "ctl", "\x1b[0m", "\x7f" "del", "v\x0btab", "form\x0c" "feed"};
    // clang-format on
    QTest::newRow("wildcards are plain characters")
        << QByteArrayList{"*", "?", "[ab]", "a", "b", "ab", "*.txt", "x.txt"} << QStringLiteral("*,?,[ab],*.txt")
        << QByteArrayList{"*", "?", "[ab]", "*.txt"};
    QTest::newRow("leading dash") << QByteArrayList{"-rf", "--help", "-", "rf"} << QStringLiteral("-rf,--help,-")
                                  << QByteArrayList{"-rf", "--help", "-"};
    // "..." is an ordinary name. The others have something to hit if they were resolved as paths:
    // outside.txt lies beside the source folder, "a" inside it.
    QTest::newRow("dots never leave the folder")
        << QByteArrayList{"...", "a", "sub/a"} << QStringLiteral("..,.,...,../outside.txt,./a,sub/..,..\\a")
        << QByteArrayList{"..."};
    QTest::newRow("slashes name nothing") << QByteArrayList{"a", "sub/inner.txt"}
                                          << QStringLiteral("/,sub/inner.txt,/etc/hostname,a/,//a") << QByteArrayList{};
    // Were a name cut at its NUL, "a" and "c" would be copied.
    QTest::newRow("NUL inside a name names nothing")
        << QByteArrayList{"a", "b", "c"} << withNul("a", "b") + "\n" + withNul("c", "") + "\n" + withNul("", "")
        << QByteArrayList{};
    QTest::newRow("255 bytes") << QByteArrayList{x255, kana85Bytes} << QString::fromUtf8(x255) + "\n" + kana85
                               << QByteArrayList{x255, kana85Bytes};
    // Both long names are one byte over, 255 + 1, and the files on disk are what cutting them to
    // 255 bytes would match. "ok" comes last to show that the names after them still count.
    QTest::newRow("256 bytes is absent, the rest goes on")
        << QByteArrayList{y255, kana85Bytes, "ok"} << QString::fromUtf8(y255 + "y") + "\n" + kana85 + "z\nok"
        << QByteArrayList{"ok"};
    QTest::newRow("NFC typed, NFD on disk") << QByteArrayList{cafeNfdBytes} << cafeNfc << QByteArrayList{cafeNfdBytes};
    QTest::newRow("NFD typed, NFD on disk")
        << QByteArrayList{cafeNfdBytes} << QString::fromUtf8(cafeNfdBytes) << QByteArrayList{cafeNfdBytes};
    // With both files present only the exact bytes match; the other form is taken in the row
    // above, where it is the only one there.
    QTest::newRow("both forms on disk, NFC typed")
        << QByteArrayList{cafeNfdBytes, cafeNfcBytes} << cafeNfc << QByteArrayList{cafeNfcBytes};
    QTest::newRow("case is kept") << QByteArrayList{"a.txt", "B.TXT"} << QStringLiteral("A.TXT,b.txt")
                                  << QByteArrayList{};
    // clang-format off
    QTest::newRow("ideographic and full-width commas are parts of names")
        << QByteArrayList{"a\u3001b\uff0c" "c", "a", "b", "c"} << QStringLiteral("a\u3001b\uff0c" "c")
        << QByteArrayList{"a\u3001b\uff0c" "c"};
    // clang-format on
    QTest::newRow("characters outside the BMP")
        << QByteArrayList{"\xf0\x9f\x98\x80.txt"} << QStringLiteral("\U0001F600.txt")
        << QByteArrayList{"\xf0\x9f\x98\x80.txt"};
    // The folder with the invalid name is still entered, and inner.txt found in it. A typed U+FFFD
    // is the bytes ef bf bd, which match neither the lone ef on disk nor the "?".
    QTest::newRow("names not valid UTF-8 on disk")
        << QByteArrayList{"caf\xe9/inner.txt", "na\xefve.txt", "na?ve.txt"}
        << QStringLiteral("inner.txt,na\ufffdve.txt") << QByteArrayList{"caf\xe9/inner.txt"};
    // The files on disk are the forms a lone surrogate might be turned into: "?", its own three
    // bytes ed a0 80, and U+FFFD. The row expects none of them.
    QTest::newRow("a lone surrogate typed")
        << QByteArrayList{"?x", "\xed\xa0\x80x", "\xef\xbf\xbdx"} << QString(QChar(0xD800)) + "x" << QByteArrayList{};
}

void TypedNamesTest::copiesExactlyTheTypedNames()
{
    QFETCH(QByteArrayList, onDisk);
    QFETCH(QString, typed);
    QFETCH(QByteArrayList, copied);

    collectrun::ScratchDir dir;
    const QByteArray& root = dir.path();
    const QByteArray src = root + "/R";
    const QByteArray dst = root + "/dest";
    QVERIFY(::mkdir(src.constData(), 0755) == 0 && ::mkdir(dst.constData(), 0755) == 0);
    QVERIFY(collectrun::writeRawFile(root + "/outside.txt", "outside"));
    // Each file holds its own relative path, so a copy's content tells which file it came from.
    // The path is percent-encoded in the message to keep odd bytes readable.
    for (const QByteArray& path : onDisk)
        QVERIFY2(collectrun::writeRawFile(src + "/" + path, path), path.toPercentEncoding().constData());

    const collectrun::Outcome outcome = collectrun::run(QFile::decodeName(src), QFile::decodeName(dst), typed);
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.status, CollectText::finished);

    QByteArrayList expected;
    // Copies land directly in the destination: "sub/a" would be expected as "a". Without a slash
    // lastIndexOf gives -1, and mid(0) keeps the whole name.
    for (const QByteArray& path : copied)
        expected.append(path.mid(path.lastIndexOf('/') + 1));
    // Rows list names in any order, but the lists are compared item by item: "a b", " c ", "d "
    // becomes " c ", "a b", "d ".
    std::sort(expected.begin(), expected.end());
    // Qt turns a character that has no encoding into U+FFFD, a character that
    // file names can hold: the typed name then names another file.
    QCOMPARE(collectrun::rawEntries(dst), expected);
    for (const QByteArray& path : copied)
        QCOMPARE(collectrun::readRawFile(dst + "/" + path.mid(path.lastIndexOf('/') + 1)), path);
    QCOMPARE(collectrun::readRawFile(root + "/outside.txt"), QByteArray("outside"));
}

void TypedNamesTest::foldersBelowNamesNotValidUtf8_data()
{
    // The byte e9 opens a three-byte sequence in UTF-8, and the "/" after it cannot continue one,
    // so these paths have no exact text form.
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("destination");
    QTest::addColumn<bool>("asBytes"); // chosen by a drop, which gives bytes; else as text, like the dialog
    QTest::newRow("source by a drop") << QByteArray("caf\xe9/R") << QByteArray("dest") << true;
    QTest::newRow("destination by a drop") << QByteArray("R") << QByteArray("caf\xe9/dest") << true;
    QTest::newRow("source as text") << QByteArray("caf\xe9/R") << QByteArray("dest") << false;
    QTest::newRow("destination as text") << QByteArray("R") << QByteArray("caf\xe9/dest") << false;
}

// A folder chosen by its bytes is searched or filled like any other. Text
// cannot name a folder below a name that is not UTF-8: then the job copies
// nothing and its account says that it could not reach that folder.
void TypedNamesTest::foldersBelowNamesNotValidUtf8()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, destination);
    QFETCH(bool, asBytes);
    collectrun::ScratchDir dir;
    QVERIFY(collectrun::writeRawFile(dir / source + "/a.txt", "a"));
    // When the source lies below this folder, writing a.txt has already made it, hence EEXIST.
    // When the source is "R" it is made here, before the destination that may need it as parent.
    QVERIFY(::mkdir((dir / "caf\xe9").constData(), 0755) == 0 || errno == EEXIST);
    QVERIFY(::mkdir((dir / destination).constData(), 0755) == 0);

    JobState job;
    if (asBytes) {
        // Index 0 is the source, 1 the destination. The text alone has lost the byte e9, so the
        // exact bytes go along with it.
        job.setFolder(0, QFile::decodeName(dir / source), (dir / source).toStdString());
        job.setFolder(1, QFile::decodeName(dir / destination), (dir / destination).toStdString());
    } else {
        job.setFolder(0, QFile::decodeName(dir / source));
        job.setFolder(1, QFile::decodeName(dir / destination));
    }
    const collectrun::Outcome outcome = collectrun::run(job, "a.txt");

    QVERIFY(outcome.ended);
    QCOMPARE(outcome.status, CollectText::finished);
    QVERIFY(outcome.account);
    const orvanta::fs::Account& account = *outcome.account;
    if (asBytes) {
        QCOMPARE(collectrun::rawEntries(dir / destination), QByteArrayList{"a.txt"});
        QCOMPARE(collectrun::readRawFile(dir / destination + "/a.txt"), QByteArray("a"));
        QVERIFY(account.allDone());
        return;
    }
    // Looked up by its bytes, so the real destination is inspected even when the job was given a
    // text that cannot name it.
    QCOMPARE(collectrun::rawEntries(dir / destination), QByteArrayList{});
    if (source.startsWith("caf")) {
        QCOMPARE(account.notSearched.size(), std::size_t(1));
        // The empty path stands for the source folder itself.
        QCOMPARE(account.notSearched[0].path, std::string());
        QCOMPARE(account.notSearched[0].reason, orvanta::fs::Reason::SourceGone);
    } else {
        // Here the source was searched and a.txt found, so it counts as not copied, and must not
        // also be listed among the names not found.
        QCOMPARE(account.notCopied.size(), std::size_t(1));
        QCOMPARE(account.notCopied[0].path, std::string("a.txt"));
        QCOMPARE(account.notCopied[0].reason, orvanta::fs::Reason::DestinationGone);
        QVERIFY(account.namesNotFound.empty());
    }
}

QTEST_GUILESS_MAIN(TypedNamesTest)
#include "tst_typed_names.moc"

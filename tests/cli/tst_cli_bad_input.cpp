// Bad input: one line on the standard error naming the thing and the
// reason, exit status 2, nothing on the standard output, nothing written.

#include "cli_fixture.h"
#include "cli_process.h"
#include "tree_snapshot.h"

#include <QTemporaryDir>
#include <QTest>

// Holds orvanta-collect to the way it turns down command lines it cannot act on. Qt Test calls
// refused once for each row of refused_data, which gives the arguments, the words the refusal must
// contain and whether root has to skip it. Each call builds a fresh tree with the lists and the
// closed folder ready, so a row picks its trouble by its arguments alone. The program then runs
// between two snapshots of that whole tree, and the verdict is read from its exit status, its
// output and the snapshots.
class CliBadInput : public QObject {
    Q_OBJECT

private slots:
    void refused_data();
    void refused();
};

void CliBadInput::refused_data()
{
    // In the arguments, @ stands for the temporary folder holding src/, dst/ and the lists.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("told"); // what the line must say
    QTest::addColumn<bool>("asNonRootOnly");

    QTest::newRow("a missing list") << QStringList{"-f", "@/missing.txt", "@/src", "@/dst"}
                                    << QStringList{"missing.txt", "No such file"} << false;
    QTest::newRow("an unreadable list") << QStringList{"-f", "@/secret.txt", "@/src", "@/dst"}
                                        << QStringList{"secret.txt", "Permission denied"} << true;
    QTest::newRow("a list that is a folder")
        << QStringList{"-f", "@/src", "@/src", "@/dst"} << QStringList{"src", "folder"} << false;
    QTest::newRow("a list with NUL bytes")
        << QStringList{"-f", "@/nul.txt", "@/src", "@/dst"} << QStringList{"nul.txt", "line 2", "NUL"} << false;
    QTest::newRow("a list that is not UTF-8")
        << QStringList{"-f", "@/latin1.txt", "@/src", "@/dst"} << QStringList{"latin1.txt", "line 3", "UTF-8"} << false;
    QTest::newRow("a UTF-16 list with a lone surrogate")
        << QStringList{"-f", "@/surrogate.txt", "@/src", "@/dst"} << QStringList{"surrogate.txt", "line 2"} << false;
    QTest::newRow("a SOURCE that is a file")
        << QStringList{"@/src/a/x.txt", "@/dst", "x.txt"} << QStringList{"x.txt", "not a folder"} << false;
    QTest::newRow("a SOURCE that does not exist")
        << QStringList{"@/nosource", "@/dst", "x.txt"} << QStringList{"nosource", "does not exist"} << false;
    QTest::newRow("a SOURCE that cannot be read")
        << QStringList{"@/closed", "@/dst", "x.txt"} << QStringList{"closed", "cannot be read"} << true;
    QTest::newRow("a DESTINATION that does not exist")
        << QStringList{"@/src", "@/nodest", "x.txt"} << QStringList{"nodest", "does not exist"} << false;
    QTest::newRow("a DESTINATION that is a file")
        << QStringList{"@/src", "@/src/a/y.txt", "x.txt"} << QStringList{"y.txt", "not a folder"} << false;
    QTest::newRow("an unknown option") << QStringList{"--frobnicate", "@/src", "@/dst", "x.txt"}
                                       << QStringList{"--frobnicate", "unknown option"} << false;
    QTest::newRow("an unknown short option")
        << QStringList{"-Z", "@/src", "@/dst", "x.txt"} << QStringList{"-Z", "unknown option"} << false;
    QTest::newRow("an option without its argument")
        << QStringList{"@/src", "@/dst", "-f"} << QStringList{"-f", "argument"} << false;
    // names.txt is a good list, so only the encoding's name is left to refuse.
    QTest::newRow("an unknown encoding") << QStringList{"--encoding", "klingon", "-f", "@/names.txt", "@/src", "@/dst"}
                                         << QStringList{"klingon", "encoding"} << false;
    QTest::newRow("no names at all") << QStringList{"@/src", "@/dst"} << QStringList{"no names"} << false;
    QTest::newRow("a list of separators only")
        << QStringList{"-f", "@/separators.txt", "@/src", "@/dst"} << QStringList{"no names"} << false;
    QTest::newRow("no DESTINATION") << QStringList{"@/src"} << QStringList{"DESTINATION"} << false;
}

void CliBadInput::refused()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, told);
    QFETCH(bool, asNonRootOnly);
    // Root reads files and folders whatever their mode, so these rows would meet no refusal.
    if (asNonRootOnly && cli::isRoot())
        QSKIP("permissions do not hold for root");

    QTemporaryDir dir;
    const QString root = dir.path();
    QVERIFY(cli::makeSource(root));
    QVERIFY(QDir().mkpath(root + "/dst"));
    QVERIFY(QDir().mkpath(root + "/closed"));
    QVERIFY(QFile::setPermissions(root + "/closed", QFileDevice::Permissions()));
    QVERIFY(cli::write(root + "/names.txt", "x.txt\n"));
    QVERIFY(cli::write(root + "/secret.txt", "x.txt\n"));
    QVERIFY(QFile::setPermissions(root + "/secret.txt", QFileDevice::Permissions()));
    QVERIFY(cli::write(root + "/nul.txt", QByteArray("x.txt\ny", 7) + '\0' + "z\n"));
    QVERIFY(cli::write(root + "/latin1.txt", "x.txt\ny.txt\ncaf\xe9.txt\n"));
    QVERIFY(cli::write(root + "/surrogate.txt", QByteArray("\xff\xfex\0\n\0\x00\xd8y\0", 10)));
    QVERIFY(cli::write(root + "/separators.txt", ",,\r\n\t\n,"));
    for (QString& arg : args)
        arg.replace('@', root);

    // Taken once the permissions are set, for changing them moves the change time, which a
    // snapshot compares. Access times are left out of it, so the program may read a list and still
    // pass.
    const snapshot::Tree before = snapshot::of(root);
    const cli::Result result = cli::run(args);
    const snapshot::Tree after = snapshot::of(root);
    // Comes after the second snapshot, which would otherwise see the new mode, and before the
    // checks, which leave the function at the first failure: QTemporaryDir must be able to open
    // the folder to remove it.
    QFile::setPermissions(root + "/closed", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY2(!result.crashed, result.err.constData());
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QByteArray());
    const QList<QByteArray> lines = cli::lines(result.err);
    QCOMPARE(lines.size(), 1);
    // The words may stand anywhere in the line and in any order; the full wording is left free.
    for (const QString& words : told)
        QVERIFY2(lines.first().contains(words.toUtf8()), lines.first().constData());
    QCOMPARE(after, before); // nothing written anywhere
}

QTEST_GUILESS_MAIN(CliBadInput)
#include "tst_cli_bad_input.moc"

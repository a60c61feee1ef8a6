// The exit status of orvanta-collect tells whether the window would show a
// box, and a dry run exits as the run would if every copy succeeded.

#include "cli_fixture.h"
#include "cli_process.h"
#include "tree_snapshot.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

// Checks the exit status against a table of situations, each run dry and then for real with the
// same expected number. A row of status_data names what to collect and how to prepare the folders;
// status builds the tree, takes permissions away where the row asks for it, runs the program twice
// and gives the permissions back. The dry run goes first because a real one would fill the
// destination and change what the second run finds.
class CliExitStatus : public QObject {
    Q_OBJECT

private slots:
    void status_data();
    void status();
};

void CliExitStatus::status_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("inDestination"); // names the destination holds before
    QTest::addColumn<QString>("unreadable");        // a folder of the source made unreadable
    QTest::addColumn<bool>("readOnlyDestination");
    QTest::addColumn<int>("expected");

    const QStringList none;
    QTest::newRow("every name copied") << QStringList{"x.txt", "y.txt"} << none << QString() << false << 0;
    // x.txt lies in both src/a and src/b; the hit not taken is no reason for a status of 1.
    QTest::newRow("a name passed over for an earlier hit") << QStringList{"x.txt"} << none << QString() << false << 0;
    QTest::newRow("already in the destination")
        << QStringList{"x.txt"} << QStringList{"x.txt"} << QString() << false << 0;
    QTest::newRow("a folder copied whole") << QStringList{"fold"} << none << QString() << false << 0;
    // x.txt is still there to be copied: one missing name among good ones is enough for 1.
    QTest::newRow("a name found nowhere") << QStringList{"x.txt", "nowhere.txt"} << none << QString() << false << 1;
    // Opening a FIFO for reading blocks until a writer comes, and cli::wait sets no time limit, so
    // a program that opened it would hang the test.
    QTest::newRow("a FIFO, never opened") << QStringList{"fifo"} << none << QString() << false << 1;
    QTest::newRow("a link to nothing") << QStringList{"dangling"} << none << QString() << false << 1;
    QTest::newRow("a folder holding a FIFO") << QStringList{"mixed"} << none << QString() << false << 1;
    QTest::newRow("a name that cannot be a file name") << QStringList{".."} << none << QString() << false << 1;
    // src/a still yields x.txt, yet the status is 1, since src/b could not be looked through.
    QTest::newRow("a folder that cannot be searched")
        << QStringList{"x.txt"} << none << QStringLiteral("b") << false << 1;
    // The dry run has to foresee this refusal too, although it makes no attempt to copy.
    QTest::newRow("a destination that refuses writes") << QStringList{"x.txt"} << none << QString() << true << 1;
}

void CliExitStatus::status()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, inDestination);
    QFETCH(QString, unreadable);
    QFETCH(bool, readOnlyDestination);
    QFETCH(int, expected);
    if ((!unreadable.isEmpty() || readOnlyDestination) && cli::isRoot())
        QSKIP("permissions do not hold for root");

    QTemporaryDir dir;
    QVERIFY(cli::makeSource(dir.path()));
    const QString src = dir.path() + "/src";
    const QString dst = dir.path() + "/dst";
    QVERIFY(QDir().mkpath(dst));
    for (const QString& name : inDestination)
        QVERIFY(cli::write(dst + '/' + name, "there before\n"));
    if (!unreadable.isEmpty())
        QVERIFY(QFile::setPermissions(src + '/' + unreadable, QFileDevice::Permissions()));
    // Done last, as the files above could not be put into dst afterwards. Reading and searching
    // stay allowed, so the snapshots can still list it.
    if (readOnlyDestination)
        QVERIFY(QFile::setPermissions(dst, QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    const snapshot::Tree before = snapshot::of(dst);
    const cli::Result dry = cli::run(QStringList{"-n", src, dst} + names);
    QCOMPARE(dry.exitCode, expected);
    QCOMPARE(snapshot::of(dst), before);
    const cli::Result real = cli::run(QStringList{src, dst} + names);
    QVERIFY2(!real.crashed, real.err.constData());
    QCOMPARE(real.exitCode, expected);
    QVERIFY(real.err.isEmpty()); // progress goes to a terminal only; the account to the output
    QVERIFY(!real.out.isEmpty());
    if (expected == 0)
        QCOMPARE(cli::lines(real.out).size(), 1); // no box: one line

    // QTemporaryDir removes the tree when dir goes out of scope, and it cannot empty a folder that
    // it may not write to or list.
    QFile::setPermissions(dst, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!unreadable.isEmpty())
        QFile::setPermissions(src + '/' + unreadable,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QTEST_GUILESS_MAIN(CliExitStatus)
#include "tst_cli_exit_status.moc"

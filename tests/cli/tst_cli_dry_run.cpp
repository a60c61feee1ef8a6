// A dry run decides as a run in which every copy succeeds would, writes
// nothing anywhere, and only lists what a killed run left.

#include "account_json.h"
#include "cli_fixture.h"
#include "cli_process.h"
#include "tree_snapshot.h"

#include "fs/copy/staging.h"

#include <QTemporaryDir>
#include <QTest>

// Runs the same command dry and then for real on one tree and compares the two, in the JSON
// account and in the plain text. The order matters: the dry run has to leave the tree untouched,
// so that the real run starts from the same state and has the same decisions to make. Snapshots of
// the folders around the dry runs show whether anything was written.
class CliDryRun : public QObject {
    Q_OBJECT

private slots:
    void writesNothingAndDecidesAsTheRun();
    void saysWhatItWouldCopy();
};

namespace {

// The account's decisions, leaving out what only a dry run tells.
QJsonObject decisions(QJsonObject account)
{
    // The counts go as a whole, so a caller has to compare the ones it cares about itself; the
    // time taken differs from run to run anyway.
    for (const char* key : {"dryRun", "leftovers", "counts", "seconds"})
        account.remove(QLatin1String(key));
    return account;
}

} // namespace

void CliDryRun::writesNothingAndDecidesAsTheRun()
{
    QTemporaryDir dir;
    QVERIFY(cli::makeSource(dir.path()));
    const QString src = dir.path() + "/src";
    const QString dst = dir.path() + "/dst";
    QVERIFY(cli::write(dst + "/y.txt", "there before\n"));
    // What a killed run leaves: a temporary file, and a folder copy's temporary with its contents.
    const QString leftFile = QString::fromStdString(orvanta::fs::temporaryName());
    const QString leftFolder = QString::fromStdString(orvanta::fs::temporaryName());
    QVERIFY(cli::write(dst + '/' + leftFile, "half a copy"));
    QVERIFY(cli::write(dst + '/' + leftFolder + "/inner.txt", "half a folder"));
    // One name for each kind of outcome: found twice, there before, a whole folder, a folder with
    // a FIFO inside, a bare FIFO, found nowhere, not usable as a file name, and x.txt in other
    // letter case.
    const QStringList names{"x.txt", "y.txt", "fold", "mixed", "fifo", "nowhere.txt", "..", "X.TXT"};

    const snapshot::Tree before = snapshot::of(dst);
    const snapshot::Tree sourceBefore = snapshot::of(src);
    const cli::Result dry = cli::run(QStringList{"--json", "-n", src, dst} + names);
    // Even a file made and removed again would show, since it moves the modification time of dst,
    // and the root folder is itself an entry of the snapshot.
    QCOMPARE(snapshot::of(dst), before);
    QCOMPARE(snapshot::of(src), sourceBefore);
    QVERIFY(cli::schemaProblems(dry.out).isEmpty());
    const QJsonObject dryAccount = cli::account(dry);
    QVERIFY(dryAccount["dryRun"].toBool());
    QStringList leftovers;
    for (const QJsonValue& left : dryAccount["leftovers"].toArray())
        leftovers.append(left["name"].toString());
    // Both lists are sorted, so the order in which the account gives the leftovers does not
    // matter.
    leftovers.sort();
    QStringList expectedLeftovers{leftFile, leftFolder};
    expectedLeftovers.sort();
    QCOMPARE(leftovers, expectedLeftovers);

    const cli::Result real = cli::run(QStringList{"--json", src, dst} + names);
    QCOMPARE(real.exitCode, dry.exitCode);
    const QJsonObject realAccount = cli::account(real);
    QVERIFY(!realAccount["dryRun"].toBool());
    QCOMPARE(decisions(realAccount), decisions(dryAccount));
    // decisions() dropped the counts, so this one is compared here: a dry run counts as copied
    // what it would copy.
    QCOMPARE(realAccount["counts"].toObject()["copied"], dryAccount["counts"].toObject()["copied"]);
    QVERIFY(!QFileInfo::exists(dst + '/' + leftFile)); // the real run removes them
    QVERIFY(!QFileInfo::exists(dst + '/' + leftFolder));

    // Run again, dry: all there now, and still nothing written.
    const snapshot::Tree filled = snapshot::of(dst);
    // The real run has copied both names, so each now counts as already there, and that alone
    // leaves the status at 0.
    const cli::Result again = cli::run(QStringList{"--json", "-n", src, dst, "x.txt", "fold"});
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(cli::account(again)["counts"].toObject()["alreadyThere"].toInt(), 2);
    QCOMPARE(snapshot::of(dst), filled);
}

void CliDryRun::saysWhatItWouldCopy()
{
    QTemporaryDir dir;
    QVERIFY(cli::makeSource(dir.path()));
    QVERIFY(QDir().mkpath(dir.path() + "/dst"));
    const cli::Result dry = cli::run({"-n", dir.path() + "/src", dir.path() + "/dst", "x.txt", "y.txt"});
    QCOMPARE(dry.exitCode, 0);
    const QString text = QString::fromUtf8(dry.out);
    QVERIFY2(text.contains(QStringLiteral("コピーする項目：2 件")), qPrintable(text));
    // The paths are relative to the source. x.txt also lies in src/b, but only the hit in src/a is
    // listed.
    QVERIFY(text.contains(QStringLiteral("コピーする項目：\na/x.txt\na/y.txt")));
    QVERIFY(!text.contains(QStringLiteral("コピーした項目")));
    // Both files are still to be copied, as the dry run wrote nothing; the heading now speaks of
    // copies made, with the same count of 2.
    const cli::Result real = cli::run({dir.path() + "/src", dir.path() + "/dst", "x.txt", "y.txt"});
    QVERIFY(QString::fromUtf8(real.out).contains(QStringLiteral("コピーした項目：2 件")));
}

QTEST_GUILESS_MAIN(CliDryRun)
#include "tst_cli_dry_run.moc"

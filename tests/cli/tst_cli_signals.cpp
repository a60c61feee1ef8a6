// SIGINT and SIGTERM: the first acts as Stop (the copy in progress is
// abandoned with nothing partial left, the copies finished before are kept,
// the account is printed); a second abandons at once. 130 or 143 either way.

#include "account_json.h"
#include "cli_fixture.h"
#include "cli_process.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>

class CliSignals : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void stopsInTheMiddleOfALargeCopy_data();
    void stopsInTheMiddleOfALargeCopy();
    void secondSignalAbandonsAtOnce();

private:
    // Starts orvanta-collect copying early.txt, then the large file; returns
    // once the large file's copy is under way (its temporary is open).
    bool startLargeCopy(QProcess& process, const QStringList& options);

    QTemporaryDir dir_;
    QString src_;
    QString dst_;
};

namespace {

constexpr qint64 largeSize = 4ll << 30;

// Whether the process holds a file open in `folder`: a temporary of a copy.
bool holdsFileIn(qint64 pid, const QString& folder)
{
    QDirIterator fds(QStringLiteral("/proc/%1/fd").arg(pid), QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    while (fds.hasNext()) {
        const QString target = QFile::symLinkTarget(fds.next());
        if (target.startsWith(folder + '/'))
            return true;
    }
    return false;
}

} // namespace

void CliSignals::initTestCase()
{
    src_ = dir_.path() + "/src";
    dst_ = dir_.path() + "/dst";
    QVERIFY(cli::write(src_ + "/early.txt", "copied before the signal\n"));
    struct statvfs vfs {};
    QVERIFY(::statvfs(QFile::encodeName(dir_.path()).constData(), &vfs) == 0);
    if (qint64(vfs.f_bavail) * qint64(vfs.f_frsize) < 3 * largeSize)
        QSKIP("not room enough for a file of 4 GiB and a part of its copy");
    // Blocks allocated at once: the copy reads and writes all 4 GiB (it has
    // no holes to pass over), the file itself takes no time to make.
    const int fd = ::open(QFile::encodeName(src_ + "/large.img").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    const int made = ::posix_fallocate(fd, 0, largeSize);
    ::close(fd);
    if (made != 0)
        QSKIP("the file system cannot allocate a large file at once");
}

bool CliSignals::startLargeCopy(QProcess& process, const QStringList& options)
{
    QDir(dst_).removeRecursively();
    QDir().mkpath(dst_);
    process.start(QStringLiteral(ORVANTA_COLLECT), options + QStringList{src_, dst_, "early.txt", "large.img"});
    if (!process.waitForStarted(-1))
        return false;
    // No bound of time: only the order of events matters here.
    while (process.state() == QProcess::Running && !holdsFileIn(process.processId(), dst_))
        QTest::qWait(5);
    return process.state() == QProcess::Running;
}

void CliSignals::stopsInTheMiddleOfALargeCopy_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("json");
    QTest::newRow("SIGINT") << SIGINT << false;
    QTest::newRow("SIGTERM, as JSON") << SIGTERM << true;
}

void CliSignals::stopsInTheMiddleOfALargeCopy()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, json);
    QProcess process;
    QVERIFY(startLargeCopy(process, json ? QStringList{"--json"} : QStringList{}));
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    QVERIFY(::kill(pid_t(process.processId()), signalNumber) == 0);
    const cli::Result result = cli::wait(process);
    // The bound the program promises. The copy looks for a stop between
    // steps of a few tens of milliseconds and then only drops its
    // temporary: a second is ten times what it needs on a loaded machine,
    // and it is measured from the signal to the exit alone.
    QVERIFY2(sinceSignal.elapsed() < 1000, qPrintable(QString::number(sinceSignal.elapsed())));
    QVERIFY(!result.crashed);
    QCOMPARE(result.exitCode, 128 + signalNumber);

    // Nothing partial, no temporary: only the copy finished before.
    QCOMPARE(QDir(dst_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"early.txt"});
    QFile early(dst_ + "/early.txt");
    QVERIFY(early.open(QIODevice::ReadOnly));
    QCOMPARE(early.readAll(), QByteArray("copied before the signal\n"));

    if (json) {
        QVERIFY(cli::schemaProblems(result.out).isEmpty());
        const QJsonObject account = cli::account(result);
        QCOMPARE(account["signal"].toString(), "SIGTERM");
        QCOMPARE(account["exitStatus"].toInt(), 143);
        QCOMPARE(account["copies"][0]["from"].toString(), "early.txt");
        QCOMPARE(account["notCopied"][0]["path"].toString(), "large.img");
        QCOMPARE(account["notCopied"][0]["reason"].toString(), "Stopped");
    } else {
        const QString text = QString::fromUtf8(result.out);
        QVERIFY2(text.contains(QStringLiteral("large.img（停止したため中断）")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("コピーした項目：\nearly.txt")));
    }
}

void CliSignals::secondSignalAbandonsAtOnce()
{
    QProcess process;
    QVERIFY(startLargeCopy(process, {}));
    QVERIFY(::kill(pid_t(process.processId()), SIGINT) == 0);
    QVERIFY(::kill(pid_t(process.processId()), SIGTERM) == 0);
    const cli::Result result = cli::wait(process);
    QVERIFY(!result.crashed);
    // Sent back to back, the two may reach two of the program's threads at
    // once and be taken in either order: the status is the first one's.
    QVERIFY2(result.exitCode == 130 || result.exitCode == 143, qPrintable(QString::number(result.exitCode)));
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(cli::lines(result.err).size(), 1);
    QVERIFY(result.err.contains("abandoned"));
    const QStringList left
        = QDir(dst_).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QVERIFY(left.isEmpty() || left == QStringList{"early.txt"});
}

QTEST_GUILESS_MAIN(CliSignals)
#include "tst_cli_signals.moc"

#include "child_process.h"
#include "collect_run.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

using collectrun::snapshot;

// The program killed at some moment of a job (SIGKILL: no clean-up at all),
// then the job run again, as a user would after a crash. Every name the
// killed job published is whole; the second run removes what the killed one
// left hidden and completes the rest.
class KilledJobTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void publishedNamesAreWholeAfterAKill_data();
    void publishedNamesAreWholeAfterAKill();

private:
    collectrun::ScratchDir dir_;
    QByteArray src_;
    QString typed_;
    qint64 jobMs_ = 0; // how long the whole job takes in a process of its own
};

namespace {

QByteArray contentFor(const QByteArray& name)
{
    return name.repeated(32 * 1024 / name.size() + 1).left(32 * 1024);
}

} // namespace

void KilledJobTest::initTestCase()
{
    src_ = dir_ / "R";
    QStringList names;
    for (int d = 0; d < 30; ++d) {
        for (int f = 0; f < 10; ++f) {
            const QByteArray name = "d" + QByteArray::number(d) + "_f" + QByteArray::number(f);
            QVERIFY(collectrun::writeRawFile(src_ + "/d" + QByteArray::number(d) + '/' + name, contentFor(name)));
            names << QString::fromLatin1(name);
        }
    }
    for (int p = 0; p < 5; ++p) {
        const QByteArray pack = src_ + "/d" + QByteArray::number(p * 6) + "/pack" + QByteArray::number(p);
        for (int f = 0; f < 20; ++f)
            QVERIFY(collectrun::writeRawFile(pack + "/sub/p" + QByteArray::number(f),
                                             contentFor("pack" + QByteArray::number(f))));
        names << QString("pack%1").arg(p);
    }
    typed_ = names.join('\n');

    const QByteArray dst = dir_ / "whole";
    QVERIFY(::mkdir(dst.constData(), 0755) == 0);
    QElapsedTimer timer;
    timer.start();
    ChildProcess job;
    QVERIFY(job.start({COLLECT_JOB, src_, dst, typed_.toUtf8()}));
    QVERIFY(job.wait(120'000));
    QCOMPARE(job.exitCode, 0);
    jobMs_ = timer.elapsed();
    QCOMPARE(collectrun::rawEntries(dst).size(), 305);
}

void KilledJobTest::publishedNamesAreWholeAfterAKill_data()
{
    QTest::addColumn<int>("percent"); // of the time the whole job takes
    for (int percent : {0, 10, 20, 30, 40, 50, 60, 70, 80, 90})
        QTest::addRow("killed %d%% into the job", percent) << percent;
}

void KilledJobTest::publishedNamesAreWholeAfterAKill()
{
    QFETCH(int, percent);
    const QByteArray dst = dir_ / "dest" + QByteArray::number(percent);
    QVERIFY(::mkdir(dst.constData(), 0755) == 0);

    ChildProcess job;
    QVERIFY(job.start({COLLECT_JOB, src_, dst, typed_.toUtf8()}));
    QThread::msleep(static_cast<unsigned long>(jobMs_ * percent / 100));
    job.kill();
    job.wait(-1);

    // What the killed job left: whole copies under their names, and at most
    // the hidden temporary of the folder copy under way.
    QByteArrayList temporaries;
    for (const QByteArray& name : collectrun::rawEntries(dst)) {
        if (name.startsWith(".orvanta-")) {
            temporaries << name;
            continue;
        }
        if (name.startsWith("pack"))
            QCOMPARE(snapshot(dst + '/' + name),
                     snapshot(src_ + "/d" + QByteArray::number(name.mid(4).toInt() * 6) + '/' + name));
        else
            QCOMPARE(collectrun::readRawFile(dst + '/' + name), contentFor(name));
    }
    QVERIFY(temporaries.size() <= 1);
    qInfo("%lld names published before the kill%s%s",
          qsizetype(collectrun::rawEntries(dst).size() - temporaries.size()),
          temporaries.isEmpty() ? "" : ", and left behind: ", temporaries.join(' ').constData());

    // The next run into the destination removes the temporary and completes the rest.
    const collectrun::Outcome again = collectrun::run(QFile::decodeName(src_), QFile::decodeName(dst), typed_);
    QVERIFY(again.ended);
    QCOMPARE(again.status, CollectText::finished);
    const QByteArrayList names = collectrun::rawEntries(dst);
    QCOMPARE(names.size(), 305);
    for (const QByteArray& name : names) {
        if (name.startsWith("pack"))
            QCOMPARE(snapshot(dst + '/' + name),
                     snapshot(src_ + "/d" + QByteArray::number(name.mid(4).toInt() * 6) + '/' + name));
        else
            QCOMPARE(collectrun::readRawFile(dst + '/' + name), contentFor(name));
    }
}

QTEST_GUILESS_MAIN(KilledJobTest)
#include "tst_killed_job.moc"

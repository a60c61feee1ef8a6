#include "collect_request.h"
#include "corect.h"
#include "fixture_tree.h"
#include "job_state.h"

#include <QtTest>

// How the end of a job reaches the window: watched the way the status tick
// watches it, from another thread while the worker runs, the end texts and
// the worker's account arrive together, once per job, and only after the
// worker has ended.
class JobEndTest : public QObject {
    Q_OBJECT

private slots:
    void accountComesWithTheEnd_data();
    void accountComesWithTheEnd();
    void stopWithNoJobLeavesNoAccount();
};

void JobEndTest::accountComesWithTheEnd_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("to its end") << false;
    QTest::newRow("stopped") << true;
}

void JobEndTest::accountComesWithTheEnd()
{
    QFETCH(bool, stop);
    QTemporaryDir dir;
    const QString src = dir.filePath("R");
    const QString dst = dir.filePath("dest");
    for (int i = 0; i < 50; ++i)
        QVERIFY(fixture::writeFile(src + QString("/f%1/x%1.txt").arg(i), "x"));
    QVERIFY(fixture::makeDir(dst));

    JobState job;
    job.setFolder(0, src);
    job.setFolder(1, dst);
    corect worker(job);
    for (int round = 0; round < 20; ++round) {
        QCOMPARE(prepareCollect(job, "x3.txt,x40.txt,missing.txt"), QString());
        worker.request();
        if (stop)
            job.gstop = true;
        bool sawEnd = false;
        for (QDeadlineTimer deadline(60'000); !deadline.hasExpired(); QThread::yieldCurrentThread()) {
            const bool ended = worker.isFinished(); // first, as the tick asks
            const JobState::Progress now = job.progress();
            if (now.stopped && ended) {
                QCOMPARE(now.text, CollectText::finished);
                sawEnd = true;
                break;
            }
        }
        QVERIFY(sawEnd);
        QVERIFY2(job.takeAccount().has_value(), "the worker has ended without its account");
        QVERIFY(!job.takeAccount().has_value());
    }
}

void JobEndTest::stopWithNoJobLeavesNoAccount()
{
    JobState job;
    corect worker(job);
    job.gstop = true;
    QVERIFY(!worker.isRunning());
    QVERIFY(!job.takeAccount().has_value());
}

QTEST_GUILESS_MAIN(JobEndTest)
#include "tst_job_end.moc"

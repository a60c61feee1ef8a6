#include "collect_request.h"
#include "job_state.h"

#include <QtTest>

#include <string>

// The folder being searched is kept as its name's bytes and made into the
// status text only when the status is read: it must read as if made afresh
// for every folder, and give way to any text set after it.
class JobStateTest : public QObject {
    Q_OBJECT

private slots:
    void searchingTextOfEachFolder_data();
    void searchingTextOfEachFolder();
};

void JobStateTest::searchingTextOfEachFolder_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("text");

    const QString suffix = CollectText::searchingSuffix;
    QTest::newRow("plain") << QByteArray("src") << "src" + suffix;
    QTest::newRow("Japanese") << QByteArray("議事録 2026") << QStringLiteral("議事録 2026") + suffix;
    QTest::newRow("beyond the BMP") << QByteArray("\xF0\x9F\x93\x81 files")
                                    << QStringLiteral("\U0001F4C1 files") + suffix;
    // clang-format off
    QTest::newRow("not UTF-8") << QByteArray("a\xFF" "b") << QString::fromUtf8("a\xFF" "b") + suffix;
    // clang-format on
    QTest::newRow("cut inside a character") << QByteArray("x\xE8\xAD") << QString::fromUtf8("x\xE8\xAD") + suffix;
    QTest::newRow("empty") << QByteArray() << suffix;
}

void JobStateTest::searchingTextOfEachFolder()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, text);

    JobState job;
    const std::string longer(300, 'l');
    for (const QString& before : {QString(), CollectText::finished}) {
        job.setMessage(before);
        job.setSearching(longer); // a shorter name after it leaves nothing of it behind
        job.setSearching(std::string_view(name.constData(), static_cast<std::size_t>(name.size())));
        QCOMPARE(job.progress().text, text);
    }
    job.setMessage(CollectText::stopping);
    QCOMPARE(job.progress().text, CollectText::stopping);
}

QTEST_GUILESS_MAIN(JobStateTest)
#include "tst_job_state.moc"

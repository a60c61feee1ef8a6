/*
 * Checks the texts made from a finished job's account: the short box, the full details and the log
 * lines. Most tests build an Account by hand, pass it to JobReport::describe and compare the
 * returned text, details and warning flag with Japanese wording written out here, so a change of
 * wording has to be made in both places. The data-driven tests take their accounts from the
 * matching _data slot. The log test calls JobReport::log instead and catches its output with a
 * message handler, which is state shared by the whole process and has to be put back.
 */
#include "job_report.h"

#include <QtTest>

using orvanta::fs::Account;
using orvanta::fs::Problem;
using orvanta::fs::Reason;

// Lets an Account be stored in a QVariant, which is how a test table holds its columns. The macro
// specialises a Qt template, so it has to stand at global scope, outside the namespaces used here.
Q_DECLARE_METATYPE(Account)

// The words of the end-of-job box for each kind of account, the cut after
// twenty items, and the same account in the orvanta.collect log.
class JobReportTest : public QObject {
    Q_OBJECT

private slots:
    void describe_data();
    void describe();
    void longListsAreCut_data();
    void longListsAreCut();
    void everyReasonHasItsOwnWords();
    void detailsSayWhereEachHitWent();
    void namesMayBeInFoldersNotSearched();
    void unusableNamesAreTold();
    void logIsSilentUntilEnabled();
};

namespace {

// Leaves every count at its default, so a row built with it speaks of failures alone. The first
// list holds items not copied, the second folders not searched.
Account withProblems(std::vector<Problem> notCopied, std::vector<Problem> notSearched = {})
{
    Account account;
    account.notCopied = std::move(notCopied);
    account.notSearched = std::move(notSearched);
    return account;
}

// Names found nowhere, with the two counts the box shows beside them. No problem is recorded,
// which is why the rows using it expect a box without a warning.
Account withNames(std::vector<std::string> names, std::uint64_t copied = 0, std::uint64_t alreadyThere = 0)
{
    Account account;
    account.namesNotFound = std::move(names);
    account.copied = copied;
    account.alreadyThere = alreadyThere;
    return account;
}

// n problems named p1 .. pn, all for want of space.
std::vector<Problem> numbered(int n, const char* prefix = "p")
{
    // Numbering starts at 1, so numbered(3, "d") gives d1, d2 and d3, and the last name also tells
    // the length of the list.
    std::vector<Problem> problems;
    for (int i = 1; i <= n; ++i)
        problems.push_back({QByteArray(prefix).append(QByteArray::number(i)).toStdString(), Reason::NoSpace});
    return problems;
}

} // namespace

// Each row gives an account, whether a box is due at all, whether it is a warning, and the pieces
// its text must and must not contain. Where no box is due the last three columns are not looked
// at.
void JobReportTest::describe_data()
{
    QTest::addColumn<Account>("account");
    QTest::addColumn<bool>("box");
    QTest::addColumn<bool>("warning");
    QTest::addColumn<QStringList>("inText");
    QTest::addColumn<QStringList>("notInText");

    Account done;
    done.copied = 4;
    done.alreadyThere = 2;
    QTest::newRow("everything done, some already there") << done << false << false << QStringList() << QStringList();
    // Stopping by itself calls for no box. The later row with an abandoned copy sets the same flag
    // and does get one, because an item was left uncopied.
    Account stopped;
    stopped.stopped = true;
    QTest::newRow("stopped, nothing failed") << stopped << false << false << QStringList() << QStringList();

    // The brackets show where a name begins and ends: " b.csv " keeps both its spaces. The
    // ideographic comma and the asterisk come through as ordinary characters of a name.
    QTest::newRow("names found nowhere, spaces kept in sight")
        << withNames({"a.csv", " b.csv ", "c\u3001d.csv", "*.csv"}, 1, 3) << true << false
        << QStringList{"見つからなかった名前：4 件", "コピーした項目：1 件", "既にあった項目：3 件", "「a.csv」",
                       "「 b.csv 」", "「c\u3001d.csv」", "「*.csv」"}
        << QStringList{"コピーできなかった項目", "検索できなかったフォルダ", "停止"};
    // The two counts differ at zero: copied items are told even as 0 件, while the line for items
    // already there is left out.
    QTest::newRow("nothing already there is not counted")
        << withNames({"x"}) << true << false << QStringList{"コピーした項目：0 件"} << QStringList{"既にあった項目"};
    // The byte E9 alone is not valid UTF-8 and shows as U+FFFD. The line feed shows as the visible
    // symbol U+240A, so that a name cannot break its line in two.
    QTest::newRow("a name not valid UTF-8, a control character")
        << withNames({"caf\xe9", "a\nb"}) << true << false << QStringList{"「caf\ufffd」", "「a\u240ab」"}
        << QStringList{"a\nb"};

    QTest::newRow("destination full")
        << withProblems({{"big.bin", Reason::NoSpace}, {"sub/f", Reason::NoSpace}}) << true << true
        << QStringList{"収集できなかったものがあります。", "コピーできなかった項目：2 件", "big.bin（空き容量が足りない）",
                       "sub/f（空き容量が足りない）"}
        << QStringList{"見つからなかった名前"};
    QTest::newRow("destination gone")
        << withProblems({{"a.txt", Reason::DestinationGone}}) << true << true
        << QStringList{"a.txt（収集先フォルダがないか、フォルダではない）"} << QStringList();
    // An empty path stands for the source folder itself. With SourceGone the reason is already a
    // whole sentence about that folder, so no name with a bracketed reason is expected.
    QTest::newRow("source gone")
        << withProblems({}, {{"", Reason::SourceGone}}) << true << true
        << QStringList{"検索できなかったフォルダ：1 件", "収集もとフォルダがないか、読み取れない"}
        << QStringList{"収集もとフォルダ（"};
    // The same empty path with any other reason needs a name to hang the reason on, or the line
    // would begin with the bracket.
    QTest::newRow("source folder itself unreadable")
        << withProblems({}, {{"", Reason::NoPermission}}) << true << true
        << QStringList{"収集もとフォルダ（アクセス権がない）"} << QStringList();
    QTest::newRow("folders not searched")
        << withProblems({}, {{"private", Reason::NoPermission}, {"bad/disk", Reason::Unreadable}}) << true << true
        << QStringList{"検索できなかったフォルダ：2 件", "private（アクセス権がない）", "bad/disk（読み取れない）"}
        << QStringList{"コピーできなかった項目"};

    Account cut = withProblems({{"big.bin", Reason::Stopped}});
    cut.stopped = true;
    QTest::newRow("a copy abandoned by Stop")
        << cut << true << true << QStringList{"停止したため", "big.bin（停止したため中断）"} << QStringList();

    // The expected piece spans three lines, so it fixes the order of the counts and that nothing
    // stands between them. The remark after the first count is there because a folder was not
    // searched.
    Account all = withProblems({{"x", Reason::Vanished}}, {{"d", Reason::Unreadable}});
    all.namesNotFound = {"n"};
    QTest::newRow("all three kinds, counts before items")
        << all << true << true
        << QStringList{"見つからなかった名前：1 件（検索できなかったフォルダの中にあるかもしれません）\n"
                       "コピーできなかった項目：1 件\n検索できなかったフォルダ：1 件",
                       "x（途中で見つからなくなった）"}
        << QStringList();
}

void JobReportTest::describe()
{
    QFETCH(Account, account);
    QFETCH(bool, box);
    QFETCH(bool, warning);
    QFETCH(QStringList, inText);
    QFETCH(QStringList, notInText);

    // No value means that no box is to be shown. Everything below reads through the optional, so
    // the presence check and the early return have to come first.
    const std::optional<JobReport::Text> report = JobReport::describe(account);
    QCOMPARE(report.has_value(), box);
    if (!box)
        return;
    QCOMPARE(report->warning, warning);
    for (const QString& part : inText)
        QVERIFY2(report->text.contains(part), qPrintable(part + " not in:\n" + report->text));
    for (const QString& part : notInText)
        QVERIFY2(!report->text.contains(part), qPrintable(part + " in:\n" + report->text));
    // The counts come before the first item.
    const qsizetype firstCount = report->text.indexOf(QStringLiteral(" 件"));
    // The second search starts at the first count and looks for the blank line that ends the
    // counts. If there is none, indexOf gives -1 and the comparison fails too.
    QVERIFY(firstCount > 0 && firstCount < report->text.indexOf(QStringLiteral("\n\n"), firstCount));
}

// The rows sit on both sides of the limit: 20 items need no closing line, 21 leave 1 over and 1000
// leave 980.
void JobReportTest::longListsAreCut_data()
{
    QTest::addColumn<Account>("account");
    QTest::addColumn<QStringList>("shown");  // item lines in the box
    QTest::addColumn<QString>("rest");       // the closing line, or "" for none

    QTest::newRow("twenty fit") << withProblems(numbered(20)) << QStringList{"p1（", "p20（"} << "";
    QTest::newRow("twenty-one") << withProblems(numbered(21)) << QStringList{"p1（", "p20（"} << "ほか 1 件";
    QTest::newRow("a thousand") << withProblems(numbered(1000)) << QStringList{"p20（"} << "ほか 980 件";

    std::vector<std::string> names;
    for (int i = 1; i <= 15; ++i)
        names.push_back(QByteArray("n").append(QByteArray::number(i)).toStdString());
    // 15 names, 10 items not copied and 3 folders not searched make 28. The names take 15 of the
    // 20 places and p1 to p5 the rest, so 28 - 20 = 8 are left over: p6 to p10 and d1 to d3.
    Account mixed = withProblems(numbered(10), numbered(3, "d"));
    mixed.namesNotFound = names;
    QTest::newRow("the cut falls in the second group")
        << mixed << QStringList{"「n15」", "p1（", "p5（"} << "ほか 8 件";
}

// At most twenty items in the box, then how many more; every one of them in
// the details.
void JobReportTest::longListsAreCut()
{
    QFETCH(Account, account);
    QFETCH(QStringList, shown);
    QFETCH(QString, rest);

    const std::optional<JobReport::Text> report = JobReport::describe(account);
    QVERIFY(report);
    const QStringList lines = report->text.split(u'\n');
    // Tells item lines from the rest by their punctuation. A heading or count may carry a
    // bracketed remark as well, so lines ending in a full-width colon or containing " 件" are ruled
    // out; that also drops the closing "ほか" line.
    const auto isItem = [](const QString& line) {
        const bool headingOrCount = line.endsWith(u'：') || line.contains(QStringLiteral(" 件"));
        return (line.contains(u'（') || line.startsWith(u'「')) && !headingOrCount;
    };
    QCOMPARE(std::count_if(lines.begin(), lines.end(), isItem), 
             std::min<qsizetype>(JobReport::shownItems, account.namesNotFound.size() + account.notCopied.size()
                                                            + account.notSearched.size()));
    // Whole lines are compared, not parts of them. An entry ending in the open bracket is
    // completed with the reason that numbered() gives, so "p1（" cannot be satisfied by the line of
    // p10.
    for (const QString& part : shown)
        QVERIFY2(lines.contains(part.endsWith(u'（') ? part + "空き容量が足りない）" : part), qPrintable(part));
    if (rest.isEmpty())
        QVERIFY(!report->text.contains("ほか"));
    else
        QCOMPARE(lines.last(), rest);

    // The details are held to the full total, 28 in the mixed row, where the box stops at 20.
    const QStringList details = report->details.split(u'\n');
    QCOMPARE(std::count_if(details.begin(), details.end(), isItem),
             qsizetype(account.namesNotFound.size() + account.notCopied.size() + account.notSearched.size()));
    QVERIFY(!report->details.contains("ほか"));
}

// Two reasons with the same words would make the set smaller than the array. The array is written
// by hand, so a reason added to the enumeration is covered only once it is added here as well.
void JobReportTest::everyReasonHasItsOwnWords()
{
    const Reason all[] = {Reason::NoSpace,    Reason::NoPermission,    Reason::Unreadable,
                          Reason::Vanished,   Reason::DestinationGone, Reason::SourceGone,
                          Reason::Stopped,    Reason::Changed,         Reason::HoldsDestination};
    QSet<QString> words;
    for (Reason reason : all) {
        const QString text = JobReport::reasonText(reason);
        QVERIFY(!text.isEmpty() && !text.contains("不明"));
        words.insert(text);
    }
    QCOMPARE(words.size(), qsizetype(std::size(all)));
}

// The details list every copy by its path below the source folder, the hits
// passed over for a name already copied, and those whose name the
// destination held before, each section under its heading after a blank line.
void JobReportTest::detailsSayWhereEachHitWent()
{
    // The folder not searched is what makes a report certain here: copied and already present
    // items alone give none, as the first row of describe_data shows.
    Account account = withProblems({}, {{"locked", Reason::NoPermission}});
    account.copied = 2;
    account.copies = {{"見積書.xlsx", "営業部/見積書.xlsx"}, {"README.TXT", "docs/README.TXT"}};
    account.passedOver = {{"総務部/見積書.xlsx", "営業部/見積書.xlsx"}};
    // One name was there before but two hits carried it, a/old.txt and b/old.txt. The box
    // therefore counts 1 while the details list both paths.
    account.alreadyThere = 1;
    account.foundThere = {{"old.txt", "a/old.txt"}, {"old.txt", "b/old.txt"}};
    // The key is the item's path below the source folder, the same as in copies. That is how the
    // typed spellings end up on the line of docs/README.TXT.
    account.variants = {{"docs/README.TXT", {"readme.txt", "ReadMe.Txt"}}};

    const std::optional<JobReport::Text> report = JobReport::describe(account);
    QVERIFY(report);
    const QString expected = QStringLiteral("検索できなかったフォルダ：\n"
                                            "locked（アクセス権がない）\n\n"
                                            "コピーした項目：\n"
                                            "営業部/見積書.xlsx\n"
                                            "docs/README.TXT（入力した名前：「readme.txt」、「ReadMe.Txt」）\n\n"
                                            "同じ名前のため見送った項目：\n"
                                            "総務部/見積書.xlsx（コピーしたのは 営業部/見積書.xlsx）\n\n"
                                            "既にあった項目：\n"
                                            "a/old.txt\n"
                                            "b/old.txt");
    // An exact comparison, so it also fixes the order of the sections, the single blank line
    // between them and the absence of a line break at the end.
    QCOMPARE(report->details, expected);
    for (const char* count : {"コピーした項目：2 件", "同じ名前のため見送った項目：1 件", "既にあった項目：1 件"})
        QVERIFY2(report->text.contains(QString::fromUtf8(count)), count);
    QVERIFY(!report->text.contains("営業部")); // the box itself stays short
}

// The remark belongs to the names only while some folder was left unsearched. The same account is
// described before and after one is added, so nothing else can account for the difference.
void JobReportTest::namesMayBeInFoldersNotSearched()
{
    Account account = withNames({"x.txt"});
    QVERIFY(!JobReport::describe(account)->details.contains("検索できなかったフォルダの中"));
    account.notSearched = {{"locked", Reason::NoPermission}};
    const std::optional<JobReport::Text> report = JobReport::describe(account);
    const QString note = QStringLiteral("（検索できなかったフォルダの中にあるかもしれません）");
    // The remark has two positions: after the number in the box, but before the colon of the
    // heading in the details.
    QVERIFY(report->text.contains("見つからなかった名前：1 件" + note));
    QVERIFY(report->details.startsWith("見つからなかった名前" + note + "：\n「x.txt」"));
}

void JobReportTest::unusableNamesAreTold()
{
    Account account;
    // The bytes EF BF BD are the UTF-8 form of U+FFFD, so this name is valid text that already
    // contains the replacement character. It is reported under a heading of its own and without a
    // warning.
    account.unusableNames = {"a\xef\xbf\xbd.txt"};
    const std::optional<JobReport::Text> report = JobReport::describe(account);
    QVERIFY(report);
    QVERIFY(!report->warning);
    QVERIFY(report->text.contains("ファイル名に使えない名前：1 件"));
    QVERIFY(report->details.contains(QStringLiteral("「a\ufffd.txt」")));
}

namespace {

// A Qt message handler is a plain function and can capture nothing, so what it keeps goes into
// this list. The test clears it before each call of JobReport::log.
QStringList logged;

// Keeps only debug messages of the one category; other messages that arrive while it is installed
// are dropped.
void keep(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg && QByteArray(context.category) == "orvanta.collect")
        logged.append(message);
}

} // namespace

// Nothing is written by default; once the category's debug output is enabled
// the whole account is, every item included.
void JobReportTest::logIsSilentUntilEnabled()
{
    // Rules from the environment take precedence over those set by setFilterRules, so neither the
    // default nor the enabled state could be relied on.
    if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        QSKIP("QT_LOGGING_RULES is set: the default cannot be seen");
    Account account = withProblems(numbered(25));
    account.namesNotFound = {"gone.txt"};

    // QCOMPARE and QVERIFY return from the function when they fail. The three results are
    // therefore copied into locals, and nothing is checked until the filter rules and the earlier
    // handler are back in place.
    QtMessageHandler earlier = qInstallMessageHandler(keep);
    logged.clear();
    JobReport::log(account);
    const QStringList byDefault = logged;

    QLoggingCategory::setFilterRules(QStringLiteral("orvanta.collect.debug=true"));
    logged.clear();
    JobReport::log(account);
    const QStringList enabled = logged;
    logged.clear();
    // An account with nothing in it is still logged, although describe would have no box to show
    // for such a job.
    JobReport::log(Account());
    const QStringList allDone = logged;
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(earlier);

    QCOMPARE(byDefault, QStringList());
    QVERIFY(enabled.contains("見つからなかった名前：1 件"));
    QVERIFY(enabled.contains("コピーできなかった項目：25 件"));
    QVERIFY(enabled.contains("「gone.txt」"));
    // The 25th item lies beyond the twenty the box would show, so finding it proves that the log
    // is not cut.
    QVERIFY(enabled.contains("p25（空き容量が足りない）"));
    QVERIFY(!allDone.isEmpty() && allDone.first() == "終了しました。");
    QVERIFY(allDone.contains("コピーした項目：0 件"));
}

QTEST_GUILESS_MAIN(JobReportTest)
#include "tst_job_report.moc"

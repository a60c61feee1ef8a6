/*
 * Builds orvanta::fs::Account values by hand and checks the Japanese wording that JobReport makes
 * of them. Small helpers fill in the accounts; data rows pass them to describe(), whose result is
 * either nothing, meaning no box, or the box text, its details, the whole account and a warning
 * flag. Other helpers cut those texts back into paragraphs, sections and counts, so that a test
 * can compare what the summary states with what the details list. The logging test also captures
 * Qt messages through a handler and a global list, and restores the handler and the filter rules
 * before it compares.
 */
#include "job_report.h"

#include <QRegularExpression>
#include <QtTest>

using orvanta::fs::Account;
using orvanta::fs::Problem;
using orvanta::fs::Reason;
using orvanta::fs::Side;

// Lets these types travel inside a QVariant, which is how addColumn() and QFETCH carry row values
// from a _data slot to its test.
Q_DECLARE_METATYPE(Account)
Q_DECLARE_METATYPE(Reason)
Q_DECLARE_METATYPE(Side)

// The words of the end-of-job box for each kind of account, the cut after
// twenty items, the whole account as it is copied, and the same account in
// the orvanta.collect log.
class JobReportTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs private slots as tests and calls a slot ending in _data first, to get the rows
    // for the slot of the same name without that ending. The two names of a pair must therefore
    // change together.
    void describe_data();
    void describe();
    void headingsSayWhatHappened_data();
    void headingsSayWhatHappened();
    void longListsAreCut_data();
    void longListsAreCut();
    void everyReasonHasItsOwnWords();
    void reasonWordsSaySide_data();
    void reasonWordsSaySide();
    void destinationRefusingEveryWriteIsToldOnce_data();
    void destinationRefusingEveryWriteIsToldOnce();
    void lostShareIsToldOnceAtTheTop_data();
    void lostShareIsToldOnceAtTheTop();
    void everyCountMatchesItsList_data();
    void everyCountMatchesItsList();
    void detailsSayWhereEachHitWent();
    void accountTextHoldsEachSectionOnce_data();
    void accountTextHoldsEachSectionOnce();
    void namesMayBeInFoldersNotSearched();
    void unusableNamesAreTold();
    void logIsSilentUntilEnabled();
};

namespace {

// Sets the two problem lists and nothing else. Flags such as stopped, sourceLost and
// destinationLost keep their defaults, so a row that needs one sets it on the returned account.
Account withProblems(std::vector<Problem> notCopied, std::vector<Problem> notSearched = {})
{
    Account account;
    account.notCopied = std::move(notCopied);
    account.notSearched = std::move(notSearched);
    return account;
}

// A prefix, a number and a suffix: "f1.txt".
std::string numberedName(const char* prefix, int n, const char* suffix = "")
{
    return QByteArray(prefix).append(QByteArray::number(n)).append(suffix).toStdString();
}

Account withNames(std::vector<std::string> names, std::uint64_t copied = 0, int alreadyThere = 0)
{
    Account account;
    account.namesNotFound = std::move(names);
    account.copied = copied;
    // The names already there get matching entries in foundThere, and the count is taken from that
    // list, so the two agree. The number copied is a bare count with no entries in copies, which
    // makes a non-zero one unfit for tests that compare counts with the details.
    for (int i = 1; i <= alreadyThere; ++i)
        account.foundThere.push_back({numberedName("old", i), numberedName("a/old", i)});
    account.alreadyThere = account.foundThere.size();
    return account;
}

// n problems named p1 .. pn, all for want of space, on the given side.
std::vector<Problem> numbered(int n, const char* prefix = "p", Reason reason = Reason::NoSpace,
                              Side side = Side::Source)
{
    std::vector<Problem> problems;
    for (int i = 1; i <= n; ++i)
        problems.push_back({numberedName(prefix, i), reason, side});
    return problems;
}

// Joins two lists with a's items first, so that a row can mix sides or causes in one expression:
// numbered(5, ...) + numbered(1, ...) gives six problems. Taking a by value leaves the caller's
// list as it was.
std::vector<Problem> operator+(std::vector<Problem> a, const std::vector<Problem>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One of each kind of thing an account tells, a few items each.
Account everyKind()
{
    // One problem lies on the source's side and one on the destination's. A single destination
    // failure already counts as one shared cause, so the box tells 契約書.pdf in its top line, and
    // the count of items not copied covers x.bin alone.
    Account account
        = withProblems({{"x.bin", Reason::Vanished}, {"契約書.pdf", Reason::NoPermission, Side::Destination}},
                       {{"locked", Reason::NoPermission}});
    account.namesNotFound = {"gone.txt", "lost.txt"};
    account.unusableNames = {"a/b"};
    account.copies = {{"見積書.xlsx", "営業部/見積書.xlsx"}, {"README.TXT", "docs/README.TXT"}};
    // The counts come from the list sizes, because several tests require each count to equal the
    // number of lines in its section.
    account.copied = account.copies.size();
    account.passedOver = {{"総務部/見積書.xlsx", "営業部/見積書.xlsx"}, {"b/old.txt", ""}};
    account.foundThere = {{"old.txt", "a/old.txt"}};
    account.alreadyThere = account.foundThere.size();
    return account;
}

// The line for a problem, as the box and the details list it.
QString lineOf(const Problem& problem)
{
    // Takes its words from reasonText() itself, so checks made with it show where a line appears
    // and how often, not that the wording is right. reasonWordsSaySide() pins the wording down.
    return QString::fromStdString(problem.path) + "（" + JobReport::reasonText(problem.reason, problem.side) + "）";
}

// The paragraphs of a text, between blank lines.
QStringList paragraphsOf(const QString& text)
{
    // split() returns at least one element even for an empty text, so callers may take first()
    // without a check. Taking at(1) needs a text that has a blank line in it.
    return text.split(QStringLiteral("\n\n"));
}

// The sections of a text: the lines under each heading ("heading：" on a
// line of its own) up to the next blank line, by heading.
QMap<QString, QStringList> sectionsOf(const QString& text)
{
    QMap<QString, QStringList> sections;
    for (const QString& paragraph : paragraphsOf(text)) {
        QStringList lines = paragraph.split(u'\n');
        // The summary's paragraphs drop out here: their first lines end in 。 or in a count, not in
        // ：. A heading with no lines below it is skipped as well.
        if (lines.size() < 2 || !lines.first().endsWith(u'：'))
            continue;
        const QString heading = lines.takeFirst().chopped(1);
        // The key is the heading without its ：, the same form countsOf() uses. If a heading came
        // twice, the later section would replace the earlier one, so this map cannot reveal a
        // repeated section; accountTextHoldsEachSectionOnce() counts lines for that.
        sections[heading] = lines;
    }
    return sections;
}

// The count lines of a paragraph ("heading：N 件", perhaps with a note), by
// heading and note as they stand over the section.
QMap<QString, int> countsOf(const QString& paragraph)
{
    static const QRegularExpression countLine(QStringLiteral("^(.+)：(\\d+) 件(.*)$"));
    QMap<QString, int> counts;
    for (const QString& line : paragraph.split(u'\n')) {
        const QRegularExpressionMatch match = countLine.match(line);
        // The note after 件 is joined to the heading because the details put it there, before the
        // ：. From 見つからなかった名前：1 件（…） the captures are the heading, 1 and （…）, which give the key
        // 見つからなかった名前（…） with the value 1.
        if (match.hasMatch())
            counts[match.captured(1) + match.captured(3)] = match.captured(2).toInt();
    }
    return counts;
}

} // namespace

void JobReportTest::describe_data()
{
    QTest::addColumn<Account>("account");
    // False means that describe() must return nothing. The columns after it then go unread, so
    // those rows fill them with placeholders.
    QTest::addColumn<bool>("box");
    // True in the rows where something could not be copied or searched; names found nowhere do not
    // make a warning by themselves.
    QTest::addColumn<bool>("warning");
    QTest::addColumn<QStringList>("inText");
    QTest::addColumn<QStringList>("notInText");

    Account done = withNames({}, 4, 2);
    QTest::newRow("everything done, some already there") << done << false << false << QStringList() << QStringList();
    Account stopped;
    stopped.stopped = true;
    QTest::newRow("stopped, nothing failed") << stopped << false << false << QStringList() << QStringList();

    // The brackets 「」 show where a name begins and ends: the spaces around b.csv stay visible, and
    // the ideographic comma inside the third name cannot pass for a separator between two names.
    QTest::newRow("names found nowhere, spaces kept in sight")
        << withNames({"a.csv", " b.csv ", "c\u3001d.csv", "*.csv"}, 1, 3) << true << false
        << QStringList{"見つからなかった名前：4 件",
                       "コピーした項目：1 件",
                       "既にあった名前：3 件",
                       "「a.csv」",
                       "「 b.csv 」",
                       "「c\u3001d.csv」",
                       "「*.csv」"}
        << QStringList{"コピーできなかった項目", "検索できなかったフォルダ", "停止", "既にあった項目"};
    QTest::newRow("nothing already there is not counted")
        << withNames({"x"}) << true << false << QStringList{"コピーした項目：0 件"} << QStringList{"既にあった"};
    // The byte e9 alone is not valid UTF-8 and comes out as U+FFFD. The newline is shown as the
    // symbol U+240A, because a real one would spread the item over two lines and upset anything
    // that reads the box line by line.
    QTest::newRow("a name not valid UTF-8, a control character")
        << withNames({"caf\xe9", "a\nb"}) << true << false << QStringList{"「caf\ufffd」", "「a\u240ab」"}
        << QStringList{"a\nb"};

    // The last forbidden fragment stops before the verb's ending, so it would match 書き込めない,
    // 書き込めません and 書き込めなく alike. Failures on the source's side must not bring in words about the
    // destination.
    QTest::newRow("source items not copied")
        << withProblems({{"big.bin", Reason::NoSpace}, {"sub/f", Reason::Unreadable}}) << true << true
        << QStringList{"コピーできなかった項目があります。", "コピーできなかった項目：2 件",
                       "big.bin（空き容量が足りない）", "sub/f（読み取れない）"}
        << QStringList{"見つからなかった名前", "収集できなかった", "収集先フォルダに書き込め"};
    // The top line with its count replaces both the item and the usual count, so neither the path
    // a.txt nor コピーできなかった項目 may appear in the box.
    QTest::newRow("destination gone, named once at the top")
        << withProblems({{"a.txt", Reason::DestinationGone, Side::Destination}}) << true << true
        << QStringList{"収集先フォルダがなくなったか、フォルダではなくなりました：1 件"}
        << QStringList{"a.txt", "コピーできなかった項目"};
    QTest::newRow("a FIFO, a dangling link")
        << withProblems({{"pipe", Reason::NotFileOrFolder}, {"link", Reason::DanglingLink}}) << true << true
        << QStringList{"pipe（通常のファイルでもフォルダでもない）", "link（リンク先がない）"} << QStringList();
    // SourceGone has a phrase of its own that already names the folder. The label 収集もとフォルダ
    // followed by a bracketed reason, as the next row expects for NoPermission, would name it
    // twice.
    QTest::newRow("source gone") << withProblems({}, {{"", Reason::SourceGone}}) << true << true
                                 << QStringList{"検索できなかったフォルダ：1 件",
                                                "収集もとフォルダがないか、読み取れない"}
                                 << QStringList{"収集もとフォルダ（"};
    QTest::newRow("source folder itself unreadable")
        << withProblems({}, {{"", Reason::NoPermission}}) << true << true
        << QStringList{"収集もとフォルダ（アクセス権がない）"} << QStringList();
    QTest::newRow("folders not searched")
        << withProblems({}, {{"private", Reason::NoPermission}, {"bad/disk", Reason::Unreadable}}) << true << true
        << QStringList{"検索できなかったフォルダ：2 件", "private（アクセス権がない）", "bad/disk（読み取れない）"}
        << QStringList{"コピーできなかった項目"};

    // Two separate things are set here: the account's stopped flag gives the 停止したため line at the
    // top, and Reason::Stopped gives the words in the item's brackets. The flag alone, as in the
    // second row, opens no box.
    Account cut = withProblems({{"big.bin", Reason::Stopped}});
    cut.stopped = true;
    QTest::newRow("a copy abandoned by Stop")
        << cut << true << true << QStringList{"停止したため", "big.bin（停止したため中断）"} << QStringList();

    Account all = withProblems({{"x", Reason::Vanished}}, {{"d", Reason::Unreadable}});
    all.namesNotFound = {"n"};
    // The first expected fragment spans three lines, so it checks that the counts stand next to
    // each other in this order: names not found, items not copied, folders not searched.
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
    // indexOf() gives -1 when there is no count at all, so this also requires each box to state at
    // least one.
    QVERIFY(firstCount > 0);
    const qsizetype firstItems = report->text.indexOf(QStringLiteral("\n\n"), firstCount);
    QVERIFY(firstItems < 0 || firstCount < firstItems);
}

void JobReportTest::headingsSayWhatHappened_data()
{
    QTest::addColumn<Account>("account");
    QTest::addColumn<QStringList>("headings"); // the box's first lines, up to the blank line

    const QString notCopied = QStringLiteral("コピーできなかった項目があります。");
    const QString notSearched = QStringLiteral("検索できなかったフォルダがあります。");
    const QString maybeInside
        = QStringLiteral("見つからなかった名前は、検索できなかったフォルダの中にあるかもしれません。");
    const QString nowhere = QStringLiteral("どこにも見つからなかった名前があります。");
    const QString unusable = QStringLiteral("ファイル名に使えない名前があります。");
    const QString stopLine = QStringLiteral("停止したため、検索は途中で終わりました。");

    Account thereAndLocked = withNames({}, 0, 4);
    thereAndLocked.notSearched = {{"locked", Reason::Unreadable}};
    QTest::newRow("every name already there, one folder unreadable") << thereAndLocked << QStringList{notSearched};
    Account unusableOnly;
    unusableOnly.unusableNames = {".."};
    QTest::newRow("names found nowhere") << withNames({"x"}) << QStringList{nowhere};
    QTest::newRow("an unusable name") << unusableOnly << QStringList{unusable};
    QTest::newRow("a source item not copied") << withProblems({{"f", Reason::Unreadable}}) << QStringList{notCopied};
    QTest::newRow("a folder not searched")
        << withProblems({}, {{"d", Reason::NoPermission}}) << QStringList{notSearched};

    // A name can be called nowhere to be found only if the whole source was searched. With a
    // folder left out, the どこにも line gives way to the one saying that the name may be inside that
    // folder.
    Account mayBeInside = withNames({"x"});
    mayBeInside.notSearched = {{"d", Reason::NoPermission}};
    QTest::newRow("a name not found, a folder not searched") << mayBeInside << QStringList{notSearched, maybeInside};

    // Different causes on the destination's side cannot share one line, so the general heading is
    // used, as for source items.
    QTest::newRow("destination causes differ")
        << withProblems({{"a", Reason::NoSpace, Side::Destination}, {"b", Reason::ReadOnly, Side::Destination}})
        << QStringList{notCopied};
    QTest::newRow("destination gone for every item")
        << withProblems(numbered(3, "p", Reason::DestinationGone, Side::Destination))
        << QStringList{"収集先フォルダがなくなったか、フォルダではなくなりました：3 件"};
    // On the destination's side Unreadable adds no bracketed cause to the line, unlike NoSpace,
    // NoPermission and ReadOnly.
    QTest::newRow("destination failing every write")
        << withProblems(numbered(2, "p", Reason::Unreadable, Side::Destination))
        << QStringList{"収集先フォルダに書き込めませんでした：2 件"};
    // The count of 5 covers the destination's failures alone. The one source item is outside it
    // and so brings in the general heading as a second line.
    QTest::newRow("destination full, a source item unreadable too")
        << withProblems(numbered(5, "p", Reason::NoSpace, Side::Destination) + numbered(1, "s", Reason::Unreadable))
        << QStringList{"収集先フォルダに書き込めませんでした（空き容量が足りない）：5 件", notCopied};

    // Fixes the order of the headings: the destination's line with its count, items not copied,
    // folders not searched, where missing names may be, unusable names, and last the stop. The
    // どこにも line is absent because a folder was not searched.
    Account everything
        = withProblems(numbered(18, "p", Reason::NoPermission, Side::Destination) + numbered(1, "s", Reason::Vanished),
                       {{"d", Reason::Unreadable}});
    everything.namesNotFound = {"x"};
    everything.unusableNames = {"a/b"};
    everything.stopped = true;
    QTest::newRow("everything at once, in order")
        << everything
        << QStringList{"収集先フォルダに書き込めませんでした（アクセス権がない）：18 件",
                       notCopied,
                       notSearched,
                       maybeInside,
                       unusable,
                       stopLine};
    Account stoppedCopy = withProblems({{"big.bin", Reason::Stopped}});
    stoppedCopy.stopped = true;
    QTest::newRow("a copy abandoned by Stop") << stoppedCopy << QStringList{notCopied, stopLine};
}

// One line for each thing that happened, and nothing said that did not: no
// catch-all "could not collect", no names that "may be inside" folders when
// no name is missing.
void JobReportTest::headingsSayWhatHappened()
{
    QFETCH(Account, account);
    QFETCH(QStringList, headings);

    const std::optional<JobReport::Text> report = JobReport::describe(account);
    QVERIFY(report);
    // The whole first paragraph is compared, so an extra line fails the test just as a missing or
    // misplaced one does.
    QCOMPARE(paragraphsOf(report->text).first().split(u'\n'), headings);
    QVERIFY2(!report->text.contains("収集できなかった"), qPrintable(report->text));
    QCOMPARE(paragraphsOf(report->account).first(), paragraphsOf(report->text).first());
}

void JobReportTest::longListsAreCut_data()
{
    QTest::addColumn<Account>("account");
    QTest::addColumn<QStringList>("shown"); // item lines in the box
    QTest::addColumn<QString>("rest");      // the closing line, or "" for none

    // These rows sit on either side of the limit: 20 items need no closing line, 21 leave 1 and
    // 1000 leave 980. The numbers are written out, so they have to change if JobReport::shownItems
    // does.
    QTest::newRow("twenty fit") << withProblems(numbered(20)) << QStringList{"p1（", "p20（"} << "";
    QTest::newRow("twenty-one") << withProblems(numbered(21)) << QStringList{"p1（", "p20（"} << "ほか 1 件";
    QTest::newRow("a thousand") << withProblems(numbered(1000)) << QStringList{"p20（"} << "ほか 980 件";

    std::vector<std::string> names;
    for (int i = 1; i <= 15; ++i)
        names.push_back(QByteArray("n").append(QByteArray::number(i)).toStdString());
    // 15 names, 10 items and 3 folders make 28. The names come first and take 15 of the 20 places,
    // p1 to p5 take the other five, and 28 - 20 = 8 are left for the closing line.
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
    // Items either start with 「 or carry a reason in （…）. Headings and counts may hold a bracketed
    // note too, so lines ending in ： or containing " 件" are ruled out; the second condition also
    // drops the closing ほか line. Test paths must not contain " 件", or their lines would go
    // uncounted.
    const auto isItem = [](const QString& line) {
        const bool headingOrCount = line.endsWith(u'：') || line.contains(QStringLiteral(" 件"));
        return (line.contains(u'（') || line.startsWith(u'「')) && !headingOrCount;
    };
    QCOMPARE(std::count_if(lines.begin(), lines.end(), isItem),
             std::min<qsizetype>(JobReport::shownItems,
                                 account.namesNotFound.size() + account.notCopied.size() + account.notSearched.size()));
    // An entry ending in （ is completed with the words for NoSpace, the default reason of
    // numbered(): "p5（" becomes p5（空き容量が足りない）. Whole lines are compared, so p1 is not satisfied by
    // p10.
    for (const QString& part : shown)
        QVERIFY2(lines.contains(part.endsWith(u'（') ? part + "空き容量が足りない）" : part), qPrintable(part));
    if (rest.isEmpty())
        QVERIFY(!report->text.contains("ほか"));
    else
        QCOMPARE(lines.last(), rest);

    const QStringList details = report->details.split(u'\n');
    QCOMPARE(std::count_if(details.begin(), details.end(), isItem),
             qsizetype(account.namesNotFound.size() + account.notCopied.size() + account.notSearched.size()));
    QVERIFY(!report->details.contains("ほか"));
}

void JobReportTest::everyReasonHasItsOwnWords()
{
    // The list is kept by hand: a value added to Reason is covered here once it is added to this
    // array.
    const Reason all[] = {Reason::NoSpace,  Reason::NoPermission,     Reason::ReadOnly,        Reason::Unreadable,
                          Reason::Vanished, Reason::DestinationGone,  Reason::SourceGone,      Reason::Stopped,
                          Reason::Changed,  Reason::HoldsDestination, Reason::NotFileOrFolder, Reason::DanglingLink};
    QSet<QString> words;
    for (Reason reason : all) {
        const QString text = JobReport::reasonText(reason);
        QVERIFY2(!text.isEmpty() && !text.contains("不明"), orvanta::fs::reasonName(reason));
        words.insert(text);
    }
    // Reasons that shared the same words would fall together in the set and leave it smaller than
    // the array of twelve.
    QCOMPARE(words.size(), qsizetype(std::size(all)));
}

void JobReportTest::reasonWordsSaySide_data()
{
    QTest::addColumn<Reason>("reason");
    QTest::addColumn<Side>("side");
    QTest::addColumn<QString>("words");

    const Side source = Side::Source;
    const Side destination = Side::Destination;
    QTest::newRow("FIFO, socket or device")
        << Reason::NotFileOrFolder << source << "通常のファイルでもフォルダでもない";
    QTest::newRow("dangling link") << Reason::DanglingLink << source << "リンク先がない";
    QTest::newRow("read-only source") << Reason::ReadOnly << source << "読み取り専用";
    QTest::newRow("source, no permission") << Reason::NoPermission << source << "アクセス権がない";
    QTest::newRow("source unreadable") << Reason::Unreadable << source << "読み取れない";
    // For these destination rows the words are a common opening, 収集先フォルダに書き込めない, then ： and the
    // cause as the source's side words it. Unreadable keeps the opening alone, and DestinationGone
    // has its own phrase.
    QTest::newRow("destination, no permission")
        << Reason::NoPermission << destination << "収集先フォルダに書き込めない：アクセス権がない";
    QTest::newRow("destination read-only")
        << Reason::ReadOnly << destination << "収集先フォルダに書き込めない：読み取り専用";
    QTest::newRow("destination full") << Reason::NoSpace << destination
                                      << "収集先フォルダに書き込めない：空き容量が足りない";
    QTest::newRow("destination write failure") << Reason::Unreadable << destination << "収集先フォルダに書き込めない";
    QTest::newRow("destination gone") << Reason::DestinationGone << destination
                                      << "収集先フォルダがないか、フォルダではない";
}

// A failure on the destination's side says so; the source's reasons keep
// their words.
void JobReportTest::reasonWordsSaySide()
{
    QFETCH(Reason, reason);
    QFETCH(Side, side);
    QFETCH(QString, words);

    QCOMPARE(JobReport::reasonText(reason, side), words);
    // Told among items whose destination-side causes differ, the line says the same.
    const Problem problem{"2022年度/契約書.pdf", reason, side};
    // When the problem is on the destination's side, this second one gives that side a different
    // cause: NoSpace, or ReadOnly if the problem is NoSpace itself. With a single shared cause the
    // box would fold the item into its top line and the line sought below would be missing.
    const Problem other{"other", reason == Reason::NoSpace ? Reason::ReadOnly : Reason::NoSpace, Side::Destination};
    const std::optional<JobReport::Text> report = JobReport::describe(withProblems({problem, other}));
    QVERIFY(report);
    const QString line = "2022年度/契約書.pdf（" + words + "）";
    QVERIFY2(report->text.split(u'\n').contains(line), qPrintable(report->text));
    QVERIFY2(report->details.split(u'\n').contains(line), qPrintable(report->details));
}

void JobReportTest::destinationRefusingEveryWriteIsToldOnce_data()
{
    QTest::addColumn<Account>("account");
    QTest::addColumn<QString>("top"); // the box's first line when told once, or "" when listed item by item

    QTest::newRow("eighteen without permission, two source items")
        << withProblems(numbered(18, "d", Reason::NoPermission, Side::Destination)
                        + numbered(2, "s", Reason::Unreadable))
        << "収集先フォルダに書き込めませんでした（アクセス権がない）：18 件";
    QTest::newRow("read-only") << withProblems(numbered(3, "d", Reason::ReadOnly, Side::Destination))
                               << "収集先フォルダに書き込めませんでした（読み取り専用）：3 件";
    // The name found nowhere checks that the destination's line still comes first when the box has
    // other headings to show.
    Account gone = withProblems(numbered(7000, "d", Reason::DestinationGone, Side::Destination));
    gone.namesNotFound = {"x"};
    QTest::newRow("a share gone with seven thousand items")
        << gone << "収集先フォルダがなくなったか、フォルダではなくなりました：7000 件";
    QTest::newRow("one item refused") << withProblems(numbered(1, "d", Reason::NoSpace, Side::Destination))
                                      << "収集先フォルダに書き込めませんでした（空き容量が足りない）：1 件";
    QTest::newRow("two causes") << withProblems(numbered(3, "d", Reason::NoSpace, Side::Destination)
                                                + numbered(2, "e", Reason::NoPermission, Side::Destination))
                                << "";
    // One differing cause among 31 is enough to rule out the single line; it is not decided by
    // majority.
    QTest::newRow("two causes among many") << withProblems(numbered(30, "d", Reason::NoSpace, Side::Destination)
                                                           + numbered(1, "e", Reason::Unreadable, Side::Destination))
                                           << "";
}

// When every failure on the destination's side has one cause, the box says
// it once at the top and lists none of those items; the details list every
// one under a heading of their own. Otherwise each is an item not copied,
// with its destination-side reason.
void JobReportTest::destinationRefusingEveryWriteIsToldOnce()
{
    QFETCH(Account, account);
    QFETCH(QString, top);

    const std::optional<JobReport::Text> report = JobReport::describe(account);
    QVERIFY(report);
    QVERIFY(report->warning);
    const QStringList boxLines = report->text.split(u'\n');
    const QStringList detailLines = report->details.split(u'\n');
    const QMap<QString, QStringList> sections = sectionsOf(report->details);
    const QString refusedHeading = QStringLiteral("収集先フォルダに書き込めなかった項目");
    QStringList refused;
    QStringList others;
    // Sorts the items the way the report is expected to: destination failures count as refused if
    // the row has a top line, otherwise they join the source's items under the ordinary heading.
    for (const Problem& problem : account.notCopied)
        (!top.isEmpty() && problem.side == Side::Destination ? refused : others).append(lineOf(problem));

    if (top.isEmpty()) {
        QVERIFY(!sections.contains(refusedHeading));
        QVERIFY(!report->text.contains("収集先フォルダに書き込めませんでした"));
    } else {
        QCOMPARE(boxLines.first(), top);
        QCOMPARE(report->text.count(top), 1);
        QCOMPARE(sections.value(refusedHeading), refused);
    }
    for (const QString& line : refused)
        QVERIFY2(!boxLines.contains(line), qPrintable(line + " in the box"));
    // value() gives an empty list for a missing heading, so with no other items this checks that
    // the section is absent.
    QCOMPARE(sections.value("コピーできなかった項目"), others);
    // Names found nowhere take places in the box before these items do. The check holds because
    // the row with such a name has no other items to list.
    for (const QString& line : others.mid(0, JobReport::shownItems))
        QVERIFY2(boxLines.contains(line), qPrintable(line + " not in the box"));
    for (const Problem& problem : account.notCopied)
        QCOMPARE(detailLines.count(lineOf(problem)), 1);
    QVERIFY(boxLines.size() < 40); // the box stays short however many there are
}

void JobReportTest::lostShareIsToldOnceAtTheTop_data()
{
    QTest::addColumn<Account>("account");
    QTest::addColumn<QString>("top");

    // The lost share comes with 20 items and 50 folders that failed, yet also with three finished
    // copies, whose paths must still be in the details.
    Account source = withProblems(numbered(20, "s", Reason::Unreadable), numbered(50, "f", Reason::Unreadable));
    source.sourceLost = true;
    source.copied = 3;
    source.copies = {{"a", "x/a"}, {"b", "x/b"}, {"c", "x/c"}};
    QTest::newRow("the source's share") << source << "収集もとフォルダに届かなくなりました。";
    Account destination = withProblems(numbered(7000, "d", Reason::DestinationGone, Side::Destination));
    // The flag changes the wording: the same 7000 problems without it give the なくなったか line with a
    // count, as the test above expects, while here the line has no count.
    destination.destinationLost = true;
    QTest::newRow("the destination's share") << destination << "収集先フォルダに書き込めなくなりました。";
    // The two source items are also expected to stay out of the box, since the test looks for the
    // absence of each entry in notCopied, whichever side it is on.
    Account both = withProblems(numbered(4, "d", Reason::DestinationGone, Side::Destination)
                                + numbered(2, "s", Reason::Unreadable));
    both.destinationLost = true;
    QTest::newRow("the destination's share, and unreadable items")
        << both << "収集先フォルダに書き込めなくなりました。";
}

// A share that went away mid-job is said once, first; the box lists none of
// the items it took with it, the details every one; what was done before
// stays in the account.
void JobReportTest::lostShareIsToldOnceAtTheTop()
{
    QFETCH(Account, account);
    QFETCH(QString, top);

    const std::optional<JobReport::Text> report = JobReport::describe(account);
    QVERIFY(report);
    QVERIFY(report->warning);
    QCOMPARE(report->text.split(u'\n').first(), top);
    QCOMPARE(report->text.count(top), 1);
    // The lost share's line stands in place of the DestinationGone line; showing both would tell
    // one event twice.
    QVERIFY(!report->text.contains("収集先フォルダがなくなったか"));
    QVERIFY(!report->text.contains("停止したため"));
    const QStringList boxLines = report->text.split(u'\n');
    for (const Problem& problem : account.notCopied) {
        QVERIFY2(!boxLines.contains(lineOf(problem)), qPrintable(lineOf(problem) + " in the box"));
        QVERIFY2(report->details.contains(lineOf(problem)), qPrintable(lineOf(problem) + " not in the details"));
    }
    for (const Problem& problem : account.notSearched)
        QVERIFY(report->details.contains(lineOf(problem)));
    for (const orvanta::fs::Hit& copy : account.copies)
        QVERIFY(report->details.contains(QString::fromStdString(copy.from)));
}

void JobReportTest::everyCountMatchesItsList_data()
{
    QTest::addColumn<Account>("account");

    QTest::newRow("one of each kind") << everyKind();

    // A re-run: four names were in the destination before it, and their 151
    // later hits were passed over for that reason.
    Account rerun;
    // The first name has 148 later hits, in folders b0 to b147, and the other three have one each:
    // 148 + 3 = 151 entries in passedOver against 4 in foundThere.
    for (int name = 1; name <= 4; ++name) {
        const std::string file = numberedName("f", name, ".txt");
        rerun.foundThere.push_back({file, numberedName("a/f", name, ".txt")});
        for (int hit = 0; hit < (name == 1 ? 148 : 1); ++hit)
            rerun.passedOver.push_back({numberedName("b", hit, "/").append(file), ""});
    }
    rerun.alreadyThere = rerun.foundThere.size();
    // The unreadable folder gives describe() something to tell; an account of finished work alone
    // gets no box, and the test needs one.
    rerun.notSearched = {{"locked", Reason::Unreadable}};
    QTest::newRow("a re-run, every name already there") << rerun;
    Account hitsCounted = rerun;
    // 155 is the 4 names plus their 151 hits, while foundThere still holds 4 entries. The row
    // passes only if the count shown follows the list and not this field.
    hitsCounted.alreadyThere = 155;
    QTest::newRow("the names are counted, not the hits") << hitsCounted;

    Account refused = everyKind();
    refused.notCopied = numbered(18, "d", Reason::NoPermission, Side::Destination) + numbered(2, "s");
    QTest::newRow("the destination refusing every write") << refused;
}

// Each count in the summary stands over a section of the details with that
// many lines, and each section has its count.
void JobReportTest::everyCountMatchesItsList()
{
    QFETCH(Account, account);

    const std::optional<JobReport::Text> report = JobReport::describe(account);
    QVERIFY(report);
    // The second paragraph holds the counts. The destination's line with its number is in the
    // first, so it is not read here, and its section is taken out below to match.
    const QMap<QString, int> counts = countsOf(paragraphsOf(report->text).at(1));
    QMap<QString, QStringList> sections = sectionsOf(report->details);
    sections.remove("収集先フォルダに書き込めなかった項目"); // counted in the line at the top
    // A heading without a section gives an empty list, so コピーした項目：0 件 passes with no section in
    // the details. The loop after this one checks the other direction.
    for (auto it = counts.begin(); it != counts.end(); ++it)
        QVERIFY2(sections.value(it.key()).size() == it.value(), qPrintable(it.key()));
    for (const QString& heading : sections.keys())
        QVERIFY2(counts.contains(heading), qPrintable(heading + " has no count"));
}

// The details list every copy by its path below the source folder, the hits
// passed over for a name already copied or already in the destination, and
// the names the destination held before, each section under its heading
// after a blank line.
void JobReportTest::detailsSayWhereEachHitWent()
{
    Account account = withProblems({}, {{"locked", Reason::NoPermission}});
    account.copied = 2;
    account.copies = {{"見積書.xlsx", "営業部/見積書.xlsx"}, {"README.TXT", "docs/README.TXT"}};
    account.passedOver = {{"総務部/見積書.xlsx", "営業部/見積書.xlsx"}, {"b/old.txt", ""}};
    account.foundThere = {{"old.txt", "a/old.txt"}};
    account.alreadyThere = 1;
    // The key is the path the copy came from, docs/README.TXT. The names typed for it follow that
    // path in brackets in the expected text.
    account.variants = {{"docs/README.TXT", {"readme.txt", "ReadMe.Txt"}}};

    const std::optional<JobReport::Text> report = JobReport::describe(account);
    QVERIFY(report);
    const QString expected = QStringLiteral("検索できなかったフォルダ：\n"
                                            "locked（アクセス権がない）\n\n"
                                            "コピーした項目：\n"
                                            "営業部/見積書.xlsx\n"
                                            "docs/README.TXT（入力した名前：「readme.txt」、「ReadMe.Txt」）\n\n"
                                            "同じ名前のため見送った項目：\n"
                                            "総務部/見積書.xlsx（コピーしたのは 営業部/見積書.xlsx）\n"
                                            "b/old.txt（収集先に既にあった名前）\n\n"
                                            "既にあった名前：\n"
                                            "a/old.txt");
    // Comparing the whole string fixes the order of the sections, the blank line between them and
    // the lack of a newline at the end.
    QCOMPARE(report->details, expected);
    for (const char* count : {"コピーした項目：2 件", "同じ名前のため見送った項目：2 件", "既にあった名前：1 件"})
        QVERIFY2(report->text.contains(QString::fromUtf8(count)), count);
    QVERIFY(!report->text.contains("営業部")); // the box itself stays short
    QVERIFY(!report->text.contains("既にあった項目"));
}

void JobReportTest::accountTextHoldsEachSectionOnce_data()
{
    QTest::addColumn<Account>("account");

    QTest::newRow("one of each kind") << everyKind();
    Account many = everyKind();
    // With everyKind()'s own entries this makes 32 names and 31 folders, well past the box's
    // limit. Numbered names keep the lines distinct, which the check for repeated lines relies on.
    for (int i = 1; i <= 30; ++i) {
        many.namesNotFound.push_back(numberedName("n", i));
        many.notSearched.push_back({numberedName("d", i), Reason::NoPermission});
    }
    QTest::newRow("more than the box shows") << many;
    Account refused = everyKind();
    refused.notCopied = numbered(25, "d", Reason::DestinationGone, Side::Destination);
    QTest::newRow("the destination gone") << refused;
}

// The whole account, as the box copies it and the log writes it: the summary
// of the box, then every section in full, each once, with nothing cut.
void JobReportTest::accountTextHoldsEachSectionOnce()
{
    QFETCH(Account, account);

    const std::optional<JobReport::Text> report = JobReport::describe(account);
    QVERIFY(report);
    const QString all = JobReport::accountText(account);
    QCOMPARE(report->account, all);
    // The first two paragraphs are the headings and the counts. The box's item paragraphs, which
    // may be cut, are left out, and the full details take their place.
    const QStringList summary = paragraphsOf(report->text).mid(0, 2);
    QCOMPARE(all, summary.join("\n\n") + "\n\n" + report->details);
    QVERIFY(!all.contains("ほか"));

    const QStringList lines = all.split(u'\n');
    for (const QString& line : lines) {
        if (!line.isEmpty())
            QVERIFY2(lines.count(line) == 1, qPrintable(line + " more than once"));
    }
    for (const std::string& name : account.namesNotFound)
        QVERIFY(lines.contains("「" + QString::fromStdString(name) + "」"));
    for (const Problem& problem : account.notCopied)
        QVERIFY(lines.contains(lineOf(problem)));
    for (const Problem& folder : account.notSearched)
        QVERIFY(lines.contains(lineOf(folder)));
    for (const orvanta::fs::Hit& copy : account.copies)
        QVERIFY(lines.contains(QString::fromStdString(copy.from)));
    for (const orvanta::fs::Hit& hit : account.foundThere)
        QVERIFY(lines.contains(QString::fromStdString(hit.from)));
    // Putting the summary in front must add no section: its lines are not headings ending in ：, so
    // both texts have to yield the same map.
    QCOMPARE(sectionsOf(all), sectionsOf(report->details));
}

void JobReportTest::namesMayBeInFoldersNotSearched()
{
    Account account = withNames({"x.txt"});
    QVERIFY(!JobReport::describe(account)->details.contains("検索できなかったフォルダの中"));
    account.notSearched = {{"locked", Reason::NoPermission}};
    const std::optional<JobReport::Text> report = JobReport::describe(account);
    const QString note = QStringLiteral("（検索できなかったフォルダの中にあるかもしれません）");
    QVERIFY(report->text.contains("見つからなかった名前：1 件" + note));
    // The note stands between the heading and its ：, and the names' section opens the details.
    QVERIFY(report->details.startsWith("見つからなかった名前" + note + "：\n「x.txt」"));
}

void JobReportTest::unusableNamesAreTold()
{
    Account account;
    // The three bytes are the UTF-8 form of U+FFFD, so this is valid text that already holds a
    // replacement character. It must be shown unchanged, and without a warning.
    account.unusableNames = {"a\xef\xbf\xbd.txt"};
    const std::optional<JobReport::Text> report = JobReport::describe(account);
    QVERIFY(report);
    QVERIFY(!report->warning);
    QVERIFY(report->text.contains("ファイル名に使えない名前：1 件"));
    QVERIFY(report->details.contains(QStringLiteral("「a\ufffd.txt」")));
}

namespace {

// A Qt message handler is a plain function and cannot capture variables, so keep() collects into
// this list. The test clears it before each call to log().
QStringList logged;

// Messages of other types or categories are dropped while this is installed; they are not passed
// on to the earlier handler. Wrapping the category in a QByteArray compares its text and not its
// address.
void keep(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg && QByteArray(context.category) == "orvanta.collect")
        logged.append(message);
}

} // namespace

// Nothing is written by default; once the category's debug output is enabled
// the whole account is, every item included, as accountText() makes it.
void JobReportTest::logIsSilentUntilEnabled()
{
    // Rules from this variable take precedence over those set with setFilterRules(), so the
    // outcome would depend on the environment.
    if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        QSKIP("QT_LOGGING_RULES is set: the default cannot be seen");
    // Twenty-five items are more than the box shows, so finding p25 in the log proves that the log
    // is not cut.
    Account account = withProblems(numbered(25));
    account.namesNotFound = {"gone.txt"};

    QtMessageHandler earlier = qInstallMessageHandler(keep);
    logged.clear();
    JobReport::log(account);
    const QStringList byDefault = logged;

    QLoggingCategory::setFilterRules(QStringLiteral("orvanta.collect.debug=true"));
    logged.clear();
    JobReport::log(account);
    const QStringList enabled = logged;
    logged.clear();
    // An account with nothing to tell opens no box, but the log still gets a closing line and the
    // count of copies.
    JobReport::log(Account());
    const QStringList allDone = logged;
    // The rules and the handler belong to the whole process. They are put back before the first
    // comparison because a failing QCOMPARE returns from the function at once; that is why the
    // captured lines were saved in local lists.
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(earlier);

    QCOMPARE(byDefault, QStringList());
    // The log takes one message per line of the account and leaves out the blank lines between
    // paragraphs, hence SkipEmptyParts.
    QCOMPARE(enabled, JobReport::accountText(account).split(u'\n', Qt::SkipEmptyParts));
    QVERIFY(enabled.contains("見つからなかった名前：1 件"));
    QVERIFY(enabled.contains("コピーできなかった項目：25 件"));
    QVERIFY(enabled.contains("「gone.txt」"));
    QVERIFY(enabled.contains("p25（空き容量が足りない）"));
    QCOMPARE(allDone, (QStringList{"終了しました。", "コピーした項目：0 件"}));
}

// Runs the tests under a QCoreApplication, with no display needed, since they deal with texts and
// open no window.
QTEST_GUILESS_MAIN(JobReportTest)
#include "tst_job_report.moc"

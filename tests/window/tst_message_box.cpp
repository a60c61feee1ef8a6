/*
 * Opens the report box on a new parent window for each test row, then compares its look, or the
 * clipboard after Ctrl+C, with the report that went in. Two tests feed it the fixed strings of
 * account(), so they depend on the box alone. The last one builds its report with
 * JobReport::describe from a filled Account and so covers the wording and the box together. The
 * clipboard outlives a row, which is why init() has to empty it first.
 */
#include "job_report.h"
#include "message_box.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QMessageBox>
#include <QTextEdit>
#include <QtTest>

#include <memory>

// The box at the end of a job: how it looks, and what Copy (Ctrl+C) puts on
// the clipboard.
class MessageBoxTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void looksLikeTheProgramsBoxes_data();
    void looksLikeTheProgramsBoxes();
    void copyTakesTheWholeAccount_data();
    void copyTakesTheWholeAccount();
    void copiedAccountHoldsEachSectionOnce();

private:
    QMessageBox* openBox(const JobReport::Text& report);

    std::unique_ptr<QWidget> parent_;
};

namespace {

// The account string differs from text, from details and from the two joined, so a Copy that took
// any of those instead would fail the comparison.
JobReport::Text account(bool warning)
{
    JobReport::Text report;
    report.text = "コピーできなかった項目: 1 件\n見つからなかった名前: 1 件";
    report.details = "コピーできなかった項目:\n  営業部/見積書.xlsx\n見つからなかった名前:\n  「missing.txt」";
    report.account = "コピーできなかった項目: 1 件\n\nコピーできなかった項目:\n  営業部/見積書.xlsx";
    report.warning = warning;
    return report;
}

// An account whose names found nowhere and folders not searched stand both
// in the box's short list and in its details.
orvanta::fs::Account everyKind()
{
    using orvanta::fs::Reason;
    orvanta::fs::Account account;
    account.namesNotFound = {"missing.txt", "gone.csv"};
    account.unusableNames = {"a/b"};
    account.notCopied = {{"big.bin", Reason::NoSpace, orvanta::fs::Side::Destination},
                         {"pipe", Reason::NotFileOrFolder},
                         {"2022年度/契約書.pdf", Reason::NoPermission, orvanta::fs::Side::Destination},
                         {"sub/f", Reason::Vanished}};
    account.notSearched = {{"locked", Reason::NoPermission}, {"bad/disk", Reason::Unreadable}};
    account.copies = {{"見積書.xlsx", "営業部/見積書.xlsx"}};
    // The counts come from the lists, here 1 copied and 1 already there, so numbers and names
    // cannot disagree when the lists are changed.
    account.copied = account.copies.size();
    account.passedOver = {{"総務部/見積書.xlsx", "営業部/見積書.xlsx"}, {"b/old.txt", ""}};
    account.foundThere = {{"old.txt", "a/old.txt"}};
    account.alreadyThere = account.foundThere.size();
    return account;
}

} // namespace

void MessageBoxTest::init()
{
    // Two rows of the copy test expect the same string, so text left by the first would let the
    // second pass even if Copy did nothing.
    QGuiApplication::clipboard()->clear();
    parent_ = std::make_unique<QWidget>();
    parent_->show();
    QVERIFY(QTest::qWaitForWindowActive(parent_.get()));
}

void MessageBoxTest::cleanup()
{
    // The copy tests leave their box open; as a child of this widget it is destroyed here too.
    parent_.reset();
}

// Returns null on failure, because QVERIFY returns without a value and so cannot be used in this
// function. Callers must check the result.
QMessageBox* MessageBoxTest::openBox(const JobReport::Text& report)
{
    openReport(parent_.get(), report);
    // The parent is new for each row, so the box found is the one just opened.
    auto* box = parent_->findChild<QMessageBox*>();
    if (!box || !QTest::qWaitForWindowActive(box))
        return nullptr;
    // The keys go where the focus is, a control in the box once it has it.
    const bool focused = QTest::qWaitFor(
        [box] { return QApplication::focusWidget() && QApplication::focusWidget()->window() == box; });
    return focused ? box : nullptr;
}

void MessageBoxTest::looksLikeTheProgramsBoxes_data()
{
    QTest::addColumn<bool>("warning");
    QTest::addColumn<int>("icon");

    QTest::newRow("something could not be done") << true << int(QMessageBox::Warning);
    QTest::newRow("only something to tell") << false << int(QMessageBox::Information);
}

void MessageBoxTest::looksLikeTheProgramsBoxes()
{
    QFETCH(bool, warning);
    QFETCH(int, icon);

    const JobReport::Text report = account(warning);
    QMessageBox* box = openBox(report);
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QString("Orvanta"));
    QCOMPARE(int(box->icon()), icon);
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box->text(), report.text);
    QCOMPARE(box->detailedText(), report.details);
    QCOMPARE(box->windowModality(), Qt::WindowModal);

    // QPointer becomes null only when the box is destroyed, so hiding it after OK is not enough to
    // pass. The box may be gone after the click, and the raw pointer must not be used from there
    // on.
    QPointer<QMessageBox> open(box);
    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(!open);
}

void MessageBoxTest::copyTakesTheWholeAccount_data()
{
    QTest::addColumn<bool>("inDetails");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<bool>("whole");

    QTest::newRow("on the OK button") << false << "" << true;
    QTest::newRow("in the details, nothing selected") << true << "" << true;
    QTest::newRow("in the details, a line selected") << true << "営業部/見積書.xlsx" << false;
}

// Wherever the focus is in the box, Copy takes the whole account, unless the
// user has selected part of the details.
void MessageBoxTest::copyTakesTheWholeAccount()
{
    QFETCH(bool, inDetails);
    QFETCH(QString, selected);
    QFETCH(bool, whole);

    const JobReport::Text report = account(true);
    QMessageBox* box = openBox(report);
    QVERIFY(box);
    auto* details = box->findChild<QTextEdit*>();
    QVERIFY(details);
    if (inDetails) {
        // The details stay hidden until the button that QMessageBox adds for them is clicked. It
        // has the ActionRole, which sets it apart from OK.
        for (QAbstractButton* button : box->buttons()) {
            if (box->buttonRole(button) == QMessageBox::ActionRole)
                button->click();
        }
        QVERIFY(QTest::qWaitForWindowExposed(box));
        QTRY_VERIFY(details->isVisible());
        details->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), details);
    }
    // find() selects the match it moves to, so this one call makes the user's selection.
    if (!selected.isEmpty())
        QVERIFY(details->find(selected));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
    const QString expected = whole ? report.account : selected;
    QCOMPARE(QGuiApplication::clipboard()->text(), expected);
}

// What Copy puts on the clipboard for a real account holds every line once:
// the items the box lists in short are not repeated by its details.
void MessageBoxTest::copiedAccountHoldsEachSectionOnce()
{
    const orvanta::fs::Account account = everyKind();
    const std::optional<JobReport::Text> report = JobReport::describe(account);
    QVERIFY(report);
    QMessageBox* box = openBox(*report);
    QVERIFY(box);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
    const QString copied = QGuiApplication::clipboard()->text();
    QCOMPARE(copied, JobReport::accountText(account));

    // Whole lines are counted, so a name that also occurs inside a longer line is not taken for a
    // repeat. Blank lines are skipped below, as they only part the sections.
    const QStringList lines = copied.split(u'\n');
    QVERIFY(report->text.contains("「missing.txt」")); // in the box's short list too
    for (const QString& line : report->details.split(u'\n'))
        QVERIFY2(line.isEmpty() || lines.count(line) == 1, qPrintable(line));
    for (const QString& line : report->text.split(u'\n')) {
        if (!line.isEmpty())
            QVERIFY2(lines.count(line) == 1, qPrintable(line));
    }
    // Takes the first two blocks of the short text: "A\n\nB\n\nC" gives "A\n\nB". The copy must
    // open with them, followed by a blank line.
    QVERIFY(copied.startsWith(report->text.section(QStringLiteral("\n\n"), 0, 1) + "\n\n"));
}

QTEST_MAIN(MessageBoxTest)
#include "tst_message_box.moc"

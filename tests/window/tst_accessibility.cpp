/*
 * Asks Qt's accessibility interfaces, inside the test process, what they report for the controls
 * of a W1 window: names, roles, label relations and descriptions. QtTest calls init() and
 * cleanup() around every test function and every row of a data table, so each check starts from a
 * newly built window and no chosen folder or message carries over. The data tables name controls
 * by plain strings, which control() turns into widgets and accessible() into interfaces. Changes
 * are made through the window's own calls, such as browse(), dropOn() and tick(), and the
 * interface is then read again.
 */
#include "drop_label.h"
#include "menubar1.h"
#include "w1.h"

#include <QAccessible>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

// What a screen reader is told about the window: a name for every control,
// set without touching what the window shows, kept up to date. (Qt sends the
// change events only while a screen reader listens, which the offscreen
// platform never has; the end-to-end test reads the window through AT-SPI.)
class AccessibilityTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest finds these slots by name: a slot ending in _data fills the table for the slot of the
    // same name without the ending, which then runs once for each row.
    void init();
    void cleanup();
    void controlNames_data();
    void controlNames();
    void nameFieldIsLabelledByItsPrompt();
    void rowNamesFollowTheChosenFolder_data();
    void rowNamesFollowTheChosenFolder();
    void statusIsDescribedByItsText();
    void focuslessButtonsAreDescribedByTheirKeys_data();
    void focuslessButtonsAreDescribedByTheirKeys();

private:
    // The row matters for "san", "rect" and "drop" only; the tables pass -1 for the other
    // controls.
    QWidget* control(const QString& name, int row) const;

    // Set between init() and cleanup() only.
    std::unique_ptr<W1> window_;
};

namespace {

QAccessibleInterface* accessible(QObject* object)
{
    // Qt keeps ownership of the interface, so callers must not delete it. The result is null for a
    // null object, which is why callers check it where the control comes from a table.
    return QAccessible::queryAccessibleInterface(object);
}

} // namespace

void AccessibilityTest::init()
{
    window_ = std::make_unique<W1>();
    window_->Timer1()->stop(); // the tests tick themselves
    window_->show();
    // When this fails, QtTest skips the test function itself, so no test reads a window that never
    // appeared.
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void AccessibilityTest::cleanup()
{
    // Without this, the assignment in init() would build the next W1 while the last one still
    // lives, because the new window is made before the old pointer is released.
    window_.reset();
}

QWidget* AccessibilityTest::control(const QString& name, int row) const
{
    W1& w = *window_;
    if (name == "filelistfield")
        return w.filelistfield();
    if (name == "san")
        return w.san(row);
    if (name == "msgtext")
        return w.msgtext();
    if (name == "rect")
        return w.rect(row);
    if (name == "drop")
        return w.drop(row);
    if (name == "PushButton1")
        return w.PushButton1();
    if (name == "msgtext2")
        return w.msgtext2();
    if (name == "BevelButton1")
        return w.BevelButton1();
    if (name == "menu bar")
        return w.menuBar();
    // A misspelled key in a table ends here and fails the caller's QVERIFY instead of passing
    // unnoticed.
    return nullptr;
}

void AccessibilityTest::controlNames_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("shown"); // the caption, which stays as it was

    const QString prompt = "収集ファイル名を下に入力（タブ・改行・カンマ区切りのいずれか）";
    // The field is named by its prompt's text. Its last column is empty because controlNames()
    // compares that column for labels and push buttons only.
    QTest::newRow("name field") << "filelistfield" << -1 << prompt << int(QAccessible::EditableText) << "";
    QTest::newRow("prompt") << "msgtext" << -1 << prompt << int(QAccessible::StaticText) << prompt;
    // Both browse buttons show the same caption, 参照, so only the accessible name tells the two
    // rows apart.
    QTest::newRow("source browse button")
        << "san" << 0 << "収集もとフォルダを参照" << int(QAccessible::Button) << "参照";
    QTest::newRow("destination browse button")
        << "san" << 1 << "収集先フォルダを参照" << int(QAccessible::Button) << "参照";
    QTest::newRow("source box") << "rect" << 0 << "収集もとフォルダ" << -1 << "";
    QTest::newRow("destination box") << "rect" << 1 << "収集先フォルダ" << -1 << "";
    // The name is the row's role, a colon and its state; 未選択 gives way to the path once a folder
    // is chosen, while the visible text is an invitation to drop one.
    QTest::newRow("source row") << "drop" << 0 << "収集もとフォルダ: 未選択" << int(QAccessible::StaticText)
                                << "収集もとフォルダをドロップしてください。";
    QTest::newRow("destination row") << "drop" << 1 << "収集先フォルダ: 未選択" << int(QAccessible::StaticText)
                                     << "収集先フォルダをドロップしてください。";
    QTest::newRow("collect button") << "PushButton1" << -1 << "収集" << int(QAccessible::Button) << "収集";
    QTest::newRow("stop button") << "BevelButton1" << -1 << "停止" << int(QAccessible::Button) << "停止";
    QTest::newRow("status") << "msgtext2" << -1 << "状態" << int(QAccessible::StatusBar) << "\r";
    QTest::newRow("menu bar") << "menu bar" << -1 << "メニューバー" << int(QAccessible::MenuBar) << "";
}

// role -1: whatever role Qt gives a plain frame.
void AccessibilityTest::controlNames()
{
    QFETCH(QString, control);
    QFETCH(int, row);
    QFETCH(QString, name);
    QFETCH(int, role);
    QFETCH(QString, shown);

    QWidget* widget = this->control(control, row);
    QVERIFY(widget);
    QAccessibleInterface* iface = accessible(widget);
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), name);
    if (role >= 0)
        QCOMPARE(int(iface->role()), role);
    // A widget that is neither a label nor a push button passes both casts by, and its caption
    // goes unchecked.
    if (auto* label = qobject_cast<QLabel*>(widget))
        QCOMPARE(label->text(), shown);
    if (auto* button = qobject_cast<QPushButton*>(widget))
        QCOMPARE(button->text(), shown);
}

void AccessibilityTest::nameFieldIsLabelledByItsPrompt()
{
    QAccessibleInterface* field = accessible(window_->filelistfield());
    const auto labels = field->relations(QAccessible::Label);
    // The size is checked first because QCOMPARE leaves the function on failure, and first() must
    // not be called on an empty list.
    QCOMPARE(labels.size(), 1);
    QCOMPARE(labels.first().first->object(), window_->msgtext());

    // The same link read from the other end: the prompt must report the field as the one thing it
    // labels.
    const auto labelled = accessible(window_->msgtext())->relations(QAccessible::Labelled);
    QCOMPARE(labelled.size(), 1);
    QCOMPARE(labelled.first().first->object(), window_->filelistfield());
}

void AccessibilityTest::rowNamesFollowTheChosenFolder_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("role");

    QTest::newRow("source") << 0 << "収集もとフォルダ";
    QTest::newRow("destination") << 1 << "収集先フォルダ";
}

// Each row is named for the folder it holds, chosen by the browse button or
// by a drop; the other row keeps its name.
void AccessibilityTest::rowNamesFollowTheChosenFolder()
{
    QFETCH(int, row);
    QFETCH(QString, role);

    QTemporaryDir first;
    QTemporaryDir second;
    QVERIFY(first.isValid() && second.isValid());
    // Taken before anything changes, so that the last comparison shows whether a change to one row
    // leaked into the other.
    const QString other = accessible(window_->drop(1 - row))->text(QAccessible::Name);

    // Stands in for the folder dialog, which would otherwise wait for a user. It holds the folder
    // by reference, so the folder must outlive the browse() call.
    window_->setFolderDialog([&first](QWidget*) { return first.path(); });
    window_->browse(row);
    const QString firstPath = QDir::toNativeSeparators(first.path());
    QCOMPARE(accessible(window_->drop(row))->text(QAccessible::Name), role + ": " + firstPath);
    QCOMPARE(window_->drop(row)->text(), firstPath);

    // Dropping onto a row that already holds a folder checks that the new path replaces the old
    // one in the name.
    window_->dropOn(row, {QUrl::fromLocalFile(second.path())});
    QCOMPARE(accessible(window_->drop(row))->text(QAccessible::Name),
             role + ": " + QDir::toNativeSeparators(second.path()));
    QCOMPARE(accessible(window_->drop(1 - row))->text(QAccessible::Name), other);
}

// The status is named 状態 from the start, and its text, without the lone
// carriage return it starts with, is its description.
void AccessibilityTest::statusIsDescribedByItsText()
{
    QLabel* status = window_->msgtext2();
    // Fetched once and read again after each message, so the interface has to answer with the
    // current text and not with what it held at first.
    QAccessibleInterface* iface = accessible(status);
    QCOMPARE(iface->text(QAccessible::Name), QString("状態"));
    QCOMPARE(iface->text(QAccessible::Description), QString());

    for (const QString text : {"営業部を検索中", "終了しました。"}) {
        window_->setMessage(text);
        // init() stopped Timer1, so the tick is given by hand before the label is read.
        window_->tick();
        QCOMPARE(status->text(), text);
        QCOMPARE(iface->text(QAccessible::Description), text);
        QCOMPARE(iface->text(QAccessible::Name), QString("状態"));
    }
}

void AccessibilityTest::focuslessButtonsAreDescribedByTheirKeys_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("row");
    QTest::addColumn<QKeyCombination>("key");
    QTest::addColumn<QString>("what");

    // The keys come from W1's own constants, so a changed shortcut needs no change in this table.
    QTest::newRow("source browse button") << "san" << 0 << W1::browseKeys[0] << "収集もとフォルダを選びます";
    QTest::newRow("destination browse button") << "san" << 1 << W1::browseKeys[1] << "収集先フォルダを選びます";
    QTest::newRow("stop button") << "BevelButton1" << -1 << W1::stopKey << "収集を停止します";
}

// The key as the platform writes it: "Ctrl+1" on Linux, "⌘1" on macOS.
void AccessibilityTest::focuslessButtonsAreDescribedByTheirKeys()
{
    QFETCH(QString, control);
    QFETCH(int, row);
    QFETCH(QKeyCombination, key);
    QFETCH(QString, what);

    QAccessibleInterface* iface = accessible(this->control(control, row));
    QVERIFY(iface);
    const QString keyText = QKeySequence(key).toString(QKeySequence::NativeText);
    // With "Ctrl+1" as the key text, the source row expects "Ctrl+1 キーで収集もとフォルダを選びます".
    QCOMPARE(iface->text(QAccessible::Description), keyText + " キーで" + what);
}

// Supplies main() with the application object; the moc file is included below because the Q_OBJECT
// class is defined in this source file.
QTEST_MAIN(AccessibilityTest)
#include "tst_accessibility.moc"

#include "menubar1.h"
#include "w1.h"

#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

#include <memory>

// The one menu bar: its entries, that the window shows that same instance, and
// the Edit commands working on the focused text field.
class MenuBarTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void entries_data();
    void entries();
    void holdsExactlyTheseEntries();
    void oneInstanceForTheProgram();
    void editItemsEnabledByWhatTheFieldCanDo_data();
    void editItemsEnabledByWhatTheFieldCanDo();
    void editItemsActOnTheFocusedField_data();
    void editItemsActOnTheFocusedField();
    void editItemsLetGoOfADestroyedField();

private:
    QLineEdit* focusedField();

    std::unique_ptr<W1> window_;
};

namespace {

struct Entry {
    QString name;
    QString text;
    QKeySequence shortcut;
    bool separator;
    bool menu;
};

// The menu bar's entries in the order in which it shows them.
QList<Entry> entriesOf(const QMenuBar* bar)
{
    QList<Entry> all;
    for (QAction* title : bar->actions()) {
        all.append({title->objectName(), title->text(), title->shortcut(), false, true});
        for (QAction* item : title->menu()->actions())
            all.append({item->objectName(), item->text(), item->shortcut(), item->isSeparator(), false});
    }
    return all;
}

const QStringList editItems{"EditUndo", "EditCut", "EditCopy", "EditPaste", "EditClear", "EditSelectAll"};

} // namespace

void MenuBarTest::init()
{
    QGuiApplication::clipboard()->clear();
    window_ = std::make_unique<W1>();
    window_->show();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
}

void MenuBarTest::cleanup()
{
    window_.reset();
}

void MenuBarTest::entries_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QKeySequence>("shortcut");

    const QKeySequence none;
    QTest::newRow("File") << 0 << "FileMenu" << "ファイル" << none;
    QTest::newRow("Quit") << 1 << "FileQuit" << "終了" << QKeySequence(QKeySequence::Quit);
    QTest::newRow("Edit") << 2 << "EditMenu" << "編集" << none;
    QTest::newRow("Undo") << 3 << "EditUndo" << "元に戻す" << QKeySequence(Qt::CTRL | Qt::Key_Z);
    QTest::newRow("first separator") << 4 << "UntitledMenu1" << "-" << none;
    QTest::newRow("Cut") << 5 << "EditCut" << "カット" << QKeySequence(Qt::CTRL | Qt::Key_X);
    QTest::newRow("Copy") << 6 << "EditCopy" << "コピー" << QKeySequence(Qt::CTRL | Qt::Key_C);
    QTest::newRow("Paste") << 7 << "EditPaste" << "貼り付け" << QKeySequence(Qt::CTRL | Qt::Key_V);
    QTest::newRow("Clear") << 8 << "EditClear" << "削除" << none;
    QTest::newRow("second separator") << 9 << "UntitledMenu0" << "-" << none;
    QTest::newRow("Select All") << 10 << "EditSelectAll" << "すべてを選択" << QKeySequence(Qt::CTRL | Qt::Key_A);
}

void MenuBarTest::entries()
{
    QFETCH(int, position);
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QKeySequence, shortcut);

    const QList<Entry> all = entriesOf(window_->menuBar());
    QVERIFY(position < all.size());
    const Entry& entry = all[position];
    QCOMPARE(entry.name, name);
    QCOMPARE(entry.separator, text == "-");
    if (!entry.separator)
        QCOMPARE(entry.text, text);
    QCOMPARE(entry.shortcut, shortcut);

    QAction* found = MenuBar1::instance()->item(name);
    QVERIFY(found);
    QCOMPARE(found->isSeparator(), entry.separator);
    QVERIFY(found->isVisible());
    QCOMPARE(found->menuRole() == QAction::QuitRole, name == "FileQuit");
}

void MenuBarTest::holdsExactlyTheseEntries()
{
    QMenuBar* bar = window_->menuBar();
    QCOMPARE(bar->actions().size(), 2);
    QCOMPARE(bar->actions()[0]->menu()->actions().size(), 1);
    QCOMPARE(bar->actions()[1]->menu()->actions().size(), 8);
}

void MenuBarTest::oneInstanceForTheProgram()
{
    MenuBar1* bar = MenuBar1::instance();
    QCOMPARE(MenuBar1::instance(), bar);
    QCOMPARE(window_->menuBar(), bar);

    // A later window takes the same menu bar, built only once.
    window_.reset();
    QCOMPARE(MenuBar1::instance(), bar);
    W1 next;
    QCOMPARE(next.menuBar(), bar);
    QCOMPARE(entriesOf(bar).size(), 11);
}

QLineEdit* MenuBarTest::focusedField()
{
    QLineEdit* field = window_->filelistfield();
    field->setFocus();
    if (!QTest::qWaitFor([field] { return QApplication::focusWidget() == field; }))
        return nullptr;
    return field;
}

void MenuBarTest::editItemsEnabledByWhatTheFieldCanDo_data()
{
    QTest::addColumn<bool>("inField");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("selectAll");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QStringList>("enabled");

    QTest::newRow("empty field") << true << "" << false << "" << QStringList();
    QTest::newRow("clipboard holds text") << true << "" << false << "x" << QStringList{"EditPaste"};
    QTest::newRow("typed text") << true << "ab" << false << "" << QStringList{"EditUndo", "EditSelectAll"};
    QTest::newRow("selected text") << true << "ab" << true << "x"
                                   << QStringList{"EditUndo", "EditCut", "EditCopy", "EditPaste", "EditClear",
                                                  "EditSelectAll"};
    QTest::newRow("focus on a button") << false << "ab" << true << "x" << QStringList();
}

void MenuBarTest::editItemsEnabledByWhatTheFieldCanDo()
{
    QFETCH(bool, inField);
    QFETCH(QString, typed);
    QFETCH(bool, selectAll);
    QFETCH(QString, clipboard);
    QFETCH(QStringList, enabled);

    QLineEdit* field = focusedField();
    QVERIFY(field);
    QTest::keyClicks(field, typed);
    if (selectAll)
        field->selectAll();
    if (!clipboard.isEmpty())
        QGuiApplication::clipboard()->setText(clipboard);
    if (!inField) {
        window_->PushButton1()->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), window_->PushButton1());
    }

    QStringList actual;
    for (const QString& name : editItems) {
        if (MenuBar1::instance()->item(name)->isEnabled())
            actual.append(name);
    }
    QCOMPARE(actual, enabled);
}

void MenuBarTest::editItemsActOnTheFocusedField_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("clipboard");

    QTest::newRow("undo") << "EditUndo" << "" << "" << "x";
    QTest::newRow("cut") << "EditCut" << "alpha " << "" << "beta";
    QTest::newRow("copy") << "EditCopy" << "alpha beta" << "beta" << "beta";
    QTest::newRow("paste") << "EditPaste" << "alpha x" << "" << "x";
    QTest::newRow("clear") << "EditClear" << "alpha " << "" << "x";
    QTest::newRow("select all") << "EditSelectAll" << "alpha beta" << "alpha beta" << "x";
}

// Typed "alpha beta" with "beta" selected and "x" on the clipboard.
void MenuBarTest::editItemsActOnTheFocusedField()
{
    QFETCH(QString, item);
    QFETCH(QString, text);
    QFETCH(QString, selected);
    QFETCH(QString, clipboard);

    QLineEdit* field = focusedField();
    QVERIFY(field);
    QTest::keyClicks(field, "alpha beta");
    field->setSelection(6, 4);
    QGuiApplication::clipboard()->setText("x");

    QAction* action = MenuBar1::instance()->item(item);
    QVERIFY(action->isEnabled());
    action->trigger();
    QCOMPARE(field->text(), text);
    QCOMPARE(field->selectedText(), selected);
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
}

// A dialog's field that has the focus when the dialog goes away, as the
// folder dialog's does.
void MenuBarTest::editItemsLetGoOfADestroyedField()
{
    auto* field = new QLineEdit;
    field->show();
    QVERIFY(QTest::qWaitForWindowActive(field));
    field->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), field);
    QTest::keyClicks(field, "ab");
    QVERIFY(MenuBar1::instance()->item("EditSelectAll")->isEnabled());

    delete field;
    for (const QString& name : editItems)
        QVERIFY2(!MenuBar1::instance()->item(name)->isEnabled(), qPrintable(name));
    MenuBar1::instance()->item("EditSelectAll")->trigger();
}

QTEST_MAIN(MenuBarTest)
#include "tst_menu_bar.moc"

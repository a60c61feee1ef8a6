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
    void editItemsEnabledInAMenuOpenedFromTheKeyboard_data();
    void editItemsEnabledInAMenuOpenedFromTheKeyboard();
    void editItemsChosenFromTheKeyboardActOnTheField_data();
    void editItemsChosenFromTheKeyboardActOnTheField();
    void selectAllThenCopyFromTheKeyboard();

private:
    QLineEdit* focusedField();
    QMenu* openEditMenuFromTheKeyboard();
    bool chooseFromTheKeyboard(QMenu* menu, const QString& item);
    void leaveTheMenus();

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

QStringList enabledEditItems()
{
    QStringList enabled;
    for (const QString& name : editItems) {
        if (MenuBar1::instance()->item(name)->isEnabled())
            enabled.append(name);
    }
    return enabled;
}

// Types into the field and lets it finish with the keys, as it has by the
// time a user reaches for the menus; otherwise what it still has queued
// could undo a selection made right after the typing.
void typeInto(QLineEdit* field, const QString& text)
{
    QTest::keyClicks(field, text);
    QCoreApplication::processEvents();
}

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
    leaveTheMenus();
    window_.reset();
}

void MenuBarTest::entries_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QKeySequence>("shortcut");

    const QKeySequence none;
    QTest::newRow("File") << 0 << "FileMenu"
                          << "ファイル" << none;
    QTest::newRow("Quit") << 1 << "FileQuit"
                          << "終了" << QKeySequence(QKeySequence::Quit);
    QTest::newRow("Edit") << 2 << "EditMenu"
                          << "編集" << none;
    QTest::newRow("Undo") << 3 << "EditUndo"
                          << "元に戻す" << QKeySequence(Qt::CTRL | Qt::Key_Z);
    QTest::newRow("first separator") << 4 << "UntitledMenu1"
                                     << "-" << none;
    QTest::newRow("Cut") << 5 << "EditCut"
                         << "カット" << QKeySequence(Qt::CTRL | Qt::Key_X);
    QTest::newRow("Copy") << 6 << "EditCopy"
                          << "コピー" << QKeySequence(Qt::CTRL | Qt::Key_C);
    QTest::newRow("Paste") << 7 << "EditPaste"
                           << "貼り付け" << QKeySequence(Qt::CTRL | Qt::Key_V);
    QTest::newRow("Clear") << 8 << "EditClear"
                           << "削除" << none;
    QTest::newRow("second separator") << 9 << "UntitledMenu0"
                                      << "-" << none;
    QTest::newRow("Select All") << 10 << "EditSelectAll"
                                << "すべてを選択" << QKeySequence(Qt::CTRL | Qt::Key_A);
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
                                   << QStringList{"EditUndo",  "EditCut",   "EditCopy",
                                                  "EditPaste", "EditClear", "EditSelectAll"};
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

    QCOMPARE(enabledEditItems(), enabled);
}

void MenuBarTest::editItemsActOnTheFocusedField_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("clipboard");

    QTest::newRow("undo") << "EditUndo"
                          << ""
                          << ""
                          << "x";
    QTest::newRow("cut") << "EditCut"
                         << "alpha "
                         << ""
                         << "beta";
    QTest::newRow("copy") << "EditCopy"
                          << "alpha beta"
                          << "beta"
                          << "beta";
    QTest::newRow("paste") << "EditPaste"
                           << "alpha x"
                           << ""
                           << "x";
    QTest::newRow("clear") << "EditClear"
                           << "alpha "
                           << ""
                           << "x";
    QTest::newRow("select all") << "EditSelectAll"
                                << "alpha beta"
                                << "alpha beta"
                                << "x";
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

// Alt puts the menu bar in keyboard mode on ファイル, Right moves on to 編集
// and Down opens it, as a user without a mouse does.
QMenu* MenuBarTest::openEditMenuFromTheKeyboard()
{
    QWidget* focused = QApplication::focusWidget();
    if (!focused)
        return nullptr;
    QTest::keyClick(focused, Qt::Key_Alt);
    QMenuBar* bar = window_->menuBar();
    if (!QTest::qWaitFor([bar] { return bar->activeAction() != nullptr; }))
        return nullptr;
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QMenu* edit = MenuBar1::instance()->item("EditMenu")->menu();
    if (!QTest::qWaitForWindowExposed(edit))
        return nullptr;
    return edit;
}

// Moves down the open menu to the item and presses Return; false if the
// arrow keys never reach it (the keyboard passes over disabled items).
bool MenuBarTest::chooseFromTheKeyboard(QMenu* menu, const QString& item)
{
    QAction* target = MenuBar1::instance()->item(item);
    for (int step = 0; step <= menu->actions().size() && menu->activeAction() != target; ++step)
        QTest::keyClick(menu, Qt::Key_Down);
    if (menu->activeAction() != target)
        return false;
    QTest::keyClick(menu, Qt::Key_Return);
    return QTest::qWaitFor([menu] { return !menu->isVisible(); });
}

// Escape closes the open menu, and then takes the keyboard from the menu bar
// back to the window. The menu bar outlives the window, so a test that left
// it in keyboard mode would change what Alt does in the next one.
void MenuBarTest::leaveTheMenus()
{
    QMenuBar* bar = MenuBar1::instance();
    for (int press = 0; press < 2 && bar->activeAction(); ++press) {
        QWidget* keys = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : bar;
        QTest::keyClick(keys, Qt::Key_Escape);
    }
}

void MenuBarTest::editItemsEnabledInAMenuOpenedFromTheKeyboard_data()
{
    editItemsEnabledByWhatTheFieldCanDo_data();
}

// With the menu bar holding the keyboard focus, the items are still those of
// the field the user was typing in (or, from a button, of no field).
void MenuBarTest::editItemsEnabledInAMenuOpenedFromTheKeyboard()
{
    QFETCH(bool, inField);
    QFETCH(QString, typed);
    QFETCH(bool, selectAll);
    QFETCH(QString, clipboard);
    QFETCH(QStringList, enabled);

    QLineEdit* field = focusedField();
    QVERIFY(field);
    typeInto(field, typed);
    if (selectAll)
        field->selectAll();
    if (!clipboard.isEmpty())
        QGuiApplication::clipboard()->setText(clipboard);
    if (!inField) {
        window_->PushButton1()->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), window_->PushButton1());
    }

    QMenu* edit = openEditMenuFromTheKeyboard();
    QVERIFY(edit);
    QCOMPARE(enabledEditItems(), enabled);
}

void MenuBarTest::editItemsChosenFromTheKeyboardActOnTheField_data()
{
    editItemsActOnTheFocusedField_data();
}

// The same cases as with the mouse: typed "alpha beta" with "beta" selected
// and "x" on the clipboard.
void MenuBarTest::editItemsChosenFromTheKeyboardActOnTheField()
{
    QFETCH(QString, item);
    QFETCH(QString, text);
    QFETCH(QString, selected);
    QFETCH(QString, clipboard);

    QLineEdit* field = focusedField();
    QVERIFY(field);
    typeInto(field, "alpha beta");
    field->setSelection(6, 4);
    QGuiApplication::clipboard()->setText("x");

    QMenu* edit = openEditMenuFromTheKeyboard();
    QVERIFY(edit);
    QVERIFY(chooseFromTheKeyboard(edit, item));
    QCOMPARE(field->text(), text);
    QCOMPARE(field->selectedText(), selected);
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
    QTRY_COMPARE(QApplication::focusWidget(), field);
}

// Two trips through the menu: the second finds the selection the first made.
void MenuBarTest::selectAllThenCopyFromTheKeyboard()
{
    QLineEdit* field = focusedField();
    QVERIFY(field);
    typeInto(field, "a.txt,b.txt");

    QMenu* edit = openEditMenuFromTheKeyboard();
    QVERIFY(edit);
    QVERIFY(!MenuBar1::instance()->item("EditCopy")->isEnabled());
    QVERIFY(chooseFromTheKeyboard(edit, "EditSelectAll"));
    QCOMPARE(field->selectedText(), QString("a.txt,b.txt"));

    edit = openEditMenuFromTheKeyboard();
    QVERIFY(edit);
    QVERIFY(chooseFromTheKeyboard(edit, "EditCopy"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("a.txt,b.txt"));
    QCOMPARE(field->text(), QString("a.txt,b.txt"));
}

QTEST_MAIN(MenuBarTest)
#include "tst_menu_bar.moc"

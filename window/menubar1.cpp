#include "menubar1.h"

#include "edit_commands.h"

#include <QCoreApplication>
#include <QMenu>
#include <QPointer>

MenuBar1* MenuBar1::instance()
{
    // The QPointer turns null if the bar is destroyed, so the next call builds a new one instead
    // of returning a dangling pointer.
    static QPointer<MenuBar1> bar;
    if (!bar)
        bar = new MenuBar1;
    return bar;
}

MenuBar1::MenuBar1() : QMenuBar(nullptr)
{
    setAccessibleName(QStringLiteral("メニューバー"));
    Untitled0();
    Untitled1();
}

QAction* MenuBar1::item(const QString& name) const
{
    return findChild<QAction*>(name);
}

void MenuBar1::Untitled0()
{
    QMenu* file = addNamedMenu(QStringLiteral("FileMenu"), QStringLiteral("ファイル"));
    QAction* quit = addItem(file, QStringLiteral("FileQuit"), QStringLiteral("終了"), QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);
}

void MenuBar1::Untitled1()
{
    QMenu* edit = addNamedMenu(QStringLiteral("EditMenu"), QStringLiteral("編集"));
    EditCommands::Actions actions;
    actions.undo = addItem(edit, QStringLiteral("EditUndo"), QStringLiteral("元に戻す"), Qt::CTRL | Qt::Key_Z);
    addSeparator(edit, QStringLiteral("UntitledMenu1"));
    actions.cut = addItem(edit, QStringLiteral("EditCut"), QStringLiteral("カット"), Qt::CTRL | Qt::Key_X);
    actions.copy = addItem(edit, QStringLiteral("EditCopy"), QStringLiteral("コピー"), Qt::CTRL | Qt::Key_C);
    actions.paste = addItem(edit, QStringLiteral("EditPaste"), QStringLiteral("貼り付け"), Qt::CTRL | Qt::Key_V);
    actions.clear = addItem(edit, QStringLiteral("EditClear"), QStringLiteral("削除"), QKeySequence());
    addSeparator(edit, QStringLiteral("UntitledMenu0"));
    actions.selectAll
        = addItem(edit, QStringLiteral("EditSelectAll"), QStringLiteral("すべてを選択"), Qt::CTRL | Qt::Key_A);
    new EditCommands(actions, this);
}

QMenu* MenuBar1::addNamedMenu(const QString& name, const QString& title)
{
    auto* menu = new QMenu(title, this);
    menu->setObjectName(name);
    // item() searches for QAction children only, so the menu's action needs the name as well as
    // the QMenu.
    menu->menuAction()->setObjectName(name);
    addMenu(menu);
    return menu;
}

QAction* MenuBar1::addItem(QMenu* menu, const QString& name, const QString& text, const QKeySequence& shortcut)
{
    QAction* action = menu->addAction(text);
    action->setObjectName(name);
    action->setShortcut(shortcut);
    return action;
}

QAction* MenuBar1::addSeparator(QMenu* menu, const QString& name)
{
    QAction* separator = menu->addSeparator();
    separator->setObjectName(name);
    return separator;
}

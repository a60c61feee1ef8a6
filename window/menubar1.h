#pragma once

#include <QMenuBar>

class QAction;
class QMenu;

// The program's one menu bar: File with Quit, and Edit with the editing
// commands for the text field that has the focus. Each entry's object name is
// its name in the program (FileMenu, FileQuit, EditMenu, EditUndo, ...).
//
// One instance serves the application and the window. A QMenuBar has one
// parent, so the window takes the instance as its own menu bar; on macOS it is
// then shown as the system menu bar while the window is active, and until the
// window takes it, the parentless instance is the application's default menu
// bar there. On other systems it is drawn inside the window.
class MenuBar1 : public QMenuBar {
    Q_OBJECT

public:
    // The menu bar, built on the first request.
    static MenuBar1* instance();

    // The entry of that name, a menu's own entry included; null if none.
    QAction* item(const QString& name) const;

private:
    MenuBar1();

    void Untitled0(); // the File menu
    void Untitled1(); // the Edit menu

    QMenu* addNamedMenu(const QString& name, const QString& title);
    static QAction* addItem(QMenu* menu, const QString& name, const QString& text, const QKeySequence& shortcut);
    static QAction* addSeparator(QMenu* menu, const QString& name);
};

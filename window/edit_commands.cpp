#include "edit_commands.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>

EditCommands::EditCommands(const Actions& actions, QObject* parent) : QObject(parent), actions_(actions)
{
    auto actOnField = [this](QAction* action, auto command) {
        connect(action, &QAction::triggered, this, [this, command] {
            if (QLineEdit* f = field())
                (f->*command)();
        });
    };
    actOnField(actions_.undo, &QLineEdit::undo);
    actOnField(actions_.cut, &QLineEdit::cut);
    actOnField(actions_.copy, &QLineEdit::copy);
    actOnField(actions_.paste, &QLineEdit::paste);
    actOnField(actions_.clear, &QLineEdit::del);
    actOnField(actions_.selectAll, &QLineEdit::selectAll);

    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &EditCommands::readClipboard);
    readClipboard();
    follow(QApplication::focusWidget());
}

QLineEdit* EditCommands::field() const
{
    return qobject_cast<QLineEdit*>(target_.data());
}

namespace {

// Opening the menus from the keyboard gives the focus to the menu bar, and
// a window that is no longer active has no focus widget; the field that had
// the focus before is still the one the items are for.
bool keepsTheField(const QWidget* focused)
{
    return !focused || qobject_cast<const QMenuBar*>(focused) || qobject_cast<const QMenu*>(focused);
}

} // namespace

void EditCommands::follow(QWidget* focused)
{
    if (keepsTheField(focused))
        return;
    QWidget* next = qobject_cast<QLineEdit*>(focused) ? focused : nullptr;
    if (next == target_)
        return;
    if (target_) {
        disconnect(target_, nullptr, this, nullptr);
        target_->removeEventFilter(this);
    }
    target_ = next;
    if (QLineEdit* f = field()) {
        f->installEventFilter(this);
        connect(f, &QLineEdit::textChanged, this, &EditCommands::update);
        connect(f, &QLineEdit::selectionChanged, this, &EditCommands::update);
        connect(f, &QObject::destroyed, this, &EditCommands::update);
    }
    update();
}

// A field drops its selection when it loses the focus, but keeps it for a
// popup menu. Opening the menus from the keyboard gives the focus to the menu
// bar, and the selection is what Cut and Copy are for: the field is told it
// lost the focus to a popup.
bool EditCommands::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == target_ && event->type() == QEvent::FocusOut
        && static_cast<QFocusEvent*>(event)->reason() == Qt::MenuBarFocusReason) {
        QFocusEvent toAPopup(QEvent::FocusOut, Qt::PopupFocusReason);
        QCoreApplication::sendEvent(watched, &toAPopup);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// Asked only when the clipboard changes: on some systems reading it means
// asking the program that owns it.
void EditCommands::readClipboard()
{
    clipboardHasText_ = !QGuiApplication::clipboard()->text().isEmpty();
    update();
}

void EditCommands::update()
{
    const QLineEdit* field = this->field();
    const bool editable = field && !field->isReadOnly();
    const bool selection = field && field->hasSelectedText();
    const bool revealing = field && field->echoMode() == QLineEdit::Normal;

    actions_.undo->setEnabled(editable && field->isUndoAvailable());
    actions_.cut->setEnabled(editable && selection && revealing);
    actions_.copy->setEnabled(selection && revealing);
    actions_.paste->setEnabled(editable && clipboardHasText_);
    actions_.clear->setEnabled(editable && selection);
    actions_.selectAll->setEnabled(field && !field->text().isEmpty());
}

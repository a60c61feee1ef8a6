#include "edit_commands.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>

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

void EditCommands::follow(QWidget* focused)
{
    QWidget* next = qobject_cast<QLineEdit*>(focused) ? focused : nullptr;
    if (next == target_)
        return;
    if (target_)
        disconnect(target_, nullptr, this, nullptr);
    target_ = next;
    if (QLineEdit* f = field()) {
        connect(f, &QLineEdit::textChanged, this, &EditCommands::update);
        connect(f, &QLineEdit::selectionChanged, this, &EditCommands::update);
        connect(f, &QObject::destroyed, this, &EditCommands::update);
    }
    update();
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

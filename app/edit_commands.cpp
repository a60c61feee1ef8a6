/*
 * Routes six edit actions to the QLineEdit that has the focus and keeps their enabled state in
 * step with it. Focus changes reach follow, which swaps the watched field; that field's signals
 * and clipboard changes lead to update, which sets all six afresh.
 */
#include "edit_commands.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>

EditCommands::EditCommands(const Actions& actions, QObject* parent) : QObject(parent), actions_(actions)
{
    connect(actions_.undo, &QAction::triggered, this, [this] { if (field_) field_->undo(); });
    connect(actions_.cut, &QAction::triggered, this, [this] { if (field_) field_->cut(); });
    connect(actions_.copy, &QAction::triggered, this, [this] { if (field_) field_->copy(); });
    connect(actions_.paste, &QAction::triggered, this, [this] { if (field_) field_->paste(); });
    connect(actions_.clear, &QAction::triggered, this, [this] { if (field_) field_->del(); });
    connect(actions_.selectAll, &QAction::triggered, this, [this] { if (field_) field_->selectAll(); });

    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, &EditCommands::readClipboard);
    readClipboard();
    // focusChanged reports only later moves, so a field already focused is picked up here.
    follow(QApplication::focusWidget());
}

void EditCommands::follow(QWidget* focused)
{
    // Null or another kind of widget casts to null, and update then disables every action.
    auto* field = qobject_cast<QLineEdit*>(focused);
    if (field == field_)
        return;
    // Otherwise the field left behind would still trigger update, and returning to it would
    // connect it twice.
    if (field_)
        disconnect(field_, nullptr, this, nullptr);
    field_ = field;
    if (field_) {
        connect(field_, &QLineEdit::textChanged, this, &EditCommands::update);
        connect(field_, &QLineEdit::selectionChanged, this, &EditCommands::update);
        // destroyed comes from the QObject destructor, when the QLineEdit part is already gone, so
        // field_ is cleared before update reads it.
        connect(field_, &QObject::destroyed, this, [this] {
            field_ = nullptr;
            update();
        });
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
    const QLineEdit* field = field_;
    const bool editable = field && !field->isReadOnly();
    const bool selection = field && field->hasSelectedText();
    // Hidden text, such as a password, must not reach the clipboard; clear copies nothing, so it
    // skips this test.
    const bool revealing = field && field->echoMode() == QLineEdit::Normal;

    actions_.undo->setEnabled(editable && field->isUndoAvailable());
    actions_.cut->setEnabled(editable && selection && revealing);
    actions_.copy->setEnabled(selection && revealing);
    actions_.paste->setEnabled(editable && clipboardHasText_);
    actions_.clear->setEnabled(editable && selection);
    actions_.selectAll->setEnabled(field && !field->text().isEmpty());
}

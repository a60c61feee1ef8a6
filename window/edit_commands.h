#pragma once

#include <QObject>
#include <QPointer>

class QAction;
class QLineEdit;

// Makes the Edit menu's items act on the text field that has the focus (or
// had it last, while the menus themselves have it), and keeps each item
// enabled exactly while that field can do what it says.
class EditCommands : public QObject {
    Q_OBJECT

public:
    struct Actions {
        QAction* undo = nullptr;
        QAction* cut = nullptr;
        QAction* copy = nullptr;
        QAction* paste = nullptr;
        QAction* clear = nullptr;
        QAction* selectAll = nullptr;
    };

    EditCommands(const Actions& actions, QObject* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow(QWidget* focused);
    void readClipboard();
    void update();
    QLineEdit* field() const;

    Actions actions_;
    // Held as a plain widget: a field that loses the focus while it is being
    // destroyed is no longer a QLineEdit at that moment.
    QPointer<QWidget> target_;
    bool clipboardHasText_ = false;
};

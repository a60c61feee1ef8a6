#pragma once

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPushButton>
#include <QTimer>

// Watches for modal message boxes (application- or window-modal) while it
// lives: notes what each one shows and dismisses it with its OK button, as a
// user would.
class MessageBoxCatcher : public QObject {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QString detailedText;
        Qt::WindowModality modality;
    };

    MessageBoxCatcher()
    {
        connect(&poll_, &QTimer::timeout, this, &MessageBoxCatcher::dismissOpenBox);
        poll_.start(10);
    }

    QList<Box> boxes;

private:
    void dismissOpenBox()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        boxes.append({box->windowTitle(), box->text(), box->icon(), box->standardButtons(), box->detailedText(),
                      box->windowModality()});
        if (QAbstractButton* ok = box->button(QMessageBox::Ok))
            ok->click();
        else
            box->done(0);
    }

    QTimer poll_;
};

#include "message_box.h"

#include <QMessageBox>

void showMessage(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Orvanta"), text, QMessageBox::Ok, parent);
    box.exec();
}

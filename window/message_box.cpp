#include "message_box.h"

#include "job_report.h"

#include <QMessageBox>

namespace {

const QString title = QStringLiteral("Orvanta");

} // namespace

void showMessage(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    box.exec();
}

void openReport(QWidget* parent, const JobReport::Text& report)
{
    const QMessageBox::Icon icon = report.warning ? QMessageBox::Warning : QMessageBox::Information;
    auto* box = new QMessageBox(icon, title, report.text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    box->setDetailedText(report.details);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

#include "message_box.h"

#include "job_report.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTextEdit>

namespace {

const QString title = QStringLiteral("Orvanta");

bool isCopy(const QEvent* event)
{
    return (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride)
        && static_cast<const QKeyEvent*>(event)->matches(QKeySequence::Copy);
}

// The end-of-job box. Copy (Ctrl+C) puts the whole account on the clipboard
// as plain text, each section once, where QMessageBox would copy its title,
// text and buttons between lines of dashes. Text selected in the details is
// copied as it is selected.
class ReportBox : public QMessageBox {
public:
    ReportBox(const JobReport::Text& report, QWidget* parent)
        : QMessageBox(report.warning ? Warning : Information, title, report.text, Ok, parent), account_(report.account)
    {
        setTextFormat(Qt::PlainText);
        setDetailedText(report.details);
        if (auto* details = findChild<QTextEdit*>())
            details->installEventFilter(this);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (isCopy(event)) {
            copyAccount();
            event->accept();
            return;
        }
        QMessageBox::keyPressEvent(event);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* details = qobject_cast<QTextEdit*>(watched);
        if (details && isCopy(event) && !details->textCursor().hasSelection()) {
            event->accept();
            if (event->type() == QEvent::KeyPress)
                copyAccount();
            return true;
        }
        return QMessageBox::eventFilter(watched, event);
    }

private:
    void copyAccount() const { QGuiApplication::clipboard()->setText(account_); }

    QString account_;
};

} // namespace

void showMessage(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    box.exec();
}

void openReport(QWidget* parent, const JobReport::Text& report)
{
    auto* box = new ReportBox(report, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

#pragma once

#include <QString>

class QWidget;

namespace JobReport {
struct Text;
}

// Tells the user something in a modal box with the program's name as title,
// an information icon and one OK button; returns when the box is dismissed.
void showMessage(QWidget* parent, const QString& text);

// Opens the end-of-job account in a box of the same kind, with a warning icon
// when something could not be done, and the full list behind the box's
// details button. Copy (Ctrl+C) in the box puts the whole account
// (report.account) on the clipboard. Returns at once; the box is modal to
// `parent` and deletes itself when dismissed.
void openReport(QWidget* parent, const JobReport::Text& report);

#pragma once

#include <QString>

class QWidget;

// Tells the user something in a modal box with the program's name as title,
// an information icon and one OK button; returns when the box is dismissed.
void showMessage(QWidget* parent, const QString& text);

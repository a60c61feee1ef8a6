#pragma once

#include <QLabel>

// The status line. Assistive technology sees it as a status bar named
// "状態" whose description is the text shown, so a screen reader can tell
// the user what the job is doing; every change of the text is announced.
class StatusLabel : public QLabel {
    Q_OBJECT

public:
    explicit StatusLabel(const QString& text, QWidget* parent = nullptr);

    // Shows the text, unless it is shown already.
    void showStatus(const QString& text);
};

#pragma once

#include <QLabel>
#include <QList>
#include <QUrl>

// A one-line label that takes drops of files and folders from the file manager
// and hands the dropped locations on; what they mean is up to the receiver.
// A text wider than the label is shown shortened in the middle, so both ends
// of a long path stay visible; text() keeps the whole text.
class DropLabel : public QLabel {
    Q_OBJECT

public:
    explicit DropLabel(const QString& text, QWidget* parent = nullptr);

    // The text as it is painted at the label's present width.
    QString shownText() const;

signals:
    void dropped(const QList<QUrl>& urls);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

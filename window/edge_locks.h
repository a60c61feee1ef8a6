#pragma once

#include <QList>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QWidget>

// Absolute layout with edge locks: a locked control keeps its distance to each
// edge of its parent that it is locked to. Locked to both the left and the
// right edge it grows and shrinks with the parent's width; locked to the right
// only it moves with that edge; locked to the left only it stays put. The same
// holds for the top and bottom edges.
class EdgeLocks : public QObject {
public:
    explicit EdgeLocks(QObject* parent = nullptr);

    // Records the control's present distances to its parent's edges; from now
    // on it follows every resize of the parent.
    void lock(QWidget* control, Qt::Edges edges);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Lock {
        QPointer<QWidget> control;
        Qt::Edges edges;
        QMargins distances; // to the parent's left, top, right and bottom edges
    };

    static void follow(const Lock& lock, QSize parentSize);

    QList<Lock> locks_;
};

/*
 * Repositions locked controls whenever their parent is resized. lock() stores the distances and
 * installs this object as an event filter on the parent; eventFilter() then passes that parent's
 * controls to follow(), which uses span() for each axis. Distances are taken once, so a control
 * needs its parent and intended geometry before lock().
 */
#include "edge_locks.h"

#include <QEvent>

namespace {

// The start and length of a control along one axis of a parent of the given
// length, for the locks to the near and the far edge.
std::pair<int, int> span(int start, int length, int farDistance, int parentLength, bool nearLocked, bool farLocked)
{
    if (!farLocked)
        return {start, length};
    const int farEdge = parentLength - farDistance;
    // With start 11, far distance 12 and parent length 519, the far edge is 507 and the length
    // 496. A parent too small gives length 0, never a negative one.
    if (nearLocked)
        return {start, qMax(0, farEdge - start)};
    // A length of 80 with the far edge at 507 starts at 427.
    return {farEdge - length, length};
}

} // namespace

EdgeLocks::EdgeLocks(QObject* parent) : QObject(parent) {}

void EdgeLocks::lock(QWidget* control, Qt::Edges edges)
{
    QWidget* parent = control->parentWidget();
    const QRect g = control->geometry();
    // QRect::right() is one less than x + width, so the distance is computed from the width.
    const QMargins distances(g.left(), g.top(), parent->width() - g.x() - g.width(),
                             parent->height() - g.y() - g.height());
    locks_.append({control, edges, distances});
    parent->installEventFilter(this);
}

bool EdgeLocks::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize) {
        const QSize size = static_cast<QWidget*>(watched)->size();
        for (const Lock& lock : std::as_const(locks_)) {
            // A destroyed control leaves a null pointer in the list, and one moved to another
            // parent no longer matches; both are skipped.
            if (lock.control && lock.control->parentWidget() == watched)
                follow(lock, size);
        }
    }
    // The base class returns false, so the parent still handles its own resize.
    return QObject::eventFilter(watched, event);
}

void EdgeLocks::follow(const Lock& lock, QSize parentSize)
{
    const QRect g = lock.control->geometry();
    const auto [x, width] = span(g.x(), g.width(), lock.distances.right(), parentSize.width(),
                                 lock.edges.testFlag(Qt::LeftEdge), lock.edges.testFlag(Qt::RightEdge));
    const auto [y, height] = span(g.y(), g.height(), lock.distances.bottom(), parentSize.height(),
                                  lock.edges.testFlag(Qt::TopEdge), lock.edges.testFlag(Qt::BottomEdge));
    lock.control->setGeometry(x, y, width, height);
}

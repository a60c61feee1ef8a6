/*
 * Takes drags whose first URL is a local file, checked on entry and again on the drop, passes the
 * whole URL list on by signal, and paints the label itself so that the shortened text follows the
 * current width.
 */
#include "drop_label.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QStyle>

namespace {

// A drag from the file manager: local file-system items of any kind, folders,
// volumes and files alike.
bool carriesLocalItems(const QMimeData* mime)
{
    if (!mime || !mime->hasUrls())
        return false;
    const QList<QUrl> urls = mime->urls();
    return !urls.isEmpty() && urls.first().isLocalFile();
}

} // namespace

DropLabel::DropLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setAcceptDrops(true);
}

QString DropLabel::shownText() const
{
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

void DropLabel::dragEnterEvent(QDragEnterEvent* event)
{
    if (!carriesLocalItems(event->mimeData()))
        return;
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void DropLabel::dropEvent(QDropEvent* event)
{
    if (!carriesLocalItems(event->mimeData()))
        return;
    // Copy, whatever action the source proposed, so a file manager is not told that its items were
    // moved away.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    emit dropped(event->mimeData()->urls());
}

void DropLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawFrame(&painter);
    // shownText() measures this same rectangle, so the shortened text fits inside the frame.
    style()->drawItemText(&painter, contentsRect(), QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), shownText(), foregroundRole());
}

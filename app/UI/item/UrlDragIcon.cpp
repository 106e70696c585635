/*
 * Turns a left press followed by enough pointer travel into a copy drag of the icon's URL. The
 * press stores a start point, moves are measured against it, and the move that crosses the
 * threshold clears it before the drag begins, so one press starts at most one drag. The operation
 * the session answers goes through draggingSessionEnded to the owner's callback.
 */
#include "UrlDragIcon.h"

#include <QApplication>
#include <QChildEvent>
#include <QDrag>
#include <QIcon>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>

#include <cmath>

UrlDragIcon::UrlDragIcon(QWidget* parent) : QLabel(parent) {
    dragStarter = [](QDrag* drag, Qt::DropActions offered) { return drag->exec(offered, Qt::CopyAction); };
}

void UrlDragIcon::childEvent(QChildEvent* event) {
    QLabel::childEvent(event);
    // A field editor keeps its clicks; every other subview leaves them to the icon.
    if (event->added() && event->child()->isWidgetType() && !qobject_cast<QLineEdit*>(event->child()))
        static_cast<QWidget*>(event->child())->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void UrlDragIcon::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    startPoint_ = event->position();
}

void UrlDragIcon::mouseMoveEvent(QMouseEvent* event) {
    if (!startPoint_ || !(event->buttons() & Qt::LeftButton))
        return;
    const QPointF point = event->position();
    // Each axis is tested on its own and strictly: with the default 3.0, a move of (3, 3) starts
    // nothing, while (3.5, 0) does.
    if (std::abs(point.x() - startPoint_->x()) > dragThreshold ||
        std::abs(point.y() - startPoint_->y()) > dragThreshold) {
        // Cleared before the URL check, so a press on an icon without a URL stops tracking here as
        // well.
        startPoint_.reset();
        if (url)
            beginDrag();
    }
}

void UrlDragIcon::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        startPoint_.reset();
}

void UrlDragIcon::beginDrag() {
    auto* drag = new QDrag(this);
    auto* mime = new QMimeData();
    mime->setUrls({*url});
    drag->setMimeData(mime);
    const QIcon appIcon = QApplication::windowIcon();
    if (!appIcon.isNull() && !size().isEmpty())
        drag->setPixmap(appIcon.pixmap(size()));
    // An empty starter runs no session and is reported as an ignored drag.
    const Qt::DropAction operation =
        dragStarter ? dragStarter(drag, draggingSourceOperationMask()) : Qt::IgnoreAction;
    drag->deleteLater();
    draggingSessionEnded(operation);
}

void UrlDragIcon::draggingSessionEnded(Qt::DropAction operation) {
    if (endOperation)
        endOperation(operation);
}

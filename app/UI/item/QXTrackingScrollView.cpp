/*
 * Turns mouse moves and scrolling into a position in the document. Moves arrive through an
 * application-wide event filter and are kept as wpoint in window coordinates; wheel and scroll bar
 * changes reuse that point, since the mouse itself has not moved. Both end in updatePoint, which
 * recomputes docPoint and calls pointChanged if it differs.
 */
#include "QXTrackingScrollView.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

QXTrackingScrollView::QXTrackingScrollView(QWidget* parent) : QScrollArea(parent) {
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    // Like a tracking area, see every move over the view, also over children that do not track the
    // mouse themselves (such moves reach only the application's event filters).
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

void QXTrackingScrollView::setDocumentView(QWidget* document) {
    setWidget(document);
    watch(document);
}

void QXTrackingScrollView::watch(QWidget* document) {
    // doLayout comes here on each resize and show; without this check the scroll bars would be
    // connected again and pointChanged could be tried several times per scroll.
    if (!document || watchedDocument_ == document)
        return;
    watchedDocument_ = document;
    if (auto* inner = qobject_cast<QAbstractScrollArea*>(document)) {
        // A document that scrolls itself moves under a resting mouse.
        connect(inner->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { updatePoint(); });
        connect(inner->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { updatePoint(); });
    }
}

void QXTrackingScrollView::doLayout() {
    // Catches a document that was put in with setWidget instead of setDocumentView.
    if (widget())
        watch(widget());
    // Showing the view at the size it was last laid out in keeps the area and its count.
    if (!area || *area != rect())
        updateTrackingArea();
}

void QXTrackingScrollView::updateTrackingArea() {
    area = rect();
    ++areaCount_;
}

void QXTrackingScrollView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    doLayout();
}

void QXTrackingScrollView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    doLayout();
}

void QXTrackingScrollView::mouseMovedAt(const QPointF& windowPoint) {
    wpoint = windowPoint;
    updatePoint();
}

void QXTrackingScrollView::wheelEvent(QWheelEvent* event) {
    // The base class scrolls first, so that updatePoint reads the new offsets.
    QScrollArea::wheelEvent(event);
    updatePoint();
}

bool QXTrackingScrollView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        auto* move = static_cast<QMouseEvent*>(event);
        // A move that no child takes is offered again to each parent: handle it once.
        const bool again = move->globalPosition() == lastGlobal_ && move->timestamp() == lastTimestamp_;
        if (!again && (widget == this || isAncestorOf(widget))) {
            lastGlobal_ = move->globalPosition();
            lastTimestamp_ = move->timestamp();
            // The position is relative to the child that got the event, so it is mapped to the
            // window that updatePoint maps back from.
            mouseMovedAt(widget->mapTo(window(), move->position()));
        }
    }
    return QScrollArea::eventFilter(watched, event);
}

QPointF QXTrackingScrollView::documentPointOf(const QPointF& local) const {
    QWidget* document = widget();
    if (auto* inner = qobject_cast<QAbstractScrollArea*>(document)) {
        const QPointF inViewport = inner->viewport()->mapFrom(this, local);
        // Viewport position (10, 20) with the vertical bar at 300 and the horizontal at 0 gives
        // (10, 320).
        return inViewport +
               QPointF(inner->horizontalScrollBar()->value(), inner->verticalScrollBar()->value());
    }
    if (document)
        return document->mapFrom(this, local);
    return viewport()->mapFrom(this, local) +
           QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
}

void QXTrackingScrollView::updatePoint() {
    bool inside = false;
    QPointF p;
    if (QWidget* win = window()) {
        p = mapFrom(win, wpoint);
        // The right and bottom edges are outside: at width 200, x = 199.5 is inside and x = 200 is
        // not.
        inside = p.x() >= 0 && p.y() >= 0 && p.x() < width() && p.y() < height();
    }
    if (inside) {
        const QPointF q = documentPointOf(p);
        newV = !docPoint || q.x() != docPoint->x() || q.y() != docPoint->y();
        docPoint = q;
    } else {
        // Leaving is reported once; further moves outside find docPoint already empty.
        newV = docPoint.has_value();
        docPoint.reset();
    }
    if (newV && pointChanged)
        pointChanged(this);
}

/*
 * Fills a row's background with one flat colour. The inset is applied once, in the public call, so
 * an override of the protected drawing receives the reduced rectangle.
 */
#include "QXTableRowView.h"

#include <QPainter>

QRect QXTableRowView::insetRect(const QRect& rect) {
    return QRect(rect.x() + 20, rect.y(), rect.width() - 40, rect.height());
}

void QXTableRowView::drawBackgroundInRect(QPainter* painter, const QRect& rect) const {
    drawPlainBackgroundInRect(painter, insetRect(rect));
}

void QXTableRowView::drawPlainBackgroundInRect(QPainter* painter, const QRect& rect) const {
    // A row 40 or less wide has nothing left after the inset.
    if (rect.width() <= 0 || rect.height() <= 0)
        return;
    const QColor color = selected_ ? selectionColor_ : backgroundColor_;
    // The row colour starts out invalid, and then nothing is painted.
    if (color.isValid())
        painter->fillRect(rect, color);
}

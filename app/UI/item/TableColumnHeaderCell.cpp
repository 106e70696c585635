/*
 * Shifts the title and sort indicator rectangles computed by the base class.
 */
#include "TableColumnHeaderCell.h"

#include "TableCellInsets.h"

QRect TableColumnHeaderCell::drawingRectForBounds(const QRect& bounds) const {
    QRect rect = titleRectForBounds(bounds);
    const int inset = static_cast<int>(tableCellInsets.left);
    // The right edge stays put: x 0 and width 100 become x 7 and width 93.
    return QRect(rect.x() + inset, rect.y(), rect.width() - inset, rect.height());
}

QRect TableColumnHeaderCell::sortIndicatorRectForBounds(const QRect& bounds) const {
    return NSTableHeaderCell::sortIndicatorRectForBounds(bounds).translated(-2, 0);
}

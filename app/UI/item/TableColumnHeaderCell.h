#pragma once

#include "NSTableHeaderCell.h"

// The header cell of the app's tables and outlines: its title starts tableCellInsets.left further in
// than the plain title, like the cells' texts, and its sort indicator sits 2 points further left.
class TableColumnHeaderCell : public NSTableHeaderCell {
  public:
    using NSTableHeaderCell::NSTableHeaderCell;

    QRect drawingRectForBounds(const QRect& bounds) const override;
    QRect sortIndicatorRectForBounds(const QRect& bounds) const override;
};

#pragma once

class QPainter;
class QRect;

// The view of one row of an outline: it draws the row's background under the row's cells and its own
// drawing over them. The outline asks its rowViewForItem closure for one each time it draws a row.
class NSTableRowView {
  public:
    virtual ~NSTableRowView() = default;

    // `rect` is the row's rectangle in the outline's viewport.
    virtual void drawBackgroundInRect(QPainter* painter, const QRect& rect) const {}
    virtual void drawRect(QPainter* painter, const QRect& rect) const {}
};

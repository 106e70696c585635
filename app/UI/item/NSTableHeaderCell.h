#pragma once

#include <QRect>
#include <QString>

// The header cell of one table column: its title and where the title and the sort indicator are drawn
// within the column's header rectangle. The plain cell insets its title 3 points on each side and puts a
// 9-point sort indicator 5 points in from the right edge.
class NSTableHeaderCell {
  public:
    explicit NSTableHeaderCell(QString title = QString()) : stringValue_(std::move(title)) {}
    virtual ~NSTableHeaderCell() = default;

    QString stringValue() const { return stringValue_; }
    void setStringValue(const QString& title) { stringValue_ = title; }

    virtual QRect titleRectForBounds(const QRect& bounds) const;
    virtual QRect drawingRectForBounds(const QRect& bounds) const { return titleRectForBounds(bounds); }
    virtual QRect sortIndicatorRectForBounds(const QRect& bounds) const;

  private:
    QString stringValue_;
};

#pragma once

#include "NSTableHeaderCell.h"

#include <QHeaderView>

#include <map>
#include <memory>

// The header of the app's tables and outlines. A column may have a header cell of its own
// (setHeaderCell); the header then draws that column's title and sort indicator where the cell says,
// the title from the cell's string value, or from the model's header data when that is empty.
class QXTableheaderView : public QHeaderView {
    Q_OBJECT
  public:
    explicit QXTableheaderView(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

    void setHeaderCell(int logicalIndex, std::shared_ptr<NSTableHeaderCell> cell);
    std::shared_ptr<NSTableHeaderCell> headerCell(int logicalIndex) const;

    // The sort indicator: a small filled triangle centred in `rect`, pointing up for an ascending order
    // and down for a descending one, whatever the widget style would draw.
    static void drawSortIndicator(QPainter* painter, const QRect& rect, Qt::SortOrder order,
                                  const QColor& color);

  protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
    void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override;
    // Whether the section paints its own title; a header that draws the titles itself answers false.
    virtual bool paintsTitle(int logicalIndex) const { return true; }

  private:
    std::map<int, std::shared_ptr<NSTableHeaderCell>> cells_;
};

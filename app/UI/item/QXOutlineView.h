#pragma once

#include "NSTableRowView.h"
#include "QXTableView.h"
#include "QXTableheaderView.h"

#include <QColor>
#include <QTreeView>

#include <functional>
#include <memory>

// The app's outline view: full-width rows 24 points high, the system's control background, and a
// QXTableheaderView as its header. Its users set everything else themselves.
class QXOutlineView : public QTreeView {
    Q_OBJECT
  public:
    explicit QXOutlineView(QWidget* parent = nullptr);

    double rowHeight() const { return rowHeight_; }
    void setRowHeight(double height);
    QXTableView::TableStyle tableStyle() const { return tableStyle_; }
    void setTableStyle(QXTableView::TableStyle style) { tableStyle_ = style; }
    QColor backgroundColor() const;
    QXTableheaderView* headerView() const;

    // The height of rows for a view: its rowHeight when it is one of the app's tables or outlines,
    // else `fallback`.
    static int rowHeightFor(const QWidget* view, int fallback);

    // The row views (the outline's delegate): when set, every row drawn asks it for its view, which draws
    // under and over the row's cells. A row view lives for one drawing of its row.
    std::function<std::unique_ptr<NSTableRowView>(QXOutlineView* outline, const QModelIndex& item)>
        rowViewForItem;

  protected:
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;

  private:
    double rowHeight_ = 24.0;
    QXTableView::TableStyle tableStyle_ = QXTableView::TableStyle::automatic;
};

/*
 * Sets up a tree view whose row height travels through a dynamic property: setRowHeight() stores
 * it, and the delegate reads it back through rowHeightFor() when the tree asks for a size hint.
 * Painting puts the tree's own row drawing between the two drawing calls of an optional row view.
 */
#include "QXOutlineView.h"

#include <QStyledItemDelegate>

namespace {
// The plain delegate of the outline, with the outline's row height.
class RowHeightDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // The width stays as the base computed it; the base height is used when the widget carries
        // no height property.
        size.setHeight(QXOutlineView::rowHeightFor(option.widget, size.height()));
        return size;
    }
};
} // namespace

QXOutlineView::QXOutlineView(QWidget* parent) : QTreeView(parent) {
    setHeader(new QXTableheaderView(Qt::Horizontal, this));
    setItemDelegate(new RowHeightDelegate(this));
    tableStyle_ = QXTableView::TableStyle::fullWidth;
    setRowHeight(24.0);
    // The tree may measure one row and reuse the result, which fits because the delegate takes the
    // height from the view and not from the item.
    setUniformRowHeights(true);
    header()->setStretchLastSection(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    setBackgroundRole(QPalette::Base);
}

void QXOutlineView::setRowHeight(double height) {
    rowHeight_ = height;
    setProperty("tarvexRowHeight", height);
    // The tree keeps the heights it measured, so a new layout is needed before it asks the
    // delegate again.
    scheduleDelayedItemsLayout();
}

QColor QXOutlineView::backgroundColor() const {
    return palette().color(QPalette::Base);
}

QXTableheaderView* QXOutlineView::headerView() const {
    return qobject_cast<QXTableheaderView*>(header());
}

int QXOutlineView::rowHeightFor(const QWidget* view, int fallback) {
    if (!view)
        return fallback;
    const QVariant height = view->property("tarvexRowHeight");
    // A fraction is cut off: 24.5 gives 24.
    return height.isValid() ? static_cast<int>(height.toDouble()) : fallback;
}

void QXOutlineView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    // One object serves both calls and is destroyed on return. Without a closure, or when it
    // returns null, the row is drawn as a standard tree row.
    std::unique_ptr<NSTableRowView> rowView =
        rowViewForItem ? rowViewForItem(const_cast<QXOutlineView*>(this), index) : nullptr;
    if (rowView)
        rowView->drawBackgroundInRect(painter, option.rect);
    QTreeView::drawRow(painter, option, index);
    if (rowView)
        rowView->drawRect(painter, option.rect);
}

/*
 * Configures the table and keeps its row height in two places: the vertical header, which sizes
 * the rows even while hidden, and a dynamic property that QXOutlineView::rowHeightFor() reads from
 * a plain widget pointer. setRowHeight() writes both, so changing the header directly would leave
 * the property behind.
 */
#include "QXTableView.h"

#include <QHeaderView>

QXTableView::QXTableView(QWidget* parent) : QTableView(parent) {
    setHorizontalHeader(new QXTableheaderView(Qt::Horizontal, this));
    tableStyle_ = TableStyle::fullWidth;
    setRowHeight(24.0);
    verticalHeader()->hide();
    setShowGrid(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setWordWrap(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    // The background is the palette's base colour: the system's control background.
    setBackgroundRole(QPalette::Base);
}

double QXTableView::rowHeight() const {
    return verticalHeader()->defaultSectionSize();
}

void QXTableView::setRowHeight(double height) {
    verticalHeader()->setMinimumSectionSize(1);
    // The header takes whole numbers: after 24.5, rowHeight() returns 24 while the property holds
    // 24.5.
    verticalHeader()->setDefaultSectionSize(static_cast<int>(height));
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setProperty("tarvexRowHeight", height);
}

QColor QXTableView::backgroundColor() const {
    return palette().color(QPalette::Base);
}

QXTableheaderView* QXTableView::headerView() const {
    // Gives null if the header has been replaced by one of another class.
    return qobject_cast<QXTableheaderView*>(horizontalHeader());
}

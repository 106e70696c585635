#include "QXTableheaderView.h"

#include <QPainter>
#include <QStyleOptionHeader>

QXTableheaderView::QXTableheaderView(Qt::Orientation orientation, QWidget* parent)
    : QHeaderView(orientation, parent) {
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setHighlightSections(false);
}

void QXTableheaderView::setHeaderCell(int logicalIndex, std::shared_ptr<NSTableHeaderCell> cell) {
    if (cell)
        cells_[logicalIndex] = std::move(cell);
    else
        cells_.erase(logicalIndex);
    viewport()->update();
}

std::shared_ptr<NSTableHeaderCell> QXTableheaderView::headerCell(int logicalIndex) const {
    auto found = cells_.find(logicalIndex);
    return found == cells_.end() ? nullptr : found->second;
}

void QXTableheaderView::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
    auto cell = headerCell(logicalIndex);
    if (!cell || !rect.isValid()) {
        QHeaderView::paintSection(painter, rect, logicalIndex);
        return;
    }
    QStyleOptionHeader option;
    initStyleOption(&option);
    option.rect = rect;
    option.section = logicalIndex;
    option.text.clear();
    option.sortIndicator = QStyleOptionHeader::None;
    painter->save();
    style()->drawControl(QStyle::CE_HeaderSection, &option, painter, this);

    QString title = cell->stringValue();
    if (title.isEmpty() && model())
        title = model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString();
    if (paintsTitle(logicalIndex)) {
        const QRect titleRect = cell->drawingRectForBounds(rect);
        painter->setPen(palette().color(QPalette::ButtonText));
        painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                          fontMetrics().elidedText(title, Qt::ElideRight, titleRect.width()));
    }

    if (isSortIndicatorShown() && sortIndicatorSection() == logicalIndex) {
        QStyleOptionHeader arrow = option;
        arrow.rect = cell->sortIndicatorRectForBounds(rect);
        arrow.sortIndicator = sortIndicatorOrder() == Qt::AscendingOrder ? QStyleOptionHeader::SortDown
                                                                         : QStyleOptionHeader::SortUp;
        style()->drawPrimitive(QStyle::PE_IndicatorHeaderArrow, &arrow, painter, this);
    }
    painter->restore();
}

void QXTableheaderView::initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const {
    QHeaderView::initStyleOptionForIndex(option, logicalIndex);
    if (!paintsTitle(logicalIndex))
        option->text.clear();
}

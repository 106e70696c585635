/*
 * Paints header sections in two ways. A section with a cell gets the style's background, then a
 * title and arrow placed by the cell; a section without one is painted by QHeaderView, with the
 * arrow added afterwards. Either way the style's own arrow is suppressed and drawSortIndicator()
 * draws it. The cells are keyed by logical index, so a cell stays with its column when sections
 * are moved.
 */
#include "QXTableheaderView.h"

#include <QPainter>
#include <QPolygonF>
#include <QStyleOptionHeader>

#include <algorithm>
#include <cmath>

QXTableheaderView::QXTableheaderView(Qt::Orientation orientation, QWidget* parent)
    : QHeaderView(orientation, parent) {
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setHighlightSections(false);
}

void QXTableheaderView::setHeaderCell(int logicalIndex, std::shared_ptr<NSTableHeaderCell> cell) {
    // A null cell removes the entry, which returns the section to the base painting.
    if (cell)
        cells_[logicalIndex] = std::move(cell);
    else
        cells_.erase(logicalIndex);
    // QHeaderView knows nothing of the cells, so the repaint has to be requested here.
    viewport()->update();
}

std::shared_ptr<NSTableHeaderCell> QXTableheaderView::headerCell(int logicalIndex) const {
    auto found = cells_.find(logicalIndex);
    return found == cells_.end() ? nullptr : found->second;
}

void QXTableheaderView::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
    auto cell = headerCell(logicalIndex);
    if (!cell || !rect.isValid()) {
        // The style's section without its arrow (initStyleOptionForIndex), and ours where the style puts it.
        // The base leaves the painter clipped to nothing: its state is kept around it.
        painter->save();
        QHeaderView::paintSection(painter, rect, logicalIndex);
        painter->restore();
        if (rect.isValid() && isSortIndicatorShown() && sortIndicatorSection() == logicalIndex) {
            QStyleOptionHeader option;
            initStyleOption(&option);
            option.rect = rect;
            drawSortIndicator(painter, style()->subElementRect(QStyle::SE_HeaderArrow, &option, this),
                              sortIndicatorOrder(), palette().color(QPalette::ButtonText));
        }
        return;
    }
    QStyleOptionHeader option;
    initStyleOption(&option);
    option.rect = rect;
    option.section = logicalIndex;
    // The title and arrow are drawn below in the cell's rectangles, so the style is given neither.
    option.text.clear();
    option.sortIndicator = QStyleOptionHeader::None;
    painter->save();
    style()->drawControl(QStyle::CE_HeaderSection, &option, painter, this);

    QString title = cell->stringValue();
    // A cell without a title of its own shows the model's header text.
    if (title.isEmpty() && model())
        title = model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString();
    if (paintsTitle(logicalIndex)) {
        // The cell's virtual method decides the room for the title: a plain cell in a section 100
        // wide leaves 94, and longer text ends in an ellipsis.
        const QRect titleRect = cell->drawingRectForBounds(rect);
        painter->setPen(palette().color(QPalette::ButtonText));
        painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                          fontMetrics().elidedText(title, Qt::ElideRight, titleRect.width()));
    }

    // This follows the title, so the arrow lies on top of a title long enough to reach it.
    if (isSortIndicatorShown() && sortIndicatorSection() == logicalIndex)
        drawSortIndicator(painter, cell->sortIndicatorRectForBounds(rect), sortIndicatorOrder(),
                          palette().color(QPalette::ButtonText));
    painter->restore();
}

void QXTableheaderView::drawSortIndicator(QPainter* painter, const QRect& rect, Qt::SortOrder order,
                                          const QColor& color) {
    // The arrow is at most 9 wide and about half as high, rounded up: 9 gives a height of 5, and 6
    // gives 3.
    const qreal width = std::min<qreal>(rect.width(), 9), height = std::ceil(width / 2);
    // Converting to QRectF first keeps the half point: a rectangle at x 86, 9 wide, centres on
    // 90.5, so the arrow runs from 86 to 95.
    const QPointF centre = QRectF(rect).center();
    const qreal left = centre.x() - width / 2, right = centre.x() + width / 2;
    const qreal top = centre.y() - height / 2, bottom = centre.y() + height / 2;
    QPolygonF arrow;
    // y grows downwards, so ascending order has its base at the bottom and points up.
    if (order == Qt::AscendingOrder)
        arrow << QPointF(left, bottom) << QPointF(right, bottom) << QPointF(centre.x(), top);
    else
        arrow << QPointF(left, top) << QPointF(right, top) << QPointF(centre.x(), bottom);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(color);
    painter->drawPolygon(arrow);
    painter->restore();
}

void QXTableheaderView::initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const {
    // The base fills in the text and the arrow, so both changes below have to come after it.
    QHeaderView::initStyleOptionForIndex(option, logicalIndex);
    option->sortIndicator = QStyleOptionHeader::None; // drawn by paintSection
    if (!paintsTitle(logicalIndex))
        option->text.clear();
}

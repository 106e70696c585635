/*
 * Measures and paints one cell's text. Both wrappedHeight and draw break lines through
 * layoutLines, so a row measured with the same font and width has room for what is painted later.
 * Cells limited to one line skip the layout and are cut with an ellipsis.
 */
#include "PropertyCell.h"

#include "FixedPitchFont.h"

#include <QColor>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace {

QTextOption wrapping() {
    QTextOption option;
    // Breaks inside a word when it is wider than the line, as long runs without spaces need.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// Lays the text out in lines of the width; returns the height.
double layoutLines(QTextLayout& layout, double width) {
    layout.setTextOption(wrapping());
    layout.beginLayout();
    double y = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A narrow column can give a zero or negative width; at least 1 keeps the line width
        // positive.
        line.setLineWidth(std::max(1.0, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    return y;
}

} // namespace

PropertyCell::PropertyCell(QString identifier) : identifier(std::move(identifier)) {}

void PropertyCell::setInsets(double inset) {
    leftInset = inset;
    rightInset = inset;
}

double PropertyCell::wrappedHeight(const QString& text, const QFont& font, double width) {
    // An empty text still takes up one line.
    if (text.isEmpty())
        return QFontMetricsF(font).height();
    QTextLayout layout(text, font);
    return layoutLines(layout, width);
}

void PropertyCell::draw(QPainter* painter, const QRectF& cellRect, const QFont& outlineFont,
                        const QColor& color) const {
    const QFont f = font(outlineFont);
    const QRectF area = cellRect.adjusted(leftInset, 0, -rightInset, 0);
    if (area.width() <= 0)
        return;
    painter->save();
    painter->setPen(color);
    painter->setFont(f);
    // Text taller than the cell is cut off here instead of running into the next row.
    painter->setClipRect(cellRect);
    if (maximumNumberOfLines == 1) {
        const QString shown = QFontMetricsF(f).elidedText(text, Qt::ElideRight, area.width());
        painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    } else {
        QTextLayout layout(text, f);
        // For a cell from y = 100 to 124 and a text 40 high, centring gives 112 - 20 = 92, so the
        // text starts at 100 and its first line stays visible.
        const double height = layoutLines(layout, area.width());
        // Centred, but never above the cell's top.
        const double top = std::max(area.top(), area.center().y() - height / 2);
        layout.draw(painter, QPointF(area.left(), top));
    }
    painter->restore();
}

PropertyDataCell::PropertyDataCell(QString identifier) : PropertyCell(std::move(identifier)) {
    leftInset = 0;
    rightInset = 10;
}

QFont PropertyDataCell::font(const QFont&) const {
    return menloFont(12);
}

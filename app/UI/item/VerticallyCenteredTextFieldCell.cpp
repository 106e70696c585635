/*
 * Places one line of text in a taller field: the bounds lose their border, the font gives the
 * height needed, and centred() shares the spare height equally above and below.
 */
#include "VerticallyCenteredTextFieldCell.h"

#include <QFontMetricsF>

namespace {
constexpr double kBorder = 2.0;
} // namespace

VerticallyCenteredTextFieldCell::VerticallyCenteredTextFieldCell(QString text, QFont font)
    : text_(std::move(text)), font_(std::move(font)) {}

QRectF VerticallyCenteredTextFieldCell::inheritedDrawingRectForBounds(const QRectF& bounds) const {
    return bounds.adjusted(kBorder, kBorder, -kBorder, -kBorder);
}

QSizeF VerticallyCenteredTextFieldCell::cellSizeForBounds(const QRectF& bounds) const {
    const QFontMetricsF metrics(font_);
    return QSizeF(std::min(bounds.width(), metrics.horizontalAdvance(text_) + 2 * kBorder), metrics.height());
}

QRectF VerticallyCenteredTextFieldCell::drawingRectForBounds(const QRectF& bounds) const {
    return centred(inheritedDrawingRectForBounds(bounds), cellSizeForBounds(bounds));
}

QRectF VerticallyCenteredTextFieldCell::centred(const QRectF& inherited, const QSizeF& needed) {
    QRectF rect = inherited;
    const double spare = rect.height() - needed.height();
    // An inherited top of 2 and height of 26 with 16 needed leave 10 spare, so the top becomes 7.
    // Text higher than the rectangle leaves it unchanged.
    if (spare > 0) {
        rect.moveTop(rect.top() + spare * 0.5);
        rect.setHeight(needed.height());
    }
    return rect;
}

/*
 * Works out where a combo box's text goes: the bounds lose border and arrow, the text is measured,
 * and the text-field cell's centred() combines both.
 */
#include "VerticallyCenteredComboBoxCell.h"

#include "VerticallyCenteredTextFieldCell.h"

#include <QFontMetricsF>

namespace {
constexpr double kBorder = 2.0;
constexpr double kArrowWidth = 20.0;
} // namespace

VerticallyCenteredComboBoxCell::VerticallyCenteredComboBoxCell(QString text, QFont font)
    : text_(std::move(text)), font_(std::move(font)) {}

QRectF VerticallyCenteredComboBoxCell::inheritedDrawingRectForBounds(const QRectF& bounds) const {
    // Bounds of 100 by 30 at the origin give a rectangle at (2, 2) of 76 by 26.
    return bounds.adjusted(kBorder, kBorder, -kBorder - kArrowWidth, -kBorder);
}

QSizeF VerticallyCenteredComboBoxCell::cellSizeForBounds(const QRectF& bounds) const {
    const QFontMetricsF metrics(font_);
    // Capped at the bounds' width; centring uses the height alone.
    return QSizeF(std::min(bounds.width(), metrics.horizontalAdvance(text_) + 2 * kBorder + kArrowWidth),
                  metrics.height());
}

QRectF VerticallyCenteredComboBoxCell::drawingRectForBounds(const QRectF& bounds) const {
    return VerticallyCenteredTextFieldCell::centred(inheritedDrawingRectForBounds(bounds),
                                                    cellSizeForBounds(bounds));
}

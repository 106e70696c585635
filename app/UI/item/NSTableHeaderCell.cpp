/*
 * Works out where a header cell's title and sort indicator go, from the section's rectangle alone.
 */
#include "NSTableHeaderCell.h"

namespace {
constexpr int kTitleInset = 3;
constexpr int kIndicatorSize = 9;
constexpr int kIndicatorRightInset = 5;
} // namespace

QRect NSTableHeaderCell::titleRectForBounds(const QRect& bounds) const {
    return bounds.adjusted(kTitleInset, 0, -kTitleInset, 0);
}

QRect NSTableHeaderCell::sortIndicatorRectForBounds(const QRect& bounds) const {
    // With x 0 and width 100 the indicator starts at 100 - 5 - 9 = 86.
    return QRect(bounds.x() + bounds.width() - kIndicatorRightInset - kIndicatorSize, bounds.y(),
                 kIndicatorSize, bounds.height());
}

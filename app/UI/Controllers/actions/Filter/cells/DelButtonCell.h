#pragma once

#include "NSButtonCell.h"

// The button cell of the accented delete button: while the button is held, its title is drawn in the accent
// colour blended with a base colour (transparent white, or half-transparent mid-grey in the dark appearance);
// otherwise as given.
class DelButtonCell : public NSButtonCell {
  public:
    QRect drawTitle(const ButtonTitle& title, const QRect& frame, QPainter* painter, QWidget* view) override;

    // The system's control accent colour (the palette's highlight colour).
    static QColor accentColor(const QWidget* view);
    // The title colour while held: the blend of the accent colour and the base colour; nothing when the blend
    // cannot be made.
    static std::optional<QColor> pressedColor(const QColor& accent, bool dark);
};

#pragma once

#include <QColor>

class QLineEdit;
class QPalette;

// Colours chosen so that what they draw stays readable on what lies under it, in the light and the dark
// appearance alike (contrast as the ratio of relative luminances, 1 to 21).
class ReadableColor {
  public:
    // The contrast of `color` laid over the opaque colour `under` with it (its alpha taken into account).
    static double contrast(const QColor& color, const QColor& under);
    // `preferred` when it reaches `minimum` contrast on `background`, else black or white, whichever
    // stands out more.
    static QColor on(const QColor& background, const QColor& preferred, double minimum = 4.5);
    // The placeholder colour for a field drawn in `palette`: the palette's own placeholder colour while it
    // stands out from the field's surface, else the text colour at half opacity (a palette whose text
    // colour was changed for the dark appearance may keep the light appearance's placeholder colour).
    static QColor placeholder(const QPalette& palette);
    // Keeps the placeholder of `field` readable from now on: again after every change of its palette.
    static void keepPlaceholderReadable(QLineEdit* field);
};

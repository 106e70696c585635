/*
 * Builds the font by family name; the hint and pitch flag steer Qt's substitute.
 */
#include "FixedPitchFont.h"

QFont menloFont(int pixelSize) {
    QFont font(QStringLiteral("menlo"));
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(pixelSize);
    return font;
}

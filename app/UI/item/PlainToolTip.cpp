/*
 * Wraps escaped text in a preformatted paragraph, so markup characters show literally.
 */
#include "PlainToolTip.h"

QString plainToolTip(const QString& text) {
    if (text.isEmpty())
        return {};
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

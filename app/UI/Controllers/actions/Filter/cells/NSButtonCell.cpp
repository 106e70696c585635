/*
 * Draws a button title centred on one line, in its own colour or the palette's.
 */
#include "NSButtonCell.h"

#include <QPainter>
#include <QWidget>

QRect NSButtonCell::drawTitle(const ButtonTitle& title, const QRect& frame, QPainter* painter, QWidget* view) {
    if (!painter)
        return {};
    const QColor colour = title.foreground.value_or(view ? view->palette().color(QPalette::ButtonText) : Qt::black);
    QRect used;
    // Font and pen are changed below; save and restore keep that from the caller's later drawing.
    painter->save();
    if (view)
        painter->setFont(view->font());
    painter->setPen(colour);
    painter->drawText(frame, Qt::AlignCenter | Qt::TextSingleLine, title.string, &used);
    painter->restore();
    return used;
}

/*
 * Swaps the title's colour for a blended one while the cell is highlighted, then leaves the
 * drawing to NSButtonCell.
 */
#include "DelButtonCell.h"

#include "DarkAppearance.h"
#include "NSColor.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

#include <cstdio>

QColor DelButtonCell::accentColor(const QWidget* view) {
    // Without a view the application's palette is used. The Active group keeps the colour the same
    // in an inactive window.
    return (view ? view->palette() : QApplication::palette()).color(QPalette::Active, QPalette::Highlight);
}

std::optional<QColor> DelButtonCell::pressedColor(const QColor& accent, bool dark) {
    const QColor base = dark ? QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.5f) : QColor::fromRgbF(1, 1, 1, 0);
    return NSColor::blend(accent, base);
}

QRect DelButtonCell::drawTitle(const ButtonTitle& title, const QRect& frame, QPainter* painter, QWidget* view) {
    if (!isHighlighted())
        return NSButtonCell::drawTitle(title, frame, painter, view);
    // Works on a copy so that the caller's title keeps its own colour for the unpressed look.
    ButtonTitle copy = title;
    if (auto pressed = pressedColor(accentColor(view), isDarkAppearance())) {
        copy.foreground = *pressed;
    } else {
        // The title is still drawn, in the colour it was given.
        std::printf("Failed\n");
        std::fflush(stdout);
    }
    return NSButtonCell::drawTitle(copy, frame, painter, view);
}

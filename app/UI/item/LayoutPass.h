#pragma once

#include <QEvent>

// True for the events after which a view lays itself out again: a resize, being
// shown, a layout request, or a change of palette or style (the appearance).
inline bool isLayoutPass(const QEvent* event) {
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::LayoutRequest:
    case QEvent::PaletteChange:
    case QEvent::ApplicationPaletteChange:
    case QEvent::StyleChange:
        return true;
    default:
        return false;
    }
}

/*
 * Translates window, pointer and mouse events into `status` and `active`, and tells the owner
 * through notify(). Pointer changes go through setStatus(), which notifies even when the value is
 * the same, while window activation sets `active` and notifies directly. Layout events only
 * refresh areaRect.
 */
#include "StatusButton.h"

#include "DynamicColor.h"
#include "ViewAppearance.h"

#include <QEnterEvent>
#include <QEvent>
#include <QMouseEvent>

#include <cstdio>

StatusButton::StatusButton(QWidget* parent) : QPushButton(parent) {}

bool StatusButton::event(QEvent* event) {
    // The base class runs first; it dispatches the enter, leave and mouse handlers below, so their
    // status changes come before the switch.
    const bool handled = QPushButton::event(event);
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::LayoutRequest:
        layout();
        break;
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
        // The button's own window became or stopped being the active window.
        active = event->type() == QEvent::WindowActivate;
        notify();
        break;
    default:
        break;
    }
    return handled;
}

void StatusButton::layout() {
    if (rect() == areaRect)
        return;
    areaRect = rect();
}

void StatusButton::notify() {
    // An empty std::function would throw when called, so a button without an owner closure stays
    // silent.
    if (onStatusChanged)
        onStatusChanged(this);
}

void StatusButton::setStatus(MouseStatus newStatus) {
    status = newStatus;
    notify();
}

void StatusButton::enterEvent(QEnterEvent* event) {
    setStatus(msIn);
    QPushButton::enterEvent(event);
}

void StatusButton::leaveEvent(QEvent* event) {
    setStatus(msOut);
    QPushButton::leaveEvent(event);
}

void StatusButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        setStatus(msDown);
    QPushButton::mousePressEvent(event);
}

void StatusButton::mouseReleaseEvent(QMouseEvent* event) {
    // Press inside and release outside gives msOut. A left release inside on a button that is no
    // longer down gives msIn.
    const bool inside = rect().contains(event->position().toPoint());
    // A click that ends inside belongs to the button's own tracking and leaves the status as it is.
    if (event->button() == Qt::LeftButton && !(inside && isDown()))
        setStatus(inside ? msIn : msOut);
    // Must come after the test above, because the base handler clears isDown() and may emit
    // clicked().
    QPushButton::mouseReleaseEvent(event);
}

void StatusButton::mouseMoveEvent(QMouseEvent* event) {
    std::printf("QMouseEvent(MouseMove, position=(%g, %g), buttons=%d)\n", event->position().x(),
                event->position().y(), static_cast<int>(event->buttons()));
    std::fflush(stdout);
}

// Static, so it can be assigned to onStatusChanged as it is. It reads the status and does not set
// it.
bool StatusButton::applyHoverBackground(StatusButton* button) {
    switch (button->status) {
    case msIn:
        ViewAppearance::set_backgroundColor(button, DynamicColor::named(QStringLiteral("mouseIn")));
        break;
    case msDown:
        ViewAppearance::set_backgroundColor(button, DynamicColor::named(QStringLiteral("mouseDown")));
        break;
    case msOut:
        ViewAppearance::set_backgroundColor(button, QColor(Qt::transparent));
        break;
    }
    button->update();
    return true;
}

/*
 * Keeps the on/off state in _state and shows it by sliding the thumb and recolouring the track.
 * Clicks, drags and the gesture handlers meet in setState(), which starts an animation group for
 * an animated change; sendAction() is a separate step, so setState() alone sends no action. While
 * the group runs, refreshTrack() and layout() leave the track colour and the thumb's position to
 * it. At other times trackColor() picks the colour from window activity, state, row selection and
 * the pressed flag.
 */
#include "KEPSwitch.h"

#include "DarkAppearance.h"
#include "KEPSwitchBGView.h"
#include "KEPSwitchThumbView.h"
#include "NSColor.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QMouseEvent>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QWindow>

#include <algorithm>

namespace {
// The system's accent colour.
QColor accentColor() {
    return QApplication::palette().color(QPalette::Active, QPalette::Highlight);
}

// The on colour of a track in a selected row.
QColor selectedRowOnColor() {
    return NSColor::overlaid(accentColor(), QColor::fromRgbF(0, 0, 0, 0.35f)).value_or(accentColor());
}

constexpr qreal kSelectedRowBorderWidth = 1.5;

QColor greyColor() {
    const qreal level = isDarkAppearance() ? 70 / 255.0 : 212 / 255.0;
    return QColor::fromRgbF(level, level, level, 1.0);
}
} // namespace

KEPSwitch::KEPSwitch(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::NoFocus);
    // Any window becoming or stopping being active refreshes the track.
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this] { refreshTrack(); });
    bg = new KEPSwitchBGView(this);
    thumb = new KEPSwitchThumbView(this);
    // Both children let mouse events through, so presses and drags reach the switch itself.
    bg->setAttribute(Qt::WA_TransparentForMouseEvents);
    thumb->setAttribute(Qt::WA_TransparentForMouseEvents);
    thumb->raise();
    bg->setBackgroundColor(greyColor());
}

bool KEPSwitch::isAnimating() const {
    return animation_ && animation_->state() == QAbstractAnimation::Running;
}

void KEPSwitch::refreshTrack() {
    const bool selectedRow = isInSelectedRow();
    // An invalid colour with width 0 removes the edge once the row is no longer selected.
    bg->setBorder(selectedRow ? QColor(Qt::white) : QColor(), selectedRow ? kSelectedRowBorderWidth : 0);
    // Setting the colour during a change would fight the running colour animation.
    if (!isAnimating())
        bg->setBackgroundColor(trackColor());
}

bool KEPSwitch::isInSelectedRow() const {
    // Climbs to the nearest item view and looks up the row under the switch's centre, so the
    // switch needs no index of its own.
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        auto* view = qobject_cast<QAbstractItemView*>(up);
        if (!view)
            continue;
        QWidget* viewport = view->viewport();
        if (!viewport->isAncestorOf(this) || !view->selectionModel())
            return false;
        const QModelIndex index = view->indexAt(mapTo(viewport, rect().center()));
        return index.isValid() && view->selectionModel()->isSelected(index);
    }
    return false;
}

void KEPSwitch::sendAction() {
    // The argument is always false, so a listener has to read _state for the new value.
    emit clicked(false);
}

QRect KEPSwitch::stripFrame(int state) const {
    const int bigger = std::max(width(), height());
    const int smaller = std::min(width(), height());
    // A 40 by 20 switch gets a strip 60 wide, at x 0 for on and x -20 for off. The knob in the
    // strip's middle then sits at 30 or 10, against the right or left end.
    const int stripWidth = 2 * bigger - smaller;
    return state == stateOn ? QRect(0, 0, stripWidth, smaller)
                            : QRect(smaller - bigger, 0, stripWidth, smaller);
}

void KEPSwitch::setState(int state, bool animated) {
    if (state == _state)
        return;
    _state = state;
    const QRect frame = stripFrame(state);
    const QColor on = isInSelectedRow() ? selectedRowOnColor() : accentColor();
    const QColor colour = state == stateOn ? on : greyColor();
    // Stopping leaves the thumb and colour where they are, so a reversal in mid-slide continues
    // from there instead of jumping. The stopped group deletes itself.
    if (animation_)
        animation_->stop();
    if (!animated) {
        thumb->setGeometry(frame);
        bg->setBackgroundColor(colour);
        return;
    }
    auto* group = new QParallelAnimationGroup(this);
    auto* move = new QPropertyAnimation(thumb, "geometry", group);
    move->setDuration(200);
    move->setStartValue(thumb->geometry());
    move->setEndValue(frame);
    auto* recolour = new QPropertyAnimation(bg, "backgroundColor", group);
    recolour->setDuration(200);
    recolour->setStartValue(bg->backgroundColor());
    recolour->setEndValue(colour);
    group->addAnimation(move);
    group->addAnimation(recolour);
    animation_ = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void KEPSwitch::clickedWithClick() {
    // The state changes before the action goes out, so listeners already see the new one.
    setState(_state == stateOn ? stateOff : stateOn, true);
    sendAction();
}

void KEPSwitch::pannedWithPan(int gestureState, const QPointF& translation) {
    // The sideways distance decides, not the pointer's position: at width 40 a translation of 25
    // means on, and 20 or less means off.
    if (gestureState == 2)
        setState(translation.x() > width() / 2.0 ? stateOn : stateOff, true);
    else if (gestureState == 1)
        update();
}

bool KEPSwitch::event(QEvent* event) {
    const bool handled = QAbstractButton::event(event);
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::LayoutRequest:
        layout();
        break;
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
        refreshTrack();
        break;
    default:
        break;
    }
    return handled;
}

void KEPSwitch::layout() {
    // A layout pass during a slide must not snap the thumb to its end position.
    if (!isAnimating())
        thumb->setGeometry(stripFrame(_state));
    thumb->update();
    bg->setGeometry(rect());
}

QColor KEPSwitch::trackColor() const {
    // In an inactive window the track is grey even when the switch is on.
    const bool key = window() && window()->isActiveWindow();
    if (key && _state == stateOn) {
        const QColor on = isInSelectedRow() ? selectedRowOnColor() : accentColor();
        if (isHighlighted()) {
            return NSColor::overlaid(on, QColor::fromRgbF(0, 0, 0, 0.1f)).value_or(on);
        }
        return on;
    }
    return greyColor();
}

void KEPSwitch::paintEvent(QPaintEvent*) {
    // Row selection sends no signal here, so it is checked again at each paint. The track's
    // setters ignore unchanged values, which keeps this from requesting repaints without end.
    refreshTrack();
}

void KEPSwitch::mousePressEvent(QMouseEvent* event) {
    // The switch answers the primary button only.
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    setHighlighted(true);
    downPoint = event->position();
}

void KEPSwitch::mouseMoveEvent(QMouseEvent* event) {
    if (!isHighlighted() || !downPoint || !(event->buttons() & Qt::LeftButton))
        return;
    // The side under the pointer decides: at width 40, x 20 is on and x 19 is off.
    const int target = event->position().x() >= width() / 2.0 ? stateOn : stateOff;
    if (target != _state) {
        dragChanged = true;
        setState(target, true);
    }
}

void KEPSwitch::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    setHighlighted(false);
    // The drag has already set the state, so the release sends one action, wherever it lands, and
    // does not toggle again.
    if (dragChanged) {
        dragChanged = false;
        sendAction();
        return;
    }
    const QPointF point = event->position();
    // A press released outside the switch changes nothing and sends nothing.
    if (point.x() >= 0 && point.x() < width() && point.y() >= 0 && point.y() < height()) {
        setState(_state == stateOn ? stateOff : stateOn, true);
        sendAction();
    }
}

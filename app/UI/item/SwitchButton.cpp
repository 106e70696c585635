/*
 * Draws a toggle from three layers and animates its knob between two places. A toggle posts a
 * layout request; layout() then refreshes sizes and colours, compares indecatorSate with the
 * checked state and lets placeKnob() start the move. The child widgets bg and icon supply only
 * geometry, while paintEvent() of the button draws every layer from the Layer records.
 */
#include "SwitchButton.h"

#include "DarkAppearance.h"
#include "LayoutPass.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QVariantAnimation>

#include <algorithm>
#include <cstdio>

namespace {
QColor white(qreal level, qreal alpha = 1.0) {
    return QColor::fromRgbF(level, level, level, alpha);
}

// The system's accent colour.
QColor accentColor() {
    return QApplication::palette().color(QPalette::Active, QPalette::Highlight);
}

// A layer's fill, then (when `border`) its border, which lies above the layer's sublayers.
void paintLayer(QPainter& painter, const QRectF& frame, const SwitchButton::Layer& layer, bool fill,
                bool border) {
    // The opacity covers fill and border alike, and is put back to 1 at the end so that it does
    // not leak into the next layer.
    painter.setOpacity(layer.alpha);
    if (fill) {
        QPainterPath path;
        path.addRoundedRect(frame, layer.cornerRadius, layer.cornerRadius);
        painter.fillPath(path, layer.backgroundColor);
    }
    if (border && layer.borderWidth > 0 && layer.borderColor.isValid()) {
        // A pen is centred on its path, so the path moves in by half the width: a border of 1 is
        // inset by 0.5 and stays within the frame. The radius shrinks by the same amount to keep
        // the corners concentric.
        const qreal inset = layer.borderWidth / 2;
        const qreal radius = std::max<qreal>(0, layer.cornerRadius - inset);
        QPen pen(layer.borderColor, layer.borderWidth);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(frame.adjusted(inset, inset, -inset, -inset), radius, radius);
    }
    painter.setOpacity(1);
}
} // namespace

SwitchButton::SwitchButton(QWidget* parent) : QAbstractButton(parent) {
    setText(QString());
    setCheckable(true);
    layer.borderWidth = 1;
    bg = new QWidget(this);
    // Mouse events pass through both children to the button, which would otherwise miss clicks on
    // them.
    bg->setAttribute(Qt::WA_TransparentForMouseEvents);
    bgLayer.alpha = 0;
    icon = new QWidget(this);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    iconLayer.borderWidth = 1;
    icon->raise();
    // Posted rather than called, so the layout runs from the event loop after the toggling call
    // has returned.
    connect(this, &QAbstractButton::toggled, this,
            [this] { QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest)); });
}

bool SwitchButton::event(QEvent* event) {
    const bool handled = QAbstractButton::event(event);
    // Its colours also follow its enabled state and its window's activity.
    const QEvent::Type type = event->type();
    if (isLayoutPass(event) || type == QEvent::EnabledChange || type == QEvent::WindowActivate ||
        type == QEvent::WindowDeactivate)
        layout();
    return handled;
}

bool SwitchButton::isAnimating() const {
    return animation_ && animation_->state() == QAbstractAnimation::Running;
}

void SwitchButton::layout() {
    std::printf("%d\n", state());
    std::fflush(stdout);

    const qreal m = std::min(width(), height());
    // A 40x20 button gets minWidth 20 and corner radius 10, which makes its short ends half
    // circles.
    if (m != minWidth) {
        minWidth = m;
        if (layer.cornerRadius != m * 0.5) {
            layer.cornerRadius = m * 0.5;
            QWidget::update();
        }
    }
    if (bg->geometry() != rect())
        bg->setGeometry(rect());

    layer.backgroundColor = isDarkAppearance() ? white(70 / 255.0) : white(212 / 255.0);
    bgLayer.backgroundColor = accentColor();
    if (!isDarkAppearance()) {
        layer.borderColor = white(0, 0.08);
        iconLayer.borderColor = white(0, 0.08);
        iconLayer.backgroundColor = isEnabled() ? white(1) : white(0.937);
    } else {
        layer.borderColor = white(1, 0.1);
        iconLayer.borderColor = white(1, 0.1);
        iconLayer.backgroundColor = isEnabled() ? white(1, 0.8) : white(0.552);
    }

    // Uses the old indecatorSate, so after a resize the knob is at its proper starting place
    // before a move begins. During an animation the knob is left to it.
    if (!isAnimating())
        placeKnob(false);
    if (indecatorSate != state()) {
        // Must be set before placeKnob(), since knobFrame() and bgTargetAlpha() read it for the
        // destination.
        indecatorSate = state();
        placeKnob(true);
    }
    QWidget::update();
}

QRect SwitchButton::knobFrame() const {
    // The knob keeps a margin of 1 on each side. At 40x20 its diameter is 18: off gives (1,1), on
    // gives x = 40 - 18 - 1 = 21 and y = 1.
    const qreal d = minWidth - 2;
    if (indecatorSate == 1)
        return QRectF(width() - d - 1, height() - d - 1, d, d).toRect();
    const qreal origin = (minWidth - d) * 0.5;
    return QRectF(origin, origin, d, d).toRect();
}

qreal SwitchButton::bgTargetAlpha() const {
    // The accent fill needs all three: active window, state on and button enabled. Otherwise it
    // fades to clear.
    const bool key = window() && window()->isActiveWindow();
    return key && indecatorSate == 1 && isEnabled() ? 1.0 : 0.0;
}

void SwitchButton::placeKnob(bool animated) {
    const QRect frame = knobFrame();
    const qreal alpha = bgTargetAlpha();
    const qreal radius = (minWidth - 2) * 0.5;
    if (iconLayer.cornerRadius != radius)
        iconLayer.cornerRadius = radius;
    bgLayer.cornerRadius = layer.cornerRadius;
    if (!animated) {
        icon->setGeometry(frame);
        bgLayer.alpha = alpha;
        return;
    }
    // A group stopped before its end does not emit finished(), so its settling step is skipped.
    // The new move starts from wherever the knob stands.
    if (animation_)
        animation_->stop();
    auto* group = new QParallelAnimationGroup(this);
    auto* move = new QPropertyAnimation(icon, "geometry", group);
    move->setDuration(500);
    move->setStartValue(icon->geometry());
    move->setEndValue(frame);
    auto* fade = new QVariantAnimation(group);
    fade->setDuration(500);
    fade->setStartValue(bgLayer.alpha);
    fade->setEndValue(alpha);
    // The layer's alpha is a plain member, not a Qt property, so it is written from the
    // animation's value signal.
    connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        bgLayer.alpha = value.toReal();
        QWidget::update();
    });
    connect(move, &QVariantAnimation::valueChanged, this, [this] { QWidget::update(); });
    group->addAnimation(move);
    group->addAnimation(fade);
    // Conditions may have changed while the knob moved (key window, enabled state): settle on them.
    connect(group, &QAbstractAnimation::finished, this, [this] { placeKnob(false), QWidget::update(); });
    // Stored before start() so that isAnimating() can see the group. The QPointer becomes null
    // once the stopped group deletes itself.
    animation_ = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void SwitchButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Back to front: track fill, accent fill, knob, and the track's border last so that it stays
    // above the others.
    paintLayer(painter, QRectF(rect()), layer, true, false);
    paintLayer(painter, QRectF(bg->geometry()), bgLayer, true, true);
    paintLayer(painter, QRectF(icon->geometry()), iconLayer, true, true);
    paintLayer(painter, QRectF(rect()), layer, false, true);
}

/*
 * Fades a controller's view in over another's, and out again, by animating a
 * QGraphicsOpacityEffect installed on the view. The effect carries the state between calls: a fade
 * starts from the opacity the effect has at that moment, so a dismissal picks up from the value
 * the presentation reached. Both animations delete themselves when they stop.
 */
#include "PresentAnimator.h"

#include "ViewController.h"

#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

namespace {
QGraphicsOpacityEffect* opacityOf(QWidget* view) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(view->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(view);
        effect->setOpacity(1.0);
        // The widget takes ownership of the effect and holds one at a time, so an effect of
        // another kind is deleted here.
        view->setGraphicsEffect(effect);
    }
    return effect;
}

QPropertyAnimation* fade(QGraphicsOpacityEffect* effect, double to) {
    auto* animation = new QPropertyAnimation(effect, "opacity", effect);
    animation->setDuration(500);
    animation->setStartValue(effect->opacity());
    animation->setEndValue(to);
    return animation;
}
} // namespace

double PresentAnimator::alphaValue(const QWidget* view) {
    const auto* effect = view ? qobject_cast<const QGraphicsOpacityEffect*>(view->graphicsEffect()) : nullptr;
    return effect ? effect->opacity() : 1.0;
}

void PresentAnimator::animatePresentationOfViewController(ViewController* presented,
                                                          ViewController* presenting) {
    if (!presented || !presenting)
        return;
    QWidget* view = presented->view();
    QWidget* over = presenting->view();
    QGraphicsOpacityEffect* effect = opacityOf(view);
    // This must come before fade(), which reads the current opacity as its start value, and before
    // show(), so that the view does not flash up opaque.
    effect->setOpacity(0.0);
    view->setParent(over);
    view->setGeometry(over->geometry().adjusted(40, 40, -40, -40));
    QPalette palette = view->palette();
    palette.setColor(QPalette::Window, QColor::fromRgbF(0.5, 0.5, 0.5, 1.0));
    view->setPalette(palette);
    view->setAutoFillBackground(true);
    // setParent() hides a widget, so the view has to be shown again after the move.
    view->show();
    view->raise();
    fade(effect, 0.8)->start(QAbstractAnimation::DeleteWhenStopped);
}

void PresentAnimator::animateDismissalOfViewController(ViewController* presented, ViewController*) {
    if (!presented)
        return;
    QWidget* view = presented->view();
    QPropertyAnimation* animation = fade(opacityOf(view), 0.0);
    QPointer<QWidget> guarded(view);
    QObject::connect(animation, &QAbstractAnimation::finished, view, [guarded] {
        if (!guarded)
            return;
        guarded->hide();
        // From here the presenting view no longer owns this one and will not delete it.
        guarded->setParent(nullptr);
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

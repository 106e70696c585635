#pragma once

#include <QObject>

#include <functional>

class QAbstractAnimation;

// Forwards the start and the end of an animation to closures. attach() makes it the delegate of an
// animation: the animation's start calls animationDidStart, its stop animationDidStop (finished when the
// animation ran to its end).
class BlockAnimationDelegate : public QObject {
    Q_OBJECT
  public:
    explicit BlockAnimationDelegate(QObject* parent = nullptr);
    ~BlockAnimationDelegate() override;

    std::function<void(QAbstractAnimation*)> didStart;
    std::function<void(QAbstractAnimation*, bool)> didStop;

    void animationDidStart(QAbstractAnimation* animation);
    void animationDidStop(QAbstractAnimation* animation, bool finished);

    void attach(QAbstractAnimation* animation);
};

/*
 * Translates an animation's state changes into start and stop calls on two closures, either of
 * which may be left empty.
 */
#include "BlockAnimationDelegate.h"

#include <QAbstractAnimation>

#include <cstdio>

BlockAnimationDelegate::BlockAnimationDelegate(QObject* parent) : QObject(parent) {}

BlockAnimationDelegate::~BlockAnimationDelegate() {
    std::printf("BlockAnimationDelegate deinit\n");
    std::fflush(stdout);
}

void BlockAnimationDelegate::animationDidStart(QAbstractAnimation* animation) {
    if (didStart)
        didStart(animation);
}

void BlockAnimationDelegate::animationDidStop(QAbstractAnimation* animation, bool finished) {
    if (didStop)
        didStop(animation, finished);
}

void BlockAnimationDelegate::attach(QAbstractAnimation* animation) {
    if (!animation)
        return;
    // With this object as the context, Qt drops the connection when the delegate is destroyed, so
    // the lambda cannot run on a dead one.
    connect(animation, &QAbstractAnimation::stateChanged, this,
            [this, animation](QAbstractAnimation::State now, QAbstractAnimation::State before) {
                // Resuming from Paused also enters Running, but it is not reported as a start.
                if (now == QAbstractAnimation::Running && before == QAbstractAnimation::Stopped)
                    animationDidStart(animation);
                else if (now == QAbstractAnimation::Stopped) {
                    // An endless animation has a total of -1 and so counts as unfinished; one of
                    // 200 ms stopped at 120 does too.
                    const int total = animation->totalDuration();
                    const bool finished = total >= 0 && animation->currentTime() >= total;
                    animationDidStop(animation, finished);
                }
            });
}

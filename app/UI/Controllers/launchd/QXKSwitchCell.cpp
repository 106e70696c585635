/*
 * Holds one switch at a fixed size and passes its clicks to a replaceable callback; the
 * constructor and every resize go through place(), which keeps the switch vertically centred.
 */
#include "QXKSwitchCell.h"

#include "ActionHandler.h"

#include <QGraphicsOpacityEffect>
#include <QPointer>

QXKSwitchCell::QXKSwitchCell(QWidget* parent) : QWidget(parent) {
    swb = new KEPSwitch(this);
    swb->setObjectName(QStringLiteral("swb"));
    swb->resize(34, 16);
    QPointer<QXKSwitchCell> weak(this);
    ActionHandler::setActionHandler(swb, [weak](QWidget*) {
        if (!weak)
            return;
        // A copy: the handler may be replaced while it runs.
        auto handler = weak->changed;
        if (handler)
            handler(weak.data());
    });
    place();
}

void QXKSwitchCell::setReadOnly(bool readOnly) {
    swb->setEnabled(!readOnly);
    if (!readOnly) {
        // Removing the effect deletes it, so the next read-only call creates a new one.
        swb->setGraphicsEffect(nullptr);
        return;
    }
    if (!swb->graphicsEffect()) {
        auto* faded = new QGraphicsOpacityEffect(swb);
        faded->setOpacity(0.45);
        swb->setGraphicsEffect(faded);
    }
}

void QXKSwitchCell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

void QXKSwitchCell::place() {
    // A height of 30 gives y = 7.
    swb->setGeometry(10, (height() - 16) / 2, 34, 16);
}

#include "STBContainer.h"

#include <QChildEvent>

STBContainer::STBContainer(QWidget* parent) : QWidget(parent) {}

void STBContainer::childEvent(QChildEvent* event) {
    QWidget::childEvent(event);
    if (event->added() && event->child()->isWidgetType())
        didAddSubview(static_cast<QWidget*>(event->child()));
}

void STBContainer::didAddSubview(QWidget* view) {
    controller = ViewController::controllerOfView(view);
    if (controllerSet)
        controllerSet(controller.data());
}

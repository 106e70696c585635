/*
 * Watches for child widgets being added, looks up the view controller of each and passes it to
 * controllerSet, null included.
 */
#include "STBContainer.h"

#include <QBoxLayout>
#include <QChildEvent>

STBContainer::STBContainer(QWidget* parent) : QWidget(parent) {}

STBContainer* STBContainer::addBelowBar(QBoxLayout* page, QWidget* bar) {
    page->addWidget(bar);
    auto* container = new STBContainer(page->parentWidget());
    auto* inner = new QVBoxLayout(container);
    inner->setContentsMargins(0, 0, 0, 0);
    page->addWidget(container, 1);
    return container;
}

void STBContainer::childEvent(QChildEvent* event) {
    QWidget::childEvent(event);
    // The inner layout is a child object too and is skipped here. The event can arrive while the
    // child is still being constructed, so it is treated as a plain QWidget.
    if (event->added() && event->child()->isWidgetType())
        didAddSubview(static_cast<QWidget*>(event->child()));
}

void STBContainer::didAddSubview(QWidget* view) {
    controller = ViewController::controllerOfView(view);
    if (controllerSet)
        controllerSet(controller.data());
}

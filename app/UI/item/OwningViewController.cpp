/*
 * Finds a container's controller through the first of its direct child widgets; deeper descendants
 * are not searched.
 */
#include "OwningViewController.h"

#include "ViewController.h"

#include <QWidget>

ViewController* owningViewController(const QWidget* view) {
    if (!view)
        return nullptr;
    const QList<QWidget*> children = view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    if (children.isEmpty())
        return nullptr;
    return ViewController::controllerOfView(children.first());
}

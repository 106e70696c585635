#pragma once

#include "ViewController.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QBoxLayout;

// A view that learns which view controller owns the view just added to it (an embedded controller) and
// reports it through `controllerSet`. Every added child view counts: a plain view reports nothing and
// clears `controller`.
class STBContainer : public QWidget {
    Q_OBJECT
  public:
    explicit STBContainer(QWidget* parent = nullptr);

    // The layout of a page with a tool bar: adds `bar` to `page`, then a new container below it that takes the
    // rest of the page, its embedded view filling it (no margins). Returns the container.
    static STBContainer* addBelowBar(QBoxLayout* page, QWidget* bar);

    QPointer<ViewController> controller;
    std::function<void(ViewController*)> controllerSet;

    void didAddSubview(QWidget* view);

  protected:
    void childEvent(QChildEvent* event) override;
};

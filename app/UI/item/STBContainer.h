#pragma once

#include "ViewController.h"

#include <QPointer>
#include <QWidget>

#include <functional>

// A view that learns which view controller owns the view just added to it (an embedded controller) and
// reports it through `controllerSet`. Every added child view counts: a plain view reports nothing and
// clears `controller`.
class STBContainer : public QWidget {
    Q_OBJECT
  public:
    explicit STBContainer(QWidget* parent = nullptr);

    QPointer<ViewController> controller;
    std::function<void(ViewController*)> controllerSet;

    void didAddSubview(QWidget* view);

  protected:
    void childEvent(QChildEvent* event) override;
};

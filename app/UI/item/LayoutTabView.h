#pragma once

#include <QTabWidget>

#include <functional>

// A tab view that calls `onLayout` with itself after every layout pass (resize, show, layout request,
// palette or appearance change).
class LayoutTabView : public QTabWidget {
    Q_OBJECT
  public:
    explicit LayoutTabView(QWidget* parent = nullptr);

    std::function<void(LayoutTabView*)> onLayout;

    void layout();

  protected:
    bool event(QEvent* event) override;

  private:
    bool inLayout_ = false;
};

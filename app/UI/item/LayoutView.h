#pragma once

#include <QWidget>

#include <functional>

// A view that calls `onLayout` with itself after every layout pass (resize, show, layout request, palette
// or appearance change), so that its owner can recolour it for the current appearance.
class LayoutView : public QWidget {
    Q_OBJECT
  public:
    explicit LayoutView(QWidget* parent = nullptr);

    std::function<void(LayoutView*)> onLayout;

    void layout();

  protected:
    bool event(QEvent* event) override;

  private:
    bool inLayout_ = false;
};

#pragma once

#include "MouseStatus.h"

#include <QPushButton>
#include <QRect>

#include <functional>

// A button that reports the pointer's relation to it (outside, inside, pressed) and whether its window is
// the active window, so that its owner can restyle it. After every change `onStatusChanged` runs (its
// result is not used).
//
// As with a tracked click, the press of a click that ends inside the button leaves `status` at msDown: the
// click's action runs while the button shows pressed, and owners that restyle on release set `status`
// back to msIn themselves and call `onStatusChanged`.
class StatusButton : public QPushButton {
    Q_OBJECT
  public:
    explicit StatusButton(QWidget* parent = nullptr);

    std::function<bool(StatusButton*)> onStatusChanged;
    MouseStatus status = msOut;
    // Whether the button's window is the active window, as last reported.
    bool active = true;
    // The bounds at the last layout pass.
    QRect areaRect;

    // One layout pass: keeps `areaRect` equal to the bounds.
    void layout();

    // The tool buttons' look, as an `onStatusChanged`: the background is the named colour "mouseIn" under the
    // pointer, "mouseDown" while pressed and clear outside. Returns true.
    static bool applyHoverBackground(StatusButton* button);

  protected:
    bool event(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    void setStatus(MouseStatus status);
    void notify();
};

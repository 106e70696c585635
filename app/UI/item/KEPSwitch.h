#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPointF>
#include <QPointer>

#include <optional>

class KEPSwitchBGView;
class KEPSwitchThumbView;
class QParallelAnimationGroup;

// The on/off switch: a rounded track with a sliding strip on top that carries the knob between "开" and
// "关"; only the part of the strip inside the switch shows. A click, a drag across the middle, or the click
// gesture toggle it; every such toggle sends the action, which is the button's clicked signal (so a closure
// action of ActionHandler serves as the control's action). The pan gesture changes the state silently.
class KEPSwitch : public QAbstractButton {
    Q_OBJECT
  public:
    static constexpr int stateOff = 0;
    static constexpr int stateOn = 1;

    explicit KEPSwitch(QWidget* parent = nullptr);

    int _state = stateOn;
    KEPSwitchThumbView* thumb = nullptr;
    KEPSwitchBGView* bg = nullptr;
    // Where the last press landed, in the switch's coordinates.
    std::optional<QPointF> downPoint;
    // Whether a drag has changed the state during the current press.
    bool dragChanged = false;

    // Sends the action (emits clicked).
    void sendAction();

    bool isHighlighted() const { return isDown(); }
    void setHighlighted(bool highlighted) { setDown(highlighted); }

    void setState(int state, bool animated);

    // Gesture handlers: a click toggles and sends the action; a pan (1 began, 2 changed) follows the
    // horizontal translation without sending it.
    void clickedWithClick();
    void pannedWithPan(int gestureState, const QPointF& translation);

    // One layout pass.
    void layout();
    QColor trackColor() const;
    // Whether the switch lies in a selected row of a table or outline. There the selection has the accent
    // colour too: the track of an on switch is darker and the track gets a white edge, so that the switch
    // stands out from the row, as the platform's controls do in an emphasized row.
    bool isInSelectedRow() const;
    // The strip's frame for a state, in the switch's coordinates.
    QRect stripFrame(int state) const;
    // True while a state change animates.
    bool isAnimating() const;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void refreshTrack();

    QPointer<QParallelAnimationGroup> animation_;
};

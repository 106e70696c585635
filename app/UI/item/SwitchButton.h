#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPointer>

class QParallelAnimationGroup;

// A button drawn as a rounded on/off toggle with a sliding knob. The knob follows the button's state at
// layout passes only: `indecatorSate` catches up with the state at the next pass, inside a 0.5 s animation.
// Changing the state (by a click or setState) requests a layout pass.
class SwitchButton : public QAbstractButton {
    Q_OBJECT
  public:
    // What a layer would carry: fill, border and corner radius, and the opacity of the whole.
    struct Layer {
        QColor backgroundColor;
        QColor borderColor;
        qreal borderWidth = 0;
        qreal cornerRadius = 0;
        qreal alpha = 1;
    };

    explicit SwitchButton(QWidget* parent = nullptr);

    // The knob and the fill shown while on; their looks are `iconLayer` and `bgLayer`.
    QWidget* icon = nullptr;
    QWidget* bg = nullptr;
    // The state the knob currently shows.
    int indecatorSate = 0;
    // The shorter side of the bounds at the last layout pass.
    qreal minWidth = 0;

    Layer layer;
    Layer iconLayer;
    Layer bgLayer;

    int state() const { return isChecked() ? 1 : 0; }
    void setState(int state) { setChecked(state == 1); }

    // One layout pass.
    void layout();
    // True while the knob moves.
    bool isAnimating() const;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QRect knobFrame() const;
    qreal bgTargetAlpha() const;
    void placeKnob(bool animated);

    QPointer<QParallelAnimationGroup> animation_;
};

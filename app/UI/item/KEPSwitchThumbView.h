#pragma once

#include <QColor>
#include <QWidget>

class QLabel;

// The sliding strip of a KEPSwitch: a white circular knob in the middle, "开" to its left and "关" to its
// right.
class KEPSwitchThumbView : public QWidget {
    Q_OBJECT
  public:
    explicit KEPSwitchThumbView(QWidget* parent = nullptr);

    qreal lineWidth = 0.125;
    QColor lineColor = Qt::black;
    QLabel* leftText = nullptr;
    QLabel* rightText = nullptr;
    QWidget* cV = nullptr;

    void layout();

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

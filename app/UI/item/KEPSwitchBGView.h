#pragma once

#include <QColor>
#include <QLabel>

// The track of a KEPSwitch: a plain field that draws its background colour with rounded ends.
class KEPSwitchBGView : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor)
  public:
    explicit KEPSwitchBGView(QWidget* parent = nullptr);

    QColor backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color);

    // Corner radius of the drawn background: half the shorter side after each layout pass.
    qreal cornerRadius = 0;

    // A line along the rounded edge, inside the bounds; none while the colour is invalid.
    QColor borderColor() const { return borderColor_; }
    qreal borderWidth() const { return borderWidth_; }
    void setBorder(const QColor& color, qreal width);

    void layout();

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor backgroundColor_;
    QColor borderColor_;
    qreal borderWidth_ = 0;
};

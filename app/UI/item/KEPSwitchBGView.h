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

    void layout();

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor backgroundColor_;
};

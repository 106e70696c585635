#pragma once

#include <QColor>
#include <QWidget>

// A view painted with a settable background colour. Setting `bgColor` only stores it; the colour reaches
// the painted background (the layer) at the next layout pass.
class BGView : public QWidget {
    Q_OBJECT
  public:
    explicit BGView(QWidget* parent = nullptr);

    QColor bgColor() const { return bgColor_; }
    void setBgColor(const QColor& color) { bgColor_ = color; }

    // The colour painted now.
    QColor layerBackgroundColor() const { return layerColor_; }

    void layout();

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor bgColor_ = Qt::transparent;
    QColor layerColor_ = Qt::transparent;
};

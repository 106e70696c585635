#pragma once

#include <QColor>
#include <QWidget>

#include <optional>
#include <vector>

// The area graph of one window of samples, oldest first: 1 is the top of the view and higher values draw
// there too; -1 means "no sample" and draws below the bottom edge, so a window of them is an empty box. The
// line is drawn in `strokeColor` (red without one) and the area under it in `fillColor` (blue without one),
// the area over the line.
class UsageView : public QWidget {
    Q_OBJECT
  public:
    explicit UsageView(QWidget* parent = nullptr);

    std::optional<QColor> strokeColor;
    std::optional<QColor> fillColor;

    const std::vector<double>& datas() const { return datas_; }
    // Takes a new window of samples and asks for a redraw of the whole view.
    void setDatas(std::vector<double> datas);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<double> datas_;
};

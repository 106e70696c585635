#pragma once

#include <QStringList>
#include <QWidget>

// A row of joined segments, each with a title, of which exactly one is selected (select-one tracking). A
// click on a segment selects it and then sends `action` with the selected segment's index.
class SegmentedControl : public QWidget {
    Q_OBJECT
  public:
    explicit SegmentedControl(QWidget* parent = nullptr);

    int segmentCount() const { return int(labels_.size()); }
    void setSegmentCount(int count);
    QString labelForSegment(int segment) const;
    void setLabel(const QString& label, int segment);

    // The selected segment, -1 when none is.
    int selectedSegment() const { return selected_; }
    // Selects a segment (no action is sent); an index out of range selects none.
    void setSelectedSegment(int segment);

    // The segment at a point of the control, -1 outside every segment.
    int segmentAt(const QPoint& point) const;
    QRect segmentRect(int segment) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  signals:
    void action(int selectedSegment);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    int segmentWidth(int segment) const;
    QStringList labels_;
    int selected_ = -1;
    int pressed_ = -1;
};

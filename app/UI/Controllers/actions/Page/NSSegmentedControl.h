#pragma once

#include <QString>
#include <QToolButton>
#include <QWidget>

#include <vector>

// A row of segments, each with a label, of which at most one is selected. A click on a segment selects it
// (momentary controls select nothing), then runs the control's closure action (ActionHandler). `tag` is a
// number the owner keeps on the control.
class NSSegmentedControl : public QWidget {
    Q_OBJECT
  public:
    enum class Tracking { selectOne, momentary };

    explicit NSSegmentedControl(const std::vector<QString>& labels, Tracking tracking = Tracking::selectOne,
                                QWidget* parent = nullptr);

    int tag = 0;

    int segmentCount() const { return int(segments_.size()); }
    QString labelForSegment(int segment) const;
    void setLabel(const QString& label, int segment);
    // The selected segment, or -1.
    int selectedSegment() const { return selected_; }
    // Selects a segment (-1: none); a segment outside the control selects none.
    void setSelectedSegment(int segment);
    bool isSelectedForSegment(int segment) const { return segment >= 0 && segment == selected_; }
    // The segment's button (tests click it).
    QToolButton* segmentButton(int segment) const;

    // A click on a segment, as the user's.
    void performClick(int segment);

  private:
    void restyle();

    std::vector<QToolButton*> segments_;
    Tracking tracking_;
    int selected_ = -1;
};

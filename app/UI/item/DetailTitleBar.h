#pragma once

class QWidget;
class KEPLabel;

// The title bar of the detail panes: 38 points high in the named colour "ProcDetailBG", the title (bold
// system font of 12 points, not editable) 20 points in from the left and centred vertically, and a 1-point
// line in "LineColor" along the bottom edge. The title label is taken into the bar.
class DetailTitleBar {
  public:
    static QWidget* make(QWidget* parent, KEPLabel* title);
};

#pragma once

class LayoutView;
class QWidget;

// The 1-point line in the named colour "tableHeaderLine" along the top edge of a table's scroll view: a
// LayoutView in the scroll view's parent, recoloured at every layout and kept on the scroll view's top edge
// as the scroll view moves and resizes.
class TableHeaderLine {
  public:
    // Adds the line over `scrollView` (which must have a parent); nullptr without a parent.
    static LayoutView* attach(QWidget* scrollView);
};

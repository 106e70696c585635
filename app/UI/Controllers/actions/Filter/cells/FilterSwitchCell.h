#pragma once

#include "NSTableCellView.h"

#include <QCheckBox>
#include <QComboBox>

#include <functional>

// A cell of a check box followed by a pop-up button (the value-filter table's name column). Clicking the
// check box calls `checkStateChenged`, choosing an item calls `changed`, each with the cell.
class FilterSwitchCell : public NSTableCellView {
    Q_OBJECT
  public:
    explicit FilterSwitchCell(QWidget* parent = nullptr);

    QCheckBox* button = nullptr;
    QComboBox* comboBox = nullptr;
    std::function<void(FilterSwitchCell*)> checkStateChenged;
    std::function<void(FilterSwitchCell*)> changed;

    // Builds the controls: the check box 4 points in from the left, 20 points wide; the pop-up 4 points
    // after it up to the right edge; both centred vertically. Runs once, at creation.
    void setupViews();
};

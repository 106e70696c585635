#pragma once

#include "NSTableCellView.h"

#include <QCheckBox>

#include <functional>

// A cell of a check box followed by the cell's text (the event-type outline's name column). Clicking the
// check box calls `checkStateChenged` with the cell. In a narrow cell the text is cut before the check box
// gives way.
class SwitchCell : public NSTableCellView {
    Q_OBJECT
  public:
    explicit SwitchCell(QWidget* parent = nullptr);

    QCheckBox* button = nullptr;
    std::function<void(SwitchCell*)> checkStateChenged;

    // Builds the check box (at the left edge, 20 points wide, centred vertically) and the text field (no border,
    // clear, not editable; from the check box to the right edge, top to bottom). Runs once, at creation.
    void setupViews();
};

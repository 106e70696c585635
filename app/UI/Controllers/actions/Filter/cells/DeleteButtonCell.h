#pragma once

#include "CellButton.h"
#include "NSTableCellView.h"

#include <functional>

// A cell of one borderless button titled "删除" (the startup-items table). Clicking it calls `clicked` with
// the cell.
class DeleteButtonCell : public NSTableCellView {
    Q_OBJECT
  public:
    explicit DeleteButtonCell(QWidget* parent = nullptr);

    CellButton* btn = nullptr;
    std::function<void(DeleteButtonCell*)> clicked;

    // The button's set-up: rounded-rectangle bezel style, no border, the title "删除", 5 points in from the left
    // edge and at least 5 from the right, top to bottom. Runs once, at creation; a subclass's own set-up
    // replaces it.
    virtual void setupViews();

  protected:
    // For subclasses: makes the button and leaves the set-up to the subclass's constructor.
    struct DeferSetup {};
    DeleteButtonCell(DeferSetup, QWidget* parent);
};

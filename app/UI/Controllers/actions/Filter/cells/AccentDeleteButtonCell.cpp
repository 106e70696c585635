/*
 * Gives the delete button a DelButtonCell and an accent-coloured title, after the base's deferred
 * constructor has made btn and its layout.
 */
#include "AccentDeleteButtonCell.h"

#include "DelButtonCell.h"

AccentDeleteButtonCell::AccentDeleteButtonCell(QWidget* parent) : DeleteButtonCell(DeferSetup{}, parent) {
    setupViews();
}

void AccentDeleteButtonCell::setupViews() {
    auto cell = std::make_shared<DelButtonCell>();
    cell->highlightsBy = NSButtonCell::PushInCellMask;
    btn->setCell(cell);
    DeleteButtonCell::setupViews();
    // Must follow the base set-up, whose setTitle drops any title colour.
    btn->setAttributedTitle(ButtonTitle{btn->text(), DelButtonCell::accentColor(btn)});
}

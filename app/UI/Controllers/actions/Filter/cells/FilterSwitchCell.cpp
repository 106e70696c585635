/*
 * Places a check box and a pop-up side by side and forwards the action of each to its own
 * callback.
 */
#include "FilterSwitchCell.h"

#include "ActionHandler.h"
#include "CellControls.h"

#include <QHBoxLayout>
#include <QPointer>

FilterSwitchCell::FilterSwitchCell(QWidget* parent) : NSTableCellView(parent) {
    setupViews();
}

void FilterSwitchCell::setupViews() {
    button = cellcontrols::makeCheckBox(this);
    comboBox = cellcontrols::makePopUp(this);
    // Both handlers share this weak pointer by copy; each tests the cell and its callback before
    // calling, so either callback may stay unset.
    QPointer<FilterSwitchCell> weak(this);
    ActionHandler::setActionHandler(button, [weak](QWidget*) {
        if (weak && weak->checkStateChenged)
            weak->checkStateChenged(weak);
    });
    ActionHandler::setActionHandler(comboBox, [weak](QWidget*) {
        if (weak && weak->changed)
            weak->changed(weak);
    });
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 0, 0, 0);
    layout->setSpacing(4);
    // Stretch 0 against 1: spare width goes to the pop-up.
    layout->addWidget(button, 0, Qt::AlignVCenter);
    layout->addWidget(comboBox, 1, Qt::AlignVCenter);
}

/*
 * Lays out a single pop-up over the cell's width and forwards its action to the `changed`
 * callback.
 */
#include "ComboBoxCell.h"

#include "ActionHandler.h"
#include "CellControls.h"

#include <QHBoxLayout>
#include <QPointer>

ComboBoxCell::ComboBoxCell(QWidget* parent) : NSTableCellView(parent) {
    setupViews();
}

void ComboBoxCell::setupViews() {
    comboBox = cellcontrols::makePopUp(this);
    // The handler holds the cell weakly, so it does nothing once the cell is gone or while
    // `changed` is unset.
    QPointer<ComboBoxCell> weak(this);
    ActionHandler::setActionHandler(comboBox, [weak](QWidget*) {
        if (weak && weak->changed)
            weak->changed(weak);
    });
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(comboBox, 1, Qt::AlignVCenter);
}

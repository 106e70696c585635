/*
 * Makes the check box and pop-up used by the table cells, with size policies set for narrow
 * columns.
 */
#include "CellControls.h"

#include <QCheckBox>
#include <QComboBox>

namespace cellcontrols {

QCheckBox* makeCheckBox(QWidget* parent) {
    auto* box = new QCheckBox(parent);
    box->setText(QString());
    box->setFixedWidth(20);
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return box;
}

QComboBox* makePopUp(QWidget* parent) {
    auto* popUp = new QComboBox(parent);
    popUp->setEditable(false);
    // Ignored makes the layout disregard the width of the items, so a long item cannot widen the
    // cell.
    popUp->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    popUp->setMinimumWidth(0);
    return popUp;
}

} // namespace cellcontrols

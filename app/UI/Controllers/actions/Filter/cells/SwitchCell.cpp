/*
 * Puts a check box before a read-only text field and forwards the box's action to
 * `checkStateChenged`. The field is registered as the cell's text field.
 */
#include "SwitchCell.h"

#include "ActionHandler.h"
#include "CellControls.h"

#include <QHBoxLayout>
#include <QPointer>

SwitchCell::SwitchCell(QWidget* parent) : NSTableCellView(parent) {
    setupViews();
}

void SwitchCell::setupViews() {
    button = cellcontrols::makeCheckBox(this);
    // The handler must not keep a bare pointer to the cell, since it tests for the cell's end
    // before calling back.
    QPointer<SwitchCell> weak(this);
    ActionHandler::setActionHandler(button, [weak](QWidget*) {
        if (weak && weak->checkStateChenged)
            weak->checkStateChenged(weak);
    });
    auto* field = new QXTextField(this);
    field->setBordered(false);
    field->setBackgroundColor(Qt::transparent);
    field->setDrawsBackground(false);
    field->setEditable(false);
    field->setSelectable(false);
    field->setLineBreakMode(LineBreakMode::byTruncatingTail);
    // The text gives way first (900 against the check box's 901): it may shrink to nothing.
    field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);
    // Together with the Ignored width policy this lets the field shrink to nothing, while the
    // check box keeps its fixed width.
    field->setMinimumWidth(0);
    setTextField(field);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(button, 0, Qt::AlignVCenter);
    // No alignment is given, so the field fills the full height of the row.
    layout->addWidget(field, 1);
}

/*
 * Makes a borderless delete button at the cell's left edge and forwards clicks to `clicked`.
 */
#include "DeleteButtonCell.h"

#include "ActionHandler.h"

#include <QHBoxLayout>
#include <QPointer>

// A virtual call in a constructor reaches this class's own setupViews, not an override. A subclass
// therefore starts from the DeferSetup constructor and calls setupViews itself.
DeleteButtonCell::DeleteButtonCell(QWidget* parent) : DeleteButtonCell(DeferSetup{}, parent) {
    setupViews();
}

DeleteButtonCell::DeleteButtonCell(DeferSetup, QWidget* parent) : NSTableCellView(parent), btn(new CellButton(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(5, 0, 5, 0);
    layout->setSpacing(0);
    layout->addWidget(btn);
    layout->addStretch(1);
}

void DeleteButtonCell::setupViews() {
    btn->bezelStyle = 12;
    btn->setBordered(false);
    btn->setTitle(QStringLiteral("删除"));
    btn->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // Held weakly, so a late action finds null instead of a destroyed cell.
    QPointer<DeleteButtonCell> weak(this);
    ActionHandler::setActionHandler(btn, [weak](QWidget*) {
        if (weak && weak->clicked)
            weak->clicked(weak);
    });
}

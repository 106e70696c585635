#pragma once

#include "NSTableCellView.h"

#include <QComboBox>

#include <functional>

// A cell of one pop-up button across its width, centred vertically. Choosing an item calls `changed` with
// the cell. The pop-up starts without items.
class ComboBoxCell : public NSTableCellView {
    Q_OBJECT
  public:
    explicit ComboBoxCell(QWidget* parent = nullptr);

    QComboBox* comboBox = nullptr;
    std::function<void(ComboBoxCell*)> changed;

    void setupViews();
};

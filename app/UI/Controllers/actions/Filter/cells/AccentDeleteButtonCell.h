#pragma once

#include "DeleteButtonCell.h"

// The delete button cell of the value-filter table: its title "删除" is in the accent colour, and blended
// towards the base colour while the button is held (a DelButtonCell draws it).
class AccentDeleteButtonCell : public DeleteButtonCell {
    Q_OBJECT
  public:
    explicit AccentDeleteButtonCell(QWidget* parent = nullptr);

    void setupViews() override;
};

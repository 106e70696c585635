#pragma once

#include "TextCellDelegate.h"

// The cells of the network table's text columns: the row's value under the column's identifier, 5 points
// in from the left.
class NetCell : public TextCellDelegate {
    Q_OBJECT
  public:
    explicit NetCell(QObject* parent = nullptr);
};

#pragma once

#include "IconCellDelegate.h"

// The cells of the network table's name column: the icon and the name of the row's program, 1 point in
// from the left.
class NetIconCell : public IconCellDelegate {
    Q_OBJECT
  public:
    explicit NetIconCell(QObject* parent = nullptr);
};

#pragma once

#include "TextCellDelegate.h"

// The cells of the startup-items table's text columns ("路径", "launchType"): the row's value cut at the
// tail. The table sets no search word on them.
class LaunchdTextCell : public TextCellDelegate {
    Q_OBJECT
  public:
    explicit LaunchdTextCell(QObject* parent = nullptr);
};

#pragma once

#include "QXTableView.h"

// The class under which the activity table is made; it looks and behaves as the app's table view.
class FilterTableView : public QXTableView {
    Q_OBJECT
  public:
    using QXTableView::QXTableView;
};

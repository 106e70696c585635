#pragma once

#include "NSTableHeaderCell.h"

// A header cell that storyboards name; it has the plain look and no behaviour of its own.
class QXTableHeaderCell : public NSTableHeaderCell {
  public:
    using NSTableHeaderCell::NSTableHeaderCell;
};

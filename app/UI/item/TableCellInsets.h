#pragma once

#include "NSEdgeInsets.h"

// The left inset of the tables' cell contents (header titles and cell texts): top 0, left 7, bottom 0,
// right 0 (the look of the current system generation).
extern const NSEdgeInsets tableCellInsets;

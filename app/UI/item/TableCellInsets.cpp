/*
 * Defines the shared insets; the header's extern declaration gives this const external linkage.
 */
#include "TableCellInsets.h"

const NSEdgeInsets tableCellInsets{0.0, 7.0, 0.0, 0.0};

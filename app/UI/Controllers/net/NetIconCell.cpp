/*
 * Sets the inset 6 points below the shared left one.
 */
#include "NetIconCell.h"

#include "TableCellInsets.h"

NetIconCell::NetIconCell(QObject* parent) : IconCellDelegate(parent) {
    edge = NSEdgeInsets{0, tableCellInsets.left - 6, 0, 0};
}

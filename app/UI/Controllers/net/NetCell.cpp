/*
 * Sets the text inset 2 points below the shared left inset.
 */
#include "NetCell.h"

#include "TableCellInsets.h"

NetCell::NetCell(QObject* parent) : TextCellDelegate(parent) {
    edge = NSEdgeInsets{0, tableCellInsets.left - 2, 0, 0};
}

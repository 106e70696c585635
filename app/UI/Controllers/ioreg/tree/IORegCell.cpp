/*
 * Sets the edge insets to the shared table values and leaves the painting to the inherited
 * delegate.
 */
#include "IORegCell.h"

#include "TableCellInsets.h"

IORegCell::IORegCell(QObject* parent) : TextCellDelegate(parent) {
    edge = tableCellInsets;
}

/*
 * Sets one option of TextCellDelegate, so long values end in an ellipsis.
 */
#include "LaunchdTextCell.h"

LaunchdTextCell::LaunchdTextCell(QObject* parent) : TextCellDelegate(parent) {
    lineBreakMode = LineBreakMode::byTruncatingTail;
}

/*
 * Constructs the bare cell widget; its owner adds the controls.
 */
#include "NSTableCellView.h"

NSTableCellView::NSTableCellView(QWidget* parent) : QWidget(parent) {}

/*
 * Turns a column description into a new table column, measuring the title to find its least width.
 */
#include "ColumnModel.h"

#include "QXTextField.h"
#include "SizingTextField.h"
#include "TableColumnHeaderCell.h"

ColumnModel::ColumnModel(QString name, QString title, bool sortEnable, int resizingMask, double width)
    : name(std::move(name)), title(std::move(title)), width(width), sortEnable(sortEnable),
      resizingMask(resizingMask) {}

double ColumnModel::titleWidth(const QString& title) {
    // The field is shared, so each call overwrites its text, and the width holds only after
    // sizeToFit.
    QXTextField& field = sizingTextField();
    field.setStringValue(title);
    field.sizeToFit();
    return field.rect().width();
}

std::shared_ptr<NSTableColumn> ColumnModel::tableColumn() const {
    auto column = std::make_shared<NSTableColumn>(name);
    column->setHeaderCell(std::make_shared<TableColumnHeaderCell>());
    column->setTitle(title);
    column->width = width;
    // A title measuring 40 gives a least width of 60, whatever `width` says.
    column->minWidth = titleWidth(title) + 20;
    column->resizingMask = resizingMask;
    if (sortEnable)
        column->sortDescriptorPrototype = NSSortDescriptor{name, true};
    return column;
}

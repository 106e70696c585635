#pragma once

#include "NSTableColumn.h"

#include <QString>

#include <memory>

// The description of one column of the filter editor's tables: identifier and sort key, title, width,
// whether it is left out, whether it sorts and how it resizes.
class ColumnModel {
  public:
    ColumnModel(QString name, QString title, bool sortEnable, int resizingMask, double width);

    QString name;
    QString title;
    double width = 0;
    // The table controllers add only columns that are not hidden.
    bool hidden = false;
    bool sortEnable = false;
    // NSTableColumn::ResizingOption values: 1 resizes with the table, 2 resizable by the user.
    int resizingMask = 0;

    // A new table column for the description: identifier `name`, a TableColumnHeaderCell with `title`, width
    // `width`, a least width of the title's measured width plus 20 points, `resizingMask`, and an ascending
    // sort prototype keyed by `name` when `sortEnable`. `hidden` plays no part.
    std::shared_ptr<NSTableColumn> tableColumn() const;

    // The width of a title as the tables measure it (the shared sizing field, sized to fit).
    static double titleWidth(const QString& title);
};

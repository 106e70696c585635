#pragma once

#include "NSTableHeaderCell.h"

#include <QString>
#include <QVariant>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

class QXTableView;

// How a table sorts by a column: the key (the column's identifier) and the direction.
struct NSSortDescriptor {
    QString key;
    bool ascending = true;
    bool operator==(const NSSortDescriptor&) const = default;

    // The order of two values of a column: negative, zero or positive. It is a strict weak ordering over
    // values of every kind, so that sorting rows is well defined: a missing (invalid or null) value first,
    // then numbers (numerically; integers exactly, NaN after every other number), then texts (by Unicode code
    // point after canonical composition), then any other value (by its text).
    static int compareValues(const QVariant& a, const QVariant& b);
    // Whether a row with value `a` goes before one with value `b` under this descriptor.
    bool inOrder(const QVariant& a, const QVariant& b) const {
        const int order = compareValues(a, b);
        return ascending ? order < 0 : order > 0;
    }
};

// One column of a table as the table controllers describe it: its identifier (also the key of its value), its
// header cell and title, its width and least width, how it resizes and how it sorts. A table shows a list of
// them through setTableColumns(): column i of the view is the i-th description, and the model supplies as
// many columns in the same order.
class NSTableColumn {
  public:
    // Resizing options (the values of the original platform).
    enum ResizingOption : int { NoResizing = 0, AutoresizingMask = 1, UserResizingMask = 2 };

    explicit NSTableColumn(QString identifier = QString());

    QString identifier;
    // The header cell; its string value is the title. A new column has a plain cell.
    std::shared_ptr<NSTableHeaderCell> headerCell;
    double width = 100;
    double minWidth = 10;
    double maxWidth = std::numeric_limits<float>::max();
    int resizingMask = AutoresizingMask | UserResizingMask;
    std::optional<NSSortDescriptor> sortDescriptorPrototype;

    QString title() const;
    void setTitle(const QString& title);
    // Replaces the header cell and keeps the title.
    void setHeaderCell(std::shared_ptr<NSTableHeaderCell> cell);

    // Shows the columns on the table: each gets its header cell, its width (within its least and largest
    // width) and its resize mode (user-resizable: interactive; resizing with the table only: stretched; else
    // fixed). A section that the user or a layout makes narrower than the column's least width is widened
    // back to it. Sorting by a header click is on when at least one column has a sort prototype. Sections
    // that a model adds later (a model set or reset afterwards) get their column's settings then. A later
    // call replaces the list.
    static void setTableColumns(QXTableView* table, std::vector<std::shared_ptr<NSTableColumn>> columns);
    // The columns last set on the table (empty when none).
    static std::vector<std::shared_ptr<NSTableColumn>> tableColumns(const QXTableView* table);
    // The index of the column with that identifier, or -1.
    static int columnWithIdentifier(const QXTableView* table, const QString& identifier);
};

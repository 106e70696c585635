#pragma once

#include "NSTableRowView.h"

#include <QColor>
#include <QModelIndex>
#include <QPointer>
#include <QRectF>
#include <QTreeView>

#include <memory>
#include <vector>

// The row view of the outlines that show a tree (the process tree, the device tree, the property outline):
// over the row's cells it draws the tree's relation lines. At the row's own level a connector from its
// parent (a full-height line when the row has later siblings, down to the row's middle when it is the last
// child) and a short horizontal stub for a row without children; at every ancestor level whose ancestor has
// later siblings a full-height pass-through line. Lines on the way from the top level down to the selected
// row are drawn in lineColor(), all others in grayLineColor().
//
// Works with any QTreeView: levels, parents, child indexes and child counts come from the view's model, the
// indentation from the view, the selected row from its selection model.
class IORelationRowView : public NSTableRowView {
  public:
    IORelationRowView() = default;

    // The outline that shows the row, and the row's item (a first-column index of the outline's model).
    QPointer<QTreeView> outlineView;
    QModelIndex item;

    // The highlight (the named colour "outlineViewLineColor", resolved for the appearance in force) and the
    // system's light grey.
    static QColor lineColor();
    static QColor grayLineColor();

    // A row view for an outline's row: its outline set, its item the row's first-column index (none for an
    // invalid index). What an outline's rowViewForItem answers.
    static std::unique_ptr<IORelationRowView> rowViewForItem(QTreeView* outline, const QModelIndex& item);

    // The items from the outline's selected row up to its top-level ancestor, the selected item first; empty
    // without an outline or a selected row. With several rows selected the current one counts, else the last.
    std::vector<QModelIndex> selectedPath() const;

    // One filled rectangle of the lines, in the coordinates of the row's rectangle (y = 0 at its top, x = 0
    // at its left edge).
    struct Segment {
        QRectF rect;
        bool highlighted = false;
        bool operator==(const Segment&) const = default;
    };
    // The lines of the row drawn in `rect` (the row's rectangle in the outline's viewport: its height is the
    // height of the lines), in drawing order, a later one over an earlier one; none for a top-level row, an
    // outline without indentation or a row view without outline or item.
    std::vector<Segment> relationSegments(const QRect& rect) const;

    // The x, in the row of that left edge, from which the levels count: the vertical line of level L lies at
    // L * indentation + base, in the middle of the disclosure mark of the level's parent.
    double base(int rowLeft) const;

    void drawBackgroundInRect(QPainter* painter, const QRect& rect) const override;
    void drawRect(QPainter* painter, const QRect& rect) const override;
    void drawRelationLines(QPainter* painter, const QRect& rect) const;
};

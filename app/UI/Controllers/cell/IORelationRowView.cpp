/*
 * Works out and paints the tree's relation lines for one row of a QTreeView. drawRect() lets the
 * base class paint the row and then calls drawRelationLines(), which fills the rectangles that
 * relationSegments() returns. Those come from a walk from the row's item up through its parents,
 * with base() giving the horizontal origin and selectedPath() deciding what is highlighted. The
 * path, the child counts and the geometry are read from the view on each call, so a row follows a
 * changed selection once it is repainted.
 */
#include "IORelationRowView.h"

#include "DynamicColor.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

// Counts the steps to the root: a top-level index gives 0, its child 1, an invalid index -1.
int levelOf(QModelIndex index) {
    int level = -1;
    for (; index.isValid(); index = index.parent())
        ++level;
    return level;
}

// Indexes of one row in different columns compare unequal, so items are brought to column 0 before
// position() looks them up in the path.
QModelIndex firstColumn(const QModelIndex& index) {
    return index.isValid() && index.column() != 0 ? index.sibling(index.row(), 0) : index;
}

} // namespace

QColor IORelationRowView::lineColor() {
    static const DynamicColor color = DynamicColor::named(QStringLiteral("outlineViewLineColor"));
    const QColor resolved = color.resolve();
    // Without the asset the lines of the selection take the system's selection colour.
    return resolved.isValid() ? resolved : QColor(0, 99, 225);
}

QColor IORelationRowView::grayLineColor() {
    static const QColor color(170, 170, 170); // the system's light grey (two thirds white)
    return color;
}

std::unique_ptr<IORelationRowView> IORelationRowView::rowViewForItem(QTreeView* outline,
                                                                     const QModelIndex& item) {
    auto view = std::make_unique<IORelationRowView>();
    view->outlineView = outline;
    view->item = firstColumn(item);
    return view;
}

std::vector<QModelIndex> IORelationRowView::selectedPath() const {
    std::vector<QModelIndex> path;
    if (!outlineView || !outlineView->selectionModel())
        return path;
    QItemSelectionModel* selection = outlineView->selectionModel();
    QModelIndex selected = firstColumn(selection->currentIndex());
    // The current index may lie on a row that is not selected, so it counts only when its row is.
    if (!selected.isValid() || !selection->isRowSelected(selected.row(), selected.parent())) {
        const QModelIndexList rows = selection->selectedRows(0);
        selected = rows.isEmpty() ? QModelIndex() : rows.last();
    }
    for (QModelIndex i = selected; i.isValid(); i = i.parent())
        path.push_back(firstColumn(i));
    return path;
}

double IORelationRowView::base(int rowLeft) const {
    if (!outlineView)
        return 0;
    const QHeaderView* header = outlineView->header();
    // A negative tree position means that the tree follows the visually first column, which need
    // not be logical column 0 once columns have been moved.
    const int tree = outlineView->treePosition() < 0 ? header->logicalIndex(0) : outlineView->treePosition();
    const double column = header->sectionViewportPosition(tree) - rowLeft;
    // With the tree column at 0, an indentation of 20 and decorated top-level rows the result is
    // -10, which puts the line of level 1 at x = 10 and that of level 2 at x = 30.
    const double indent = outlineView->indentation();
    // A row of level L has its disclosure mark in [L, L + 1) indentations from the column's left edge (one
    // further when top-level rows have no mark); its parent's mark is centred half an indentation before.
    return column - indent * 0.5 - (outlineView->rootIsDecorated() ? 0 : indent);
}

std::vector<IORelationRowView::Segment> IORelationRowView::relationSegments(const QRect& rect) const {
    std::vector<Segment> out;
    if (!outlineView || !item.isValid() || !outlineView->model())
        return out;
    const QAbstractItemModel* model = outlineView->model();
    const double indent = outlineView->indentation();
    const int level = levelOf(item);
    if (indent <= 0 || level < 1)
        return out;
    const double b = base(rect.left());
    auto x = [&](int l) { return l * indent + b; };
    const double H = rect.height();
    // A height of 25 gives m = 12: the stub spans y 11.5 to 12.5 and the half-height connector
    // ends at 12.5 too, so the two meet in a corner.
    const double m = std::trunc(H * 0.5);
    const std::vector<QModelIndex> path = selectedPath();
    auto position = [&path](const QModelIndex& i) {
        auto found = std::find(path.begin(), path.end(), i);
        return found == path.end() ? -1 : static_cast<int>(found - path.begin());
    };

    // The stub of a row without children.
    if (model->rowCount(item) == 0)
        out.push_back({QRectF(x(level), m - 0.5, indent - 2.0, 1.0), position(item) >= 0});

    QModelIndex c = item;
    int l = level;
    for (;;) {
        const QModelIndex p = c.parent();
        if (!p.isValid())
            break;
        const int j = position(p);
        // The path runs upwards, so path[j - 1] is the child of p through which it passes, and k
        // is that child's row. k is -1 when p is off the path or is itself the selected item (j =
        // 0).
        const int k = j >= 1 ? path[j - 1].row() : -1;
        const int i = c.row();
        const int n = model->rowCount(p);
        if (i < n - 1) {
            // The way to child k passes its earlier siblings. With four children and k = 2, rows 0
            // and 1 get a highlighted full line, row 2 a grey one with a highlighted upper half
            // painted over it, and row 3 a grey half line.
            out.push_back({QRectF(x(l), 0, 1.0, H), k >= 0 && i < k});
            if (i == k && c == item)
                out.push_back({QRectF(x(l), 0, 1.0, m + 0.5), true});
        } else if (c == item) {
            // Only the item itself gets the half line. An ancestor that is a last child adds
            // nothing, which leaves its level blank in the rows below it.
            out.push_back({QRectF(x(l), 0, 1.0, m + 0.5), i == k});
        }
        c = p;
        l = levelOf(p);
        if (l <= 0)
            break;
    }
    return out;
}

void IORelationRowView::drawBackgroundInRect(QPainter* painter, const QRect& rect) const {
    NSTableRowView::drawBackgroundInRect(painter, rect);
}

void IORelationRowView::drawRect(QPainter* painter, const QRect& rect) const {
    NSTableRowView::drawRect(painter, rect);
    drawRelationLines(painter, rect);
}

void IORelationRowView::drawRelationLines(QPainter* painter, const QRect& rect) const {
    const std::vector<Segment> segments = relationSegments(rect);
    if (segments.empty())
        return;
    const QColor highlight = lineColor(), gray = grayLineColor();
    painter->save();
    // Segments may start at fractional positions; without antialiasing the thin fills stay solid
    // instead of blending over two pixels.
    painter->setRenderHint(QPainter::Antialiasing, false);
    for (const Segment& s : segments)
        painter->fillRect(s.rect.translated(rect.topLeft()), s.highlighted ? highlight : gray);
    painter->restore();
}

/*
 * Lays real widgets over the visible cells of one column and reuses them as rows come and go.
 * Scrolling and model changes call `layoutCells` at once, while header and viewport changes go
 * through `scheduleLayout`, which joins many requests into one. `shown_` maps a row to its widget
 * and `spare_` holds the hidden ones; a widget is in one of the two between layouts.
 */
#include "CellWidgetColumn.h"

#include <QEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QTimer>

CellWidgetColumn::CellWidgetColumn(QTableView* table, int column, Make make, Bind bind)
    : QObject(table), table_(table), column_(column), make_(std::move(make)), bind_(std::move(bind)) {
    table->viewport()->installEventFilter(this);
    auto later = [this] { scheduleLayout(); };
    auto now = [this] { layoutCells(); };
    connect(table->verticalScrollBar(), &QScrollBar::valueChanged, this, now);
    connect(table->horizontalScrollBar(), &QScrollBar::valueChanged, this, now);
    connect(table->horizontalHeader(), &QHeaderView::sectionResized, this, later);
    connect(table->horizontalHeader(), &QHeaderView::sectionMoved, this, later);
    // The model is read once, here, so the table must have its model before this object is made; a
    // model set later would not be followed.
    if (QAbstractItemModel* model = table->model()) {
        connect(model, &QAbstractItemModel::modelReset, this, now);
        connect(model, &QAbstractItemModel::layoutChanged, this, now);
        connect(model, &QAbstractItemModel::rowsInserted, this, now);
        connect(model, &QAbstractItemModel::rowsRemoved, this, now);
    }
}

bool CellWidgetColumn::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
        scheduleLayout();
    return QObject::eventFilter(watched, event);
}

void CellWidgetColumn::scheduleLayout() {
    if (scheduled_)
        return;
    scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the layout, so a request that arrives during it gets a timer of its own.
        scheduled_ = false;
        layoutCells();
    });
}

// Works in three passes: find the rows in view and keep the widgets they have, take back the
// widgets of rows that left, then fill the gaps. A hidden column or an empty model places nothing,
// so every widget is taken back.
void CellWidgetColumn::layoutCells() {
    if (!table_ || !table_->model())
        return;
    QAbstractItemModel* model = table_->model();
    QWidget* viewport = table_->viewport();
    const int rows = model->rowCount();
    std::map<int, QWidget*> placed;
    if (rows > 0 && column_ < model->columnCount() && !table_->isColumnHidden(column_)) {
        // rowAt gives -1 where no row lies. With 5 rows of 20 pixels in a viewport 300 high, the
        // last lookup fails and row 4 is used instead.
        int first = table_->rowAt(0);
        int last = table_->rowAt(viewport->height() - 1);
        if (first < 0)
            first = 0;
        if (last < 0)
            last = rows - 1;
        for (int row = first; row <= last && row < rows; ++row) {
            const QRect rect = table_->visualRect(model->index(row, column_));
            if (!rect.isValid() || !rect.intersects(viewport->rect()))
                continue;
            QWidget* cell = nullptr;
            if (auto found = shown_.find(row); found != shown_.end()) {
                cell = found->second;
                shown_.erase(found);
            }
            placed[row] = cell; // filled below, once the rows that left have given theirs back
        }
    }
    // Taking back comes before making: after a scroll from rows 0–9 to rows 1–10, the widget of
    // row 0 serves row 10 and none is made.
    for (auto& [row, cell] : shown_) {
        cell->hide();
        spare_.push_back(cell);
    }
    shown_.clear();
    for (auto& [row, cell] : placed) {
        if (!cell) {
            if (!spare_.empty()) {
                cell = spare_.back();
                spare_.pop_back();
            } else {
                cell = make_(viewport);
                ++made_;
            }
        }
        cell->setGeometry(table_->visualRect(model->index(row, column_)));
        // Shown before it is bound, since a show after it would undo a hide done by the binding.
        cell->show();
        bind_(cell, row); // may hide the cell for a row without the control

    }
    shown_ = std::move(placed);
}

void CellWidgetColumn::reloadRow(int row) {
    if (QWidget* cell = cellForRow(row))
        bind_(cell, row);
}

QWidget* CellWidgetColumn::cellForRow(int row) const {
    auto found = shown_.find(row);
    return found == shown_.end() ? nullptr : found->second;
}

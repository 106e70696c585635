#pragma once

#include "QXTableheaderView.h"

#include <QColor>
#include <QTableView>

// The app's table view: full-width rows 24 points high, no grid, whole-row selection, the system's
// control background, and a QXTableheaderView as its header.
class QXTableView : public QTableView {
    Q_OBJECT
  public:
    // Row styles of the original platform (only fullWidth is used here).
    enum class TableStyle : int { automatic = 0, fullWidth = 1, inset = 2, sourceList = 3, plain = 4 };

    explicit QXTableView(QWidget* parent = nullptr);

    using QTableView::rowHeight;
    double rowHeight() const;
    void setRowHeight(double height);
    // The row style (named tableStyle: QWidget::style() is the widget style).
    TableStyle tableStyle() const { return tableStyle_; }
    void setTableStyle(TableStyle style) { tableStyle_ = style; }
    QColor backgroundColor() const;
    QXTableheaderView* headerView() const;

  private:
    TableStyle tableStyle_ = TableStyle::automatic;
};

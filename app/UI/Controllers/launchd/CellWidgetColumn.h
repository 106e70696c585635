#pragma once

#include <QObject>
#include <QPointer>
#include <QTableView>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

// Widget cells of one table column, for the rows in view only: each row in view gets a widget from a pool
// (made when the pool has none spare), placed over its cell and bound to the row; rows that scroll out
// give theirs back. Binding is the owner's: it fills the widget from the row each time it is placed or
// reloaded. So a long list costs as many widgets as there are rows on screen.
class CellWidgetColumn : public QObject {
    Q_OBJECT
  public:
    using Make = std::function<QWidget*(QWidget* parent)>;
    using Bind = std::function<void(QWidget* cell, int row)>;

    CellWidgetColumn(QTableView* table, int column, Make make, Bind bind);

    int column() const { return column_; }
    // Places and binds a widget over every row in view.
    void layoutCells();
    // Binds the widget of a row in view again.
    void reloadRow(int row);
    // The widget over a row, nullptr when the row is not in view.
    QWidget* cellForRow(int row) const;
    // How many widgets were made so far.
    int madeCount() const { return made_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void scheduleLayout();

    QPointer<QTableView> table_;
    int column_;
    Make make_;
    Bind bind_;
    std::map<int, QWidget*> shown_;
    std::vector<QWidget*> spare_;
    int made_ = 0;
    bool scheduled_ = false;
};

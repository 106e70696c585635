#pragma once

#include "QXKLCTableController.h"

#include <QAbstractTableModel>

// The rows that the startup-items table shows (its controller's `tableDatas`), one column per column
// description. The name column gives the row's name ("启动项") and the icon of the program at the row's
// "路径" (the program's name for a row without a name); the text
// columns the row's value under their identifier; the switch and delete columns are widgets of their own.
class LaunchdTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit LaunchdTableModel(QXKLCTableController* controller);

    void setColumns(std::vector<TableColumnPtr> columns);
    // Around a replacement of the controller's rows.
    void beginReset() { beginResetModel(); }
    void endReset() { endResetModel(); }
    // The cells of one row are drawn again.
    void reloadRow(int row);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The text of a value as a cell shows it: a text as it is, anything else in its plain description.
    static QString textOf(const QVariant& value);

  private:
    QXKLCTableController* controller_;
    std::vector<TableColumnPtr> columns_;
};

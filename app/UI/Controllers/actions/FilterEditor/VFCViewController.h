#pragma once

#include "ColumnModel.h"
#include "FilterCongure.h"
#include "NSTableColumn.h"
#include "QXTableView.h"
#include "ViewController.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QScrollArea>

#include <map>
#include <memory>
#include <vector>

class VFCViewController;

// The value-filter table's model: one row per entry of the page's list; the cells are widgets of their own.
class VFCTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit VFCTableModel(VFCViewController* page);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // A header click: the page sorts by the column's identifier.
    void sort(int column, Qt::SortOrder order) override;
    void reset();

  private:
    QPointer<VFCViewController> page_;
};

// One page of value filters in the filter editor: the process page (`procFilter`) edits the configuration's
// process value filters, the path page its path value filters. Rows: the field with its enable check box,
// the text to look for, contain or exclude, and a delete button. Every change is written into the
// configuration at once and announced with the configuration's change notification.
class VFCViewController : public ViewController {
    Q_OBJECT
  public:
    explicit VFCViewController(QObject* parent = nullptr);

    bool procFilter = true;
    std::shared_ptr<FilterCongure> configure;
    FilterCongure::Models datas;
    QPointer<QXTableView> tableView;
    std::vector<ColumnModel> columns;
    QStringList methodItems;
    QStringList operationItems{QStringLiteral("包含"), QStringLiteral("排除")};
    std::map<QString, QString> nameDic;  // display name -> field key
    std::map<QString, QString> fieldDic; // field key -> display name

    void loadView() override;
    void viewDidLoad() override;

    void reload();
    void addRow();
    void removeRow(int index);
    void save();
    void reloadTable();
    // Sorts the rows by a column's key (the table's first sort descriptor).
    void sortDescriptorsDidChange(const NSSortDescriptor& descriptor);
    // The cell widget of a row and column identifier (tests).
    QWidget* cellWidget(int row, const QString& identifier) const;

  private:
    QWidget* makeCell(const QString& identifier, const std::shared_ptr<ValueFilterModel>& model);
    QPointer<VFCTableModel> model_;
};

#pragma once

#include "DictArrayController.h"
#include "QXTableView.h"
#include "ViewController.h"

#include "foundation/Value.h"

#include <QPointer>

#include <vector>

class LayoutView;

// Name of the notification of a change of a kernel-module list's selection; its object is a QPointer to the
// list's DictArrayController (observers read its selectedObjects(); it is null once the list is gone).
inline constexpr const char* kSelectObject = "SelectObject";

// The list of the loaded kernel modules, one row per module in sixteen sortable columns, read when the page
// first comes on screen empty and on the refresh button. Every change of its selection is posted as
// "SelectObject".
class KextListController : public ViewController {
    Q_OBJECT
  public:
    explicit KextListController(QObject* parent = nullptr);
    ~KextListController() override;

    // The table scrolls itself: it is also the scroll view.
    QPointer<QXTableView> tableView;
    QXTableView* scrollView() const { return tableView.data(); }
    DictArrayController* arrayController = nullptr;
    LayoutView* headerLine = nullptr;

    const ns::Value::Array& datas() const { return arrayController->content(); }
    void setDatas(ns::Value::Array rows);

    void viewDidLoad() override;
    void viewWillAppear() override;
    // Replaces the rows with a fresh reading, each with its two sort texts added.
    void reloadData();
    // A row with "OSBundleDependencies_s" and "OSBundleUUID_s" added where their values allow.
    static ns::Value enrich(const ns::Value& row);

    // The sixteen columns: identifier, title, width, sort key.
    static std::vector<DictArrayController::Column> columns();
    // Builds the columns of a pane's table on its array controller, with a KextCell per column.
    static void setupColumns(QXTableView* table, DictArrayController* controller);
};

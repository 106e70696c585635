#pragma once

#include "NetArrayController.h"
#include "VNTNet.h"

#include "ViewController.h"

#include "foundation/Value.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <vector>

class LayoutView;
#include "QXTableView.h"
class StatusButton;

// The network tab: every socket of every process, one row per socket, fetched whole from the service when
// the tab is about to be shown while the list is empty, on the refresh button and on the local-connections
// filter. Rows sort by every column; the filter hides the rows whose remote end is the IPv4 loopback.
class VNTNetController : public ViewController {
    Q_OBJECT
  public:
    explicit VNTNetController(QObject* parent = nullptr);
    ~VNTNetController() override;

    // Outlets of the tab's scene.
    QPointer<StatusButton> freshBtn;
    QPointer<QAbstractButton> filterBtn;
    QPointer<QWidget> tableContainer;

    // The table scrolls itself: it is also the page's scroll view.
    QPointer<QXTableView> tableView;
    QXTableView* scrollView() const { return tableView.data(); }
    NetArrayController* arrayController = nullptr;
    LayoutView* headerLine = nullptr;

    bool filterLocal = false;
    const std::vector<VNTNet>& datas() const { return arrayController->content(); }
    // Replaces the list whole (the table follows: filter, order and selection).
    void setDatas(std::vector<VNTNet> rows);

    // The tab's scene: a top bar with the refresh and filter buttons over the table's container.
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;

    void setupViews();
    void setupColumns();
    void loadIfEmpty();
    void refresh(StatusButton* button);
    void toggleLocalFilter(QWidget* sender);
    // The filter predicate.
    bool includes(const VNTNet& row) const;

    // Builds the rows of a reply (on the connection's queue) and hands them to the main queue, where the
    // controller, while it exists, takes them as its list.
    static void receive(QPointer<VNTNetController> controller, const ns::Value::Array& rows);

    // The nine columns: identifier, title, width, sort key.
    static std::vector<NetArrayController::Column> columns();

  private:
    // Sends the list request when there is a connection; false without one.
    bool requestList();
    void applySelectionToTable();
    void takeSelectionFromTable();

    bool syncingSelection_ = false;
};

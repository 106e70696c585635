#pragma once

#include "LocalProcManager.h"
#include "TableColumn.h"
#include "ViewController.h"

#include <QPointer>

#include <memory>
#include <vector>

class QComboBox;
class QXKProcColumnSelectController;
class QXSearchFeild;
class STBContainer;
class StatusButton;
class VNTProcTableController;

// The process tab's page: its tool bar (the search field, the pop-up of search columns and the column
// button) over the container that embeds the process table. The search word and column go straight into the
// table's search, which rebuilds at once; the column button opens the column chooser, whose confirmed list
// the table shows. The registry's whole list is fetched when the page loads, and the 5.0 s synchronisation
// runs while the page is on screen.
class QXKProcessController : public ViewController {
    Q_OBJECT
  public:
    explicit QXKProcessController(QObject* parent = nullptr);
    ~QXKProcessController() override;

    // The registry the page works on: the shared one unless set before the view loads.
    std::shared_ptr<LocalProcManager> registry;

    QPointer<StatusButton> columnCheckBtn;
    QPointer<QXSearchFeild> searchField;
    QPointer<QComboBox> columnBtn;
    QPointer<STBContainer> container;
    QPointer<QXKProcColumnSelectController> editColumnCtroller;
    QPointer<VNTProcTableController> tableController;
    std::vector<TableColumnPtr> searchColumns;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidAppear() override;
    void viewDidDisappear() override;

    // The column button's action: opens the column chooser, or brings the open one to the front.
    void ColumnEdite();
    // The search field's delegate.
    void controlTextDidChange();
    void controlTextDidEndEditing() {}

    void setupViews();
    void setupSearch();
    void searchColumnChanged();
    void searchWordChanged();
    bool updateColumnButtonColor(StatusButton* button);

  private:
    void rebuildTable();
    QPointer<class SVGImageView> columnIcon_;
};

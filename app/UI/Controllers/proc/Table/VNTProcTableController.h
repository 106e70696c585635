#pragma once

#include "LocalProcManager.h"
#include "NSTableRowView.h"
#include "ProcNode.h"
#include "ProcRowBuilder.h"
#include "SearchModel.h"
#include "TableColumn.h"
#include "ViewController.h"

#include "foundation/NotificationCenter.h"

#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class LayoutView;
class ProcTreeController;
class QAbstractItemDelegate;
class QAbstractScrollArea;
class QXOutlineView;

// The process outline of the process tab: the registry's live processes as a flat list or, while sorted by
// the parent pid, as the parent/child tree, filtered by the tab's search, with the columns that the column
// chooser picks. Registry changes mark the table dirty; a 1.1 s timer rebuilds it at most once per tick, off
// the main thread, and the main thread only swaps the rows in, expands the rows the user expanded and
// re-selects the selected process. The selection is announced with "VNTProcTableController.seletedChanged"
// (object: the selected row as a std::shared_ptr<ProcNode>, or no object).
class VNTProcTableController : public ViewController {
    Q_OBJECT
  public:
    static constexpr const char* kSeletedChanged = "VNTProcTableController.seletedChanged";

    explicit VNTProcTableController(QObject* parent = nullptr);
    ~VNTProcTableController() override;

    // The registry the table shows: the shared one unless set before the view loads.
    std::shared_ptr<LocalProcManager> registry;

    std::vector<ns::NotificationCenter::Token> notifications;
    double defaultIndentationPerLevel = 0;
    QPointer<QXOutlineView> outlineView;
    // The outline scrolls its own rows: it is the scroll view too.
    QPointer<QAbstractScrollArea> scrollView;
    QPointer<ProcTreeController> treeController;
    // Pids of the rows the user expanded.
    std::set<int32_t> expandPids;
    // The search, set by the process tab; each rebuild copies it into its rows.
    SearchModel searchM;
    // The row last announced as selected.
    ProcNode::Ptr selection;
    QPointer<QTimer> timer;
    bool needUpdate = true;
    bool treeMode = false;
    std::map<std::string, TableColumnPtr> columnNameDic;
    // Identifiers of the columns to show, in order.
    std::vector<std::string> showColumns;

    // Starts a rebuild from a copy of the registry's live table (its records in pid order, taken under its
    // lock) with the current search, mode and sort; returns at once. The result is applied on the main
    // thread unless a newer rebuild's result was applied first.
    void rebuild(std::vector<LocalProcManager::ProcPtr> procs);
    // The copy of the registry's live table that a rebuild takes.
    std::vector<LocalProcManager::ProcPtr> copyLiveTable() const;
    // Shows the columns of showColumns: columns already shown keep their place, new ones are appended.
    void applyShowColumns();

    const std::vector<ProcNode::Ptr>& contents() const;
    void setContents(std::vector<ProcNode::Ptr> contents);

    // The outline's sort: what the header clicks made, first key first.
    const std::vector<SortDescriptor>& sortDescriptors() const { return sortDescriptors_; }
    void setSortDescriptors(std::vector<SortDescriptor> descriptors);
    // A click on a column's header: that column's key becomes the first (its direction turns on a second
    // click).
    void headerClicked(int column);

    // One tick of the 1.1 s timer: rebuilds when the registry changed since the last rebuild.
    void tick();
    // Shows a rebuild's rows (main thread): drops them when newer rows are shown already, otherwise swaps
    // them in, expands the rows of expandPids and re-selects the selected process by pid.
    void apply(ProcRowBuilder::Rows rows);
    // The generation of the last rebuild started and of the rows shown (0 before the first).
    uint64_t generation() const { return generation_; }
    uint64_t appliedGeneration() const { return appliedGeneration_; }

    // The test of a search word against a row's text under the shared search mode (0 contains as typed, 1
    // contains after lower-casing both, 2 a regular expression found anywhere; a word that is no valid
    // expression lets every row pass); nothing while the search is not active. Used off the main thread.
    static ProcRowBuilder::Matcher matcherFor(const SearchModel& search);

    // The row of a pid among the rows shown, or nullptr.
    ProcNode* treeNode(int32_t pid) const;
    // The outline's index of a shown row.
    QModelIndex indexOf(const ProcNode* node, int column = 0) const;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayout() override;

    // The outline's delegate.
    QAbstractItemDelegate* viewForTableColumn(const std::string& identifier);
    std::unique_ptr<NSTableRowView> rowViewForItem(const QModelIndex& item);
    void outlineViewSelectionDidChange();
    void outlineViewItemDidExpand(const QModelIndex& index);
    void outlineViewItemDidCollapse(const QModelIndex& index);
    void refreshSelectedRow();

  private:
    void setUpViews();
    void setUpColumns();
    void makeTableColumn(const TableColumn& column);
    void startTimer();
    void expand();
    void sortDescriptorsChanged();
    void postSelection(const ProcNode::Ptr& node);
    void selectAlone(const ProcNode* node);

    std::shared_ptr<int> life_ = std::make_shared<int>(0);
    QPointer<LayoutView> line_;
    std::vector<SortDescriptor> sortDescriptors_;
    std::map<std::string, QAbstractItemDelegate*> cells_;
    std::map<int, int> minimumWidths_;
    std::vector<ProcNode*> shownByPid_; // the rows shown, in pid order
    uint64_t generation_ = 0;
    uint64_t appliedGeneration_ = 0;
    bool applying_ = false;
};

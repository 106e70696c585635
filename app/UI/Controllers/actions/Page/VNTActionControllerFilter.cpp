// The activity page's filter pane: the filter editor under the table, and the refilter behind a progress
// sheet when the user applies a filter.

#include "VNTActionController.h"

#include "CoalescedProgress.h"
#include "Filter.h"
#include "FilterViewController.h"
#include "NSSegmentedControl.h"
#include "QXKATableController.h"
#include "SplitViewController.h"
#include "Storyboard.h"

#include <QSplitter>

void VNTActionController::showFilter() {
    // One editor at a time: while filterController is set, a further call does nothing.
    if (!tableController || filterController)
        return;
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Actions"));
    auto* editor =
        storyboard ? storyboard->instantiate<FilterViewController>(QStringLiteral("FilterViewController")) : nullptr;
    if (!editor)
        return;
    filterController = editor;
    // The editor works on a copy. The table's filter sees the edits when applyFilter passes the
    // editor's config to setConfigure, so closing the pane without applying leaves the filter as
    // it was.
    editor->config = tableController->tableData->configure()->copy();
    addFilterPane(editor);
    QPointer<VNTActionController> weak(this);
    std::shared_ptr<Filter> filter = tableController->tableData;
    editor->callback = [weak, filter](FilterViewController* sender) {
        if (weak)
            weak->applyFilter(sender);
    };
}

void VNTActionController::addFilterPane(FilterViewController* editor) {
    if (!splitController) {
        editor->view();
        return;
    }
    splitController->addSplitViewItem(editor);
    editor->view();
    QSplitter* splitter = splitController->splitView();
    splitter->setHandleWidth(6);
    // Equal sizes share the height evenly: 601 gives 300 and 300. The floor of 1 matters before
    // the splitter has a height, since QSplitter hides a pane that is given size 0.
    const int half = std::max(1, splitter->height() / 2);
    splitter->setSizes({half, half});
}

void VNTActionController::applyFilter(FilterViewController* editor) {
    if (editor && tableController) {
        std::shared_ptr<FilterCongure> config = editor->config;
        const bool active = config && config->isActive();
        tableController->tableData->setConfigure(config);
        if (active) {
            QPointer<VNTActionController> weak(this);
            // Queued rather than called, so that hideFilter below has taken the editor away before
            // the progress sheet comes up.
            dispatch::mainQueue()->async([weak] {
                if (weak)
                    weak->runFilter();
            });
        } else {
            // With no active condition there is nothing to work through: the filter is switched
            // off and the table reread at once, without a sheet.
            tableController->tableData->setEnable(false);
            tableController->reloadKeepingSelection();
            updateCounters();
        }
    }
    hideFilter();
}

void VNTActionController::runFilter() {
    if (!tableController)
        return;
    // The timer rests during the refilter; the completion below starts it again.
    stopTimer();
    presentProgressSheet();
    std::shared_ptr<CoalescedProgress> progress = progressOnSheet();
    QPointer<VNTActionController> weak(this);
    std::shared_ptr<Filter> filter = tableController->tableData;
    filter->refilter([progress](double value) { progress->post(value); },
                     [weak, filter] {
                         // The completion goes to the main queue because it touches widgets. There
                         // the filter is enabled before the reload, so that the table takes its
                         // count and rows from the filter in its new state.
                         dispatch::mainQueue()->async([weak, filter] {
                             if (!weak)
                                 return;
                             weak->dismissProgressSheet();
                             filter->setEnable(true);
                             weak->startTimer();
                             if (weak->tableController)
                                 weak->tableController->reloadKeepingSelection();
                             weak->updateCounters();
                         });
                     });
}

void VNTActionController::hideFilter() {
    if (!splitController)
        return;
    const auto& items = splitController->splitViewItems();
    // A single item means that no editor is open, and nothing is removed.
    if (items.size() > 1) {
        ViewController* last = items.back();
        // The editor leaves the split view and goes (its edits with it).
        splitController->removeSplitViewItem(last);
        // Deleted later, because applyFilter gets here from inside the editor's own callback,
        // which must return before the editor goes.
        last->deleteLater();
    }
    if (filterBtn) {
        filterBtn->setSelectedSegment(-1);
        filterBtn->setLabel(QStringLiteral("执行过滤"), 0);
    }
}

/*
 * Fills the storyboard "Proc" with its scenes and supplies the one scene that is assembled by
 * hand, the split view of the process tab. Registration hands over makeProcMain without calling
 * it; when it runs, it asks the same storyboard for its three panes by identifier. The identifiers
 * therefore tie the code together: a string used in makeProcMain, or in QXKProcessController when
 * it looks up its table and column chooser, must equal the one registered here.
 */
#include "ProcScenes.h"

#include "QXKInfoTabViewController.h"
#include "QXKProcBaseInfoDetailController.h"
#include "QXKProcColumnSelectController.h"
#include "QXKProcDetailController.h"
#include "QXKProcInfoFileController.h"
#include "QXKProcInfoMemoryController.h"
#include "QXKProcInfoThreadController.h"
#include "QXKProcessController.h"
#include "QXKProcessInfoController.h"
#include "QXKProcessSplitController.h"
#include "Storyboard.h"
#include "VNTProcTableController.h"

#include <QSplitter>

namespace {

const QString kStoryboard = QStringLiteral("Proc");

// Checks the identifier before instantiating, so a pane whose scene is not registered comes back
// as null and makeProcMain can go on with the others.
ViewController* instantiate(const QString& identifier) {
    auto storyboard = Storyboard::storyboardWithName(kStoryboard);
    return storyboard && storyboard->hasScene(identifier)
               ? storyboard->instantiateControllerWithIdentifier(identifier)
               : nullptr;
}

// The tab: the process page above; below it the selected process's info panel beside its details, each when
// its scene is registered.
ViewController* makeProcMain() {
    auto* split = new QXKProcessSplitController();
    split->addSplitViewItem(instantiate(QStringLiteral("QXKProcessController")));
    ViewController* info = instantiate(QStringLiteral("QXKProcessInfoController"));
    ViewController* detail = instantiate(QStringLiteral("QXKProcDetailController"));
    // The lower split is built when at least one of the two panes exists. With neither, the outer
    // split gets no second item and QXKProcessSplitController::loadView leaves the stretch factors
    // alone.
    if (info || detail) {
        auto* lower = new SplitViewController();
        lower->setOrientation(Qt::Horizontal);
        lower->addSplitViewItem(info);
        lower->addSplitViewItem(detail);
        split->addSplitViewItem(lower);
    }
    return split;
}

} // namespace

void registerProcScenes() {
    // This scene can come first although it is built from scenes registered below, because
    // makeProcMain looks them up only when it runs. registerProcScenes therefore has to finish
    // before the tab is instantiated.
    Storyboard::registerScene(kStoryboard, QStringLiteral("ProcMainController"), makeProcMain);
    Storyboard::registerScene<QXKProcessController>(kStoryboard, QStringLiteral("QXKProcessController"));
    Storyboard::registerScene<VNTProcTableController>(kStoryboard, QStringLiteral("VNTProcTableController"));
    Storyboard::registerScene<QXKProcColumnSelectController>(kStoryboard,
                                                             QStringLiteral("QXKProcColumnSelectController"));
    // The selected process's details: the header with the embedded pages.
    Storyboard::registerScene<QXKProcDetailController>(kStoryboard,
                                                       QStringLiteral("QXKProcDetailController"));
    Storyboard::registerScene<QXKInfoTabViewController>(kStoryboard,
                                                        QStringLiteral("QXKInfoTabViewController"));
    // The selected process at a glance, and three of the detail pages.
    Storyboard::registerScene<QXKProcessInfoController>(kStoryboard,
                                                        QStringLiteral("QXKProcessInfoController"));
    Storyboard::registerScene<QXKProcBaseInfoDetailController>(
        kStoryboard, QStringLiteral("QXKProcBaseInfoDetailController"));
    Storyboard::registerScene<QXKProcInfoThreadController>(kStoryboard,
                                                           QStringLiteral("QXKProcInfoThreadController"));
    Storyboard::registerScene<QXKProcInfoFileController>(kStoryboard,
                                                         QStringLiteral("QXKProcInfoFileController"));
    Storyboard::registerScene<QXKProcInfoMemoryController>(kStoryboard,
                                                           QStringLiteral("QXKProcInfoMemoryController"));
}

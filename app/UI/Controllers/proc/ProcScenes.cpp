#include "ProcScenes.h"

#include "QXKProcColumnSelectController.h"
#include "QXKProcessController.h"
#include "QXKProcessSplitController.h"
#include "Storyboard.h"
#include "VNTProcTableController.h"

#include <QSplitter>

namespace {

const QString kStoryboard = QStringLiteral("Proc");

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
    if (info || detail) {
        auto* lower = new SplitViewController();
        lower->setOrientation(Qt::Horizontal);
        lower->addSplitViewItem(info);
        lower->addSplitViewItem(detail);
        split->addSplitViewItem(lower);
        split->view();
        split->splitView()->setStretchFactor(0, 3);
        split->splitView()->setStretchFactor(1, 2);
    }
    return split;
}

} // namespace

void registerProcScenes() {
    Storyboard::registerScene(kStoryboard, QStringLiteral("ProcMainController"), makeProcMain);
    Storyboard::registerScene<QXKProcessController>(kStoryboard, QStringLiteral("QXKProcessController"));
    Storyboard::registerScene<VNTProcTableController>(kStoryboard, QStringLiteral("VNTProcTableController"));
    Storyboard::registerScene<QXKProcColumnSelectController>(kStoryboard,
                                                             QStringLiteral("QXKProcColumnSelectController"));
}

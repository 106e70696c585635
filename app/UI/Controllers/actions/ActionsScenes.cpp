/*
 * Builds the progress sheet in code and registers the activity area's scenes by storyboard and
 * scene name. The sheet's factory is handed over as a function, while the other scenes are
 * registered by controller type alone.
 */
#include "ActionsScenes.h"

#include "ADWController.h"
#include "FilterTabController.h"
#include "FilterViewController.h"
#include "PorgressViewController.h"
#include "QXKATableController.h"
#include "Storyboard.h"
#include "VNTActionController.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace {

// The progress sheet: a title and a bar, 360 points wide.
ViewController* makeProgressSheet() {
    auto* controller = new PorgressViewController();
    auto* root = new QWidget();
    root->setObjectName(QStringLiteral("progressView"));
    root->setFixedSize(360, 90);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(20, 16, 20, 16);
    // The label and the bar are children of the root widget, so Qt deletes them together with it.
    auto* title = new QLabel(QStringLiteral("请稍候…"), root);
    auto* bar = new QProgressBar(root);
    bar->setTextVisible(false);
    // With 1000 steps, a value of 250 fills a quarter of the bar.
    bar->setRange(0, 1000);
    layout->addWidget(title);
    layout->addWidget(bar);
    controller->setView(root);
    controller->setProgress(bar);
    return controller;
}

} // namespace

void registerActionsScenes() {
    const QString actions = QStringLiteral("Actions");
    Storyboard::registerScene<VNTActionController>(actions, QStringLiteral("ActionsMainController"));
    Storyboard::registerScene<ADWController>(actions, QStringLiteral("ADWController"));
    Storyboard::registerScene<QXKATableController>(actions, QStringLiteral("QXKATableController"));
    Storyboard::registerScene<FilterViewController>(actions, QStringLiteral("FilterViewController"));
    Storyboard::registerScene<FilterTabController>(actions, QStringLiteral("FilterTabController"));
    // The null test comes first because hasScene() needs a storyboard. A progress sheet registered
    // before this call is kept; one registered later is not seen here.
    auto tool = Storyboard::storyboardWithName(QStringLiteral("TOOL"));
    if (!tool || !tool->hasScene(QStringLiteral("PorgressViewController")))
        Storyboard::registerScene(QStringLiteral("TOOL"), QStringLiteral("PorgressViewController"),
                                  makeProgressSheet);
}

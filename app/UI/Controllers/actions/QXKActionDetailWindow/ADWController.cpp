/*
 * Joins two child panes in one view and feeds them from a single record. loadView makes the empty
 * containers; viewDidLoad sets their callbacks first and then adds the panes, so each arriving
 * pane is stored and triggers update. update passes the record to the action pane, looks up the
 * matching process in the registry and gives a private copy to the process pane. Just before the
 * window appears, its title is derived from the path stored in the record.
 */
#include "ADWController.h"

#include "AppCache.h"
#include "LocalProcManager.h"
#include "OCUtil.h"

#include <QFrame>
#include <QVBoxLayout>

#include <cstring>

ADWController::ADWController(QObject* parent) : ViewController(parent) {}

void ADWController::loadView() {
    auto* root = new QWidget();
    root->resize(640, 760);
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    actionContainer = new STBContainer(root);
    procContainer = new STBContainer(root);
    for (STBContainer* container : {actionContainer.data(), procContainer.data()}) {
        auto* inner = new QVBoxLayout(container);
        inner->setContentsMargins(0, 0, 0, 0);
    }
    // The divider between the panes: one plain line in the palette's mid tone, light and dark alike.
    auto* line = new QFrame(root);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    layout->addWidget(actionContainer);
    layout->addWidget(line);
    layout->addWidget(procContainer, 1);
    setView(root);
}

void ADWController::viewDidLoad() {
    // The callbacks are held by the containers, not by this controller, so they capture a pointer
    // that turns null when the controller is destroyed.
    QPointer<ADWController> weak(this);
    actionContainer->controllerSet = [weak](ViewController* controller) {
        if (!weak)
            return;
        if (auto* pane = qobject_cast<ADWActionController*>(controller))
            weak->action = pane;
        weak->update();
    };
    procContainer->controllerSet = [weak](ViewController* controller) {
        if (!weak)
            return;
        if (auto* pane = qobject_cast<ADWProcController*>(controller))
            weak->proc = pane;
        weak->update();
    };
    // The embedded panes: their containers report them as their views are added.
    auto* actionPane = new ADWActionController();
    addChildViewController(actionPane);
    actionContainer->layout()->addWidget(actionPane->view());
    auto* procPane = new ADWProcController();
    addChildViewController(procPane);
    procContainer->layout()->addWidget(procPane->view());
}

// Runs once per arriving pane, so either may still be missing: on the first call only the action
// pane is known and the process found is dropped.
void ADWController::update() {
    if (action) {
        action->info = actionInfo;
        action->update();
    }
    std::shared_ptr<QXKProcess> found;
    if (actionInfo) {
        const auto& header = actionInfo->info.header;
        auto registry = LocalProcManager::shared();
        if (auto process = registry->find(header.pid, header.time.tv_sec, header.time.tv_nsec, false)) {
            // A copy: the registry changes its records in place, under its lock.
            std::lock_guard<std::mutex> lk(registry->lock);
            found = std::make_shared<QXKProcess>(*process);
        }
    }
    // The registry lock must be released by now: the pane's update takes the same mutex in
    // sessionOf, and one thread cannot lock a std::mutex twice.
    if (proc) {
        proc->proc = found;
        proc->update();
    }
}

QString ADWController::windowTitle(const std::optional<qxk_uvetra_moninfo>& record) {
    if (!record)
        return QString();
    char path[QXK_PROC_PATH_SIZE + 1];
    // The field is copied whole and terminated by hand, so a path that fills all
    // QXK_PROC_PATH_SIZE bytes without a null byte is still read within bounds.
    std::memcpy(path, record->procPath, QXK_PROC_PATH_SIZE);
    path[QXK_PROC_PATH_SIZE] = '\0';
    const QString procPath = QString::fromStdString(OCUtil::String(path).value_or(std::string()));
    return QStringLiteral("%1详细信息").arg(AppCache::shared().app(procPath)->name());
}

void ADWController::viewWillAppear() {
    const QString title = windowTitle(actionInfo);
    setTitle(title);
    if (QWidget* window = view()->window())
        window->setWindowTitle(title);
}

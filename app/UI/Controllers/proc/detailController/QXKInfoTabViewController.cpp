/*
 * Builds the detail pages once, in the constructor, and keeps the current process for them. Two
 * notifications, both observed on the main queue, drive it after viewDidLoad: a segment index
 * switches the page and a table selection replaces the process. Both paths end in
 * handProcToSelectedTab, so a page that was hidden during a selection change catches up when it is
 * switched to.
 */
#include "QXKInfoTabViewController.h"

#include "QXKProcDetailController.h"
#include "Storyboard.h"
#include "VNTProcTableController.h"
#include "dispatch/Queue.h"

#include <QPointer>

const QStringList& QXKInfoTabViewController::pageScenes() {
    static const QStringList scenes{
        QStringLiteral("QXKProcBaseInfoDetailController"), QStringLiteral("QXKProcInfoThreadController"),
        QStringLiteral("QXKProcInfoFileController"), QStringLiteral("QXKProcInfoMemoryController")};
    return scenes;
}

QXKInfoTabViewController::QXKInfoTabViewController(QObject* parent) : TabViewController(parent) {
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Proc"));
    for (const QString& scene : pageScenes()) {
        ViewController* page = storyboard && storyboard->hasScene(scene)
                                   ? storyboard->instantiateControllerWithIdentifier(scene)
                                   : nullptr;
        // A page whose scene is not registered keeps its place, so that segment i stays page i.
        addTabViewItem(page ? page : new ViewController());
    }
}

QXKInfoTabViewController::~QXKInfoTabViewController() {
    // The callbacks hold only a weak pointer, so one that still runs after this object is gone
    // does nothing.
    for (const auto& token : notifs)
        ns::NotificationCenter::defaultCenter().removeObserver(token);
    notifs.clear();
}

void QXKInfoTabViewController::viewDidLoad() {
    QPointer<QXKInfoTabViewController> weak(this);
    auto& center = ns::NotificationCenter::defaultCenter();
    notifs.push_back(center.addObserver(QXKProcDetailController::kTabChanged, dispatch::mainQueue(),
                                        [weak](const ns::Notification& n) {
                                            // The pointer form of any_cast gives null for anything
                                            // but an exact int, and the page then stays as it is.
                                            const int* index = std::any_cast<int>(&n.object);
                                            if (weak && index)
                                                weak->setSelectedTabViewItemIndex(*index);
                                        }));
    notifs.push_back(center.addObserver(VNTProcTableController::kSeletedChanged, dispatch::mainQueue(),
                                        [weak](const ns::Notification& n) {
                                            // An announcement without a row gives a null process,
                                            // which replaces the old one like any other.
                                            if (weak)
                                                weak->setProc(procOfAnnouncement(n.object));
                                        }));
}

void QXKInfoTabViewController::setSelectedTabViewItemIndex(int index) {
    // The base switches first, so that selectedViewController() already answers with the new page.
    TabViewController::setSelectedTabViewItemIndex(index);
    handProcToSelectedTab();
}

void QXKInfoTabViewController::setProc(std::shared_ptr<QXKProcess> proc) {
    proc_ = std::move(proc);
    handProcToSelectedTab();
}

void QXKInfoTabViewController::handProcToSelectedTab() {
    // An empty placeholder page does not adopt the protocol; the process then just stays in proc_.
    if (QXKProcDetailProtocol* page = QXKProcDetailProtocol::of(selectedViewController()))
        page->setProc(proc_);
}

/*
 * Builds the header bar and the embedded split view in code, then keeps both in step with the
 * selected process. A selection announcement reaches setProc, which stores the process and runs
 * updateHeader; that fills the bar first and then passes the process down to the split view's
 * items. Segment clicks leave as a notification, so the header needs no pointer to the pages.
 */
#include "QXKProcDetailController.h"

#include "AppCache.h"
#include "DynamicColor.h"
#include "KEPLabel.h"
#include "OwningViewController.h"
#include "SegmentedControl.h"
#include "SplitViewController.h"
#include "Storyboard.h"
#include "VNTProcTableController.h"
#include "ViewAppearance.h"
#include "dispatch/Queue.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {
// Used for both the label's fixed size and the pixmap asked of the app's icon, so the two stay
// equal.
constexpr int kIconSize = 20;
} // namespace

// A title's position is the index posted with kTabChanged, so the order must match
// QXKInfoTabViewController::pageScenes(): the third title has index 2 and opens
// QXKProcInfoFileController.
const QStringList& QXKProcDetailController::segmentTitles() {
    static const QStringList titles{QStringLiteral("基本信息"), QStringLiteral("线程"),
                                    QStringLiteral("打开文件"), QStringLiteral("内存")};
    return titles;
}

QXKProcDetailController::QXKProcDetailController(QObject* parent) : ViewController(parent) {}

QXKProcDetailController::~QXKProcDetailController() {
    for (const auto& token : notifs)
        ns::NotificationCenter::defaultCenter().removeObserver(token);
}

void QXKProcDetailController::loadView() {
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QWidget(root);
    bar->setObjectName(QStringLiteral("procDetailBar"));
    bar->setFixedHeight(40);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(20, 0, 20, 0);
    barLayout->setSpacing(8);
    auto* image = new QLabel(bar);
    image->setFixedSize(kIconSize, kIconSize);
    image->setScaledContents(true);
    auto* title = new KEPLabel(bar);
    title->setObjectName(QStringLiteral("titleLbl"));
    auto* segments = new SegmentedControl(bar);
    segments->setSegmentCount(int(segmentTitles().size()));
    for (int i = 0; i < segmentTitles().size(); ++i)
        segments->setLabel(segmentTitles()[i], i);
    segments->setSelectedSegment(0);
    barLayout->addWidget(image);
    // The stretch of 1 gives the title the spare width, which keeps the segments at the right
    // edge.
    barLayout->addWidget(title, 1);
    barLayout->addWidget(segments);
    layout->addWidget(bar);

    auto* separator = new QWidget(root);
    separator->setObjectName(QStringLiteral("line"));
    separator->setFixedHeight(1);
    layout->addWidget(separator);

    auto* container = new QWidget(root);
    container->setObjectName(QStringLiteral("containerView"));
    auto* containerLayout = new QVBoxLayout(container);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(container, 1);

    // The widgets belong to root's tree; these members are QPointers and turn null when the
    // widgets are deleted.
    icon = image;
    titleLbl = title;
    line = separator;
    segment = segments;
    containerView = container;
    topBar = bar;
    setView(root);

    // The embedded split view of the detail pages.
    auto* split = new SplitViewController();
    auto storyboard = Storyboard::storyboardWithName(QStringLiteral("Proc"));
    const QString tabs = QStringLiteral("QXKInfoTabViewController");
    // Without the registered scene the split view stays empty, and updateHeader finds no item to
    // hand the process to.
    if (storyboard && storyboard->hasScene(tabs))
        split->addSplitViewItem(storyboard->instantiateControllerWithIdentifier(tabs));
    addChildViewController(split);
    // The split is not kept in a member: updateHeader finds it again through containerView.
    containerLayout->addWidget(split->view());
}

void QXKProcDetailController::viewDidLoad() {
    ViewAppearance::set_backgroundColor(topBar, DynamicColor::named(QStringLiteral("ProcDetailBG")));
    ViewAppearance::set_backgroundColor(line, DynamicColor::named(QStringLiteral("LineColor")));
    QFont bold = titleLbl->font();
    bold.setPointSize(12);
    bold.setBold(true);
    titleLbl->setFont(bold);
    // The index must be posted as an int, because the observer in QXKInfoTabViewController accepts
    // exactly that type.
    connect(segment, &SegmentedControl::action, this,
            [](int selected) { ns::NotificationCenter::defaultCenter().post(kTabChanged, selected); });
    QPointer<QXKProcDetailController> weak(this);
    notifs.push_back(ns::NotificationCenter::defaultCenter().addObserver(
        VNTProcTableController::kSeletedChanged, dispatch::mainQueue(), [weak](const ns::Notification& n) {
            if (weak)
                weak->setProc(procOfAnnouncement(n.object));
        }));
}

void QXKProcDetailController::setProc(std::shared_ptr<QXKProcess> proc) {
    proc_ = std::move(proc);
    updateHeader();
}

void QXKProcDetailController::updateHeader() {
    // A process can be assigned before the view was loaded; asking for the view creates the title
    // and icon used below.
    if (!isViewLoaded())
        view();
    // A process without a path shows its display name and no icon, never the previous process's.
    QString name;
    QPixmap image;
    // A missing path and an empty one are treated alike. With no process at all both branches are
    // skipped, and the empty name and null pixmap clear the bar.
    if (proc_ && proc_->path() && !proc_->path()->empty()) {
        auto app = AppCache::shared().app(QString::fromStdString(*proc_->path()));
        name = app->name();
        image = app->icon().pixmap(kIconSize, kIconSize);
    } else if (proc_ && proc_->showName()) {
        name = QString::fromStdString(*proc_->showName());
    }
    titleLbl->setStringValue(name);
    icon->setPixmap(image);

    // The bar is already up to date here, so a missing split view only ends the handing down.
    auto* split = qobject_cast<SplitViewController*>(owningViewController(containerView));
    if (!split)
        return;
    // A null process is passed on too. QXKInfoTabViewController also observes the selection
    // itself, so one announcement can assign it the same process twice, and its setter has to bear
    // that.
    for (ViewController* item : split->splitViewItems())
        if (QXKProcDetailProtocol* adopter = QXKProcDetailProtocol::of(item))
            adopter->setProc(proc_);
}

/*
 * Stacks the app's pages and shows the one that the tab list asks for. loadView builds every page
 * at once in the order of pageScenes(), and viewDidLoad subscribes to the tab change notification,
 * whose object carries the index of the page to show. That order is the contract between the two
 * sides: a position in the list is the index in the notification.
 */
#include "QXKMainTabController.h"

#include "QXLeftTabsController.h"
#include "Storyboard.h"
#include "dispatch/Queue.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include <cstdint>

const std::vector<QXKMainTabController::PageScene>& QXKMainTabController::pageScenes() {
    // Reordering these entries changes which page an index opens, and their count is the upper
    // limit in indexFromObject.
    static const std::vector<PageScene> scenes = {
        {QStringLiteral("Proc"), QStringLiteral("ProcMainController"), QStringLiteral("进程管理")},
        {QStringLiteral("Actions"), QStringLiteral("ActionsMainController"), QStringLiteral("进程监控")},
        {QStringLiteral("Main"), QStringLiteral("NetController"), QStringLiteral("网络")},
        {QStringLiteral("Main"), QStringLiteral("LaunchdController"), QStringLiteral("启动项")},
        {QStringLiteral("Main"), QStringLiteral("IORegController"), QStringLiteral("设备树")},
        {QStringLiteral("Main"), QStringLiteral("KextController"), QStringLiteral("内核驱动")},
    };
    return scenes;
}

QXKMainTabController::QXKMainTabController(QObject* parent) : ViewController(parent) {}

QXKMainTabController::~QXKMainTabController() {
    // Ends the subscription. A notification already queued on the main queue is caught by the weak
    // pointer in viewDidLoad.
    if (observer_)
        ns::NotificationCenter::defaultCenter().removeObserver(observer_);
}

void QXKMainTabController::loadView() {
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget(root);
    layout->addWidget(stack_);
    for (const PageScene& scene : pageScenes()) {
        ViewController* controller = nullptr;
        if (auto storyboard = Storyboard::storyboardWithName(scene.storyboard))
            controller = storyboard->instantiateControllerWithIdentifier(scene.identifier);
        if (controller) {
            addChildViewController(controller);
            stack_->addWidget(controller->view());
            continue;
        }
        // A scene that cannot be made still takes its slot. Skipping it would shift the later
        // pages and open the wrong one for their indexes.
        auto* placeholder = new QLabel(QStringLiteral("“%1”页面尚未构建。").arg(scene.title));
        placeholder->setObjectName(QStringLiteral("pageNotBuilt"));
        placeholder->setAlignment(Qt::AlignCenter);
        QFont font = placeholder->font();
        font.setPixelSize(16);
        placeholder->setFont(font);
        stack_->addWidget(placeholder);
    }
    setView(root);
}

std::optional<int> QXKMainTabController::indexFromObject(const std::any& object) {
    std::optional<int64_t> value;
    // any_cast matches the exact type only, so each accepted number type is tried in turn;
    // anything else leaves `value` empty.
    if (const auto* v = std::any_cast<int64_t>(&object))
        value = *v;
    else if (const auto* i = std::any_cast<int>(&object))
        value = *i;
    else if (const auto* nv = std::any_cast<ns::Value>(&object); nv && nv->isNumber())
        value = nv->toInt();
    // Checked in 64 bits before narrowing, so a huge number cannot wrap into a valid index. With
    // six pages, 5 passes, while 6 and -1 give nothing.
    if (!value || *value < 0 || *value >= static_cast<int64_t>(pageScenes().size()))
        return std::nullopt;
    return static_cast<int>(*value);
}

void QXKMainTabController::viewDidLoad() {
    QPointer<QXKMainTabController> weak(this);
    observer_ = ns::NotificationCenter::defaultCenter().addObserver(
        QXLeftTabsController::mainTabChanged(), dispatch::mainQueue(), [weak](const ns::Notification& note) {
            if (!weak)
                return;
            if (auto index = indexFromObject(note.object))
                weak->setSelectedTabViewItemIndex(*index);
        });
}

int QXKMainTabController::selectedTabViewItemIndex() const {
    // Before loadView the answer is -1, the same as QStackedWidget gives for an empty stack.
    return stack_ ? stack_->currentIndex() : -1;
}

void QXKMainTabController::setSelectedTabViewItemIndex(int index) {
    // An index out of range, or a call before loadView, is ignored and the current page stays.
    if (stack_ && index >= 0 && index < stack_->count())
        stack_->setCurrentIndex(index);
}

int QXKMainTabController::tabViewItemCount() const {
    return stack_ ? stack_->count() : 0;
}

QWidget* QXKMainTabController::page(int index) const {
    return stack_ ? stack_->widget(index) : nullptr;
}

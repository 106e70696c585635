/*
 * Shows the facts of one registry entry as a title and seven label rows. The constructor makes the
 * labels, setupViews() hands them to the view and lays them out, and only then does viewDidLoad()
 * subscribe to selection changes. Each change runs nodeSelected(), which keeps the first selected
 * node and calls refresh() to copy its values into the rows. The flag fieldsInView_ records who
 * has to delete the labels.
 */
#include "IOPController.h"

#include "ADWBaseView.h"
#include "DetailTitleBar.h"
#include "IORegTreeController.h"
#include "KEPLabel.h"
#include "NamedColor.h"
#include "XibScrollView.h"

#include "OCUtil.h"
#include "dispatch/Queue.h"
#include "iokit/IOKit.h"

#include <QApplication>
#include <QVBoxLayout>

// The labels are made here without a parent, so the pointers are usable before the view is loaded;
// until setupViews() runs, the destructor has to free them.
IOPController::IOPController(QObject* parent) : ViewController(parent) {
    titleLbl = new KEPLabel();
    scrollView = XibScrollView::fromNib();
    classLine = new LineLabelView();
    bundleLine = new LineLabelView();
    rCount = new LineLabelView();
    busyCount = new LineLabelView();
    registeredLine = new LineLabelView();
    matchedLine = new LineLabelView();
    activeline = new LineLabelView();
}

IOPController::~IOPController() {
    removeObservers(notifications);
    // Before the view is loaded the fields are the controller's own; then they belong to the view.
    if (!fieldsInView_) {
        delete titleLbl;
        delete scrollView;
        for (LineLabelView* row : {classLine, bundleLine, rCount, busyCount, registeredLine, matchedLine, activeline})
            delete row;
    }
}

void IOPController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupViews();
    // Subscribed last, so that a selection finds the rows already laid out.
    notifications.push_back(observeSelectNode(this));
}

void IOPController::setupViews() {
    QWidget* root = view();
    // From here the view's widgets own the fields through Qt's parent links, and the destructor
    // must not delete them a second time.
    fieldsInView_ = true;
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The title bar with the entry's name and a line along its bottom.
    QWidget* bar = DetailTitleBar::make(root, titleLbl);
    layout->addWidget(bar);

    // The rows, in a scroll view whose document view grows with them and fills the visible area otherwise.
    scrollView->setParent(root);
    scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    layout->addWidget(scrollView, 1);
    QWidget* document = scrollView->widget();
    auto* rows = new QVBoxLayout(document);
    rows->setContentsMargins(20, 10, 20, 10);
    rows->setSpacing(10);

    const QColor valueColor =
        NamedColor::color(QStringLiteral("contentTextColor")).value_or(QApplication::palette().color(QPalette::Text));
    QFont semibold = QApplication::font();
    semibold.setWeight(QFont::DemiBold);
    classLine->v1->setFont(semibold);
    bundleLine->v1->setFont(semibold);
    // Only these four rows get the value colour; the three state rows keep the label's own.
    for (LineLabelView* row : {classLine, bundleLine, rCount, busyCount})
        row->v2->setTextColor(valueColor);
    classLine->v1->setStringValue(QStringLiteral("class"));
    bundleLine->v1->setStringValue(QStringLiteral("Bundle"));
    rCount->v1->setStringValue(QStringLiteral("Retain Count:"));
    busyCount->v1->setStringValue(QStringLiteral("Busy Count:"));
    registeredLine->v1->setStringValue(QStringLiteral("Registered"));
    matchedLine->v1->setStringValue(QStringLiteral("Matched"));
    activeline->v1->setStringValue(QStringLiteral("Active"));
    for (LineLabelView* row : {classLine, bundleLine, rCount, busyCount, registeredLine, matchedLine, activeline}) {
        // Measured after the font and the text are set, since both decide the width; the caption
        // is then not squeezed below its full text.
        row->v1->setMinimumWidth(row->v1->fittingWidth());
        row->v2->setStringValue(QString());
        rows->addWidget(row);
    }
    // Takes up the spare height, so the rows stay together at the top.
    rows->addStretch(1);
}

// The pointer form of any_cast gives null for an object of another type, and the QPointer inside
// is null once the tree is gone; both end the handler here.
void IOPController::nodeSelected(const ns::Notification& notification) {
    const auto* tree = std::any_cast<QPointer<IORegTreeController::TreeController>>(&notification.object);
    if (!tree || !*tree)
        return;
    const auto selected = (*tree)->selectedNodes();
    // An empty selection changes nothing: the last entry stays on show, for example while the tree
    // is being rebuilt.
    if (selected.empty() || !selected.front())
        return;
    // The shared pointer keeps the node and its registry handle alive even after the tree has
    // dropped it.
    node = selected.front();
    refresh();
}

void IOPController::refresh() {
    if (!node)
        return;
    titleLbl->setStringValue(QString::fromStdString(node->name));
    classLine->v2->setStringValue(QString::fromStdString(node->ioClassName()));
    bundleLine->v2->setStringValue(QString::fromStdString(node->bundleId()));
    // The counts come from the node's caches, so selecting the same node again shows the same
    // numbers until clearCaches() has run.
    rCount->v2->setStringValue(QString::number(node->kernelRetainCount()));
    busyCount->v2->setStringValue(QString::number(node->busyCount()));
    // Registered, matched and active are states of services; for other entries, such as the
    // registry root, the three rows are hidden.
    const bool service = OCUtil::isInherit(node->entry(), "IOService");
    if (!service) {
        activeline->setVisible(false);
        registeredLine->setVisible(false);
        matchedLine->setVisible(false);
        return;
    }
    // Starts at 0, so both flags read "NO" if the call leaves it untouched. With only the
    // registered bit set, the rows show "YES" for registered and "NO" for matched.
    uint64_t state = 0;
    iokit::IOServiceGetState(node->entry(), &state);
    activeline->v2->setStringValue(QStringLiteral("YES"));
    registeredLine->v2->setStringValue((state & iokit::kIOServiceRegisteredState) ? QStringLiteral("YES")
                                                                                  : QStringLiteral("NO"));
    matchedLine->v2->setStringValue((state & iokit::kIOServiceMatchedState) ? QStringLiteral("YES")
                                                                            : QStringLiteral("NO"));
    // Shown again explicitly, because an earlier entry that was no service may have hidden them.
    activeline->setVisible(true);
    registeredLine->setVisible(true);
    matchedLine->setVisible(true);
}

/*
 * Reads the I/O Registry's service plane into a tree of IONode objects and shows it in an outline.
 * viewDidLoad() sets up the view and calls reloadTree(), which fills the outline through
 * buildChildren() and enters the nodes in nodeDic by registry entry ID. Afterwards
 * serviceChanged() looks up the nodes concerned in nodeDic and passes new child lists through
 * treeController, so the map and the outline change together; lost notifications lead back to
 * reloadTree(). Selection changes go out through postSelectionIfChanged(), which drops repeats.
 */
#include "IORegTreeController.h"

#include "IORNs.h"
#include "IORegCell.h"
#include "IORelationRowView.h"
#include "PlainToolTip.h"
#include "QXOutlineView.h"
#include "TableColumnHeaderCell.h"
#include "TableHeaderLine.h"

#include "OCUtil.h"
#include "dispatch/Queue.h"
#include "iokit/IOKit.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>

#include <cstdio>
#include <set>

IORegTreeController::IORegTreeController(QObject* parent) : ViewController(parent) {
    outlineView = new QXOutlineView();
    treeController = new TreeController({TreeController::Column{QStringLiteral("name"), QString()}}, this);
    treeController->dataForNode = [](const IONode& node, int, int role) -> QVariant {
        if (role == Qt::DisplayRole)
            return QString::fromStdString(node.name);
        if (role == Qt::ToolTipRole)
            return plainToolTip(QString::fromStdString(node.name));
        return QVariant();
    };
}

IORegTreeController::~IORegTreeController() {
    for (auto token : notifis)
        ns::NotificationCenter::defaultCenter().removeObserver(token);
    notifis.clear();
    // Without a parent the outline was never put into a view and is still this object's to delete.
    // The QPointer is null if the view has already destroyed it.
    if (outlineView && !outlineView->parentWidget())
        delete outlineView;
}

uint64_t IORegTreeController::entryID(uint32_t entry) {
    uint64_t id = 0;
    if (iokit::IORegistryEntryGetRegistryEntryID(entry, &id) != iokit::kIOReturnSuccess)
        return 0;
    return id;
}

void IORegTreeController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupViews();
    // The model has to be set first: Qt gives the view a new selection model in setModel(), and
    // both the tree controller and the connection below need that one.
    outlineView->setModel(treeController);
    treeController->setSelectionModel(outlineView->selectionModel());
    // Runs before selectionObserved_ is set, so the first build posts no selection.
    reloadTree();
    // The selection is observed from here on.
    selectionObserved_ = true;
    connect(outlineView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        outlineViewSelectionDidChange();
        postSelectionIfChanged();
    });
    // The registry root is selected once the outline is on its way.
    QPointer<IORegTreeController> weak(this);
    // The guard matters because the controller may be destroyed within the 0.2 seconds.
    dispatch::mainQueue()->after(0.2, [weak] {
        if (weak)
            weak->treeController->setSelectionIndexPath({0});
    });
    // Added after the first build, so serviceChanged() finds nodeDic filled. Both observers run on
    // the main queue, as the model and the view require.
    notifis.push_back(ns::NotificationCenter::defaultCenter().addObserver(
        kIORNSNotifiName, dispatch::mainQueue(), [weak](const ns::Notification& n) {
            if (weak)
                weak->serviceChanged(n);
        }));
    notifis.push_back(ns::NotificationCenter::defaultCenter().addObserver(
        kIORNSLostNotifiName, dispatch::mainQueue(), [weak](const ns::Notification&) {
            if (weak)
                weak->notificationsLost();
        }));
}

void IORegTreeController::setupViews() {
    QWidget* root = view();
    auto* layout = new QHBoxLayout(root);
    layout->setContentsMargins(20, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(outlineView);
    outlineView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outlineView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outlineView->setAlternatingRowColors(true);
    outlineView->setSelectionMode(QAbstractItemView::SingleSelection);
    outlineView->setSelectionBehavior(QAbstractItemView::SelectRows);
    outlineView->setTextElideMode(Qt::ElideRight);
    outlineView->header()->setStretchLastSection(true);
    outlineView->header()->setSectionsClickable(false);
    if (auto* header = outlineView->headerView())
        header->setHeaderCell(0, std::make_shared<TableColumnHeaderCell>(QString()));
    cell = new IORegCell(outlineView);
    // The view does not take ownership of a delegate; the cell lives as long as the outline
    // because it was made as its child.
    outlineView->setItemDelegate(cell);
    QPointer<IORegTreeController> weak(this);
    outlineView->rowViewForItem = [weak](QXOutlineView*, const QModelIndex& item) -> std::unique_ptr<NSTableRowView> {
        return weak ? weak->rowViewForItem(item) : nullptr;
    };
    headerLine = TableHeaderLine::attach(outlineView);
    root->setMinimumWidth(120);
}

std::unique_ptr<NSTableRowView> IORegTreeController::rowViewForItem(const QModelIndex& item) {
    return IORelationRowView::rowViewForItem(outlineView, item);
}

void IORegTreeController::outlineViewSelectionDidChange() {
    // The relation lines follow the selection: every row is drawn again.
    if (outlineView)
        outlineView->viewport()->update();
}

// Called both from the selection signal and from reloadTree(), so the same selection can arrive
// more than once; only a difference from lastSelection_ is posted.
void IORegTreeController::postSelectionIfChanged() {
    if (!selectionObserved_)
        return;
    // Plain pointers suffice, because they are compared and not followed.
    std::vector<const IONode*> now;
    for (const auto& node : treeController->selectedObjects())
        now.push_back(node.get());
    if (now == lastSelection_)
        return;
    lastSelection_ = std::move(now);
    ns::NotificationCenter::defaultCenter().post(kSelectNode, QPointer<TreeController>(treeController));
}

// The node holds its own reference afterwards; the caller keeps the duty to release the one it
// passed.
IONode::Ptr IORegTreeController::makeNode(uint32_t entry) {
    auto node = std::make_shared<IONode>();
    node->setEntry(entry);
    node->refresh();
    return node;
}

void IORegTreeController::reloadTree() {
    // What is expanded and selected now, by entry, to be found again in the new tree.
    std::set<uint32_t> expanded;
    uint32_t selected = 0;
    // Walks the old outline from the invisible root and goes down only into expanded rows. If the
    // root and A are expanded and C is collapsed, the root and A are noted, and rows under C are
    // not looked at.
    if (outlineView && outlineView->model() == treeController) {
        std::vector<QModelIndex> stack{QModelIndex()};
        while (!stack.empty()) {
            QModelIndex i = stack.back();
            stack.pop_back();
            for (int r = 0; r < treeController->rowCount(i); ++r) {
                QModelIndex child = treeController->index(r, 0, i);
                if (outlineView->isExpanded(child)) {
                    expanded.insert(TreeController::nodeOf(child)->entry());
                    stack.push_back(child);
                }
            }
        }
        auto sel = treeController->selectedObjects();
        if (!sel.empty())
            selected = sel.front()->entry();
    }

    nodeDic.clear();
    departed_.clear();
    treeController->setContents({});
    // Tells observers that the old selection is gone and empties lastSelection_. Otherwise a new
    // node that happened to get an old node's address would pass for the same selection.
    postSelectionIfChanged();
    const uint32_t rootEntry = iokit::IORegistryGetRootEntry();
    if (rootEntry != 0) {
        IONode::Ptr root = makeNode(rootEntry);
        // makeNode() has taken the node's own reference, so the one from IORegistryGetRootEntry()
        // is given back.
        iokit::IOObjectRelease(rootEntry);
        // The whole tree is built before setContents(), so the model receives it in one step and
        // not row by row.
        buildChildren(root);
        nodeDic[entryID(root->entry())] = root;
        treeController->setContents({root});
    }

    // The same walk over the new rows. A row is expanded before its children are visited, so the
    // expansion is restored from the top down.
    if (outlineView && outlineView->model() == treeController && (!expanded.empty() || selected != 0)) {
        std::vector<QModelIndex> stack{QModelIndex()};
        QModelIndex toSelect;
        while (!stack.empty()) {
            QModelIndex i = stack.back();
            stack.pop_back();
            for (int r = 0; r < treeController->rowCount(i); ++r) {
                QModelIndex child = treeController->index(r, 0, i);
                const uint32_t entry = TreeController::nodeOf(child)->entry();
                // An entry may stand at several places in the tree; the first one the walk meets
                // is selected.
                if (entry == selected && !toSelect.isValid())
                    toSelect = child;
                if (expanded.count(entry)) {
                    outlineView->expand(child);
                    stack.push_back(child);
                }
            }
        }
        if (toSelect.isValid())
            outlineView->selectionModel()->setCurrentIndex(toSelect, QItemSelectionModel::ClearAndSelect |
                                                                         QItemSelectionModel::Rows);
    }
    // Covers a rebuild after which the selection ended up different without a signal having posted
    // it; if it was posted already, this does nothing.
    postSelectionIfChanged();
    emit treeReloaded();
}

// Works depth first: each child's subtree is complete before the child is added to the list. The
// list is assigned directly to the node, without telling the model, so this is for nodes that are
// not yet shown.
IONode::Ptr IORegTreeController::buildChildren(const IONode::Ptr& node) {
    std::vector<IONode::Ptr> children;
    for (uint32_t handle : OCUtil::children(node->entry(), "IOService")) {
        auto child = std::make_shared<IONode>();
        child->setEntry(handle);
        if (handle != 0) {
            child->name = OCUtil::IORegistryEntryGetNameInPlane(handle, "IOService");
            child->property = OCUtil::properties(handle);
        }
        // OCUtil::children() hands over a reference with each handle. It is released only after
        // setEntry() has taken the node's own and the name and properties have been read.
        iokit::IOObjectRelease(handle);
        // An entry reached by two paths gets two nodes, and the later one replaces the earlier in
        // the map; forget() allows for this.
        nodeDic[entryID(child->entry())] = child;
        child->parent = node;
        buildChildren(child);
        children.push_back(child);
    }
    node->children = std::move(children);
    node->leaf = node->children.empty();
    return node;
}

void IORegTreeController::serviceChanged(const ns::Notification& notification) {
    const auto* object = std::any_cast<ns::Value::Dict>(&notification.object);
    if (!object)
        return;
    auto type = object->find("type");
    auto item = object->find("item");
    // The object comes untyped, so its shape is checked first. A handle has 32 bits: a value such
    // as 4294967296 would be cut to 0 by the cast below and is refused here.
    if (type == object->end() || !type->second.is(ns::Value::Type::String) || item == object->end() ||
        !(item->second.is(ns::Value::Type::UInt) || item->second.is(ns::Value::Type::Int)) ||
        item->second.toUInt() > 0xffffffffull)
        return;
    const uint32_t service = uint32_t(item->second.toUInt());
    const std::string& kind = type->second.string();
    if (kind == iokit::kIOPublishNotification) {
        std::printf("add %u\n", service);
        std::fflush(stdout);
        const uint64_t id = entryID(service);
        // A known service may be published again. Its node is kept, so its place and children
        // stay, and its values are read anew.
        if (auto found = nodeDic.find(id); found != nodeDic.end()) {
            found->second->refresh();
            found->second->clearCaches();
            return;
        }
        uint32_t parentEntry = 0;
        if (iokit::IORegistryEntryGetParentEntry(service, "IOService", &parentEntry) != iokit::kIOReturnSuccess) {
            std::printf("IORegistryEntryGetParentEntry failed\n");
            std::fflush(stdout);
            return;
        }
        // The parent's handle is needed only for its ID. The reference that
        // IORegistryEntryGetParentEntry() returned is then released, on the path without a parent
        // node as well.
        const uint64_t parentID = entryID(parentEntry);
        iokit::IOObjectRelease(parentEntry);
        auto parentNode = nodeDic.find(parentID);
        if (parentNode == nodeDic.end()) {
            std::printf("没有找到parent\n");
            std::fflush(stdout);
            return;
        }
        IONode::Ptr parent = parentNode->second;
        IONode::Ptr node = makeNode(service);
        nodeDic[id] = node;
        // The service may already have children when it is announced, so its whole subtree is read
        // before the node is shown.
        buildChildren(node);
        node->parent = parent;
        // A copy is extended and passed to setChildren(), because the model must learn of the
        // change to a node on show. The leaf flag is set afterwards, from the new list.
        std::vector<IONode::Ptr> children = parent->children;
        children.push_back(node);
        treeController->setChildren(parent.get(), std::move(children));
        treeController->setLeaf(parent.get(), parent->children.empty());
    } else if (kind == iokit::kIOTerminatedNotification) {
        const uint64_t id = entryID(service);
        auto found = nodeDic.find(id);
        if (found == nodeDic.end()) {
            // Finding the ID in departed_ also removes it, so one late termination is passed over
            // silently for each entry noted there.
            if (departed_.erase(id))
                return; // it left with its provider
            std::printf("没有找到 %u\n", service);
            std::fflush(stdout);
            return;
        }
        IONode::Ptr node = found->second;
        IONode::Ptr parent = node->parent.lock();
        // The parent link is weak and is not set for the root, so lock() gives null there.
        if (!parent)
            return; // the registry root stays
        std::vector<IONode::Ptr> children;
        for (const auto& c : parent->children)
            if (c != node)
                children.push_back(c);
        treeController->setChildren(parent.get(), std::move(children));
        treeController->setLeaf(parent.get(), parent->children.empty());
        // Comes after the outline has let go of the row; the local `node` keeps the subtree alive
        // for the walk.
        forget(node);
    }
}

void IORegTreeController::forget(const IONode::Ptr& node) {
    // The service and its subtree left the registry: their nodes go, and with them their handles, once
    // nothing else holds them. An entry reached twice keeps the node made last.
    std::vector<IONode::Ptr> pending{node};
    while (!pending.empty()) {
        IONode::Ptr n = std::move(pending.back());
        pending.pop_back();
        // The ID can still be asked for because the node holds its handle until it is destroyed.
        const uint64_t id = entryID(n->entry());
        // The node is compared as well as the ID: if the same entry also stands elsewhere under a
        // newer node, that node's place in the map is kept.
        if (auto found = nodeDic.find(id); found != nodeDic.end() && found->second == n)
            nodeDic.erase(found);
        // The service itself has just been reported and needs no note. If hub H leaves with child
        // C, only C is noted, and C's own termination later ends quietly in serviceChanged().
        if (n != node)
            departed_.insert(id);
        pending.insert(pending.end(), n->children.begin(), n->children.end());
    }
}

// Which services were missed is unknown, so single updates cannot mend the tree and all of it is
// read again.
void IORegTreeController::notificationsLost() {
    std::printf("device announcements lost: the device tree is read again\n");
    std::fflush(stdout);
    reloadTree();
}

#pragma once

#include "IONode.h"
#include "NSTreeController.h"
#include "QXOutlineView.h"
#include "ViewController.h"

#include "dispatch/Queue.h"
#include "foundation/NotificationCenter.h"

#include <QPointer>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class IORegCell;
class LayoutView;
class NSTableRowView;


// Name of the notification of a change of the device tree's selection; its object is a QPointer to the
// tree's IORegTreeController::TreeController (observers read its selectedObjects(); it is null once the tree
// is gone).
inline constexpr const char* kSelectNode = "SelectNode";

// Observes "SelectNode" on the main queue for a controller of the selected entry: its
// nodeSelected(notification) runs while the controller lives. Removed with removeObservers().
template <class Controller>
ns::NotificationCenter::Token observeSelectNode(Controller* controller) {
    QPointer<Controller> weak(controller);
    return ns::NotificationCenter::defaultCenter().addObserver(
        kSelectNode, dispatch::mainQueue(), [weak](const ns::Notification& n) {
            if (weak)
                weak->nodeSelected(n);
        });
}

// Removes every observer of a controller's list and empties it.
inline void removeObservers(std::vector<ns::NotificationCenter::Token>& tokens) {
    for (auto token : tokens)
        ns::NotificationCenter::defaultCenter().removeObserver(token);
    tokens.clear();
}

// The device tree: the registry in the service plane from its root, as an outline with relation lines, kept
// current by the publish and terminate notifications ("IORNS.notifiName"); lost notifications rebuild it.
// Every change of the selection is posted as "SelectNode".
class IORegTreeController : public ViewController {
    Q_OBJECT
  public:
    using TreeController = NSTreeController<IONode>;

    explicit IORegTreeController(QObject* parent = nullptr);
    ~IORegTreeController() override;

    // The outline scrolls itself: it is also the scroll view.
    QPointer<QXOutlineView> outlineView;
    QXOutlineView* scrollView() const { return outlineView.data(); }
    TreeController* treeController = nullptr;
    const std::vector<IONode::Ptr>& contents() const { return treeController->contents(); }
    // The nodes of the outline by registry entry ID; a terminated service's node leaves with its subtree.
    std::unordered_map<uint64_t, IONode::Ptr> nodeDic;
    std::vector<ns::NotificationCenter::Token> notifis;
    LayoutView* headerLine = nullptr;
    IORegCell* cell = nullptr;

    void viewDidLoad() override;
    void setupViews();

    // Throws the outline away and builds it again from the registry root; the rows that were expanded and
    // the selected row are expanded and selected again where their entries still exist.
    void reloadTree();
    // Builds the whole subtree of a node whose entry is set; returns the node.
    IONode::Ptr buildChildren(const IONode::Ptr& node);
    // The handler of "IORNS.notifiName".
    void serviceChanged(const ns::Notification& notification);
    // The handler of "IORNS.lostNotifiName": one line to the log, then a rebuild.
    void notificationsLost();

    // The outline's delegate.
    std::unique_ptr<NSTableRowView> rowViewForItem(const QModelIndex& item);
    void outlineViewSelectionDidChange();

    // The registry entry ID of a handle, 0 when it cannot be read.
    static uint64_t entryID(uint32_t entry);

  signals:
    // After every rebuild (tests and benchmarks wait for it).
    void treeReloaded();

  private:
    IONode::Ptr makeNode(uint32_t entry);
    // Takes a node and its subtree out of nodeDic; the entries of the subtree are kept in departed_.
    void forget(const IONode::Ptr& node);
    void postSelectionIfChanged();

    std::vector<const IONode*> lastSelection_;
    // The entries that left with a terminated provider before their own termination was told (the kernel
    // may tell a child's removal after its parent's): told later, they leave without a word.
    std::unordered_set<uint64_t> departed_;
    bool selectionObserved_ = false;
};

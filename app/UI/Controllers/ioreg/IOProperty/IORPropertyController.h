#pragma once

#include "NSTreeController.h"
#include "PropertyCell.h"
#include "PropertyNode.h"
#include "QXOutlineView.h"
#include "ViewController.h"

#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"

#include <QPointer>

#include <map>
#include <memory>
#include <vector>

class LayoutView;
class NSTableRowView;


// The properties of the entry selected in the device tree, as a three-column outline ("Property", "Type",
// "Value"): arrays and dictionaries expand into their elements to any depth, every level sorted by key with
// the plain string comparison. Texts wrap in the "Value" column and their rows grow by whole row pitches;
// data that is not text shows as hexadecimal bytes in a fixed-pitch font. Follows "SelectNode".
class IORPropertyController : public ViewController {
    Q_OBJECT
  public:
    using TreeController = NSTreeController<PropertyNode>;

    explicit IORPropertyController(QObject* parent = nullptr);
    ~IORPropertyController() override;

    // The outline scrolls itself: it is also the scroll view.
    QPointer<QXOutlineView> outlineView;
    QXOutlineView* scrollView() const { return outlineView.data(); }
    TreeController* treeController = nullptr;
    const std::vector<PropertyNode::Ptr>& contents() const { return treeController->contents(); }
    void setContents(std::vector<PropertyNode::Ptr> contents);
    std::vector<ns::NotificationCenter::Token> notifications;
    LayoutView* headerLine = nullptr;

    static std::vector<PropertyNode::Ptr> nodes(const ns::Value::Dict& dictionary);
    static std::vector<PropertyNode::Ptr> nodes(const ns::Value::Array& array);

    void viewDidLoad() override;
    void viewWillAppear() override;
    void setupViews();
    // The handler of "SelectNode".
    void nodeSelected(const ns::Notification& notification);

    // The outline's delegate: the cell of a row and column (nullptr without a node or for an unknown
    // column), the height of a row, its row view, and the reaction to a resized column.
    PropertyCell* makeCell(const QString& column, PropertyNode* node);
    double heightOfRow(PropertyNode* node) const;
    std::unique_ptr<NSTableRowView> rowViewForItem(const QModelIndex& item);
    void outlineViewColumnDidResize(int column, double oldWidth, double newWidth);

    // The columns' identifiers, in order.
    static const QStringList& columnIdentifiers();
    // The vertical spacing between rows (none here).
    static constexpr double intercellSpacingHeight = 0;

  private:
    std::map<QString, std::unique_ptr<PropertyCell>> cells_;
    bool restoringWidth_ = false;
};

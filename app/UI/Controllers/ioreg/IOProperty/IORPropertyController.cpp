/*
 * Shows the selected entry's properties by turning its dictionary into a tree of nodes and
 * painting them through a few reused cells. A "SelectNode" notification reaches nodeSelected,
 * which builds the nodes and hands them to the tree controller, the outline's model. The delegate
 * then asks makeCell for what to paint and heightOfRow for how tall a row is. These two must agree
 * on text, font and insets, or wrapped text would not fit its row. Resizing the "Value" column
 * queues a new layout, because the heights depend on its width.
 */
#include "IORPropertyController.h"

#include "IORegTreeController.h"
#include "IORelationRowView.h"
#include "QXOutlineView.h"
#include "ColumnModel.h"
#include "FixedPitchFont.h"
#include "PlainToolTip.h"
#include "TableColumnHeaderCell.h"
#include "TableHeaderLine.h"

#include "dispatch/Queue.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

#include <cmath>
#include <limits>

namespace {

// Paints every cell of the outline with the cell that the controller gives for its row and column, and
// sizes rows by the controller's row heights.
class PropertyOutlineDelegate : public QStyledItemDelegate {
  public:
    PropertyOutlineDelegate(IORPropertyController* controller, QObject* parent)
        : QStyledItemDelegate(parent), controller_(controller) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem panel = option;
        initStyleOption(&panel, index);
        // The style draws only the background and the selection; with the text left in, it could
        // appear a second time below the cell's own.
        panel.text.clear();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);
        if (!controller_)
            return;
        PropertyNode* node = IORPropertyController::TreeController::nodeOf(index);
        // The cell is shared between rows, so it has to be drawn before makeCell is called for
        // another one.
        PropertyCell* cell = controller_->makeCell(columnId(index.column()), node);
        if (!cell)
            return;
        const bool selected = option.state & QStyle::State_Selected;
        const QColor color = option.palette.color(QPalette::Normal, selected ? QPalette::HighlightedText
                                                                             : QPalette::Text);
        cell->draw(painter, option.rect, option.font, color);
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // The base class supplies the width; only the height is replaced, rounded to whole pixels.
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        if (controller_)
            size.setHeight(int(std::lround(
                controller_->heightOfRow(IORPropertyController::TreeController::nodeOf(index)))));
        return size;
    }

  private:
    static QString columnId(int column) {
        const QStringList& ids = IORPropertyController::columnIdentifiers();
        // An index outside the columns gives an empty identifier, for which makeCell returns no
        // cell.
        return column >= 0 && column < ids.size() ? ids[column] : QString();
    }
    QPointer<IORPropertyController> controller_;
};

constexpr double kPropertyWidth = 250;
constexpr double kTypeWidth = 80;

} // namespace

const QStringList& IORPropertyController::columnIdentifiers() {
    static const QStringList ids = {QStringLiteral("Property"), QStringLiteral("Type"), QStringLiteral("Value")};
    return ids;
}

IORPropertyController::IORPropertyController(QObject* parent) : ViewController(parent) {
    outlineView = new QXOutlineView();
    std::vector<TreeController::Column> columns;
    for (const QString& id : columnIdentifiers())
        columns.push_back({id, id});
    treeController = new TreeController(std::move(columns), this);
    treeController->dataForNode = [](const PropertyNode& node, int column, int role) -> QVariant {
        if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
            return QVariant();
        // The node is const here, but valueText fills its text caches on first use, so the const
        // has to be cast away.
        auto& n = const_cast<PropertyNode&>(node);
        QString text;
        switch (column) {
        case 0:
            text = QString::fromStdString(n.key);
            break;
        case 1:
            text = PropertyNode::typeText(n.type);
            break;
        default:
            text = n.valueText();
            break;
        }
        return role == Qt::ToolTipRole ? plainToolTip(text) : text;
    };
    // Every level by key, with the plain (case-sensitive, by character) comparison.
    treeController->sortDescriptor = [](const PropertyNode& a, const PropertyNode& b) { return a.key < b.key; };
}

IORPropertyController::~IORPropertyController() {
    // The observers go first, so that no notification reaches a controller that is half destroyed.
    // The outline is deleted here only while it has no parent widget; after setupViews its parent
    // owns it.
    removeObservers(notifications);
    if (outlineView && !outlineView->parentWidget())
        delete outlineView;
}

namespace {

// The node of one element, with the nodes of its elements when it is an array or a dictionary.
PropertyNode::Ptr elementNode(ns::Value key, const ns::Value& value) {
    // Calls nodes for a container, which calls back here for each element, so the whole depth is
    // built at once. An empty array or dictionary has no children and counts as a leaf.
    auto node = std::make_shared<PropertyNode>(std::move(key), value);
    if (value.is(ns::Value::Type::Array))
        node->children = IORPropertyController::nodes(value.array());
    else if (value.is(ns::Value::Type::Dict))
        node->children = IORPropertyController::nodes(value.dict());
    node->leaf = node->children.empty();
    return node;
}

} // namespace

std::vector<PropertyNode::Ptr> IORPropertyController::nodes(const ns::Value::Dict& dictionary) {
    std::vector<PropertyNode::Ptr> out;
    out.reserve(dictionary.size());
    for (const auto& [key, value] : dictionary)
        out.push_back(elementNode(ns::Value(key), value));
    return out;
}

std::vector<PropertyNode::Ptr> IORPropertyController::nodes(const ns::Value::Array& array) {
    std::vector<PropertyNode::Ptr> out;
    out.reserve(array.size());
    // The index becomes the key. Keys are compared as text, so with twelve elements the order is
    // 0, 1, 10, 11, 2 and so on.
    for (size_t i = 0; i < array.size(); ++i)
        out.push_back(elementNode(ns::Value(int64_t(i)), array[i]));
    return out;
}

void IORPropertyController::setContents(std::vector<PropertyNode::Ptr> contents) {
    treeController->setContents(std::move(contents));
}

void IORPropertyController::viewDidLoad() {
    ViewController::viewDidLoad();
    setupViews();
    notifications.push_back(observeSelectNode(this));
}

void IORPropertyController::viewWillAppear() {
    ViewController::viewWillAppear();
    // When the first column is no wider than its title plus 20, it goes back to its initial width
    // of 250 before the view shows.
    QHeaderView* header = outlineView->header();
    if (header->count() > 0 && ColumnModel::titleWidth(columnIdentifiers()[0]) + 20 >= header->sectionSize(0))
        header->resizeSection(0, int(kPropertyWidth));
}

void IORPropertyController::setupViews() {
    QWidget* root = view();
    auto* layout = new QHBoxLayout(root);
    layout->setContentsMargins(0, 0, 20, 0);
    layout->setSpacing(0);
    layout->addWidget(outlineView);
    outlineView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outlineView->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outlineView->setAlternatingRowColors(true);
    outlineView->setUniformRowHeights(false);
    outlineView->setSelectionMode(QAbstractItemView::SingleSelection);
    outlineView->setSelectionBehavior(QAbstractItemView::SelectRows);
    outlineView->setModel(treeController);
    // Must follow setModel, which gives the outline a new selection model; one fetched earlier
    // would belong to the previous model.
    treeController->setSelectionModel(outlineView->selectionModel());
    outlineView->setItemDelegate(new PropertyOutlineDelegate(this, outlineView));
    QPointer<IORPropertyController> weak(this);
    outlineView->rowViewForItem = [weak](QXOutlineView*, const QModelIndex& item) -> std::unique_ptr<NSTableRowView> {
        return weak ? weak->rowViewForItem(item) : nullptr;
    };
    headerLine = TableHeaderLine::attach(outlineView);

    // The columns: a header cell with the title, the widths, a least width of the title's plus 20; the
    // headers do not sort.
    QHeaderView* header = outlineView->header();
    header->setSectionsClickable(false);
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    // The header's own minimum applies to all columns alike, so it is set as low as 1 and the
    // handler below enforces a minimum for each title.
    header->setMinimumSectionSize(1);
    for (int i = 0; i < columnIdentifiers().size(); ++i)
        if (auto* headerView = outlineView->headerView())
            headerView->setHeaderCell(i, std::make_shared<TableColumnHeaderCell>(columnIdentifiers()[i]));
    header->resizeSection(0, int(kPropertyWidth));
    header->resizeSection(1, int(kTypeWidth));
    // Connected after the initial widths are set, so those two calls do not run the handler.
    connect(header, &QHeaderView::sectionResized, this, [this](int column, int oldSize, int newSize) {
        if (restoringWidth_)
            return;
        const double least = ColumnModel::titleWidth(columnIdentifiers().value(column)) + 20;
        if (newSize < least) {
            // resizeSection emits sectionResized again before it returns. The flag makes that
            // nested call leave at once, and the outer call then reports the width that was really
            // set. For a least width of 70.4, dragging to 40 ends at 71.
            restoringWidth_ = true;
            outlineView->header()->resizeSection(column, int(std::ceil(least)));
            restoringWidth_ = false;
            newSize = outlineView->header()->sectionSize(column);
        }
        outlineViewColumnDidResize(column, oldSize, newSize);
    });
}

void IORPropertyController::nodeSelected(const ns::Notification& notification) {
    // The pointer form of any_cast gives null for an object of another type, so such a
    // notification is ignored instead of throwing.
    const auto* tree = std::any_cast<QPointer<IORegTreeController::TreeController>>(&notification.object);
    if (!tree || !*tree)
        return;
    const auto selected = (*tree)->selectedNodes();
    // With nothing selected the method returns before it touches the contents, so the last entry's
    // properties stay on screen.
    if (selected.empty() || !selected.front())
        return;
    const IONode::Ptr node = selected.front();
    setContents({});
    setContents(nodes(node->property));
}

// Gives the cached cell for the column with its text set for this node. The pointer stays owned by
// cells_, and the next call for the same slot overwrites the text. Data that is not valid UTF-8
// has a slot of its own under a longer identifier, because its cell uses another font.
PropertyCell* IORPropertyController::makeCell(const QString& column, PropertyNode* node) {
    if (!node || !columnIdentifiers().contains(column))
        return nullptr;
    PropertyCell* cell = nullptr;
    if (column == QLatin1String("Value") && node->type == PropertyType::data && !node->dataString()) {
        const QString id = column + QString::number(int(PropertyType::data));
        auto& slot = cells_[id];
        // The cast also gives null for an empty slot, so one test covers both the first use and a
        // cell of the wrong kind.
        if (!dynamic_cast<PropertyDataCell*>(slot.get())) {
            slot = std::make_unique<PropertyDataCell>(id);
            slot->offset = 10;
            // Replaces the data cell's initial insets of 0 and 10, so that the text gets the width
            // that heightOfRow measures.
            slot->setInsets(10);
        }
        cell = slot.get();
    } else {
        auto& slot = cells_[column];
        if (!slot || dynamic_cast<PropertyDataCell*>(slot.get())) {
            slot = std::make_unique<PropertyCell>(column);
            if (column == QLatin1String("Property")) {
                slot->maximumNumberOfLines = 1;
                slot->offset = 5;
            } else {
                slot->offset = 10;
            }
            // Only the value column measures its rows: a kind's name stays on one line.
            if (column == QLatin1String("Type"))
                slot->maximumNumberOfLines = 1;
            slot->setInsets(slot->offset);
        }
        cell = slot.get();
    }
    if (column == QLatin1String("Value"))
        cell->text = node->valueText();
    else if (column == QLatin1String("Property"))
        cell->text = QString::fromStdString(node->key);
    else
        cell->text = PropertyNode::typeText(node->type);
    return cell;
}

double IORPropertyController::heightOfRow(PropertyNode* node) const {
    const double h0 = outlineView ? outlineView->rowHeight() : 24.0;
    // Only text and data can wrap over several lines; every other kind keeps the plain row height.
    if (!node || (node->type != PropertyType::data && node->type != PropertyType::string))
        return h0;
    QFont font = outlineView ? outlineView->font() : QApplication::font();
    QString text;
    if (node->type == PropertyType::data) {
        if (node->dataString()) {
            text = *node->dataString();
        } else {
            text = node->dataDes().value_or(QString());
            // The same font as PropertyDataCell paints with; measuring in the outline's font would
            // break the lines elsewhere.
            font = menloFont(12);
        }
    } else {
        text = QString::fromStdString(node->value.string());
    }
    const int valueColumn = 2;
    // The 20 are the cell's insets, 10 on each side.
    const double width = (outlineView ? outlineView->header()->sectionSize(valueColumn) : 0) - 20;
    const double h = PropertyCell::wrappedHeight(text, font, width);
    if (h <= h0)
        return h0;
    // Whole row pitches.
    const double t = h + 10;
    // Rounds up to whole pitches. With h0 = 24 and a text height of 50, t is 60 and n is 2, which
    // covers only 48, so the row becomes 72. A text height of 38 gives t = 48, which fits two
    // pitches exactly and stays at 48.
    const double p = h0 + intercellSpacingHeight;
    const double n = std::floor(t / p);
    double r = n * p;
    if (t > r)
        r = (n + 1) * p;
    return r - intercellSpacingHeight;
}

std::unique_ptr<NSTableRowView> IORPropertyController::rowViewForItem(const QModelIndex& item) {
    return IORelationRowView::rowViewForItem(outlineView, item);
}

void IORPropertyController::outlineViewColumnDidResize(int column, double oldWidth, double newWidth) {
    // heightOfRow reads only the width of column 2, so resizing the others changes no height.
    if (column != 2 || oldWidth == newWidth)
        return;
    // Rows are measured again at the new width.
    QPointer<IORPropertyController> weak(this);
    // The layout runs later from the main queue, after the header has finished its resize. The
    // controller or the outline may be gone by then, hence both checks.
    dispatch::mainQueue()->async([weak] {
        if (weak && weak->outlineView)
            weak->outlineView->doItemsLayout();
    });
}

/*
 * Runs the process table: registry notifications mark it stale, and a timer or a change of sort
 * starts a rebuild that filters, links and sorts copied records on a background queue. The
 * finished rows return to the main queue, where apply() swaps them into the model and restores
 * expansion, selection and scroll position. Since every rebuild makes new nodes, what must survive
 * it is remembered by pid. Generation numbers drop results that arrive late, and a flag keeps
 * apply's own selection changes from being taken for the user's.
 */
#include "VNTProcTableController.h"

#include "IORelationRowView.h"
#include "LayoutView.h"
#include "Local.h"
#include "ProcCell.h"
#include "ProcIconCell.h"
#include "ProcTreeController.h"
#include "QXOutlineView.h"
#include "QXTextField.h"
#include "SizingTextField.h"
#include "TableColumnHeaderCell.h"
#include "ViewAppearance.h"

#include "dispatch/Queue.h"

#include <QKeyEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Typing in the outline selects nothing: printable keys without a command modifier go nowhere.
class NoTypeSelect : public QObject {
  public:
    using QObject::QObject;

  protected:
    // Returning true swallows the key. Arrow keys carry no text and Return carries a control
    // character, so both still reach the outline, as does Space, which is let through by name.
    // Shift does not count as a command modifier, so capitals are swallowed too.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            const bool command =
                key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
            if (!command && !key->text().isEmpty() && key->text().at(0).isPrint() &&
                key->key() != Qt::Key_Space)
                return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

bool isAscii(const std::string& text) {
    // The cast matters where char is signed: the byte 0xC3 would read as -61 and pass for ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `lowerWord` (ASCII, lower case) in ASCII `text`, whatever the case of the text's letters.
bool containsAsciiIgnoringCase(const std::string& text, const std::string& lowerWord) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), lowerWord.begin(), lowerWord.end(),
                       [&](char a, char b) { return lower(a) == b; }) != text.end();
}

} // namespace

// The matcher runs on the background queue, so each lambda holds its own copies of the word and
// reads neither the controller nor the settings. An empty matcher makes the builder list every
// row.
ProcRowBuilder::Matcher VNTProcTableController::matcherFor(const SearchModel& search) {
    if (!search.active())
        return nullptr;
    const std::string& utf8 = *search.word;
    const QString word = QString::fromStdString(utf8);
    switch (Local::shared().searchType()) {
    case String::SearchType::contains:
        // A substring of valid UTF-8 text is a substring of its characters.
        return [utf8](const std::string& text) { return text.find(utf8) != std::string::npos; };
    case String::SearchType::containsIgnoringCase: {
        const QString lower = word.toLower();
        const std::string lowerUtf8 = lower.toStdString();
        // Tested on the lower-cased word, since that is what gets compared. With the word "Dock"
        // the needle is "dock", and the text "Docker" matches on the byte path.
        const bool asciiWord = isAscii(lowerUtf8);
        return [lower, lowerUtf8, asciiWord](const std::string& text) {
            // Plain ASCII on both sides lower-cases byte by byte; anything else goes through Unicode.
            if (asciiWord && isAscii(text))
                return containsAsciiIgnoringCase(text, lowerUtf8);
            return QString::fromStdString(text).toLower().contains(lower);
        };
    }
    case String::SearchType::regularExpression: {
        const QRegularExpression expression(word);
        // An invalid pattern, such as a lone "(" while the user is still typing, lets every row
        // pass instead of emptying the table.
        if (!expression.isValid())
            return [](const std::string&) { return true; };
        return [expression](const std::string& text) {
            return expression.match(QString::fromStdString(text)).hasMatch();
        };
    }
    }
    return nullptr;
}

VNTProcTableController::VNTProcTableController(QObject* parent) : ViewController(parent) {}

// Observers are removed by token; rebuilds still in flight are stopped separately, by the expired
// `life_` that they test before calling apply().
VNTProcTableController::~VNTProcTableController() {
    for (auto token : notifications)
        ns::NotificationCenter::defaultCenter().removeObserver(token);
}

void VNTProcTableController::loadView() {
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    // The outline is itself a scrolling widget, so the same object also serves as `scrollView`.
    outlineView = new QXOutlineView(root);
    scrollView = outlineView.data();
    layout->addWidget(outlineView);
    setView(root);
}

// The order matters here. The header has no sections before the model is set, and setting a model
// gives the view a new selection model, so columns and selection signals are hooked up afterwards.
void VNTProcTableController::viewDidLoad() {
    if (!registry)
        registry = LocalProcManager::shared();
    treeController = new ProcTreeController(this);
    setUpViews();

    // The outline shows the arranged rows.
    outlineView->setModel(treeController);
    // Every section starts hidden, so applyShowColumns() finds none shown and sets up each wanted
    // column through makeTableColumn().
    for (int i = 0; i < treeController->columnCount(); ++i)
        outlineView->header()->hideSection(i);
    setUpColumns();
    QPointer<VNTProcTableController> weak(this);
    connect(outlineView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { outlineViewSelectionDidChange(); });
    connect(outlineView, &QTreeView::expanded, this,
            [this](const QModelIndex& i) { outlineViewItemDidExpand(i); });
    connect(outlineView, &QTreeView::collapsed, this,
            [this](const QModelIndex& i) { outlineViewItemDidCollapse(i); });

    // Sorting by a header click.
    connect(outlineView->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { headerClicked(column); });

    auto& center = ns::NotificationCenter::defaultCenter();
    notifications.push_back(center.addObserver(LocalProcManager::kUpdated, dispatch::mainQueue(),
                                               [weak](const ns::Notification&) {
                                                   // Only marks the table stale; however many updates
                                                   // arrive between two ticks, they cost one rebuild.
                                                   if (weak)
                                                       weak->needUpdate = true;
                                               }));
    notifications.push_back(center.addObserver(LocalProcManager::kOneUpdated, dispatch::mainQueue(),
                                               [weak](const ns::Notification&) {
                                                   // The selected row is refreshed at once, without
                                                   // waiting for the next tick.
                                                   if (weak)
                                                       weak->refreshSelectedRow();
                                               }));
    startTimer();
}

void VNTProcTableController::setUpViews() {
    QXOutlineView* outline = outlineView;
    outline->rowViewForItem = [this](QXOutlineView*, const QModelIndex& item) {
        return rowViewForItem(item);
    };
    outline->setAlternatingRowColors(true);
    outline->setSelectionMode(QAbstractItemView::SingleSelection);
    outline->setSelectionBehavior(QAbstractItemView::SelectRows);
    outline->setAllColumnsShowFocus(true);
    outline->setRootIsDecorated(true); // every row may show its disclosure mark
    outline->setExpandsOnDoubleClick(false);
    outline->setSortingEnabled(false); // the rebuild sorts
    outline->installEventFilter(new NoTypeSelect(outline));
    outline->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outline->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QHeaderView* header = outline->header();
    header->setStretchLastSection(false); // no column autoresizing
    header->setSectionsClickable(true);
    header->setSectionsMovable(true);
    header->setSortIndicatorShown(true);
    // Section -1 means that no column carries the sort arrow yet.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setMinimumSectionSize(8);
    // Enforces a minimum width per column, which QHeaderView offers only for all sections
    // together. With a minimum of 60, a drag to 40 is set back to 60; that resize calls this
    // handler again with 60, which is not below the minimum, so it ends there. Size 0 is what
    // hiding a section reports and must pass.
    connect(header, &QHeaderView::sectionResized, this, [this](int column, int, int size) {
        auto found = minimumWidths_.find(column);
        if (size > 0 && found != minimumWidths_.end() && size < found->second)
            outlineView->header()->resizeSection(column, found->second);
    });
    // Read before any rebuild is applied, because apply() sets the indentation to 0 for the flat
    // list and needs this value to restore it for the tree.
    defaultIndentationPerLevel = outline->indentation();

    // A one-point line over the header's top edge.
    line_ = new LayoutView(view());
    line_->onLayout = [](LayoutView* line) {
        ViewAppearance::set_backgroundColor(line, DynamicColor::named(QStringLiteral("tableHeaderLine")));
    };
    line_->raise();
    viewDidLayout();
}

void VNTProcTableController::viewDidLayout() {
    // Layout can be reported before the views exist. The line belongs to no layout, so it is
    // placed by hand here and raised above the outline.
    if (line_ && outlineView) {
        line_->setGeometry(outlineView->x(), outlineView->y(), outlineView->width(), 1);
        line_->raise();
    }
}

void VNTProcTableController::setUpColumns() {
    std::vector<std::string> base;
    for (const auto& column : LocalProcManager::columns()) {
        // Every column is recorded, not just the base ones shown at first, so that `showColumns`
        // can name any of them later.
        columnNameDic[column->name] = column;
        if (column->type == ProcColumnType::base)
            base.push_back(column->name);
    }
    showColumns = base;
    applyShowColumns();
}

void VNTProcTableController::makeTableColumn(const TableColumn& column) {
    const int index = ProcTreeController::columnOf(column.name);
    if (index < 0)
        return;
    QHeaderView* header = outlineView->header();
    if (auto* headerView = qobject_cast<QXTableheaderView*>(header))
        headerView->setHeaderCell(
            index, std::make_shared<TableColumnHeaderCell>(QString::fromStdString(column.title)));
    QXTextField& sizing = sizingTextField();
    sizing.setStringValue(QString::fromStdString(column.title));
    sizing.sizeToFit();
    // The minimum must be stored before the resize below, whose signal handler looks it up. A
    // title 45 wide gives a minimum of 65, and a column described as 50 wide then opens at 65.
    minimumWidths_[index] = sizing.width() + 20;
    header->showSection(index);
    header->resizeSection(index, std::max(static_cast<int>(column.width), minimumWidths_[index]));
    outlineView->setItemDelegateForColumn(index, viewForTableColumn(column.name));
}

// Brings the header in line with `showColumns` by difference. With sections 0, 1 and 2 visible and
// the list naming 1 and 3, section 1 stays where the user put it, 3 is set up and moved to the
// end, and 0 and 2 are left in `remove` and hidden.
void VNTProcTableController::applyShowColumns() {
    if (!outlineView)
        return;
    QHeaderView* header = outlineView->header();
    std::set<int> remove;
    for (int i = 0; i < header->count(); ++i)
        if (!header->isSectionHidden(i))
            remove.insert(i);
    for (const std::string& identifier : showColumns) {
        const int index = ProcTreeController::columnOf(identifier);
        auto described = columnNameDic.find(identifier);
        if (index < 0 || described == columnNameDic.end())
            continue;
        if (remove.erase(index))
            continue; // shown already: keeps its place
        makeTableColumn(*described->second);
        // moveSection() takes visual positions, while `index` is the model column, which stays the
        // same however the sections are moved.
        header->moveSection(header->visualIndex(index), header->count() - 1);
        if (identifier == "name")
            outlineView->setTreePosition(index); // the column with the disclosure marks and the indentation
    }
    for (int index : remove)
        header->hideSection(index);
}

// One delegate per identifier, kept in `cells_`: a Qt view does not own its delegates, and a
// column hidden and shown again gets the same one back.
QAbstractItemDelegate* VNTProcTableController::viewForTableColumn(const std::string& identifier) {
    auto found = cells_.find(identifier);
    if (found != cells_.end())
        return found->second;
    QAbstractItemDelegate* cell = nullptr;
    if (identifier == "name") {
        auto* icon = new ProcIconCell(this);
        icon->identifier = QString::fromStdString(identifier);
        cell = icon;
    } else {
        auto* text = new ProcCell(this);
        text->identifier = QString::fromStdString(identifier);
        cell = text;
    }
    cells_[identifier] = cell;
    return cell;
}

std::unique_ptr<NSTableRowView> VNTProcTableController::rowViewForItem(const QModelIndex& item) {
    return IORelationRowView::rowViewForItem(outlineView, item);
}

void VNTProcTableController::startTimer() {
    // Stopping the earlier timer keeps a second call from doubling the ticks.
    if (timer)
        timer->stop();
    timer = new QTimer(this);
    timer->setInterval(1100);
    connect(timer, &QTimer::timeout, this, [this] { tick(); });
    timer->start();
}

void VNTProcTableController::tick() {
    if (!needUpdate)
        return;
    // Cleared before the table is copied, so an update announced while the rebuild runs sets it
    // again and the next tick picks it up.
    needUpdate = false;
    rebuild(copyLiveTable());
}

std::vector<LocalProcManager::ProcPtr> VNTProcTableController::copyLiveTable() const {
    if (!registry)
        return {};
    // This lock covers only the walk over the map. The records stay shared with the registry, and
    // the builder takes the same lock again when it reads their values.
    std::lock_guard<std::mutex> hold(registry->lock);
    return ProcRowBuilder::records(registry->procDic);
}

// Packs all that the background work needs into the request, so the builder never reads the
// controller. `this` is captured but used only on the main queue, after `life` has shown that the
// controller still exists.
void VNTProcTableController::rebuild(std::vector<LocalProcManager::ProcPtr> procs) {
    if (!registry)
        registry = LocalProcManager::shared();
    ProcRowBuilder::Request request;
    // Numbers rebuilds in the order they start. If 5 is applied before 4 has finished, 4 arrives
    // with 4 < 5 and apply() drops it.
    request.generation = ++generation_;
    request.procs = std::move(procs);
    request.recordLock = &registry->lock;
    request.search = std::make_shared<const SearchModel>(searchM);
    request.matches = matcherFor(searchM);
    request.treeMode = treeMode;
    request.sortDescriptors = sortDescriptors_;
    // The registry's lock must outlive the rebuild; the controller may not.
    std::weak_ptr<int> life = life_;
    dispatch::globalQueue()->async([request = std::move(request), registry = registry, life, this]() mutable {
        // Held by a shared pointer so that the block for the main queue passes the rows on without
        // copying their vectors.
        auto rows = std::make_shared<ProcRowBuilder::Rows>(ProcRowBuilder::build(std::move(request)));
        dispatch::mainQueue()->async([rows, life, this] {
            if (life.lock())
                apply(std::move(*rows));
        });
    });
}

const std::vector<ProcNode::Ptr>& VNTProcTableController::contents() const {
    // Gives the returned reference something to refer to before the model exists.
    static const std::vector<ProcNode::Ptr> none;
    return treeController ? treeController->arrangedObjects() : none;
}

void VNTProcTableController::setContents(std::vector<ProcNode::Ptr> contents) {
    if (treeController)
        treeController->setContent(std::move(contents));
}

// A binary search, which needs `shownByPid_` in pid order. It finds rows inside collapsed parents
// too. The pointers are not owning: the rows live as long as the model holds them, so a result
// must not be kept across rebuilds.
ProcNode* VNTProcTableController::treeNode(int32_t pid) const {
    auto found = std::lower_bound(shownByPid_.begin(), shownByPid_.end(), pid,
                                  [](const ProcNode* n, int32_t p) { return n->pid() < p; });
    return found != shownByPid_.end() && (*found)->pid() == pid ? *found : nullptr;
}

QModelIndex VNTProcTableController::indexOf(const ProcNode* node, int column) const {
    return treeController ? treeController->indexOf(node, column) : QModelIndex();
}

void VNTProcTableController::apply(ProcRowBuilder::Rows rows) {
    // A rebuild that finishes after a newer one was applied is out of date.
    if (rows.generation < appliedGeneration_ || !outlineView)
        return;
    appliedGeneration_ = rows.generation;
    // While this is set, outlineViewSelectionDidChange() only repaints. Otherwise, reselecting a
    // row below would be handled as a user's choice and announced a second time.
    applying_ = true;
    outlineView->setIndentation(treeMode ? static_cast<int>(defaultIndentationPerLevel) : 0);
    // Taken before the reset disturbs it, and put back only after doItemsLayout(), since the
    // scroll bar's range depends on the new layout.
    const int scrolled = outlineView->verticalScrollBar()->value();
    std::vector<ProcNode::Ptr> roots = std::move(rows.roots);
    // Replaced before expansion and selection are restored, because both look rows up through
    // treeNode().
    shownByPid_ = std::move(rows.byPid);
    setContents(std::move(roots));
    // A model reset leaves every row collapsed, so the remembered rows are opened again.
    if (treeMode)
        expand();
    // The selection is carried over by pid. Even when the process is the same, the new row is
    // posted, so observers receive current values; if the pid is no longer shown, the selection is
    // dropped and that is posted instead.
    if (selection) {
        if (ProcNode* found = treeNode(selection->pid())) {
            // A row inside collapsed parents (the tree just built) is brought into view.
            for (ProcNode* p = found->parentNode; p; p = p->parentNode)
                outlineView->setExpanded(indexOf(p), true);
            selectAlone(found);
            ProcNode::Ptr shared = treeController->sharedNode(found);
            if (!selection->isEqual(shared.get()))
                selection = shared; // the pid now belongs to another process
            postSelection(shared);
        } else {
            selection.reset();
            outlineView->selectionModel()->clearSelection();
            postSelection(nullptr);
        }
    }
    outlineView->doItemsLayout();
    outlineView->verticalScrollBar()->setValue(scrolled);
    applying_ = false;
}

void VNTProcTableController::expand() {
    // Pids without a row, or whose row has no children now, are skipped but stay in the set, so
    // they open again when they return. Expanding signals outlineViewItemDidExpand(), which
    // inserts a pid already present and so leaves this loop undisturbed.
    for (int32_t pid : expandPids)
        if (ProcNode* node = treeNode(pid); node && !node->leaf())
            outlineView->setExpanded(indexOf(node), true);
}

// Also makes the row current, so keyboard movement continues from it. Outside apply() the
// resulting signal updates `selection` and posts it.
void VNTProcTableController::selectAlone(const ProcNode* node) {
    const QModelIndex index = indexOf(node);
    outlineView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                              QItemSelectionModel::Rows);
}

void VNTProcTableController::postSelection(const ProcNode::Ptr& node) {
    // The payload is a ProcNode::Ptr, the exact type an any_cast must name; no selection is sent
    // as an empty std::any, not as a null pointer.
    ns::NotificationCenter::defaultCenter().post(kSeletedChanged, node ? std::any(node) : std::any());
}

void VNTProcTableController::outlineViewSelectionDidChange() {
    // The lines of the selected chain follow the selection.
    outlineView->viewport()->update();
    if (applying_)
        return;
    const QModelIndexList rows = outlineView->selectionModel()->selectedRows(0);
    ProcNode* node = rows.isEmpty() ? nullptr : ProcTreeController::nodeOf(rows.first());
    if (node) {
        // Selecting the process that is already selected posts nothing, even if its row object is
        // a newer one.
        if (selection && selection->isEqual(node))
            return;
        selection = treeController->sharedNode(node);
        postSelection(selection);
        return;
    }
    if (selection) {
        selection.reset();
        postSelection(nullptr);
    }
}

// Pids are kept instead of rows because each rebuild replaces the row objects.
void VNTProcTableController::outlineViewItemDidExpand(const QModelIndex& index) {
    if (const ProcNode* node = ProcTreeController::nodeOf(index))
        expandPids.insert(node->pid());
}

void VNTProcTableController::outlineViewItemDidCollapse(const QModelIndex& index) {
    const ProcNode* node = ProcTreeController::nodeOf(index);
    if (!node)
        return;
    // Only this pid is forgotten; expanded rows beneath it stay remembered and show open again
    // when it is reopened.
    expandPids.erase(node->pid());
    // A selected row that the collapse hides hands the selection to the collapsed row.
    const QModelIndexList rows = outlineView->selectionModel()->selectedRows(0);
    if (rows.isEmpty())
        return;
    // Climbs from the selected row's parent. With C under B under A and C selected, collapsing A
    // goes from B to A and selects A. Starting at the parent means that collapsing the selected
    // row itself changes nothing.
    for (const ProcNode* p = ProcTreeController::nodeOf(rows.first())->parentNode; p; p = p->parentNode)
        if (p == node) {
            selectAlone(node);
            return;
        }
}

void VNTProcTableController::refreshSelectedRow() {
    if (!outlineView || !registry)
        return;
    // Takes the row from the view, not from `selection`, which may still hold the object of an
    // earlier rebuild that the model no longer shows.
    const QModelIndexList rows = outlineView->selectionModel()->selectedRows(0);
    ProcNode* node = rows.isEmpty() ? nullptr : ProcTreeController::nodeOf(rows.first());
    if (!node)
        return;
    {
        // Read under the lock under which the registry changes its records.
        std::lock_guard<std::mutex> hold(registry->lock);
        auto found = registry->procDic.find(node->pid());
        // A process gone from the table keeps its last values until a rebuild removes the row. The
        // update is made in place, so the row is neither sorted nor filtered anew here.
        if (found != registry->procDic.end() && found->second)
            node->updateFromAnother(*found->second);
    }
    treeController->rowChanged(node);
}

// A click on the leading key reverses it; any other key moves to the front, ascending, and the
// rest remain as tie-breakers. From ppid alone, a click on "name" gives showName, ppid, and a
// second click turns showName descending.
void VNTProcTableController::headerClicked(int column) {
    if (column < 0 || column >= static_cast<int>(LocalProcManager::columns().size()))
        return;
    const std::string key(ProcNode::dataKey(ProcTreeController::columnAt(column)->name));
    std::vector<SortDescriptor> descriptors = sortDescriptors_;
    if (!descriptors.empty() && descriptors.front().key == key) {
        descriptors.front().ascending = !descriptors.front().ascending;
    } else {
        // An older entry for the key is removed first, so no key is listed twice.
        std::erase_if(descriptors, [&key](const SortDescriptor& d) { return d.key == key; });
        descriptors.insert(descriptors.begin(), SortDescriptor{key, true});
    }
    setSortDescriptors(std::move(descriptors));
}

void VNTProcTableController::setSortDescriptors(std::vector<SortDescriptor> descriptors) {
    sortDescriptors_ = std::move(descriptors);
    if (outlineView) {
        // Finds the column for the leading key by comparing data keys, since a key can differ from
        // the column's name; -1 clears the arrow when there are no descriptors or no column
        // matches.
        int section = -1;
        for (size_t i = 0; !sortDescriptors_.empty() && i < LocalProcManager::columns().size(); ++i)
            if (ProcNode::dataKey(LocalProcManager::columns()[i]->name) == sortDescriptors_.front().key)
                section = static_cast<int>(i);
        outlineView->header()->setSortIndicator(
            section, sortDescriptors_.empty() || sortDescriptors_.front().ascending ? Qt::AscendingOrder
                                                                                    : Qt::DescendingOrder);
    }
    sortDescriptorsChanged();
}

void VNTProcTableController::sortDescriptorsChanged() {
    // Sorted by the parent pid first: the tree; any other sort: the flat list. The rows are sorted by the
    // rebuild, so every change of the sort rebuilds them.
    treeMode = !sortDescriptors_.empty() && sortDescriptors_.front().key == "ppid";
    // Starts at once, without waiting for the timer, so a header click shows its effect as soon as
    // the rows are built.
    rebuild(copyLiveTable());
}

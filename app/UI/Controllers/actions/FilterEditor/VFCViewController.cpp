/*
 * Shows one list of value filters as a table whose cells are live widgets and writes the edits
 * back to the configuration. reload() copies the list out of configure into datas, and
 * reloadTable() builds a widget for each cell. The copied list holds shared pointers, so a cell's
 * handler alters the very model the configuration holds; save() then stores the list and posts the
 * change notification. The model class only reports sizes and titles and forwards header clicks
 * for sorting. viewDidLoad() has to run before a rebuild can show anything, since it creates the
 * columns and the model.
 */
#include "VFCViewController.h"

#include "AccentDeleteButtonCell.h"
#include "ComboBoxCell.h"
#include "DynamicColor.h"
#include "FilterSwitchCell.h"
#include "LayoutView.h"
#include "QXKProcess.h"
#include "TextCell.h"
#include "ViewAppearance.h"
#include "foundation/NotificationCenter.h"

#include <QHeaderView>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>

// ---- model

VFCTableModel::VFCTableModel(VFCViewController* page) : page_(page) {}

// The table is flat, so a valid parent has no rows; a page already destroyed also gives none.
int VFCTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() || !page_ ? 0 : int(page_->datas.size());
}

int VFCTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() || !page_ ? 0 : int(page_->columns.size());
}

// Returns nothing for every role, so the view paints no text beneath the cell widgets.
QVariant VFCTableModel::data(const QModelIndex&, int) const {
    return {};
}

QVariant VFCTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (page_ && orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < int(page_->columns.size()))
        return page_->columns[size_t(section)].title;
    return {};
}

void VFCTableModel::sort(int column, Qt::SortOrder order) {
    if (!page_ || column < 0 || column >= int(page_->columns.size()))
        return;
    page_->sortDescriptorsDidChange(
        NSSortDescriptor{page_->columns[size_t(column)].name, order == Qt::AscendingOrder});
}

// An empty reset pair is enough, as the rows live in the page: the view reads the sizes again and
// drops the index widgets of the old rows.
void VFCTableModel::reset() {
    beginResetModel();
    endResetModel();
}

// ---- page

VFCViewController::VFCViewController(QObject* parent) : ViewController(parent) {
    setTitle(QStringLiteral("值过滤"));
}

void VFCViewController::loadView() {
    auto* root = new QWidget();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(20, 0, 20, 0);
    auto* table = new QXTableView(root);
    table->setObjectName(QStringLiteral("valueFilterTable"));
    tableView = table;
    layout->addWidget(table);
    setView(root);
}

void VFCViewController::viewDidLoad() {
    // Filled before the model is attached, because columnCount() and headerData() read it. The
    // names are also the keys that makeCell() and sortDescriptorsDidChange() rely on, so a renamed
    // column needs changing there too.
    columns = {ColumnModel(QStringLiteral("method"), QStringLiteral("方法"), true, 2, 140),
               ColumnModel(QStringLiteral("value"), QStringLiteral("值"), true, 1, 200),
               ColumnModel(QStringLiteral("operation"), QStringLiteral("状态"), true, 1, 70),
               ColumnModel(QStringLiteral("delete"), QStringLiteral("操作"), false, 1, 50)};
    QXTableView* table = tableView;
    model_ = new VFCTableModel(this);
    model_->setParent(table);
    table->setModel(model_);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setAlternatingRowColors(false);
    table->setRowHeight(27);
    table->setShowGrid(false);
    table->setFrameShape(QFrame::NoFrame);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The 1-point line over the table's header.
    auto* line = new LayoutView(view());
    line->setObjectName(QStringLiteral("tableHeaderLine"));
    line->onLayout = [](LayoutView* v) {
        ViewAppearance::set_backgroundColor(v, DynamicColor::named(QStringLiteral("tableHeaderLine")));
    };
    line->setGeometry(20, 0, 2000, 1);
    line->onLayout(line);
    std::vector<std::shared_ptr<NSTableColumn>> tableColumns;
    for (const ColumnModel& column : columns)
        if (!column.hidden)
            tableColumns.push_back(column.tableColumn());
    NSTableColumn::setTableColumns(table, std::move(tableColumns));
    table->horizontalHeader()->setStretchLastSection(true);
    reloadTable();
}

// Does nothing without a configuration, leaving the present rows. Needs procFilter to be set
// already, as it decides both the method names and the list to load. It may run before the view is
// loaded: the data is taken, and reloadTable() returns early while there is no model.
void VFCViewController::reload() {
    if (!configure)
        return;
    if (procFilter) {
        for (const ns::Value& entry : QXKProcess::fields()) {
            const std::string& key = entry["key"].string();
            const std::string& name = entry["name"].string();
            // Both directions are needed, as cells show the name and models store the key, so an
            // entry lacking either is skipped.
            if (key.empty() || name.empty())
                continue;
            const QString k = QString::fromStdString(key), n = QString::fromStdString(name);
            methodItems << n;
            nameDic[n] = k;
            fieldDic[k] = n;
        }
    } else {
        methodItems << QStringLiteral("路径");
        nameDic[QStringLiteral("路径")] = QStringLiteral("path");
        fieldDic[QStringLiteral("path")] = QStringLiteral("路径");
    }
    datas = procFilter ? configure->procFilterModels : configure->pathFileterModels;
    reloadTable();
}

// The row goes to the end of the list, enabled and set to contain, with the first method's key as
// its name; with no methods the name keeps its default.
void VFCViewController::addRow() {
    auto model = std::make_shared<ValueFilterModel>();
    model->contain = true;
    model->enable = true;
    if (!methodItems.isEmpty()) {
        auto found = nameDic.find(methodItems.first());
        if (found != nameDic.end())
            model->name = found->second.toStdString();
    }
    datas.push_back(model);
    save();
    reloadTable();
}

void VFCViewController::removeRow(int index) {
    if (index >= 0 && size_t(index) < datas.size())
        datas.erase(datas.begin() + index);
    save();
    reloadTable();
}

void VFCViewController::save() {
    std::string line = procFilter ? "process value filters:" : "path value filters:";
    // A disabled path filter excluding /tmp is logged as [path excludes "/tmp" off]; an enabled
    // one has no suffix.
    for (const auto& m : datas)
        line += " [" + m->name + (m->contain ? " contains \"" : " excludes \"") + m->value + "\"" +
                (m->enable ? "" : " off") + "]";
    std::cout << line << std::endl;
    // The configuration takes the list as it now stands, so an order made by sorting is stored
    // with the next edit; the sort itself saves nothing.
    if (configure) {
        if (procFilter)
            configure->procFilterModels = datas;
        else
            configure->pathFileterModels = datas;
    }
    ns::NotificationCenter::defaultCenter().post(FilterCongure::changedNotification);
}

void VFCViewController::sortDescriptorsDidChange(const NSSortDescriptor& descriptor) {
    using Ptr = std::shared_ptr<ValueFilterModel>;
    // Ascending puts the greater keys first, as the table has always sorted them.
    const bool ascending = descriptor.ascending;
    // The sort is stable, so rows with equal keys keep their order. Ascending turns the values a,
    // c, b into c, b, a. The method column compares the stored keys, not the names shown.
    if (descriptor.key == QStringLiteral("method"))
        std::stable_sort(datas.begin(), datas.end(), [ascending](const Ptr& a, const Ptr& b) {
            return ascending ? a->name > b->name : a->name < b->name;
        });
    else if (descriptor.key == QStringLiteral("value"))
        std::stable_sort(datas.begin(), datas.end(), [ascending](const Ptr& a, const Ptr& b) {
            return ascending ? a->value > b->value : a->value < b->value;
        });
    else if (descriptor.key == QStringLiteral("operation"))
        std::stable_sort(datas.begin(), datas.end(), [ascending](const Ptr& a, const Ptr& b) {
            return ascending ? (a->contain && !b->contain) : (!a->contain && b->contain);
        });
    else
        return;
    reloadTable();
}

QWidget* VFCViewController::cellWidget(int row, const QString& identifier) const {
    if (!tableView || !model_)
        return nullptr;
    for (size_t c = 0; c < columns.size(); ++c)
        if (columns[c].name == identifier)
            return tableView->indexWidget(model_->index(row, int(c)));
    return nullptr;
}

void VFCViewController::reloadTable() {
    if (!model_ || !tableView)
        return;
    // The reset comes first, since it discards the old widgets; done after the loop it would take
    // the new ones away.
    model_->reset();
    for (int row = 0; row < int(datas.size()); ++row)
        for (size_t c = 0; c < columns.size(); ++c)
            tableView->setIndexWidget(model_->index(row, int(c)), makeCell(columns[c].name, datas[size_t(row)]));
}

QWidget* VFCViewController::makeCell(const QString& identifier, const std::shared_ptr<ValueFilterModel>& model) {
    QPointer<VFCViewController> weak(this);
    // The pointer form of any_cast yields null for an empty or differently typed value instead of
    // throwing, and the handlers below treat null as nothing to do.
    auto modelOf = [](const std::any& value) -> std::shared_ptr<ValueFilterModel> {
        const auto* m = std::any_cast<std::shared_ptr<ValueFilterModel>>(&value);
        return m ? *m : nullptr;
    };
    if (identifier == QStringLiteral("method")) {
        auto* cell = new FilterSwitchCell();
        cell->identifier = identifier;
        // The present values go in before the handlers are set further down, so filling the cell
        // is not taken for a user's edit.
        cell->comboBox->addItems(methodItems);
        cell->button->setChecked(model->enable);
        // A key with no display name leaves the combo box at its first item; the model's name
        // stays untouched.
        auto found = fieldDic.find(QString::fromStdString(model->name));
        if (found != fieldDic.end())
            cell->comboBox->setCurrentText(found->second);
        cell->objectValue = model;
        cell->checkStateChenged = [weak, modelOf](FilterSwitchCell* c) {
            auto m = modelOf(c->objectValue);
            if (!weak || !m)
                return;
            m->enable = c->button->isChecked();
            weak->save();
            weak->reloadTable();
        };
        cell->changed = [weak, modelOf](FilterSwitchCell* c) {
            auto m = modelOf(c->objectValue);
            // The index is -1 when nothing is chosen; a valid one points into methodItems, which
            // filled the box in the same order.
            const int index = c->comboBox->currentIndex();
            if (!weak || !m || index < 0 || index >= weak->methodItems.size())
                return;
            auto key = weak->nameDic.find(weak->methodItems[index]);
            if (key != weak->nameDic.end())
                m->name = key->second.toStdString();
            weak->save();
            weak->reloadTable();
        };
        return cell;
    }
    if (identifier == QStringLiteral("operation")) {
        auto* cell = new ComboBoxCell();
        cell->identifier = identifier;
        cell->comboBox->addItems(operationItems);
        // Follows the order of operationItems, 0 for contain and 1 for exclude; the handler below
        // reads it back the same way.
        cell->comboBox->setCurrentIndex(model->contain ? 0 : 1);
        cell->objectValue = model;
        cell->changed = [weak, modelOf](ComboBoxCell* c) {
            auto m = modelOf(c->objectValue);
            if (!weak || !m)
                return;
            m->contain = c->comboBox->currentIndex() == 0;
            weak->save();
            weak->reloadTable();
        };
        return cell;
    }
    if (identifier == QStringLiteral("delete")) {
        auto* cell = new AccentDeleteButtonCell();
        cell->identifier = identifier;
        std::weak_ptr<ValueFilterModel> held = model;
        cell->clicked = [weak, held](DeleteButtonCell*) {
            auto m = held.lock();
            if (!weak || !m)
                return;
            auto& rows = weak->datas;
            auto found = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return *r == *m; });
            if (found != rows.end())
                weak->removeRow(int(found - rows.begin()));
        };
        return cell;
    }
    // An identifier not handled above, which among the page's columns is value, gets the text
    // cell.
    auto* cell = new TextCell();
    QXTextField* field = cell->textField();
    field->setEditable(true);
    field->setBordered(true);
    field->setPlaceholderText(QStringLiteral("请输入"));
    cell->edge = NSEdgeInsets{0, 0, 0, 0};
    cell->text = QString::fromStdString(model->value);
    field->setStringValue(cell->text);
    std::weak_ptr<ValueFilterModel> held = model;
    auto apply = [weak, held](TextCell* c, bool reload) {
        auto m = held.lock();
        if (!weak || !m)
            return;
        m->value = c->textField() ? c->textField()->stringValue().toStdString() : std::string();
        weak->save();
        if (reload)
            weak->reloadTable();
    };
    // While typing, the text is saved without a rebuild, which would replace the field being typed
    // in.
    cell->didChang = [apply](TextCell* c) { apply(c, false); };
    cell->endEdit = [weak, apply](TextCell* c) {
        // The table is rebuilt after the edit has ended, not inside the field's own signal.
        apply(c, false);
        if (weak)
            QMetaObject::invokeMethod(
                weak.data(),
                [weak] {
                    if (weak)
                        weak->reloadTable();
                },
                Qt::QueuedConnection);
    };
    return cell;
}
